#pragma once
// The system's own Twofish block cipher behind Crypto++'s block-cipher
// interface, so that Crypto++'s modes and filters can drive it.

#include <cstddef>
#include <cstdint>

#include <crypto++/cryptlib.h>

#include "libzqcrypto/zqsecret.h"
#include "libzqcrypto/zqtwofishcore.h"

struct AssemblyTwofish
{
    static constexpr unsigned int BLOCKSIZE = 16;
    static constexpr unsigned int DEFAULT_KEYLENGTH = 16;

    // One direction-bound cipher object. Keys of up to 32 bytes; a longer one
    // (or a "Rounds" parameter other than 16) is refused and the object keeps
    // the key it had. Nothing here throws.
    class Base : public CryptoPP::BlockCipher
    {
    public:
        static std::string StaticAlgorithmName() { return "AssemblyTwofish"; }
        std::string AlgorithmName() const override { return StaticAlgorithmName(); }
        unsigned int BlockSize() const override { return BLOCKSIZE; }
        unsigned int OptimalDataAlignment() const override { return 4; }
        bool IsPermutation() const override { return true; }
        bool IsForwardTransformation() const override { return !m_Direction; }
        unsigned int OptimalNumberOfParallelBlocks() const override { return 1; }

        // Any length up to 32 bytes keys the cipher (zero-padded to 16, 24 or 32 bytes).
        size_t MinKeyLength() const override { return 0; }
        size_t MaxKeyLength() const override { return 32; }
        size_t DefaultKeyLength() const override { return DEFAULT_KEYLENGTH; }
        size_t GetValidKeyLength(size_t n) const override { return n <= 32 ? n : 32; }
        IV_Requirement IVRequirement() const override { return NOT_RESYNCHRONIZABLE; }

        // Crypto++'s SetKey throws on a bad length; this one refuses it without
        // throwing and leaves the object as it was (InstallKey tells the caller).
        void SetKey(const CryptoPP::byte *key, size_t length,
                    const CryptoPP::NameValuePairs &params = CryptoPP::g_nullNameValuePairs) override;
        // The same, telling whether the key was installed.
        bool InstallKey(const CryptoPP::byte *key, size_t length,
                        const CryptoPP::NameValuePairs &params = CryptoPP::g_nullNameValuePairs);
        bool IsKeyed() const { return m_Keyed; }
        // Wipes the key schedule; the object is unkeyed until the next key.
        void Forget();

        // An unkeyed object outputs zero blocks rather than reading unset tables.
        void ProcessAndXorBlock(const CryptoPP::byte *in, const CryptoPP::byte *xorBlock,
                                CryptoPP::byte *out) const override;
        size_t AdvancedProcessBlocks(const CryptoPP::byte *inBlocks, const CryptoPP::byte *xorBlocks,
                                     CryptoPP::byte *outBlocks, size_t length, CryptoPP::word32 flags) const override;

        ~Base() override;

    protected:
        explicit Base(bool direction);
        Base(const Base &other);
        Base &operator=(const Base &) = delete;

        void UncheckedSetKey(const CryptoPP::byte *key, unsigned int length,
                             const CryptoPP::NameValuePairs &params) override;

        ZQTwofishKey &Key() { return *reinterpret_cast<ZQTwofishKey *>(m_KeyStorage.data()); }
        const ZQTwofishKey &Key() const { return *reinterpret_cast<const ZQTwofishKey *>(m_KeyStorage.data()); }

        const bool m_Direction;  // false: encryption object, true: decryption object
        bool m_Keyed;
        // The schedule is key material: in secret storage, out of dumps, zeroed when it goes.
        CZQSecretBytes<sizeof(ZQTwofishKey)> m_KeyStorage;
    };

    class Encryption : public Base
    {
    public:
        Encryption() : Base(false) {}
        Encryption(const CryptoPP::byte *key, size_t length) : Base(false) { InstallKey(key, length); }
        // A copy with the same key, or null when memory runs out.
        CryptoPP::Clonable *Clone() const override;
    };

    class Decryption : public Base
    {
    public:
        Decryption() : Base(true) {}
        Decryption(const CryptoPP::byte *key, size_t length) : Base(true) { InstallKey(key, length); }
        CryptoPP::Clonable *Clone() const override;
    };
};
