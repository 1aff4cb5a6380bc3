// RSA key pairs, signatures and their verification (PKCS #1 v1.5 with SHA-1), as base64
// text with 72-character lines.
#include "mendrel/mendrel.h"
#include "mendrel/controlfilekey.h"
#include "mendrel/mendrellog.h"
#include "platform/files/zqfiles.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using CryptoPP::Base64Decoder;
using CryptoPP::Base64Encoder;
using CryptoPP::StringSink;
using CryptoPP::StringSource;

// Mendrel_Onderteken_US64 refuses this length itself, so 2051 characters is the longest text it
// accepts.
constexpr long kMaxSignatureText = 2052;

const char* Str(const char* s) { return s ? s : ""; }

// Opening and writing fail separately so that key creation can answer MENDRELRESULT_FILECREATE for
// one and MENDRELRESULT_FILEWRITE for the other.
enum EWriteOutcome { WRITE_OK, WRITE_OPENFAILED, WRITE_FAILED };

EWriteOutcome WriteTextFile(const char* path, const std::string& text, int& err)
{
    FILE* f = ZQFileOpen(Str(path), "wb");
    if (!f) {
        err = ZQFileLastErrno();
        return WRITE_OPENFAILED;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Taken before fclose can change errno. After a successful write the value means nothing, so
    // err is to be read only when the result is not WRITE_OK.
    err = errno;
    // Buffered bytes may reach the disk only at the close, so a failing fclose counts as a failed
    // write. An earlier write error keeps its own number.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    return ok ? WRITE_OK : WRITE_FAILED;
}

// Reads a whole key file; false when it cannot be opened or read.
bool ReadTextFile(const char* path, std::string& text)
{
    FILE* f = ZQFileOpen(Str(path), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart. On false, text may already hold part of the file.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string Base64Lines(const CryptoPP::byte* data, size_t len)
{
    std::string out;
    // The true after len pumps all input within the constructor, so out is complete when the
    // temporary goes away; the source deletes the encoder and sink it was given. A 128-byte
    // signature gives 172 characters, with the line breaks on top.
    StringSource(data, len, true, new Base64Encoder(new StringSink(out), true, 72));
    return out;
}

// A key file's DER bytes, or an error text thrown by the crypto library's own exception.
std::string DecodeBase64(const std::string& text)
{
    std::string der;
    // The decoder skips characters outside the base64 alphabet, line breaks among them, without
    // reporting them. It is left to BERDecode to reject bytes that form no key.
    StringSource(text, true, new Base64Decoder(new StringSink(der)));
    return der;
}

// An empty string is passed over, so an error path may call this on text that was already wiped.
void Wipe(std::string& s)
{
    if (!s.empty())
        memset(&s[0], 0, s.size());
    s.clear();
}

} // namespace

// Creates the pair in two stages: the private key is generated and written first, then the public
// key is derived from it and written. A failure in the second stage leaves the new private key
// file in place without its partner. Both files are opened with "wb", which empties an existing
// one.
MENDREL_EXPORT EMendrelResult Mendrel_Onderteken_MK64(const char* privateKeyFile,
                                                      const char* publicKeyFile, unsigned bits)
{
    CryptoPP::RSA::PrivateKey privateKey;
    std::string privText;
    std::string der;
    try {
        CryptoPP::AutoSeededRandomPool rng(false, 32);
        // The 17 is the public exponent. A key size the library rejects throws, and the caller
        // then sees MENDRELRESULT_FILECREATE although no file was opened.
        privateKey.Initialize(rng, bits, CryptoPP::Integer(17));
        StringSink sink(der);
        privateKey.DEREncode(sink);
        privText = Base64Lines(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
        Wipe(der);
    } catch (const std::exception&) {
        Wipe(der);
        MendrelLog("Exception thrown while creating private key file (%s)", Str(privateKeyFile));
        return MENDRELRESULT_FILECREATE;
    }
    int err = 0;
    EWriteOutcome w = WriteTextFile(privateKeyFile, privText, err);
    // Done before the outcome is looked at, so the returns below need no cleanup of their own.
    Wipe(privText);
    if (w == WRITE_OPENFAILED) {
        MendrelLog("Open error creating private key file (%s): %s", Str(privateKeyFile), strerror(err));
        return MENDRELRESULT_FILECREATE;
    }
    if (w == WRITE_FAILED) {
        MendrelLog("Write error creating private key file (%s): %s", Str(privateKeyFile), strerror(err));
        return MENDRELRESULT_FILEWRITE;
    }

    std::string pubText;
    try {
        // Copies just the modulus and public exponent out of the private key, which is why the
        // strings in this stage are not wiped.
        CryptoPP::RSA::PublicKey publicKey(privateKey);
        std::string pubDer;
        StringSink sink(pubDer);
        publicKey.DEREncode(sink);
        pubText = Base64Lines(reinterpret_cast<const CryptoPP::byte*>(pubDer.data()), pubDer.size());
    } catch (const std::exception&) {
        MendrelLog("Exception thrown while creating public key file (%s)", Str(publicKeyFile));
        return MENDRELRESULT_INVALIDARG;
    }
    w = WriteTextFile(publicKeyFile, pubText, err);
    if (w == WRITE_OPENFAILED) {
        MendrelLog("Open error creating public key file (%s): %s", Str(publicKeyFile), strerror(err));
        return MENDRELRESULT_FILECREATE;
    }
    if (w == WRITE_FAILED) {
        MendrelLog("Write error creating public key file (%s): %s", Str(publicKeyFile), strerror(err));
        return MENDRELRESULT_FILEWRITE;
    }
    return MENDRELRESULT_OK;
}

// Signs data with the key in privateKeyFile and puts the base64 text into dst. The result is the
// length of that text, or -1 when the key, the signing or the size of dst fails; dst is written
// only on success.
MENDREL_EXPORT long Mendrel_Onderteken_ES64(unsigned char* dst, long dstLen,
                                            const unsigned char* data, long len,
                                            const char* privateKeyFile)
{
    std::string keyText;
    std::string der;
    std::string sigText;
    try {
        // Thrown rather than returned, so that an unreadable file goes through the same wiping and
        // logging as a bad key.
        if (!ReadTextFile(privateKeyFile, keyText))
            throw CryptoPP::Exception(CryptoPP::Exception::IO_ERROR,
                                      std::string("cannot read key file: ") + strerror(ZQFileLastErrno()));
        der = DecodeBase64(keyText);
        Wipe(keyText);
        CryptoPP::RSA::PrivateKey key;
        // With no filter attached, the pumped bytes wait in the source's own queue, and BERDecode
        // reads them from there.
        StringSource source(der, true);
        key.BERDecode(source);
        Wipe(der);

        CryptoPP::AutoSeededRandomPool rng(false, 32);
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(key);
        CryptoPP::SecByteBlock signature(signer.MaxSignatureLength());
        // Null data or a length of zero or less signs the empty message instead of failing.
        // Mendrel_Onderteken_US64 maps its input the same way, so the two agree on that case.
        size_t dataLen = data && len > 0 ? static_cast<size_t>(len) : 0;
        size_t sigLen = signer.SignMessage(rng, data ? data : reinterpret_cast<const unsigned char*>(""), dataLen,
                                           signature);
        sigText = Base64Lines(signature.data(), sigLen);
    } catch (const std::exception& e) {
        Wipe(keyText);
        Wipe(der);
        MendrelLog("Exception (%s) thrown while signing %d bytes of data with private key: %s", e.what(),
                   static_cast<int>(len), Str(privateKeyFile));
        return -1;
    }
    long textLen = static_cast<long>(sigText.size());
    // One byte more than the text is demanded, though no terminator is written: 175 bytes of text
    // need a dstLen of at least 176. A caller that wants a C string sets dst[result] to 0 itself.
    if (!dst || dstLen <= textLen) {
        MendrelLog("Destination too short (%d). Signature requires %d bytes", static_cast<int>(dstLen),
                   static_cast<int>(textLen));
        return -1;
    }
    memcpy(dst, sigText.data(), sigText.size());
    MendrelLogVerbose("Signature created (%d bytes)", static_cast<int>(textLen));
    return textLen;
}

// Answers true only when the key loads and the signature fits the data. An unreadable key file, a
// malformed key and a wrong signature all give false, and the log alone tells them apart. A null
// publicKeyFile selects the built-in key.
MENDREL_EXPORT bool Mendrel_Onderteken_US64(const char* sig, long sigLen, const char* data, long len,
                                            const char* publicKeyFile)
{
    if (sigLen >= kMaxSignatureText) {
        MendrelLog("Signature too long (exceeds max of %d bytes)", static_cast<int>(kMaxSignatureText));
        return false;
    }
    const char* keyName = publicKeyFile ? publicKeyFile : "<built-in>";
    try {
        std::string sigBytes;
        // A null or empty signature leaves sigBytes empty and is turned down by the length test
        // below.
        if (sig && sigLen > 0)
            StringSource(reinterpret_cast<const CryptoPP::byte*>(sig), static_cast<size_t>(sigLen), true,
                         new Base64Decoder(new StringSink(sigBytes)));

        std::string keyText;
        if (publicKeyFile) {
            if (!ReadTextFile(publicKeyFile, keyText))
                throw CryptoPP::Exception(CryptoPP::Exception::IO_ERROR,
                                          std::string("cannot read key file: ") + strerror(ZQFileLastErrno()));
        } else {
            keyText = MendrelBuiltinPublicKey();
        }
        std::string der = DecodeBase64(keyText);
        CryptoPP::RSA::PublicKey key;
        StringSource source(der, true);
        key.BERDecode(source);

        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(key);
        size_t need = verifier.SignatureLength();
        // VerifyMessage is told to read need bytes from sigBytes, so a shorter signature must not
        // get that far. For a 1024-bit key need is 128.
        if (sigBytes.size() < need) {
            MendrelLog("signature string length (%d) does not match public key signature length (%d)",
                       static_cast<int>(sigBytes.size()), static_cast<int>(need));
            return false;
        }
        bool valid = verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(data ? data : ""),
                                            data && len > 0 ? static_cast<size_t>(len) : 0,
                                            reinterpret_cast<const CryptoPP::byte*>(sigBytes.data()), need);
        MendrelLogVerbose("verification result = %d", valid ? 1 : 0);
        if (!valid) {
            MendrelLog("Signed data verification failure (result = %d)", 0);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        MendrelLog("Exception (%s) thrown while validating signature (len=%d) with public key: %s", e.what(),
                   static_cast<int>(sigLen), keyName);
        return false;
    }
}
