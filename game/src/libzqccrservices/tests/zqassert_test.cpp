/*
 * Checks how the two console variables govern repeated failures of one check, and what the logged
 * line holds. FailRepeatedly is a template because each instantiation has its own static ignore
 * flag, which nothing here can reset; a row of the table therefore needs an N that no other row
 * has used. With the variables back at their defaults, the test ends on one ZQ_BREAK, for its
 * message text and source location.
 */
#include <gtest/gtest.h>

#include "libzqbase/logcapture.h"
#include "libzqccrservices/zqassert.h"

namespace {

// One check site per N, failed `times` times; the lines it logged.
template <int N>
std::vector<std::string> FailRepeatedly(int times, const char* messageP)
{
    CZQLogCapture capture;
    for (int i = 0; i < times; ++i)
        ZQ_ASSERT_MSG(1 + 1 == 3, messageP);
    std::vector<std::string> lines;
    for (const auto& line : capture.Lines())
    {
        EXPECT_EQ(line.m_Level, ZQLOG_MINOR);
        lines.push_back(line.m_Text);
    }
    return lines;
}

} // namespace

TEST(ZQAssertTest, FlagsDecideHowOftenAFailedCheckIsLogged)
{
    const int verbose = g_VerboseVar.GetValue();
    g_VerboseVar.SetValue(7);
    const struct
    {
        bool ignoreAll, onceAndIgnore;
        size_t lines;
        std::vector<std::string> (*fail)(int, const char*);
    } cases[] = {
        {false, false, 3, &FailRepeatedly<0>},
        {true, false, 0, &FailRepeatedly<1>},
        {false, true, 1, &FailRepeatedly<2>},
    };
    for (const auto& c : cases)
    {
        g_IgnoreAllAssertsVar.SetValue(c.ignoreAll);
        g_AssertOnceAndIgnoreVar.SetValue(c.onceAndIgnore);
        // Three failures per row give 3, 0 and 1 lines.
        auto lines = c.fail(3, nullptr);
        EXPECT_EQ(lines.size(), c.lines) << c.ignoreAll << c.onceAndIgnore;
        // A site silenced once stays silent whatever the flags say later.
        g_IgnoreAllAssertsVar.SetValue(false);
        g_AssertOnceAndIgnoreVar.SetValue(false);
        // Rows two and three have set their site's flag, so one more failure logs nothing; row one
        // never set it and would log again.
        if (c.lines < 3) {
            EXPECT_TRUE(c.fail(1, nullptr).empty());
        }
        for (const auto& text : lines)
            EXPECT_NE(text.find("ZQASSERT (1 + 1 == 3) failed!\n"), std::string::npos) << text;
    }
    g_IgnoreAllAssertsVar.ResetToDefault();
    g_AssertOnceAndIgnoreVar.ResetToDefault();

    CZQLogCapture capture;
    ZQ_BREAK("Failed to write out bug description file!  Continuing.");
    ASSERT_EQ(capture.Texts().size(), 1u);
    EXPECT_NE(capture.Texts()[0].find("ZQASSERT (ZQBREAK) failed! (msg = Failed to write out bug description file!  "
                                      "Continuing.)\n"),
              std::string::npos);
    // The source location leads the line.
    EXPECT_NE(capture.Texts()[0].find("zqassert_test.cpp("), std::string::npos);
    g_VerboseVar.SetValue(verbose);
}
