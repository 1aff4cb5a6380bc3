// Key pairs, signatures and their verification, cross-checked with OpenSSL's command line.
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace mendreltest;

namespace {

std::string Sign(const std::string& data, const std::string& keyFile, long room = 4096)
{
    std::string out(static_cast<size_t>(room), '\0');
    long n = Mendrel_Onderteken_ES64(reinterpret_cast<unsigned char*>(&out[0]), room,
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<long>(data.size()), keyFile.c_str());
    if (n < 0)
        return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

bool Verify(const std::string& sig, const std::string& data, const char* keyFile)
{
    return Mendrel_Onderteken_US64(sig.data(), static_cast<long>(sig.size()), data.data(),
                                   static_cast<long>(data.size()), keyFile);
}

int Shell(const std::string& cmd) { return system(cmd.c_str()); }

// One 2048-bit pair made by the export, shared by the tests of this file.
class MendrelKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new CTempDir;
        s_priv = s_dir->Path("priv.key");
        s_pub = s_dir->Path("pub.key");
        s_result = Mendrel_Onderteken_MK64(s_priv.c_str(), s_pub.c_str(), 2048);
    }
    static void TearDownTestSuite() { delete s_dir; }
    static CTempDir* s_dir;
    static std::string s_priv, s_pub;
    static EMendrelResult s_result;
};
CTempDir* MendrelKeysTest::s_dir = nullptr;
std::string MendrelKeysTest::s_priv, MendrelKeysTest::s_pub;
EMendrelResult MendrelKeysTest::s_result = MENDRELRESULT_UNDEFINED;

TEST_F(MendrelKeysTest, KeyFilesAreBase64DerWith72CharacterLines)
{
    ASSERT_EQ(s_result, MENDRELRESULT_OK);
    for (const std::string& f : {s_priv, s_pub}) {
        std::string text = ReadFile(f);
        std::stringstream lines(text);
        std::string line;
        size_t count = 0, lastLen = 0;
        while (std::getline(lines, line)) {
            ++count;
            lastLen = line.size();
            if (!lines.eof() && lines.peek() != EOF) {
                EXPECT_EQ(line.size(), 72u);
            }
        }
        EXPECT_GT(count, 1u);
        EXPECT_LE(lastLen, 72u);
    }
    // OpenSSL reads them as PKCS #8 and X.509 DER: modulus 2048 bits, exponent 17.
    std::string der = s_dir->Path("priv.der");
    ASSERT_EQ(Shell("base64 -d '" + s_priv + "' > '" + der + "'"), 0);
    std::string textOut = s_dir->Path("priv.txt");
    ASSERT_EQ(Shell("openssl pkey -inform DER -in '" + der + "' -noout -text > '" + textOut + "' 2>&1"), 0);
    std::string desc = ReadFile(textOut);
    EXPECT_NE(desc.find("2048 bit"), std::string::npos) << desc.substr(0, 200);
    EXPECT_NE(desc.find("publicExponent: 17 (0x11)"), std::string::npos);
    std::string pubDer = s_dir->Path("pub.der");
    ASSERT_EQ(Shell("base64 -d '" + s_pub + "' > '" + pubDer + "'"), 0);
    EXPECT_EQ(Shell("openssl pkey -pubin -inform DER -in '" + pubDer + "' -noout 2>/dev/null"), 0);
}

TEST_F(MendrelKeysTest, SignatureVerifiesAndAnyChangeFails)
{
    ASSERT_EQ(s_result, MENDRELRESULT_OK);
    CLogCapture log;
    std::string data = "<mendrel pvers=\"1\"/>\n" + std::string(5000, 'z');
    std::string sig = Sign(data, s_priv);
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(Verify(sig, data, s_pub.c_str()));

    std::string changed = data;
    changed[100] ^= 1;
    EXPECT_FALSE(Verify(sig, changed, s_pub.c_str()));
    EXPECT_TRUE(log.Contains("Signed data verification failure (result = "));

    std::string badSig = sig;
    badSig[10] = badSig[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Verify(badSig, data, s_pub.c_str()));

    // OpenSSL agrees: PKCS #1 v1.5 with SHA-1.
    std::string dataFile = s_dir->Path("data"), sigFile = s_dir->Path("sig.bin"), pubDer = s_dir->Path("pub2.der");
    WriteFile(dataFile, data);
    WriteFile(s_dir->Path("sig.b64"), sig);
    ASSERT_EQ(Shell("base64 -d '" + s_dir->Path("sig.b64") + "' > '" + sigFile + "'"), 0);
    ASSERT_EQ(Shell("base64 -d '" + s_pub + "' > '" + pubDer + "'"), 0);
    EXPECT_EQ(Shell("openssl dgst -sha1 -keyform DER -verify '" + pubDer + "' -signature '" + sigFile + "' '" +
                  dataFile + "' >/dev/null 2>&1"),
              0);
}

TEST_F(MendrelKeysTest, SignatureTextLayoutAndDestinationSize)
{
    ASSERT_EQ(s_result, MENDRELRESULT_OK);
    CLogCapture log;
    std::string sig = Sign("data", s_priv);
    ASSERT_FALSE(sig.empty());
    // 256 signature bytes: 344 base64 characters in lines of at most 72.
    std::string compact;
    for (char c : sig)
        if (c != '\n')
            compact += c;
    EXPECT_EQ(compact.size(), 344u);
    EXPECT_EQ(sig.find('\n'), 72u);

    long exact = static_cast<long>(sig.size());
    std::string buf(sig.size() + 1, '#');
    EXPECT_EQ(Mendrel_Onderteken_ES64(reinterpret_cast<unsigned char*>(&buf[0]), exact,
                                      reinterpret_cast<const unsigned char*>("data"), 4, s_priv.c_str()),
              -1);
    EXPECT_TRUE(log.Contains("Destination too short (" + std::to_string(exact) + "). Signature requires " +
                             std::to_string(exact) + " bytes"));
    EXPECT_EQ(Mendrel_Onderteken_ES64(reinterpret_cast<unsigned char*>(&buf[0]), exact + 1,
                                      reinterpret_cast<const unsigned char*>("data"), 4, s_priv.c_str()),
              exact);
    EXPECT_EQ(buf[exact], '#'); // no terminator written
    EXPECT_TRUE(Verify(buf.substr(0, exact), "data", s_pub.c_str()));
    // Without its line breaks the text verifies too.
    EXPECT_TRUE(Verify(compact, "data", s_pub.c_str()));
}

TEST_F(MendrelKeysTest, VerificationRefusals)
{
    ASSERT_EQ(s_result, MENDRELRESULT_OK);
    CLogCapture log;
    std::string sig = Sign("data", s_priv);
    // A length that stops inside the text.
    EXPECT_FALSE(Mendrel_Onderteken_US64(sig.data(), 200, "data", 4, s_pub.c_str()));
    EXPECT_TRUE(log.Contains("does not match public key signature length (256)"));
    // Too long a text is not even decoded.
    std::string huge(2052, 'A');
    EXPECT_FALSE(Verify(huge, "data", s_pub.c_str()));
    EXPECT_TRUE(log.Contains("Signature too long (exceeds max of 2052 bytes)"));
    // Another key.
    std::string otherPriv = s_dir->Path("o.priv"), otherPub = s_dir->Path("o.pub");
    ASSERT_EQ(Mendrel_Onderteken_MK64(otherPriv.c_str(), otherPub.c_str(), 2048), MENDRELRESULT_OK);
    EXPECT_FALSE(Verify(sig, "data", otherPub.c_str()));
    // The built-in key is not ours either.
    EXPECT_FALSE(Verify(sig, "data", nullptr));
    // Unreadable or broken key files are failures, never exceptions.
    EXPECT_FALSE(Verify(sig, "data", s_dir->Path("none.key").c_str()));
    WriteFile(s_dir->Path("junk.key"), "bm90IGEga2V5");
    EXPECT_FALSE(Verify(sig, "data", s_dir->Path("junk.key").c_str()));
    EXPECT_TRUE(log.Contains("thrown while validating signature"));
    EXPECT_EQ(Sign("data", s_dir->Path("junk.key")), "");
    EXPECT_EQ(Sign("data", s_pub), "");
    EXPECT_TRUE(log.Contains("thrown while signing 4 bytes of data with private key: " + s_pub));
}

TEST(MendrelKeys, BuiltInKeyVerifiesTheDemoServerSignature)
{
    // The source tree from the environment, or from where this file lies in it.
    std::string src;
    if (const char* env = getenv("ZQ_SOURCE_DIR"))
        src = env;
    else
        src = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/runtime/src/mendrel/tests/"));
    std::string pem = ReadFile(src + "/peers/patchserver/keys/demo_private.pem");
    ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    // The PEM body is the same base64 DER PKCS #8 that key files hold.
    std::string body;
    std::stringstream lines(pem);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0)
            body += line + "\n";
    CTempDir dir;
    CLogCapture log;
    WriteFile(dir.Path("demo.key"), body);
    std::string sig = Sign("control file", dir.Path("demo.key"));
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(Verify(sig, "control file", nullptr));
    EXPECT_FALSE(Verify(sig, "control filf", nullptr));
}

TEST(MendrelKeys, KeyMakingFailures)
{
    CTempDir dir;
    CLogCapture log;
    std::string noDir = dir.Path("no/such/priv.key");
    EXPECT_EQ(Mendrel_Onderteken_MK64(noDir.c_str(), dir.Path("pub").c_str(), 1024), MENDRELRESULT_FILECREATE);
    EXPECT_TRUE(log.Contains("Open error creating private key file (" + noDir + "): "));
    std::string noPubDir = dir.Path("no/such/pub.key");
    EXPECT_EQ(Mendrel_Onderteken_MK64(dir.Path("priv").c_str(), noPubDir.c_str(), 1024), MENDRELRESULT_FILECREATE);
    EXPECT_TRUE(log.Contains("Open error creating public key file (" + noPubDir + "): "));
    // A modulus too small to make.
    EXPECT_EQ(Mendrel_Onderteken_MK64(dir.Path("p1").c_str(), dir.Path("p2").c_str(), 4), MENDRELRESULT_FILECREATE);
    EXPECT_TRUE(log.Contains("Exception thrown while creating private key file (" + dir.Path("p1") + ")"));
}

} // namespace
