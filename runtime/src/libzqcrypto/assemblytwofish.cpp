#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/zqsecret.h"

#include <cstring>
#include <new>

#include <crypto++/argnames.h>

using CryptoPP::byte;

AssemblyTwofish::Base::Base(bool direction) : m_Direction(direction), m_Keyed(false) {}

AssemblyTwofish::Base::Base(const Base &other)
    : CryptoPP::BlockCipher(other), m_Direction(other.m_Direction), m_Keyed(other.m_Keyed)
{
    std::memcpy(m_KeyStorage.data(), other.m_KeyStorage.data(), m_KeyStorage.size());
}

AssemblyTwofish::Base::~Base()
{
    Forget();
}

void AssemblyTwofish::Base::Forget()
{
    // The tables and subkeys are derived key material.
    m_KeyStorage.Wipe();
    m_Keyed = false;
}

bool AssemblyTwofish::Base::InstallKey(const byte *key, size_t length, const CryptoPP::NameValuePairs &params)
{
    if (key == nullptr || length > MaxKeyLength() || !IsValidKeyLength(length))
        return false;
    int rounds = 16;
    try
    {
        rounds = params.GetIntValueWithDefault(CryptoPP::Name::Rounds(), 16);
    }
    catch (const CryptoPP::Exception &)
    {
        return false;
    }
    if (rounds != 16)
        return false;

    // Scheduled in place: the length was checked, so the old key is never left half replaced.
    if (!ZQTwofishSetKey(Key(), key, length))
        return false;
    m_Keyed = true;
    return true;
}

void AssemblyTwofish::Base::SetKey(const byte *key, size_t length, const CryptoPP::NameValuePairs &params)
{
    InstallKey(key, length, params);
}

void AssemblyTwofish::Base::UncheckedSetKey(const byte *key, unsigned int length, const CryptoPP::NameValuePairs &params)
{
    InstallKey(key, length, params);
}

void AssemblyTwofish::Base::ProcessAndXorBlock(const byte *in, const byte *xorBlock, byte *out) const
{
    if (!m_Keyed)
    {
        std::memset(out, 0, BLOCKSIZE);
        return;
    }
    // Through a temporary, so that in, out and xorBlock may overlap.
    byte block[BLOCKSIZE];
    if (m_Direction)
        ZQTwofishDecryptBlock(Key(), in, block);
    else
        ZQTwofishEncryptBlock(Key(), in, block);
    if (xorBlock)
        for (unsigned int i = 0; i < BLOCKSIZE; ++i)
            block[i] ^= xorBlock[i];
    std::memcpy(out, block, BLOCKSIZE);
}

size_t AssemblyTwofish::Base::AdvancedProcessBlocks(const byte *inBlocks, const byte *xorBlocks, byte *outBlocks,
                                                    size_t length, CryptoPP::word32 flags) const
{
    const size_t blocks = length / BLOCKSIZE;
    const CryptoPP::word32 shape = flags & ~static_cast<CryptoPP::word32>(BT_AllowParallel);
    if (m_Keyed && blocks > 0)
    {
        // CBC encryption: each block is xored with the previous output before
        // it is encrypted, which the chained loop keeps in registers.
        if (!m_Direction && shape == BT_XorInput && xorBlocks && xorBlocks + BLOCKSIZE == outBlocks)
        {
            ZQTwofishEncryptCBC(Key(), xorBlocks, inBlocks, outBlocks, blocks);
            return length % BLOCKSIZE;
        }
        // CBC decryption: decrypt then xor, last block first.
        if (m_Direction && shape == BT_ReverseDirection)
        {
            ZQTwofishDecryptXorReverse(Key(), inBlocks, xorBlocks, outBlocks, blocks);
            return length % BLOCKSIZE;
        }
    }
    return CryptoPP::BlockTransformation::AdvancedProcessBlocks(inBlocks, xorBlocks, outBlocks, length, flags);
}

CryptoPP::Clonable *AssemblyTwofish::Encryption::Clone() const
{
    return new (std::nothrow) Encryption(*this);
}

CryptoPP::Clonable *AssemblyTwofish::Decryption::Clone() const
{
    return new (std::nothrow) Decryption(*this);
}
