#include "libzqauth/zqauthkeys.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <crypto++/filters.h>
#include <crypto++/modarith.h>
#include <crypto++/nbtheory.h>
#include <crypto++/queue.h>
#include <crypto++/secblock.h>
#include <crypto++/sha.h>

#include "libzqbase/zqstream.h"
#include "libzqcrypto/zqpooledrsa.h"

namespace {

const uint8_t s_RootModulus[ZQ_ROOT_KEY_SIZE] = {
#include "libzqauth/rootkey.inc"
};

// pubkey.dat is a few hundred bytes; anything far larger is not ours.
constexpr long kMaxKeyFileSize = 4096;

} // namespace

const uint8_t* ZQAuthRootModulus() { return s_RootModulus; }

CZQRSAMD5Verifier* ZQCreateRootVerifier()
{
    try
    {
        return new
            CZQRSAMD5Verifier(CryptoPP::Integer(s_RootModulus, sizeof s_RootModulus), CryptoPP::Integer(17));
    }
    catch (const CryptoPP::Exception&)
    {
        return nullptr;
    }
}

ZQRESULT ZQCheckServerKey(CZQRSAMD5Verifier& rootVerifier, const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                          const uint8_t* signatureP, size_t signatureLength)
{
    if (n.ByteCount() != ZQ_SERVER_KEY_SIZE)
        return ZQ_ERROR;
    if (!signatureP || signatureLength != ZQ_ROOT_KEY_SIZE)
        return ZQAUTH_AUTHKEYSIGINVALID;
    uint8_t message[ZQ_SERVER_KEY_SIZE + 1];
    n.Encode(message, ZQ_SERVER_KEY_SIZE);
    message[ZQ_SERVER_KEY_SIZE] = e.GetByte(0);
    try
    {
        if (!rootVerifier.VerifyMessage(message, sizeof message, signatureP, signatureLength))
            return ZQAUTH_AUTHKEYSIGINVALID;
    }
    catch (const CryptoPP::Exception&)
    {
        return ZQAUTH_AUTHKEYSIGINVALID;
    }
    return ZQ_OK;
}

bool ZQIsPlausibleKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d)
{
    try
    {
        return !(e < 3 || e.IsEven() || d <= 1 || d >= n || n.IsEven() || n.BitCount() < 64);
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

namespace {

// A digest of a key pair: what is remembered of the last pair that passed, so that no copy of the
// private exponent outlives the session that holds it.
std::array<uint8_t, CryptoPP::SHA256::DIGESTSIZE> PairDigest(const CryptoPP::Integer& n, const CryptoPP::Integer& e,
                                                             const CryptoPP::Integer& d)
{
    CryptoPP::SHA256 hash;
    for (const CryptoPP::Integer* valueP : {&n, &e, &d})
    {
        // Each value with its length, so that no two pairs read alike.
        CryptoPP::SecByteBlock bytes(valueP->MinEncodedSize());
        valueP->Encode(bytes, bytes.size());
        const uint32_t length = uint32_t(bytes.size());
        hash.Update(reinterpret_cast<const uint8_t*>(&length), sizeof length);
        hash.Update(bytes, bytes.size());
    }
    std::array<uint8_t, CryptoPP::SHA256::DIGESTSIZE> digest;
    hash.Final(digest.data());
    return digest;
}

std::mutex s_CheckedLock;
bool s_HaveChecked = false;
std::array<uint8_t, CryptoPP::SHA256::DIGESTSIZE> s_CheckedDigest;

} // namespace

bool ZQIsUsableKeyPair(const CryptoPP::Integer& n, const CryptoPP::Integer& e, const CryptoPP::Integer& d)
{
    if (!ZQIsPlausibleKeyPair(n, e, d))
        return false;
    try
    {
        const auto digest = PairDigest(n, e, d);
        {
            std::lock_guard<std::mutex> lock(s_CheckedLock);
            if (s_HaveChecked && digest == s_CheckedDigest)
                return true;
        }
        // Two powers of 2 in one pass (their squarings shared, the key check's whole cost): a
        // prime n passes the round trip yet cannot be factored, so 2^(n - 1) must not be 1
        // (base-2 Fermat test); a wrong d fails the round trip 2^(e * d) = 2 for nearly every
        // value, 2 among them.
        const CryptoPP::MontgomeryRepresentation ring(n);
        const CryptoPP::Integer exponents[2] = {n - 1, e * d};
        CryptoPP::Integer powers[2];
        ring.SimultaneousExponentiate(powers, ring.ConvertIn(CryptoPP::Integer(2)), exponents, 2);
        if (ring.ConvertOut(powers[0]) == CryptoPP::Integer::One() || ring.ConvertOut(powers[1]) != CryptoPP::Integer(2))
            return false;
        std::lock_guard<std::mutex> lock(s_CheckedLock);
        s_CheckedDigest = digest;
        s_HaveChecked = true;
        return true;
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

bool ZQLoadServerKeyFile(const char* pathP, ZQCachedServerKey& out)
{
    // Only a regular file reached without a link: a FIFO would wait for ever, a link reads elsewhere.
    FILE* fileP = OpenRegularFile(pathP, "rb", nullptr);
    if (!fileP)
        return false;
    std::vector<uint8_t> bytes(kMaxKeyFileSize + 1);
    size_t got = std::fread(bytes.data(), 1, bytes.size(), fileP);
    std::fclose(fileP);
    if (got > size_t(kMaxKeyFileSize) || got < 4)
        return false;
    try
    {
        CryptoPP::ByteQueue queue;
        queue.Put(bytes.data(), got);
        uint8_t id[4];
        if (queue.Get(id, 4) != 4)
            return false;
        ZQCachedServerKey key;
        key.m_KeyId = uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3];
        key.m_N.BERDecode(queue);
        key.m_E.BERDecode(queue);
        uint8_t separator = 0;
        if (queue.Get(separator) != 1)
            return false;
        if (queue.Get(key.m_Signature, ZQ_ROOT_KEY_SIZE) != ZQ_ROOT_KEY_SIZE)
            return false;
        out = key;
        return true;
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
}

bool ZQSaveServerKeyFile(const char* pathP, const ZQCachedServerKey& key)
{
    std::vector<uint8_t> bytes;
    try
    {
        CryptoPP::ByteQueue queue;
        const uint8_t id[4] = {uint8_t(key.m_KeyId >> 24), uint8_t(key.m_KeyId >> 16), uint8_t(key.m_KeyId >> 8),
                               uint8_t(key.m_KeyId)};
        queue.Put(id, 4);
        key.m_N.DEREncode(queue);
        key.m_E.DEREncode(queue);
        queue.Put(uint8_t(0));
        queue.Put(key.m_Signature, ZQ_ROOT_KEY_SIZE);
        bytes.resize(size_t(queue.MaxRetrievable()));
        queue.Get(bytes.data(), bytes.size());
    }
    catch (const CryptoPP::Exception&)
    {
        return false;
    }
    // Made new under a name of its own beside the cache and renamed over it through the folder's
    // descriptor: a crash never leaves half a file, and whatever stood under either name (a link, a
    // FIFO) is never written through.
    return WriteNewRegularFile(nullptr, pathP, bytes.data(), bytes.size(), nullptr);
}
