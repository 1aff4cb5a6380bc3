// mendrelrun's command line as a newcomer meets it: --help says what each road does, a wrong
// command line is refused before anything runs, and a run that gives up on an unreachable server
// says so instead of relaying the library's "Cancelled by user.".
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct SRun
{
    // A value mendrelrun does not return, so a run whose exit code could not be read fails the
    // comparisons with 0, 1 and 2.
    uint32_t m_code = 99;
    std::string m_out;  // standard output and error together
};

// Each test gets a fresh temporary folder with an empty "target" inside. Run starts the real
// program through the shell and returns its exit code and text.
class MendrelRunCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zqmendrelrun.XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so the path can be used only after
        // the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        fs::create_directory(m_dir / "target");
    }
    void TearDown() override
    {
        // The error_code form does not throw, so a failed clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // words goes into the shell line as it is, so a test quotes its own special characters. The
    // output file is overwritten by each run.
    SRun Run(const std::string& words, int timeoutMs = 30000)
    {
        SRun run;
        const fs::path out = m_dir / "out.txt";
        zqplat::CPlatProcess p;
        // The cd keeps files written to the current folder inside the temporary one. exec puts the
        // program in the shell's place, so the wait and the exit code are the program's own.
        const std::string command = "cd '" + m_dir.string() + "' && exec '" MENDRELRUN_PROGRAM "' " + words + " > '" +
                                    out.string() + "' 2>&1";
        EXPECT_EQ(p.Start("/bin/sh", zqplat::JoinCommandLine({"-c", command})), 0);
        EXPECT_TRUE(p.WaitForExit(timeoutMs)) << words;
        EXPECT_TRUE(p.GetExitCode(run.m_code));
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        run.m_out = s.str();
        return run;
    }

    std::string Dir() const { return "--dir '" + (m_dir / "target").string() + "'"; }

    fs::path m_dir;
};

} // namespace

TEST_F(MendrelRunCli, HelpSaysWhatEachRoadDoes)
{
    const SRun run = Run("--help");
    EXPECT_EQ(run.m_code, 0u);
    // The newline, two spaces and trailing space match the line that describes the road, not a
    // mention of its name elsewhere in the help.
    for (const char* road : {"check", "patch", "recover", "game", "self", "postfix"})
        EXPECT_NE(run.m_out.find("\n  " + std::string(road) + " "), std::string::npos) << road << "\n" << run.m_out;
    // The help breaks the line after "Cancelled by", so only that much of the library's text can
    // be searched for.
    for (const char* what : {"--url URL", "--kill-at-step", "Exit status", "Cancelled by"})
        EXPECT_NE(run.m_out.find(what), std::string::npos) << what << "\n" << run.m_out;
}

TEST_F(MendrelRunCli, AWrongCommandLineIsRefusedWithItsReason)
{
    struct Case
    {
        const char* m_words;
        const char* m_reason;
    };
    // Each reason is the start of the message, not always all of it. The --kill-at case brings its
    // own --dir because the option must be the last word: anything appended would become its
    // value.
    const Case cases[] = {
        {"check --url notaurl", "--url must be an http:// or https:// address with a host, not 'notaurl'"},
        {"check --url ftp://127.0.0.1/", "--url must be an http:// or https:// address"},
        {"check --url http://", "--url must be an http:// or https:// address"},
        {"check --url http:///patch/", "--url must be an http:// or https:// address"},
        {"check --url http://:8080/", "--url must be an http:// or https:// address"},
        {"check --url 'http://user@/'", "--url must be an http:// or https:// address"},
        {"check --url 'http://a b/'", "--url must be an http:// or https:// address"},
        {"check --url http://127.0.0.1:1/", "--url and --dir are both needed"},
        {"fetch --url http://127.0.0.1:1/", "unknown road 'fetch'"},
        {"check --url http://127.0.0.1:1/ --retries 3", "unknown option '--retries'"},
        {"check --url http://127.0.0.1:1/ --options eight", "--options takes a number, not 'eight'"},
        {"check --dir . --url http://127.0.0.1:1/ --kill-at", "--kill-at needs a value"},
        {"check --url http://127.0.0.1:1/ --kill-at-step moved:x", "--kill-at-step takes STEP or STEP:K"},
        {"check --url http://127.0.0.1:1/ extra", "unexpected argument 'extra'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_words);
        // Adds the target folder unless the words already have --dir or the expected reason is
        // about it. Without that exception the missing --dir could not be tested.
        const std::string words = std::string(c.m_words) + (std::string(c.m_words).find("--dir") == std::string::npos &&
                                                                    std::string(c.m_reason).find("--dir") ==
                                                                        std::string::npos
                                                                ? " " + Dir()
                                                                : "");
        const SRun run = Run(words);
        EXPECT_EQ(run.m_code, 2u) << run.m_out;
        EXPECT_NE(run.m_out.find(std::string("mendrelrun: ") + c.m_reason), std::string::npos) << run.m_out;
        // "result:" is printed only after a run, so its absence shows that the refusal came first.
        EXPECT_EQ(run.m_out.find("result:"), std::string::npos) << "a run started: " << run.m_out;
    }
    // Addresses that are well formed pass (the run itself fails: nothing listens there).
    for (const char* url : {"http://127.0.0.1:1/", "HTTPS://[::1]:1/x/", "http://user@127.0.0.1:1"})
    {
        SCOPED_TRACE(url);
        // The three addresses cover an upper-case scheme, a bracketed IPv6 host, and a user name
        // with no closing slash. Even --quiet leaves the result line, which proves the address was
        // accepted.
        const SRun run = Run(std::string("check --quiet --url '") + url + "' " + Dir());
        EXPECT_EQ(run.m_code, 1u) << run.m_out;
        EXPECT_NE(run.m_out.find("result:"), std::string::npos) << run.m_out;
    }
}

// A server that takes every connection and closes it unanswered: the library tries again for about
// a minute, then asks whether to go on; mendrelrun says no, and says what happened.
TEST_F(MendrelRunCli, GivingUpOnTheServerIsNotReportedAsACancel)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof(addr);
    // The port was left at 0, so the system picked a free one at bind; this reads it back for the
    // URL.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> hangUps{0};
    // Uses the locals by reference, so it must be joined before they go. The 100 ms poll lets it
    // notice stop when no connection comes.
    std::thread server([&] {
        while (!stop)
        {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char request[4096];
            // Waits up to two seconds for the request and reads it, because closing a socket with
            // unread data can send a reset instead of a plain end.
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 2000) > 0)
                (void)::recv(c, request, sizeof(request), 0);
            ::close(c);
            ++hangUps;
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    // Much longer than the default limit, to cover the library's minute of retries. Run uses only
    // EXPECT checks, so the thread is joined below whatever happens.
    const SRun run = Run("recover --url " + url + " " + Dir(), 170000);
    // The order matters: the thread still polls the listener until it is joined, so the socket is
    // closed last.
    stop = true;
    server.join();
    ::close(listener);

    EXPECT_EQ(run.m_code, 1u) << run.m_out;
    // Two closed connections show that the library did try again before asking.
    EXPECT_GE(hangUps.load(), 2);
    EXPECT_NE(run.m_out.find("giving up"), std::string::npos) << run.m_out;
    // -4 is the library's cancel result, kept as the number while mendrelrun changes the text. The
    // last check makes sure the plain wording is gone.
    EXPECT_NE(run.m_out.find("result: -4 (gave up: no connection to the server after the library's retries"),
              std::string::npos)
        << run.m_out;
    EXPECT_EQ(run.m_out.find("result: -4 (Cancelled by user.)"), std::string::npos) << run.m_out;
}
