/*
 * Checks the lookup from a result code to its printable name, the bit layout of the codes, the log
 * line for an unknown code and the registration of new names. Lookup and registration are called
 * on the class without an object, and the log tests also change the global g_VerboseVar, so the
 * order of the steps matters.
 */
#include "libzqbase/logcapture.h"
#include "libzqbase/zqresult.h"

#include <gtest/gtest.h>

#include <string>

TEST(ResultNames, KnownValuesPrintWithoutPrefix)
{
    struct Case { ZQRESULT value; const char* name; };
    const Case cases[] = {
        {0, "OK"},
        {static_cast<ZQRESULT>(0x81000000u), "REND_MAYBEDRAWN"},
        {1, "ERROR"},
        {0x07000400, "TCP_NOTCONN"},
        {ZQTCP_WOULDBLOCK, "TCP_WOULDBLOCK"},
        {ZQTCP_NOTCONNECTED, "TCP_NOTCONNECTED"},
        {ZQKERNEL_THREADALREADYRUNNING, "KERNEL_THREADALREADYRUNNING"},
        {ZQ_CANTCREATESERVERSHELL, "CANTCREATESERVERSHELL"},
        {ZQDOBSYS_ALREADYEXISTS, "DOBSYS_ALREADYEXISTS"},
        {ZQMS_BRAXASESSIONCONSUMEFAILED, "MS_BRAXASESSIONCONSUMEFAILED"},
        {ZQAS_NAMELOCKEDFORPURGE, "AS_NAMELOCKEDFORPURGE"},
        {ZQLO_NEW_PIN_ACCEPTED, "LO_NEW_PIN_ACCEPTED"},
        {ZQAUTH_AUTHKEYSIGINVALID, "AUTH_AUTHKEYSIGINVALID"},
    };
    // Must exist before the lookups, so that a complaint about a known value would be caught.
    CZQLogCapture capture;
    for (const Case& c : cases)
        EXPECT_STREQ(CResultNameArrayItem::GetResultName(c.value), c.name) << std::hex << c.value;
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(ResultNames, EncodingAndSuccessTest)
{
    EXPECT_EQ(ZQ_OK, 0);
    // The top bit marks success and the rest of the top byte is the module, here 1, with code 0.
    EXPECT_EQ(ZQREND_MAYBEDRAWN, static_cast<ZQRESULT>(0x81000000u));
    // Module 7 sits in the top byte and code 1000, which is 0x3E8, in the low bits.
    EXPECT_EQ(ZQTCP_ADDRNOTAVAIL, 0x070003E8);
    EXPECT_EQ(ZQAUTH_INVALIDCERTIFICATE, 0x19000000);
    EXPECT_TRUE(ZQ_SUCCEEDED(ZQ_OK));
    EXPECT_TRUE(ZQ_SUCCEEDED(ZQREND_MAYBEDRAWN));
    EXPECT_FALSE(ZQ_SUCCEEDED(ZQ_ERROR));
    EXPECT_TRUE(ZQ_FAILED(ZQTCP_NEEDMOREDATA)); // module 7 code 0 is an error
}

TEST(ResultNames, UnknownValuesAreLoggedAndNamedUnknown)
{
    g_VerboseVar.SetValue(0);
    CZQLogCapture capture;
    // Mixes values with and without the success bit; -1 has every bit set.
    const ZQRESULT unknown[] = {-1, 0x0B000005, 0x12000400, 0x7F000001, static_cast<ZQRESULT>(0x82000000u)};
    for (ZQRESULT value : unknown)
        EXPECT_STREQ(CResultNameArrayItem::GetResultName(value), "UNKNOWN ZQRESULT") << std::hex << value;
    // Level 6 passes only with Verbose >= 2.
    EXPECT_TRUE(capture.Lines().empty());
    // Raised only for the next lookup, which is why exactly one line is expected although six
    // lookups failed.
    g_VerboseVar.SetValue(2);
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(0x0B000005), "UNKNOWN ZQRESULT");
    // Puts the global back to 0 so that later lookups do not log at this level.
    g_VerboseVar.SetValue(0);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The value prints in hex without padding, so the leading zero of 0x0B000005 is gone.
    EXPECT_EQ(lines[0].m_Text, "CResultNameArrayItem::GetResultName(): ZQRESULT 0xb000005 is unknown!\n");
    EXPECT_EQ(lines[0].m_Channel, 1);
    EXPECT_EQ(lines[0].m_Level, 6);
}

TEST(ResultNames, RegistrationChoosesTableAndGrowsRows)
{
    // The success flag is ignored for module 0 code 0 only.
    CResultNameArrayItem::Register(0, 0, 0, "ZQ_OK");
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(0), "OK");
    CResultNameArrayItem::Register(20, 1, 3, "ZQTEST_GOOD");
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(ZQMakeResult(20, true, 3)), "TEST_GOOD");
    // Same module and code, but the name was registered under the success flag, so the error form
    // stays unknown.
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(ZQMakeResult(20, false, 3)), "UNKNOWN ZQRESULT");
    // A module beyond the 28 initial rows and a code far past the row's end.
    static ResultNameRegistrar s_Far(40, 0, 5000, "ZQFAR_CODE");
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(ZQMakeResult(40, false, 5000)), "FAR_CODE");
    // The row has grown past this index, but the slot was not filled and must read as unknown.
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(ZQMakeResult(40, false, 4999)), "UNKNOWN ZQRESULT");
    // A name without the ZQ prefix is returned whole.
    CResultNameArrayItem::Register(21, 0, 1, "PLAIN_NAME");
    EXPECT_STREQ(CResultNameArrayItem::GetResultName(ZQMakeResult(21, false, 1)), "PLAIN_NAME");
}
