// CZQCertificate: the 310 bytes the auth server issues an account, signed with
// its key. The client reads the account name, admin level, expiry and the key
// pair's public half; the other signed bytes are carried unchanged.
//
//   0    128  signature (PKCS #1 v1.5, MD5) over the MD5 digest of bytes 128..309
//   133  35   account name, NUL-terminated
//   168  4    admin level (little-endian)
//   172  4    expiry, seconds since 1970 on the server's clock (little-endian)
//   209  1    public exponent of the key pair
//   210  96   modulus of the key pair (big-endian)
#pragma once

#include <cstddef>
#include <cstdint>

class CZQRSAMD5Verifier;

constexpr size_t ZQ_CERTIFICATE_SIZE = 310;
constexpr size_t ZQ_CERTIFICATE_SIGNED_OFFSET = 128;
constexpr size_t ZQ_CERTIFICATE_NAME_OFFSET = 133;
constexpr size_t ZQ_CERTIFICATE_NAME_SIZE = 35;
constexpr size_t ZQ_CERTIFICATE_EXPONENT_OFFSET = 209;
constexpr size_t ZQ_CERTIFICATE_MODULUS_OFFSET = 210;
constexpr size_t ZQ_CERTIFICATE_MODULUS_SIZE = 96;

// Local time in seconds since 1970, from the process clock.
uint32_t ZQAuthNow();

class CZQCertificate
{
public:
    CZQCertificate();
    // Copies ZQ_CERTIFICATE_SIZE bytes.
    explicit CZQCertificate(const uint8_t* bytesP);

    // MD5 over the signed bytes (128 to 309).
    void Digest(uint8_t out[16]) const;
    // False when expired by the server's clock (now - timeOffset) or when the
    // signature over the digest does not verify. Never throws.
    bool Verify(CZQRSAMD5Verifier& verifier, int32_t timeOffset) const;
    bool IsExpired(int32_t timeOffset) const;

    // The account name, always terminated within the buffer.
    void GetAccountName(char* outP, size_t size) const;
    uint32_t GetAdminLevel() const;
    uint32_t GetExpiry() const;
    uint8_t GetPublicExponent() const { return m_Bytes[ZQ_CERTIFICATE_EXPONENT_OFFSET]; }
    const uint8_t* GetModulus() const { return m_Bytes + ZQ_CERTIFICATE_MODULUS_OFFSET; }

    const uint8_t* GetBytes() const { return m_Bytes; }
    uint8_t* GetBytes() { return m_Bytes; }

private:
    uint8_t m_Bytes[ZQ_CERTIFICATE_SIZE];
};
