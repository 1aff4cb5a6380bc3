// The public key that control files are checked against when no "mendrel_pubrsa.key"
// lies in the current directory: base64 of its DER X.509 SubjectPublicKeyInfo (2048-bit RSA).
// Its private half signs the demo patch server's control files; an operator builds the
// library with the public half of their own key pair instead.
#pragma once

// 392 characters, no line breaks.
const char* MendrelBuiltinPublicKey();
