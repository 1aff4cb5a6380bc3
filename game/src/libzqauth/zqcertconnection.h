// The certificate connection: a message connection that a certificate and its
// key pair secure. The client presents the certificate, opens the server's
// challenge with the key pair's private half, installs the stream session key
// it carries, and from then on every packet of the link is encrypted.
#pragma once

#include <cstdint>

#include <crypto++/integer.h>

#include "libzqcrypto/zqsecret.h"
#include "libzqmessaging/messageconnection.h"

class CZQCertificate;
class CZQRSAOAEPDecryptor;
class CStreamPacketEncryptionModule;

class CZQCertConnection : public CMessageConnection
{
public:
    CZQCertConnection(IZQTCPEngine* engineP);
    ~CZQCertConnection() override;

    // The one virtual operation added after the message connection's.
    virtual void SetCertificate(const CZQCertificate& certificate);

    // Sends CERT_ConnectRequest with the certificate (an empty one when none was set).
    void SendConnectRequest();
    // Secured once the server answered the challenge's response with status 0.
    bool IsSecured() const { return m_Secured; }
    const uint8_t* GetSessionKey() const { return m_SessionKey.data(); }
    const CZQCertificate* GetCertificate() const { return m_CertificateP; }

protected:
    // Creates the stream encryption with the key, or re-keys the one installed.
    bool InstallSessionKey(const uint8_t* keyP);

    bool m_Secured = false;
    // Set once a challenge was answered: a connect reply before that is not trusted.
    bool m_ChallengeAnswered = false;
    CZQSecretBytes<16> m_SessionKey;  // wiped when the connection goes
    CZQCertificate* m_CertificateP = nullptr;
    CStreamPacketEncryptionModule* m_EncryptionModuleP = nullptr;  // owned by the agenda
};

class CZQCertClientConnection : public CZQCertConnection
{
public:
    CZQCertClientConnection(IZQTCPEngine* engineP);
    ~CZQCertClientConnection() override;

    // Takes CERT_Challenge, CERT_ConnectReply and CERT_NewSessionKey; refuses the rest.
    bool Dispatch(CZQPacket* packetP) override;

    // The key pair the challenge is encrypted to; false when the numbers do not make one.
    bool SetKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d);
    bool HasKeyPair() const { return m_DecryptorP != nullptr; }

private:
    void HandleChallenge(CZQPacket* packetP);
    void HandleConnectReply(CZQPacket* packetP);
    void HandleNewSessionKey(CZQPacket* packetP);

    CZQRSAOAEPDecryptor* m_DecryptorP = nullptr;
};
