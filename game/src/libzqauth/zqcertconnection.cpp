/*
 * Runs the certificate handshake of a link and turns on its stream encryption. After
 * SendConnectRequest, Dispatch hands each known message to its handler: the challenge is decrypted
 * with the key pair, its session key is installed and the secret it carried goes back as the
 * response; the connect reply then settles whether the link counts as secured. SetKeyPair must
 * have succeeded before the challenge arrives, because without a decryptor the challenge ends in a
 * disconnect. The client connections share one random pool for decryption, guarded by one mutex.
 */
#include "libzqauth/zqcertconnection.h"

#include <cstring>
#include <mutex>
#include <new>

#include <crypto++/randpool.h>

#include "libzqauth/zqauthkeys.h"
#include "libzqauth/zqcertificate.h"
#include "libzqbase/outputredir.h"
#include "libzqcrypto/sessionkeyencryption.h"
#include "libzqcrypto/zqpooledrsa.h"
#include "libzqmessages/certmessages.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/zqtcpoperation.h"
#include "platform/messagebox/messagebox.h"
#include "platform/random/random.h"

namespace {

// The blinding pool of challenge decryptions, shared by every connection and
// seeded once from the operating system.
CryptoPP::RandomNumberGenerator& ChallengePool()
{
    // The lambda runs once, on the first call, and C++ makes other threads wait for it. That
    // covers only the setup: later use of the pool needs s_ChallengePoolLock.
    static CryptoPP::OldRandomPool* s_PoolP = [] {
        static CryptoPP::OldRandomPool s_Pool;
        uint8_t seed[32];
        if (!zqplatform::CryptGenRandom(seed, sizeof seed))
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQCertClientConnection: The system's random generator failed.\n");
        s_Pool.IncorporateEntropy(seed, sizeof seed);
        return &s_Pool;
    }();
    return *s_PoolP;
}

// Held for the whole decryption, since drawing random numbers changes the shared pool's state;
// connections on different threads therefore decrypt one after the other.
std::mutex s_ChallengePoolLock;

} // namespace

CZQCertConnection::CZQCertConnection(IZQTCPEngine* engineP) : CMessageConnection(engineP, false) {}

CZQCertConnection::~CZQCertConnection()
{
    m_SessionKey.Wipe();
    delete m_CertificateP;
    m_CertificateP = nullptr;
}

void CZQCertConnection::SetCertificate(const CZQCertificate& certificate)
{
    // The copy is made before the old certificate is deleted, so running out of memory keeps the
    // old one, and passing the connection's own certificate also works.
    CZQCertificate* copyP = new (std::nothrow) CZQCertificate(certificate);
    if (!copyP)
        return;
    delete m_CertificateP;
    m_CertificateP = copyP;
}

void CZQCertConnection::SendConnectRequest()
{
    CERT_ConnectRequest request;
    if (m_CertificateP && request.AllocCertificate(ZQ_CERTIFICATE_SIZE) == ZQ_CERTIFICATE_SIZE)
        std::memcpy(request.GetCertificate(), m_CertificateP->GetBytes(), ZQ_CERTIFICATE_SIZE);
    SendMessage(&request);
}

bool CZQCertConnection::InstallSessionKey(const uint8_t* keyP)
{
    // The first key creates the module and adds it to the link; a later key goes into that same
    // module, so a second challenge does not stack another layer of encryption.
    if (!m_EncryptionModuleP)
    {
        CStreamPacketEncryptionModule* moduleP = new CStreamPacketEncryptionModule(keyP, 16);
        if (!moduleP)
            return false;
        m_EncryptionModuleP = moduleP;
        AddPacketModule(moduleP);
        return true;
    }
    return m_EncryptionModuleP->SetSessionKey(keyP, 16);
}

CZQCertClientConnection::CZQCertClientConnection(IZQTCPEngine* engineP) : CZQCertConnection(engineP) {}

CZQCertClientConnection::~CZQCertClientConnection()
{
    delete m_DecryptorP;
    m_DecryptorP = nullptr;
}

bool CZQCertClientConnection::SetKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                                         const CryptoPP::Integer& d)
{
    if (!ZQIsUsableKeyPair(n, e, d))
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQCertClientConnection::SetKeyPair(): not a usable key pair\n");
        return false;
    }
    CZQRSAOAEPDecryptor* decryptorP = nullptr;
    try
    {
        decryptorP = new CZQRSAOAEPDecryptor(n, e, d);
    }
    catch (const CryptoPP::Exception& ex)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR, "CZQCertClientConnection::SetKeyPair(): %s\n", ex.what());
        return false;
    }
    if (!decryptorP)
        return false;
    // Deleted only once its replacement exists, so a rejected pair leaves the previous decryptor
    // in use.
    delete m_DecryptorP;
    m_DecryptorP = decryptorP;
    return true;
}

bool CZQCertClientConnection::Dispatch(CZQPacket* packetP)
{
    // True means the message id was taken, even when the handler then found the message malformed
    // or closed the link.
    switch (ZQPacketMessageId(packetP, false))
    {
    case CERT_Challenge::MSGID:
        HandleChallenge(packetP);
        return true;
    case CERT_ConnectReply::MSGID:
        HandleConnectReply(packetP);
        return true;
    case CERT_NewSessionKey::MSGID:
        HandleNewSessionKey(packetP);
        return true;
    default:
        return false;
    }
}

void CZQCertClientConnection::HandleChallenge(CZQPacket* packetP)
{
    CERT_Challenge challenge(packetP, true);
    uint8_t plain[CERT_ChallengePlaintext::FIXED_SIZE] = {};
    bool opened = false;
    // A blob of any length but the key's ciphertext length is refused before Decrypt sees it. Each
    // failure up to here, a missing key pair included, leaves opened false and ends in the same
    // message box and disconnect.
    if (m_DecryptorP && challenge.CheckReceived() && challenge.GetEncryptedBlob() &&
        challenge.GetEncryptedBlobLen() == m_DecryptorP->FixedCiphertextLength())
    {
        try
        {
            std::lock_guard<std::mutex> guard(s_ChallengePoolLock);
            uint8_t out[256];
            // Decrypt may write up to FixedMaxPlaintextLength bytes, so a key too large for the
            // buffer is refused instead of overrunning it.
            if (m_DecryptorP->FixedMaxPlaintextLength() <= sizeof out)
            {
                CryptoPP::DecodingResult r = m_DecryptorP->Decrypt(ChallengePool(), challenge.GetEncryptedBlob(),
                                                                   challenge.GetEncryptedBlobLen(), out);
                // A longer plaintext is accepted and its tail ignored; a shorter one could not
                // fill both the session key and the secret.
                if (r.isValidCoding && r.messageLength >= sizeof plain)
                {
                    std::memcpy(plain, out, sizeof plain);
                    opened = true;
                }
                ZQWipe(out, sizeof out);
            }
        }
        catch (const CryptoPP::Exception&)
        {
        }
    }
    if (!opened)
    {
        zqplatform::MessageBox("Failed to decrypt challenge blob from server!", "Error", zqplatform::ZQ_MB_OK);
        Disconnect(false);
        return;
    }
    // The plaintext is an inner record: id 0, the session key, the secret.
    CZQPacket* plainPacketP = CZQPacket::Create();
    if (!plainPacketP)
    {
        Disconnect(false);
        return;
    }
    std::memcpy(plainPacketP->GetPayload(), plain, sizeof plain);
    plainPacketP->SetLength(sizeof plain);
    ZQWipe(plain, sizeof plain);
    // The pooled packet must not keep the key once it goes back.
    CZQOnScopeExit wipePlain([plainPacketP] {
        ZQWipe(plainPacketP->GetPayload(), sizeof plain);
        plainPacketP->Release();
    });
    {
        // This inner block ends before wipePlain runs, on the early return too, so the message
        // object is gone by the time its packet is wiped and released.
        CERT_ChallengePlaintext plaintext(plainPacketP, true);
        std::memcpy(m_SessionKey.data(), plaintext.GetSessionKey(), 16);
        CERT_ChallengeResponse response;
        response.SetSecret(plaintext.GetSecret());
        // The key goes in before the response is sent, so the encryption module is already in
        // place for the response.
        if (!InstallSessionKey(m_SessionKey.data()))
        {
            Disconnect(false);
            return;
        }
        m_ChallengeAnswered = true;
        SendMessage(&response);
    }
}

void CZQCertClientConnection::HandleConnectReply(CZQPacket* packetP)
{
    CERT_ConnectReply reply(packetP, true);
    // A malformed reply becomes ZQ_ERROR and is still reported below, so whoever waits for the
    // connect gets an outcome.
    ZQRESULT status = reply.CheckReceived() ? reply.GetStatus() : ZQ_ERROR;
    // Before a challenge was answered the link is still in clear: a success
    // then would let traffic go unencrypted, so it counts as a refusal.
    if (status == ZQ_OK && !m_ChallengeAnswered)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CZQCertClientConnection: Connect reply before the challenge was answered; closing.\n");
        status = ZQAUTH_INVALIDCERTIFICATE;
        Disconnect(false);
    }
    if (status == ZQ_OK)
        m_Secured = true;
    // Success and failure both end here. The operation lives on the stack, so its pointer is valid
    // only during the call.
    CZQTCPOperation op(OPTYPE_CERTCONNECT, status);
    OnOperationCompleted(&op);
}

void CZQCertClientConnection::HandleNewSessionKey(CZQPacket* packetP)
{
    CERT_NewSessionKey message(packetP, true);
    if (!message.CheckReceived())
        return;
    std::memcpy(m_SessionKey.data(), message.GetSessionKey(), 16);
}
