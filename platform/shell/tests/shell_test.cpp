/*
 * Tests the shell calls in two ways: one test starts a real program and waits for its output file,
 * the others install a recording sink so that nothing is started. A sink captures a local vector
 * by reference, so each test puts the previous sink back before that vector goes away.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zqplat;

TEST(Shell, StartsAProgramInItsDirectoryWithItsWords)
{
    std::string tmpl = (fs::temp_directory_path() / "zqshell.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    SShellRequest req;
    req.m_file = "/bin/sh";
    // Split by the Windows rules, this gives -c, the script, "sh" as $0 and "a b" as $1. The
    // rename makes out.txt appear only once it is complete.
    req.m_parameters = "-c \"echo \\\"$1\\\" > out.tmp && mv out.tmp out.txt\" sh \"a b\"";
    req.m_directory = tmpl;
    ASSERT_EQ(ShellExecute(req), 0);

    // The program is not waited for: wait here for its file, bounded.
    std::string out = tmpl + "/out.txt";
    // At most 3000 rests of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "a b\n");
    fs::remove_all(tmpl);

    req.m_file = tmpl + "/missing.exe";
    // The directory was just removed, so it must not stay in the request for the missing program.
    req.m_directory.clear();
    EXPECT_EQ(ShellExecute(req), ENOENT);
}

TEST(Shell, SinkRecordsRequestsAndUrlsAreRecognised)
{
    std::vector<SShellRequest> seen;
    ZQShellSink previous = SetShellSink([&](const SShellRequest& r) {
        seen.push_back(r);
        return 0;
    });
    EXPECT_EQ(ShellExecute({"https://example.invalid/page", "", ""}), 0);
    SetShellSink(previous);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].m_file, "https://example.invalid/page");

    EXPECT_TRUE(IsShellUrl("HTTP://x"));
    EXPECT_TRUE(IsShellUrl("mailto:someone"));
    EXPECT_FALSE(IsShellUrl("launcher.exe"));
    // A scheme counts only at the very start of the text.
    EXPECT_FALSE(IsShellUrl("/opt/http://x"));
}

TEST(Shell, WebPagesOpenOnlyHttpAndHttpsAddresses)
{
    std::vector<std::string> seen;
    ZQShellSink previous = SetShellSink([&](const SShellRequest& r) {
        seen.push_back(r.m_file);
        return 0;
    });
    const struct
    {
        const char* m_address;
        bool m_opened;
    } cases[] = {
        {"http://example.invalid/a", true},
        {"HTTPS://example.invalid/b?c=d", true},
        {"", false},
        {"file:///etc/passwd", false},
        {"mailto:someone@example.invalid", false},
        {"ftp://example.invalid/", false},
        {"javascript:alert(1)", false},
        {"/bin/sh", false},
        {"launcher.exe", false},
        {" http://example.invalid/", false},
        {"http:/example.invalid", false},
    };
    // The leading space and the single slash fail too, because the text is matched as it stands,
    // without trimming or repair.
    for (const auto& c : cases)
        EXPECT_EQ(OpenWebPage(c.m_address), c.m_opened ? 0 : EINVAL) << c.m_address;
    SetShellSink(previous);
    // Refused addresses must not reach the sink at all, and accepted ones arrive with their case
    // unchanged.
    EXPECT_EQ(seen, (std::vector<std::string>{"http://example.invalid/a", "HTTPS://example.invalid/b?c=d"}));
}
