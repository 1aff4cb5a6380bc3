// CZQAuthAgent: the client side of the auth server's key exchange and
// authentication. It fetches (or reuses) the server's RSA key, accepts it only
// under the root key's signature, sends the account name with a fresh session
// key, proves the password against the server's challenge and, on success,
// checks the issued certificate and opens its private key.
//
// Every step runs on the thread that dispatches auth messages; the agent never
// closes the connection itself, it answers each message with a result number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <crypto++/integer.h>
#include <crypto++/modes.h>
#include <crypto++/randpool.h>

#include "libzqauth/zqauthkeys.h"
#include "libzqauth/zqcertificate.h"
#include "libzqbase/zqresult.h"
#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/zqsecret.h"

class AS_AuthReply;
class CZQCertClientConnection;
class CZQPacket;
class CZQRSAMD5Verifier;
class CZQRSAOAEPEncryptor;
class CZQRSAOAEPDecryptor;

// HandleMessage's answers.
enum EZQAuthAgentResult : int
{
    ZQAUTHAGENT_NOTHANDLED = 0,     // not a handshake message (ids other than 7, 9, 11)
    ZQAUTHAGENT_CONTINUE = 1,       // handled; the handshake goes on
    ZQAUTHAGENT_ACCEPTED = 2,       // the reply accepted the login and its certificate verified
    ZQAUTHAGENT_REFUSED = 3,        // the reply carries a non-zero status
    ZQAUTHAGENT_KEYREPLYFAILED = 4, // the key reply carries a status above 0
    ZQAUTHAGENT_KEYREFUSED = 5,     // the server key is of the wrong size or badly signed
    ZQAUTHAGENT_BADCERTIFICATE = 6, // status 0, but the certificate is not 310 bytes or does not verify
    ZQAUTHAGENT_OUTOFORDER = 7,     // a message the handshake does not expect at this step
    ZQAUTHAGENT_MALFORMED = 8,      // a message too short for its fields, or a key that cannot be used
};

class CZQAuthAgent
{
public:
    CZQAuthAgent();
    virtual ~CZQAuthAgent();
    CZQAuthAgent(const CZQAuthAgent&) = delete;
    CZQAuthAgent& operator=(const CZQAuthAgent&) = delete;

    // A null digest leaves the digest as it was; a null session id means "".
    void Start(const char* userP, const char* passwordP, uint8_t loginType, uint32_t launcherVersion,
               const uint8_t* keyConfigMD5P, const uint8_t* uiConfigMD5P, CZQCertClientConnection* connectionP,
               const char* sessionIdP);
    int HandleMessage(CZQPacket* packetP);
    // Forgets the login: its password, session key and key pair are wiped; the server key stays.
    void Reset();

    // The last auth reply (also one that refused the login); null before any.
    AS_AuthReply* GetAuthReply() const { return m_ReplyP.get(); }
    // The certificate of the last accepted reply; null before any.
    const CZQCertificate* GetCertificate() const { return m_CertificateP.get(); }
    bool HasKeyPair() const { return m_HasKeyPair; }
    const CryptoPP::Integer& GetKeyPairN() const { return m_KeyN; }
    const CryptoPP::Integer& GetKeyPairE() const { return m_KeyE; }
    const CryptoPP::Integer& GetKeyPairD() const { return m_KeyD; }
    int32_t GetServerTimeOffset() const { return m_ServerTimeOffset; }
    int32_t GetLastStatus() const { return m_LastStatus; }
    // The result of the last server key check (ZQ_OK when none failed).
    ZQRESULT GetKeyCheckResult() const { return m_KeyCheckResult; }
    // Where the secrets live, for tests that read them after a reset.
    const CZQSecretString& GetPasswordStorage() const { return m_Password; }
    const uint8_t* GetSessionKeyStorage() const { return m_SessionKey.data(); }
    uint32_t GetServerKeyId() const { return m_ServerKeyId; }

protected:
    // Where the handshake stands, so that a message out of turn is refused.
    enum EStep
    {
        STEP_IDLE,
        STEP_KEYREQUESTED,
        STEP_AUTHREQUESTED,
        STEP_RESPONDED,
    };

    void SendGetPublicKeyRequest();
    void SendAuthRequest();
    void StirOutKey();
    int HandleKeyReply(CZQPacket* packetP);
    int HandleChallenge(CZQPacket* packetP);
    int HandleAuthReply(CZQPacket* packetP);
    // Holds (n, e) as the server key under keyId after the root check; the check's result.
    ZQRESULT AcceptServerKey(uint32_t keyId, const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                             const uint8_t* signatureP, size_t signatureLength);
    void ForgetServerKey();
    // CBC over Twofish with the session key, decrypting server data without throwing.
    bool Decrypt(const uint8_t* inP, uint8_t* outP, size_t length);

    std::string m_User;
    CZQSecretString m_Password;
    CZQSecretString m_SessionId;
    uint8_t m_LoginType = 0;
    uint32_t m_LauncherVersion = 0;
    uint8_t m_KeyConfigMD5[16] = {};
    uint8_t m_UIConfigMD5[16] = {};
    CZQCertClientConnection* m_ConnectionP = nullptr;

    CryptoPP::OldRandomPool m_RandomPool;
    int32_t m_ServerTimeOffset = 0;
    CZQSecretBytes<16> m_SessionKey;
    AssemblyTwofish::Decryption m_DecryptCipher;
    AssemblyTwofish::Encryption m_EncryptCipher;
    std::unique_ptr<CryptoPP::CBC_Mode_ExternalCipher::Decryption> m_DecryptCBCP;
    std::unique_ptr<CryptoPP::CBC_Mode_ExternalCipher::Encryption> m_EncryptCBCP;

    uint32_t m_ServerKeyId = 0;
    CryptoPP::Integer m_ServerN;
    CryptoPP::Integer m_ServerE;
    uint8_t m_ServerSignature[ZQ_ROOT_KEY_SIZE] = {};
    CZQRSAOAEPEncryptor* m_EncryptorP = nullptr;
    CZQRSAMD5Verifier* m_VerifierP = nullptr;
    // The root verifier and the key cache are taken up on the first key request.
    CZQRSAMD5Verifier* m_RootVerifierP = nullptr;
    bool m_KeyCacheLoaded = false;
    bool m_ServerKeyAccepted = false;

    bool m_HasKeyPair = false;
    CryptoPP::Integer m_KeyN, m_KeyE, m_KeyD;
    std::unique_ptr<CZQCertificate> m_CertificateP;
    std::unique_ptr<AS_AuthReply> m_ReplyP;
    int32_t m_LastStatus = 1;
    ZQRESULT m_KeyCheckResult = ZQ_OK;
    EStep m_Step = STEP_IDLE;
};
