/*
 * Checks that nested scoped sinks take the lines of their own scope, and that the default sink is
 * back once both are gone.
 */
#include "platform/debugoutput/debugoutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zqplatform;

TEST(DebugOutput, ScopedSinkRecordsLinesAndTheDefaultComesBack)
{
    std::vector<std::string> lines;
    {
        CZQScopedDebugOutputSink outer([&](const char* t) { lines.push_back(std::string("outer:") + t); });
        OutputDebugString("one\r\n");
        {
            CZQScopedDebugOutputSink inner([&](const char* t) { lines.push_back(std::string("inner:") + t); });
            OutputDebugString("two");
            // A null line must not reach the sink, which would build a string from it.
            OutputDebugString(nullptr);
        }
        OutputDebugString("three");
    }
    testing::internal::CaptureStderr();
    OutputDebugString("dropped by default\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, (std::vector<std::string>{"outer:one\r\n", "inner:two", "outer:three"}));
    // With the variable set, the default sink writes the line to stderr.
    if (!getenv("ZQ_DEBUG_OUTPUT"))
    {
        EXPECT_EQ(err, "");
    }
}
