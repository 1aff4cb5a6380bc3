/*
 * Reads the fields of a raw certificate and decides whether it is valid: Verify first compares the
 * expiry with the server's clock, then checks the signature over the MD5 digest of the signed
 * part.
 */
#include "libzqauth/zqcertificate.h"

#include <cstring>

#include <crypto++/md5.h>

#include "libzqcrypto/zqpooledrsa.h"
#include "platform/clock/clock.h"

namespace {
// Little-endian at any alignment: the bytes 10 0E 00 00 give 0x0E10, which is 3600.
uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

uint32_t ZQAuthNow() { return uint32_t(zqplatform::GetSystemTimeMs() / 1000); }

CZQCertificate::CZQCertificate() { std::memset(m_Bytes, 0, sizeof m_Bytes); }

CZQCertificate::CZQCertificate(const uint8_t* bytesP) { std::memcpy(m_Bytes, bytesP, sizeof m_Bytes); }

void CZQCertificate::Digest(uint8_t out[16]) const
{
    CryptoPP::Weak1::MD5 md5;
    md5.CalculateDigest(out, m_Bytes + ZQ_CERTIFICATE_SIGNED_OFFSET, ZQ_CERTIFICATE_SIZE - ZQ_CERTIFICATE_SIGNED_OFFSET);
}

bool CZQCertificate::Verify(CZQRSAMD5Verifier& verifier, int32_t timeOffset) const
{
    if (IsExpired(timeOffset))
        return false;
    uint8_t digest[16];
    Digest(digest);
    try
    {
        return verifier.VerifyMessage(digest, sizeof digest, m_Bytes, ZQ_CERTIFICATE_SIGNED_OFFSET);
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

bool CZQCertificate::IsExpired(int32_t timeOffset) const
{
    // A negative offset wraps as unsigned and the subtraction wraps back: local time 1000 with
    // offset -5 gives 1005, and an expiry of 1005 already counts as expired.
    uint32_t serverNow = ZQAuthNow() - uint32_t(timeOffset);
    return serverNow >= GetExpiry();
}

void CZQCertificate::GetAccountName(char* outP, size_t size) const
{
    if (!outP || !size)
        return;
    // The scan stops at the end of the field, so a name without a terminator is handled; "Player"
    // in a 4-byte buffer becomes "Pla".
    size_t n = strnlen(reinterpret_cast<const char*>(m_Bytes + ZQ_CERTIFICATE_NAME_OFFSET), ZQ_CERTIFICATE_NAME_SIZE);
    if (n >= size)
        n = size - 1;
    std::memcpy(outP, m_Bytes + ZQ_CERTIFICATE_NAME_OFFSET, n);
    outP[n] = 0;
}

uint32_t CZQCertificate::GetAdminLevel() const { return ReadU32(m_Bytes + 168); }

uint32_t CZQCertificate::GetExpiry() const { return ReadU32(m_Bytes + 172); }
