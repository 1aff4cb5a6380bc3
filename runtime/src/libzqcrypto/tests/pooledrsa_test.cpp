/*
 * Puts pooled RSA objects through real Crypto++ operations: an encryption round trip, then a
 * signature from the library's own signer checked by the pooled verifier. Alongside, it watches
 * the in-use counts of the encryptor, decryptor and accumulator pools. Each count is read before
 * its object is created and compared again after creation and release, so elements already held
 * elsewhere do not upset the result.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <crypto++/filters.h>
#include <crypto++/osrng.h>

#include "libzqcrypto/zqpooledrsa.h"

namespace {

// The objects come from their own pools and still work as Crypto++'s.
TEST(PooledRSA, ObjectsComeFromTheirPoolsAndWork)
{
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction keys;
    // One private key serves the whole test: the encryptor gets its public part, the decryptor and
    // the signer the full key.
    keys.Initialize(rng, 1024, 17);

    size_t encInUse = CZQRSAOAEPEncryptor::Pool().GetInUse();
    size_t decInUse = CZQRSAOAEPDecryptor::Pool().GetInUse();
    std::unique_ptr<CZQRSAOAEPEncryptor> enc(new CZQRSAOAEPEncryptor(CryptoPP::RSAFunction(keys)));
    std::unique_ptr<CZQRSAOAEPDecryptor> dec(new CZQRSAOAEPDecryptor(keys));
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(CZQRSAOAEPEncryptor::Pool().GetInUse(), encInUse + 1);
    EXPECT_EQ(CZQRSAOAEPDecryptor::Pool().GetInUse(), decInUse + 1);

    std::string secret = "sixteen byte key", cipher, plain;
    // Each filter and sink belongs to what it is attached to, so none is deleted here. Passing
    // true pumps the whole input before the constructor returns, so cipher is complete on the next
    // line.
    CryptoPP::StringSource(secret, true,
                           new CryptoPP::PK_EncryptorFilter(rng, *enc, new CryptoPP::StringSink(cipher)));
    CryptoPP::StringSource(cipher, true, new CryptoPP::PK_DecryptorFilter(rng, *dec, new CryptoPP::StringSink(plain)));
    EXPECT_EQ(plain, secret);

    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Signer signer(keys);
    std::string signature;
    CryptoPP::StringSource(secret, true, new CryptoPP::SignerFilter(rng, signer, new CryptoPP::StringSink(signature)));
    std::unique_ptr<CZQRSAMD5Verifier> verifier(new CZQRSAMD5Verifier(signer));
    EXPECT_TRUE(verifier->VerifyMessage(reinterpret_cast<const CryptoPP::byte *>(secret.data()), secret.size(),
                                        reinterpret_cast<const CryptoPP::byte *>(signature.data()), signature.size()));
    // Each verification fills an accumulator from its pool and gives it back.
    const size_t accInUse = CZQMD5VerificationAccumulator::Pool().GetInUse();
    {
        std::unique_ptr<CryptoPP::PK_MessageAccumulator> acc(verifier->NewVerificationAccumulator());
        ASSERT_NE(dynamic_cast<CZQMD5VerificationAccumulator *>(acc.get()), nullptr);
        EXPECT_EQ(CZQMD5VerificationAccumulator::Pool().GetInUse(), accInUse + 1);
        acc->Update(reinterpret_cast<const CryptoPP::byte *>(secret.data()), secret.size());
        verifier->InputSignature(*acc, reinterpret_cast<const CryptoPP::byte *>(signature.data()), signature.size());
        // Verify deletes the accumulator it is given, hence release(): keeping it in acc would
        // free it twice.
        EXPECT_TRUE(verifier->Verify(acc.release()));
    }
    EXPECT_EQ(CZQMD5VerificationAccumulator::Pool().GetInUse(), accInUse);
    // One flipped bit in the signature must be enough for a refusal.
    signature[3] ^= 1;
    EXPECT_FALSE(verifier->VerifyMessage(reinterpret_cast<const CryptoPP::byte *>(secret.data()), secret.size(),
                                         reinterpret_cast<const CryptoPP::byte *>(signature.data()), signature.size()));

    enc.reset();
    dec.reset();
    EXPECT_EQ(CZQRSAOAEPEncryptor::Pool().GetInUse(), encInUse);
    EXPECT_EQ(CZQRSAOAEPDecryptor::Pool().GetInUse(), decInUse);
}

}  // namespace
