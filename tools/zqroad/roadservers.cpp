/*
 * Brings up, feeds and shuts down the servers a test run talks to. Start goes one by one, because
 * the margin server is given the auth server's public key and the same account data. Publish
 * writes file trees to disk and has an external program turn them into what nginx serves. The
 * operator service is pumped on its own thread, and m_operatorLock guards it against the calls
 * that read its records.
 */
#include "tools/zqroad/roadservers.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zqroad {

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing log from
// an empty one.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    // sh has no escape inside single quotes, so a quote closes the string, adds \' and opens it
    // again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string VersionLock(uint32_t major, uint32_t minor)
{
    std::string bytes;
    // Shifting puts the low byte first on any host: major 1, minor 2 gives 01 00 00 00 01 00 00 00
    // 02 00 00 00.
    for (uint32_t value : {1u, major, minor})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

CRoadServers::CRoadServers(fs::path work, std::string sourceDir, std::string publishProgram)
    : m_work(std::move(work)), m_source(std::move(sourceDir)), m_publish(std::move(publishProgram))
{
}

// Destroying a std::thread that is still joinable ends the program, so Stop has to join it first.
CRoadServers::~CRoadServers() { Stop(); }

// Call it once per object: m_stopOperator is not cleared again and m_worlds only grows. After
// false, the servers already up keep running until Stop or the destructor.
bool CRoadServers::Start(std::string& why)
{
    fs::create_directories(m_work / "root");
    if (!m_nginx.Start((m_work / "root").string(), (m_work / "nginx").string()))
        return why = "nginx did not start: " + ReadText(m_work / "nginx" / "error.log"), false;

    zqauthpeer::Options data;
    if (!zqauthpeer::LoadDataFile(m_source + "/peers/authserver/demo.dat", data, why))
        return false;
    // The demo's characters are in transit between worlds; the road's are at rest, so the list lets
    // the player play and delete them.
    for (auto& account : data.accounts)
        for (auto& character : account.characters)
            character.status = 0;
    zqauthpeer::Options auth = data;
    auth.keepOpen = true;
    m_authP = std::make_unique<zqauthpeer::CAuthServer>(auth);
    if (!m_authP->Start(m_source + "/peers/authserver/keys/root_demo_private.pem", 0, why))
        return why = "auth server: " + why, false;

    zqmarginpeer::Options margin;
    margin.data = data;
    margin.authPublicKeyPem = m_authP->GetServerPublicKeyPem();
    margin.udpReplyStatus = 0;
    margin.gameMessageId = 100;
    for (size_t i = 0; i < data.worlds.size(); ++i)
    {
        m_worlds.push_back({data.worlds[i].name, "127.0.0." + std::to_string(2 + i)});
        margin.listeners.push_back({m_worlds.back().m_address, {}});
    }
    m_marginP = std::make_unique<zqmarginpeer::CMarginServer>(margin);
    if (!m_marginP->Start(0, why))
        return why = "margin server: " + why, false;

    zqoperatorpeer::Options op;
    zqoperatorpeer::Account account;
    account.name = "player";
    account.password = "secret";
    account.subscriptions.push_back({});
    op.accounts.push_back(account);
    m_operatorP = std::make_unique<zqoperatorpeer::COperatorServer>(op);
    if (!m_operatorP->Start())
        return why = "the operator service could not listen", false;
    m_operatorPort = m_operatorP->GetPort();
    // The service is single-threaded: it is pumped here, and read under the same lock.
    m_operatorThread = std::thread([this] {
        while (!m_stopOperator)
        {
            {
                // The inner block frees the lock before the sleep, which gives OperatorLogins and
                // OperatorPlays their turn.
                std::lock_guard<std::mutex> lock(m_operatorLock);
                m_operatorP->Pump();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    if (!m_crash.Start(0))
        return why = "the crash-report server could not listen", false;
    return true;
}

void CRoadServers::Stop()
{
    // The thread uses m_operatorP without a null check, so it must be joined before the reset.
    // joinable() is false when Start failed before creating it or Stop has already run.
    m_stopOperator = true;
    if (m_operatorThread.joinable())
        m_operatorThread.join();
    m_operatorP.reset();
    m_crash.Stop();
    if (m_marginP)
        m_marginP->Stop();
    if (m_authP)
        m_authP->Stop();
    m_nginx.Stop();
}

bool CRoadServers::Publish(const std::string& sub, const std::vector<std::pair<std::string, Tree>>& versions,
                           std::string& why)
{
    std::vector<std::string> words = {m_publish, "--title", "demo", "--key",
                                      m_source + "/peers/patchserver/keys/demo_private.pem", "--out",
                                      (m_work / "root" / sub).string()};
    for (const auto& [version, tree] : versions)
    {
        const fs::path dir = m_work / "src" / (sub.empty() ? "game" : sub) / version;
        // Clears what an earlier call left for this version, so a file dropped from the tree is
        // not published again.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [file, content] : tree)
            WriteText(dir / file, content);
        words.push_back(version + "=" + dir.string());
    }
    const std::string output = (m_work / "publish.txt").string();
    std::string command;
    for (const std::string& word : words)
        command += ShellQuote(word) + " ";
    command += "> " + ShellQuote(output) + " 2>&1";
    if (std::system(command.c_str()) != 0)
        return why = "zq_publish failed: " + ReadText(output), false;
    return true;
}

std::vector<zqoperatorpeer::LoginRecord> CRoadServers::OperatorLogins()
{
    // The records are copied out under the lock; the list is empty once Stop has destroyed the
    // service.
    std::lock_guard<std::mutex> lock(m_operatorLock);
    return m_operatorP ? m_operatorP->GetLogins() : std::vector<zqoperatorpeer::LoginRecord>{};
}

std::vector<zqoperatorpeer::PlayRecord> CRoadServers::OperatorPlays()
{
    std::lock_guard<std::mutex> lock(m_operatorLock);
    return m_operatorP ? m_operatorP->GetPlays() : std::vector<zqoperatorpeer::PlayRecord>{};
}

std::vector<std::string> CRoadServers::PatchRequests()
{
    std::vector<std::string> lines;
    // Reads the log from its start on each call, so requests returned earlier come back too.
    std::istringstream in(ReadText(m_work / "nginx" / "access.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace zqroad
