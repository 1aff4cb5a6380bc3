/*
 * Runs the client's half of a login as a chain of steps, each started by the message before it.
 * Start sends either a key request or, when a server key was already confirmed, the auth request
 * at once; HandleMessage then passes each reply to a handler that checks m_Step before it reads
 * anything. The key reply leads to SendAuthRequest, which draws the session key and sets up both
 * CBC directions; the challenge is opened and answered with them, and the auth reply yields the
 * certificate and key pair. The server key and clock offset outlive Reset, so a later login can
 * skip the key request.
 */
#include "libzqauth/zqauthagent.h"

#include <cstring>
#include <new>

#include <crypto++/filters.h>
#include <crypto++/md5.h>

#include "libzqauth/zqcertconnection.h"
#include "libzqbase/outputredir.h"
#include "libzqcrypto/filters.h"
#include "libzqcrypto/zqpooledrsa.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessaging/zqmessageobj.h"
#include "platform/random/random.h"

namespace {

// Six cipher blocks of 16 bytes, so Decrypt's whole-block rule holds for it.
constexpr size_t kPrivateKeySize = 96;
// The most padding HandleChallenge can ask for: 32 bytes, when the record already ends on a block
// boundary.
constexpr uint16_t kPaddingReserve = 32;

} // namespace

CZQAuthAgent::CZQAuthAgent()
{
    uint8_t seed[32];
    if (!zqplatform::CryptGenRandom(seed, sizeof seed))
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQAuthAgent: The system's random generator failed.\n");
    m_RandomPool.IncorporateEntropy(seed, sizeof seed);
    std::memset(seed, 0, sizeof seed);
}

CZQAuthAgent::~CZQAuthAgent()
{
    m_DecryptCBCP.reset();
    m_EncryptCBCP.reset();
    delete m_VerifierP;
    delete m_RootVerifierP;
    delete m_EncryptorP;
    // Reset keeps the server key, which is why the verifiers and the encryptor are deleted here
    // and not there.
    Reset();
}

// The connection is borrowed: it is never deleted here, and it must outlive the login or be
// dropped through Reset. With a null connection the steps still advance, but nothing is sent.
void CZQAuthAgent::Start(const char* userP, const char* passwordP, uint8_t loginType, uint32_t launcherVersion,
                         const uint8_t* keyConfigMD5P, const uint8_t* uiConfigMD5P, CZQCertClientConnection* connectionP,
                         const char* sessionIdP)
{
    m_User = userP ? userP : "";
    m_Password.Assign(passwordP);
    m_SessionId.Assign(sessionIdP);
    m_LoginType = loginType;
    m_LauncherVersion = launcherVersion;
    if (keyConfigMD5P)
        std::memcpy(m_KeyConfigMD5, keyConfigMD5P, 16);
    if (uiConfigMD5P)
        std::memcpy(m_UIConfigMD5, uiConfigMD5P, 16);
    m_ConnectionP = connectionP;
    if (m_ServerKeyAccepted)
        SendAuthRequest();
    else
        SendGetPublicKeyRequest();
}

// The pool hands out its own bytes until it stirs itself: drawing the rest of it makes it stir,
// so the session key just drawn no longer lies in it. The bytes drawn here are thrown away.
void CZQAuthAgent::StirOutKey()
{
    uint8_t rest[384 + 16];
    m_RandomPool.GenerateBlock(rest, sizeof rest);
    ZQWipe(rest, sizeof rest);
}

void CZQAuthAgent::Reset()
{
    m_User.clear();
    m_Password.Wipe();
    m_SessionId.Wipe();
    m_SessionKey.Wipe();
    // The CBC objects only refer to the two ciphers, so they go before the ciphers forget their
    // keys. From here until the next SendAuthRequest, Decrypt returns false.
    m_DecryptCBCP.reset();
    m_EncryptCBCP.reset();
    m_DecryptCipher.Forget();
    m_EncryptCipher.Forget();
    m_LoginType = 0;
    m_LauncherVersion = 0;
    std::memset(m_KeyConfigMD5, 0, 16);
    std::memset(m_UIConfigMD5, 0, 16);
    m_ConnectionP = nullptr;
    m_CertificateP.reset();
    m_ReplyP.reset();
    m_HasKeyPair = false;
    m_KeyN = m_KeyE = m_KeyD = CryptoPP::Integer::Zero();
    // Any value but 0 will do as the idle status, since 0 is what an accepting auth reply carries.
    m_LastStatus = 1;
    m_Step = STEP_IDLE;
}

// The cache file is tried once per agent, and the flag is set before the attempt, so a missing or
// refused file is not read again. A cached key passes the same root check as a received one, but
// it is not yet confirmed: its id goes out in the request, and only the key reply sets
// m_ServerKeyAccepted. Without a key the id sent is 0.
void CZQAuthAgent::SendGetPublicKeyRequest()
{
    if (!m_KeyCacheLoaded)
    {
        m_KeyCacheLoaded = true;
        m_RootVerifierP = ZQCreateRootVerifier();
        ZQCachedServerKey cached;
        if (m_RootVerifierP && ZQLoadServerKeyFile(ZQ_PUBLIC_KEY_FILE, cached))
            AcceptServerKey(cached.m_KeyId, cached.m_N, cached.m_E, cached.m_Signature, ZQ_ROOT_KEY_SIZE);
    }
    AS_GetPublicKeyRequest request;
    request.SetLauncherVersion(m_LauncherVersion);
    request.SetCurPublicKeyId(m_ServerKeyId);
    m_Step = STEP_KEYREQUESTED;
    if (m_ConnectionP)
        m_ConnectionP->SendMessage(&request);
}

// Both new objects are built before the old key is dropped, so a failure at any point leaves the
// key held so far in place. The signature can be copied at its fixed size because ZQCheckServerKey
// refuses any other length.
ZQRESULT CZQAuthAgent::AcceptServerKey(uint32_t keyId, const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                                       const uint8_t* signatureP, size_t signatureLength)
{
    if (!m_RootVerifierP)
        return ZQ_OUTOFMEMORY;
    ZQRESULT result = ZQCheckServerKey(*m_RootVerifierP, n, e, signatureP, signatureLength);
    if (ZQ_FAILED(result))
    {
        if (result == ZQ_ERROR)
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Auth server encryption key has unexpected size.\n");
        return result;
    }
    CZQRSAOAEPEncryptor* encryptorP = nullptr;
    CZQRSAMD5Verifier* verifierP = nullptr;
    try
    {
        encryptorP = new CZQRSAOAEPEncryptor(n, e);
        verifierP = new CZQRSAMD5Verifier(n, e);
    }
    catch (const CryptoPP::Exception&)
    {
    }
    if (!encryptorP || !verifierP)
    {
        delete encryptorP;
        delete verifierP;
        return ZQ_OUTOFMEMORY;
    }
    // Must come before the assignments below, as it zeroes the id and nulls both pointers. It also
    // clears m_ServerKeyAccepted, which the caller has to set again.
    ForgetServerKey();
    m_EncryptorP = encryptorP;
    m_VerifierP = verifierP;
    m_ServerKeyId = keyId;
    m_ServerN = n;
    m_ServerE = e;
    std::memcpy(m_ServerSignature, signatureP, ZQ_ROOT_KEY_SIZE);
    return ZQ_OK;
}

// Id 0 and a null encryptor go together: HandleKeyReply relies on that to refuse a reply that
// names id 0. The cache is not loaded again afterwards, so the next key request carries id 0 and
// the dropped key cannot return from the file.
void CZQAuthAgent::ForgetServerKey()
{
    delete m_EncryptorP;
    delete m_VerifierP;
    m_EncryptorP = nullptr;
    m_VerifierP = nullptr;
    m_ServerKeyId = 0;
    m_ServerKeyAccepted = false;
}

int CZQAuthAgent::HandleMessage(CZQPacket* packetP)
{
    if (!packetP)
        return ZQAUTHAGENT_NOTHANDLED;
    switch (ZQPacketMessageId(packetP, false))
    {
    case AS_GetPublicKeyReply::MSGID:
        return HandleKeyReply(packetP);
    case AS_AuthChallenge::MSGID:
        return HandleChallenge(packetP);
    case AS_AuthReply::MSGID:
        return HandleAuthReply(packetP);
    default:
        return ZQAUTHAGENT_NOTHANDLED;
    }
}

int CZQAuthAgent::HandleKeyReply(CZQPacket* packetP)
{
    if (m_Step != STEP_KEYREQUESTED)
        return ZQAUTHAGENT_OUTOFORDER;
    AS_GetPublicKeyReply reply(packetP, true);
    if (!reply.CheckReceived())
        return ZQAUTHAGENT_MALFORMED;
    m_LastStatus = reply.GetStatus();
    if (m_LastStatus > 0)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "Failed to obtain auth server's public key!\n");
        return ZQAUTHAGENT_KEYREPLYFAILED;
    }
    // Local clock minus server clock, taken off again when a timestamp is sent. With local 1000
    // and server 940 the offset is 60, and a request made at local 1100 is stamped 1040. A server
    // that is ahead gives a negative offset, which the unsigned subtraction handles by wrapping.
    m_ServerTimeOffset = int32_t(ZQAuthNow() - reply.GetCurrentTime());
    m_KeyCheckResult = ZQ_OK;
    uint32_t keyId = reply.GetPublicKeyId();
    // An equal id means the server confirms the key already held, so no key is checked or saved. A
    // different id brings a new key, which is saved only after the root check has passed.
    if (keyId != m_ServerKeyId)
    {
        CryptoPP::Integer n(reply.GetN(), reply.GetNLen());
        CryptoPP::Integer e(reply.GetE());
        m_KeyCheckResult = AcceptServerKey(keyId, n, e, reply.GetSignature(), reply.GetSignatureLen());
        if (ZQ_FAILED(m_KeyCheckResult))
            return ZQAUTHAGENT_KEYREFUSED;
        ZQCachedServerKey cached;
        cached.m_KeyId = keyId;
        cached.m_N = n;
        cached.m_E = e;
        std::memcpy(cached.m_Signature, m_ServerSignature, ZQ_ROOT_KEY_SIZE);
        ZQSaveServerKeyFile(ZQ_PUBLIC_KEY_FILE, cached);
    }
    else if (!m_EncryptorP)
    {
        // Id 0 stands for "no key": a reply that repeats it names nothing to encrypt with.
        m_KeyCheckResult = ZQ_ERROR;
        return ZQAUTHAGENT_KEYREFUSED;
    }
    // Set only after AcceptServerKey, which clears this flag when it installs a key.
    m_ServerKeyAccepted = true;
    SendAuthRequest();
    return ZQAUTHAGENT_CONTINUE;
}

void CZQAuthAgent::SendAuthRequest()
{
    m_RandomPool.GenerateBlock(m_SessionKey.data(), m_SessionKey.size());
    StirOutKey();
    m_DecryptCipher.InstallKey(m_SessionKey.data(), m_SessionKey.size());
    m_EncryptCipher.InstallKey(m_SessionKey.data(), m_SessionKey.size());
    // The zero IV goes with a session key drawn anew for each request. The CBC objects are members
    // because their chaining state runs on from one message to the next: the private key is
    // decrypted in the same chain as the challenge, so messages must be decrypted in the order
    // they arrive.
    const uint8_t zeroIv[16] = {};
    m_DecryptCBCP = std::make_unique<CryptoPP::CBC_Mode_ExternalCipher::Decryption>(m_DecryptCipher, zeroIv);
    m_EncryptCBCP = std::make_unique<CryptoPP::CBC_Mode_ExternalCipher::Encryption>(m_EncryptCipher, zeroIv);

    AS_AuthRequestBlob blob;
    // The blob's packet goes back to the pool: it must not carry the session key there.
    CZQOnScopeExit wipeBlob([&blob] { ZQWipe(blob.GetBody(), size_t(blob.GetEnd() - blob.GetBody())); });
    blob.SetPublicKeyId(m_ServerKeyId);
    blob.SetUsername(m_User.c_str());
    blob.SetSessionKey(m_SessionKey.data());
    blob.SetTimestamp(ZQAuthNow() - uint32_t(m_ServerTimeOffset));
    // Measured once all fields are set, since the name's length decides where the record ends.
    const uint8_t* innerP = blob.GetBody();
    size_t innerLength = size_t(blob.GetEnd() - blob.GetBody());

    AS_AuthRequest request;
    request.SetPublicKeyId(m_ServerKeyId);
    request.SetLoginType(m_LoginType);
    request.SetKeyConfigMD5(m_KeyConfigMD5);
    request.SetUIConfigMD5(m_UIConfigMD5);
    if (m_EncryptorP)
    {
        try
        {
            // Each piece of at most the scheme's plaintext length becomes one ciphertext block.
            size_t piece = m_EncryptorP->FixedMaxPlaintextLength();
            size_t cipherLength = m_EncryptorP->FixedCiphertextLength();
            // Rounds up, so a short last piece gets a block of its own. With 100 bytes, pieces of
            // 86 and blocks of 128, this gives 2 pieces and 256 bytes; the second piece starts at
            // 86 and holds 14 bytes.
            size_t pieces = piece ? (innerLength + piece - 1) / piece : 0;
            uint16_t wanted = uint16_t(pieces * cipherLength);
            if (piece && request.AllocEncryptedBlob(wanted) == wanted)
                for (size_t i = 0; i < pieces; ++i)
                {
                    size_t at = i * piece;
                    m_EncryptorP->Encrypt(m_RandomPool, innerP + at, std::min(piece, innerLength - at),
                                          request.GetEncryptedBlob() + i * cipherLength);
                }
        }
        catch (const CryptoPP::Exception& e)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQAuthAgent::SendAuthRequest(): %s\n", e.what());
        }
    }
    m_Step = STEP_AUTHREQUESTED;
    if (m_ConnectionP)
        m_ConnectionP->SendMessage(&request);
}

bool CZQAuthAgent::Decrypt(const uint8_t* inP, uint8_t* outP, size_t length)
{
    if (!m_DecryptCBCP || length % 16 != 0)
        return false;
    try
    {
        CryptoPP::ArraySink* sinkP = new CryptoPP::ArraySink(outP, length);
        // The filter owns the sink and deletes it, so sinkP may be read only while the filter
        // lives. Padding is off because the data comes in whole blocks and must come out at the
        // same length.
        CZQStreamTransformationFilter filter(*m_DecryptCBCP, sinkP, CryptoPP::StreamTransformationFilter::NO_PADDING);
        filter.Put(inP, length);
        filter.MessageEnd();
        return !filter.BadCiphertext() && sinkP->TotalPutLength() == length;
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

int CZQAuthAgent::HandleChallenge(CZQPacket* packetP)
{
    if (m_Step != STEP_AUTHREQUESTED)
        return ZQAUTHAGENT_OUTOFORDER;
    AS_AuthChallenge challenge(packetP, true);
    if (!challenge.CheckReceived())
        return ZQAUTHAGENT_MALFORMED;
    uint8_t secret[16];
    CZQOnScopeExit wipeSecret([&secret] { ZQWipe(secret, sizeof secret); });
    if (!Decrypt(challenge.GetEncryptedSecret(), secret, sizeof secret))
        return ZQAUTHAGENT_MALFORMED;

    AS_AuthChallengeResponseBlob blob;
    // Nor may it carry the password.
    CZQOnScopeExit wipeBlob([&blob] { ZQWipe(blob.GetBody(), size_t(blob.GetEnd() - blob.GetBody())); });
    CryptoPP::Weak1::MD5().CalculateDigest(blob.GetSecretHash(), secret, sizeof secret);
    blob.SetPassword(m_Password.c_str());
    blob.SetPelldockSessionID(m_SessionId.c_str());
    // Padding takes the record to a whole number of cipher blocks: 17 to 32 bytes.
    uint16_t reserved = blob.AllocPadding(kPaddingReserve);
    size_t withFull = size_t(blob.GetEnd() - blob.GetBody());
    size_t length = withFull - reserved;
    // For a length of 45 the remainder is 13 and the padding 19, which makes 64 bytes; for 48 the
    // remainder is 0 and the padding 32, which makes 80.
    uint16_t padding = uint16_t(32 - (length % 16));
    if (padding > reserved)
        return ZQAUTHAGENT_MALFORMED;
    // Gives back the unused part of the reserve, which moves the record's end; the length is
    // therefore measured again below.
    blob.ShrinkVariableField(padding);
    m_RandomPool.GenerateBlock(blob.GetPadding(), padding);
    size_t innerLength = size_t(blob.GetEnd() - blob.GetBody());

    AS_AuthChallengeResponse response;
    if (response.AllocEncryptedBlob(uint16_t(innerLength)) != innerLength)
        return ZQAUTHAGENT_MALFORMED;
    try
    {
        m_EncryptCBCP->ProcessData(response.GetEncryptedBlob(), blob.GetBody(), innerLength);
    }
    catch (const CryptoPP::Exception&)
    {
        return ZQAUTHAGENT_MALFORMED;
    }
    // A second challenge is now out of order, so it cannot be answered with the password wiped
    // below.
    m_Step = STEP_RESPONDED;
    // The password has done its work: nothing later in the login needs it.
    m_Password.Wipe();
    if (m_ConnectionP)
        m_ConnectionP->SendMessage(&response);
    return ZQAUTHAGENT_CONTINUE;
}

int CZQAuthAgent::HandleAuthReply(CZQPacket* packetP)
{
    // Refusals stay valid at any step after the request; an acceptance only after the response.
    if (m_Step == STEP_IDLE)
        return ZQAUTHAGENT_OUTOFORDER;
    std::unique_ptr<AS_AuthReply> replyP(new (std::nothrow) AS_AuthReply(packetP, true));
    if (!replyP)
        return ZQAUTHAGENT_MALFORMED;
    if (!replyP->CheckReceived())
        return ZQAUTHAGENT_MALFORMED;
    // Kept before the status is looked at, so that GetAuthReply also serves a refused login. An
    // acceptance that comes too early is stored as well: a last status of 0 does not by itself
    // mean the login was accepted, only the returned result does.
    m_ReplyP = std::move(replyP);
    AS_AuthReply& reply = *m_ReplyP;
    m_LastStatus = reply.GetStatus();
    if (m_LastStatus != 0)
    {
        if (m_LastStatus == ZQAS_UNKNOWNPUBLICKEYID)
            ForgetServerKey();  // the next login fetches the server's new key
        m_Step = STEP_IDLE;
        return ZQAUTHAGENT_REFUSED;
    }
    if (m_Step != STEP_RESPONDED)
        return ZQAUTHAGENT_OUTOFORDER;
    // A reply with status 0 gets one try: if a check below fails, the login has to begin again
    // with Start.
    m_Step = STEP_IDLE;
    // The length is checked first because the certificate's constructor receives only a pointer.
    if (reply.GetCertificateLen() != ZQ_CERTIFICATE_SIZE || !m_VerifierP)
        return ZQAUTHAGENT_BADCERTIFICATE;
    CZQCertificate certificate(reply.GetCertificate());
    if (!certificate.Verify(*m_VerifierP, m_ServerTimeOffset))
        return ZQAUTHAGENT_BADCERTIFICATE;
    if (reply.GetPrivateKeyLen() != kPrivateKeySize)
        return ZQAUTHAGENT_MALFORMED;
    uint8_t d[kPrivateKeySize];
    CZQOnScopeExit wipeD([&d] { ZQWipe(d, sizeof d); });
    if (!Decrypt(reply.GetPrivateKey(), d, kPrivateKeySize))
        return ZQAUTHAGENT_MALFORMED;
    CryptoPP::Integer n(certificate.GetModulus(), ZQ_CERTIFICATE_MODULUS_SIZE);
    CryptoPP::Integer e(certificate.GetPublicExponent());
    CryptoPP::Integer dValue(d, kPrivateKeySize);
    // Only the pair's shape is checked here: the full check (an exponentiation as costly as the
    // rest of the handshake) runs once per pair where a decryptor is built from it.
    if (!ZQIsPlausibleKeyPair(n, e, dValue))
        return ZQAUTHAGENT_MALFORMED;
    // Written only once all the checks above have passed, so the certificate and the key pair
    // always come from the same reply.
    m_CertificateP = std::make_unique<CZQCertificate>(certificate);
    m_KeyN = n;
    m_KeyE = e;
    m_KeyD = dValue;
    m_HasKeyPair = true;
    return ZQAUTHAGENT_ACCEPTED;
}
