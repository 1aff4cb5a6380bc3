// Certificates (digest, signature, expiry on the server's clock), the server
// key check against the root key, and the key cache file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <crypto++/osrng.h>
#include <crypto++/rsa.h>

#include "libzqauth/zqauthkeys.h"
#include "libzqauth/zqcertificate.h"
#include "libzqcrypto/zqpooledrsa.h"
#include "platform/clock/clock.h"

namespace {

namespace fs = std::filesystem;
using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Signer;

// One 1024-bit server key for the whole file.
const CryptoPP::InvertibleRSAFunction& ServerKey()
{
    static CryptoPP::InvertibleRSAFunction key = [] {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::InvertibleRSAFunction k;
        k.Initialize(rng, 1024, 17);
        return k;
    }();
    return key;
}

// A certificate expiring at `expiry`, signed with the server key.
CZQCertificate MakeCertificate(uint32_t expiry)
{
    uint8_t bytes[ZQ_CERTIFICATE_SIZE] = {};
    std::memcpy(bytes + 133, "someone", 7);
    for (int i = 0; i < 4; ++i)
        bytes[172 + i] = uint8_t(expiry >> (8 * i));
    bytes[209] = 17;
    CZQCertificate cert(bytes);
    uint8_t digest[16];
    cert.Digest(digest);
    CryptoPP::AutoSeededRandomPool rng;
    Signer signer(ServerKey());
    signer.SignMessage(rng, digest, 16, cert.GetBytes());
    return cert;
}

class CertificateTest : public ::testing::Test
{
protected:
    // Local clock 1,700,000,000 s; the server runs 100 s behind (offset +100).
    zqplatform::CZQManualClock m_Clock{1000000, 1700000000000};
    zqplatform::CZQScopedClock m_Scoped{&m_Clock};
    CZQRSAMD5Verifier m_Verifier{ServerKey().GetModulus(), ServerKey().GetPublicExponent()};
    const int32_t m_Offset = 100;
    const uint32_t m_ServerNow = 1700000000 - 100;
};

TEST_F(CertificateTest, ExpiryIsReachedWhenTheServersNowEqualsIt)
{
    EXPECT_TRUE(MakeCertificate(m_ServerNow).IsExpired(m_Offset));
    EXPECT_FALSE(MakeCertificate(m_ServerNow).Verify(m_Verifier, m_Offset));
    EXPECT_FALSE(MakeCertificate(m_ServerNow + 1).IsExpired(m_Offset));
    EXPECT_TRUE(MakeCertificate(m_ServerNow + 1).Verify(m_Verifier, m_Offset));
    // Time passing on the local clock reaches the expiry too.
    CZQCertificate cert = MakeCertificate(m_ServerNow + 10);
    m_Clock.Advance(10000);
    EXPECT_TRUE(cert.IsExpired(m_Offset));
}

TEST_F(CertificateTest, AnyChangedSignedOrSignatureByteFailsVerification)
{
    const CZQCertificate good = MakeCertificate(m_ServerNow + 3600);
    ASSERT_TRUE(good.Verify(m_Verifier, m_Offset));
    for (size_t at : {size_t(0), size_t(64), size_t(127), size_t(128), size_t(140), size_t(209), size_t(250),
                      size_t(309)})
    {
        SCOPED_TRACE(at);
        CZQCertificate changed = good;
        changed.GetBytes()[at] ^= 0x01;
        EXPECT_FALSE(changed.Verify(m_Verifier, m_Offset));
    }
}

TEST_F(CertificateTest, AccountNameIsAlwaysTerminated)
{
    uint8_t bytes[ZQ_CERTIFICATE_SIZE];
    std::memset(bytes, 'x', sizeof bytes);
    CZQCertificate cert(bytes);
    char name[64];
    cert.GetAccountName(name, sizeof name);
    EXPECT_EQ(std::string(35, 'x'), name);
    char small[8];
    cert.GetAccountName(small, sizeof small);
    EXPECT_EQ(std::string(7, 'x'), small);
}

// The root key's private half lives with the auth server's peer; the check is
// exercised end to end there. Here: sizes, a signature of the wrong length and
// a signature over other bytes.
TEST(ServerKeyCheck, RefusesWrongSizesAndBadSignatures)
{
    std::unique_ptr<CZQRSAMD5Verifier> root(ZQCreateRootVerifier());
    ASSERT_NE(root, nullptr);
    CryptoPP::AutoSeededRandomPool rng;
    uint8_t sig[ZQ_ROOT_KEY_SIZE] = {1, 2, 3};
    struct Case
    {
        unsigned bits;
        size_t sigLength;
        ZQRESULT expected;
    };
    for (Case c : {Case{1016, 256, ZQ_ERROR}, Case{1032, 256, ZQ_ERROR}, Case{1024, 256, ZQAUTH_AUTHKEYSIGINVALID},
                   Case{1024, 255, ZQAUTH_AUTHKEYSIGINVALID}, Case{1024, 0, ZQAUTH_AUTHKEYSIGINVALID}})
    {
        SCOPED_TRACE(c.bits);
        CryptoPP::Integer n;
        n.Randomize(rng, c.bits);
        n.SetBit(c.bits - 1);
        EXPECT_EQ(c.expected, ZQCheckServerKey(*root, n, CryptoPP::Integer(17), c.sigLength ? sig : nullptr, c.sigLength));
    }
}

// Key pairs a hostile server could choose so that building a decryptor never ends are refused
// before one is built.
TEST(KeyPairCheck, OnlyARealPairPasses)
{
    const CryptoPP::InvertibleRSAFunction& k = ServerKey();
    const CryptoPP::Integer n = k.GetModulus(), e = k.GetPublicExponent(), d = k.GetPrivateExponent();
    EXPECT_TRUE(ZQIsUsableKeyPair(n, e, d));
    const CryptoPP::Integer prime = k.GetPrime1();
    const CryptoPP::Integer primeD = CryptoPP::Integer(17).InverseMod(prime - 1);
    EXPECT_TRUE(ZQIsPlausibleKeyPair(n, e, d));
    // The real pair is remembered once it passed: none of these may pass on the strength of it.
    struct Case
    {
        const char* name;
        CryptoPP::Integer n, e, d;
        bool plausible;  // passes the shape check the auth reply gets
    };
    const Case cases[] = {
        {"prime modulus", prime, 17, primeD, true},
        {"exponent 1", n, 1, 1, false},
        {"even exponent", n, 16, d, false},
        {"d of 1", n, e, 1, false},
        {"d not below n", n, e, n + 2, false},
        {"wrong d", n, e, d + 2, true},
        {"even modulus", n + 1, e, d, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(ZQIsUsableKeyPair(c.n, c.e, c.d)) << c.name;
        EXPECT_EQ(c.plausible, ZQIsPlausibleKeyPair(c.n, c.e, c.d)) << c.name;
    }
    EXPECT_TRUE(ZQIsUsableKeyPair(n, e, d));
}

TEST(ServerKeyFile, RoundTripsAndRefusesDamage)
{
    const fs::path dir = fs::temp_directory_path() / ("zqkeyfile_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "pubkey.dat").string();
    ZQCachedServerKey key;
    key.m_KeyId = 0x01020304;
    key.m_N = ServerKey().GetModulus();
    key.m_E = 17;
    for (size_t i = 0; i < ZQ_ROOT_KEY_SIZE; ++i)
        key.m_Signature[i] = uint8_t(i);
    ASSERT_TRUE(ZQSaveServerKeyFile(path.c_str(), key));

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Key id big-endian, then a DER INTEGER; the file ends with the separator and 256 signature bytes.
    ASSERT_GT(bytes.size(), 4u + 256u);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 0x02}), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
    EXPECT_EQ(0, bytes[bytes.size() - 257]);

    ZQCachedServerKey loaded;
    ASSERT_TRUE(ZQLoadServerKeyFile(path.c_str(), loaded));
    EXPECT_EQ(key.m_KeyId, loaded.m_KeyId);
    EXPECT_EQ(key.m_N, loaded.m_N);
    EXPECT_EQ(key.m_E, loaded.m_E);
    EXPECT_EQ(0, std::memcmp(key.m_Signature, loaded.m_Signature, ZQ_ROOT_KEY_SIZE));

    // Cut short anywhere, or with its first INTEGER damaged, it is refused without throwing.
    for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(20), bytes.size() - 1})
    {
        SCOPED_TRACE(cut);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), long(cut));
        EXPECT_FALSE(ZQLoadServerKeyFile(path.c_str(), loaded));
    }
    std::vector<uint8_t> damaged = bytes;
    damaged[5] = 0xFF;  // an impossible length
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(damaged.data()), long(damaged.size()));
    EXPECT_FALSE(ZQLoadServerKeyFile(path.c_str(), loaded));
    EXPECT_FALSE(ZQLoadServerKeyFile((dir / "missing.dat").string().c_str(), loaded));
    fs::remove_all(dir);
}

// Whatever stands under the cache's name or the names beside it (a link to a file elsewhere, a link
// to a name not there yet) is replaced or left alone, never written through; a link or a FIFO under
// the cache's name is not read, and nothing waits.
TEST(ServerKeyFile, PlantedNamesAreNeverWrittenThroughNorRead)
{
    const fs::path dir = fs::temp_directory_path() / ("zqkeyplant_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "pubkey.dat").string();
    ZQCachedServerKey key;
    key.m_KeyId = 7;
    key.m_N = ServerKey().GetModulus();
    key.m_E = 17;
    const fs::path victim = dir / "victim.cfg";
    std::ofstream(victim) << "precious";
    const struct
    {
        const char* name;
        fs::path target;
    } plants[] = {{"pubkey.dat.tmp", victim}, {"pubkey.dat", victim}, {"pubkey.dat.tmp", dir / "created-by-link"}};
    for (const auto& p : plants)
    {
        SCOPED_TRACE(p.name);
        fs::remove(path);
        fs::remove(dir / "pubkey.dat.tmp");
        fs::create_symlink(p.target, dir / p.name);
        ASSERT_TRUE(ZQSaveServerKeyFile(path.c_str(), key));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        ZQCachedServerKey loaded;
        EXPECT_TRUE(ZQLoadServerKeyFile(path.c_str(), loaded));
        EXPECT_EQ(loaded.m_KeyId, 7u);
    }
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");
    EXPECT_FALSE(fs::exists(dir / "created-by-link"));

    // Not read through a link nor from a FIFO (which would wait for a writer for ever).
    ZQCachedServerKey loaded;
    fs::remove(path);
    fs::remove(dir / "pubkey.dat.tmp");
    ASSERT_TRUE(ZQSaveServerKeyFile((dir / "real.dat").string().c_str(), key));
    fs::create_symlink(dir / "real.dat", path);
    EXPECT_FALSE(ZQLoadServerKeyFile(path.c_str(), loaded));
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    EXPECT_FALSE(ZQLoadServerKeyFile(path.c_str(), loaded));
    fs::remove_all(dir);
}

} // namespace
