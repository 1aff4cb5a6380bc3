// The servers of the road, all on loopback at ports they pick: nginx serving what zq_publish wrote,
// and the fake auth, margin, operator and crash-report servers in this process.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/authserver/authserver.h"
#include "peers/crashserver/crashserver.h"
#include "peers/marginserver/marginserver.h"
#include "peers/operatorserver/operatorserver.h"
#include "peers/patchserver/nginxharness.h"

namespace zqroad {

// A file tree: relative path to contents.
using Tree = std::map<std::string, std::string>;

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);
// A word for sh, in single quotes.
std::string ShellQuote(const std::string& word);
// The three little-endian words of a version lock file: 1, major, minor.
std::string VersionLock(uint32_t major, uint32_t minor);

// The worlds of the demo data, each at a loopback address of its own.
struct SWorldAddress
{
    std::string m_name;
    std::string m_address;
};

class CRoadServers
{
public:
    CRoadServers(std::filesystem::path work, std::string sourceDir, std::string publishProgram);
    ~CRoadServers();

    // Starts everything; false with the reason.
    bool Start(std::string& why);
    void Stop();

    // Writes the tree under <work>/src/<name> and publishes the versions (name=tree, in order) into
    // the served folder sub ("" for the root) with zq_publish; false with its output.
    bool Publish(const std::string& sub, const std::vector<std::pair<std::string, Tree>>& versions, std::string& why);

    int PatchPort() const { return m_nginx.Port(); }
    uint16_t AuthPort() const { return m_authP ? m_authP->GetPort() : 0; }
    uint16_t MarginPort() const { return m_marginP ? m_marginP->GetPort() : 0; }
    uint16_t OperatorPort() const { return m_operatorPort; }
    uint16_t CrashPort() const { return m_crash.Port(); }
    const std::vector<SWorldAddress>& Worlds() const { return m_worlds; }

    // What the servers saw.
    zqauthpeer::Observed AuthObserved() { return m_authP->GetObserved(); }
    zqmarginpeer::Observed MarginObserved() { return m_marginP->GetObserved(); }
    std::vector<zqoperatorpeer::LoginRecord> OperatorLogins();
    std::vector<zqoperatorpeer::PlayRecord> OperatorPlays();
    zqcrashpeer::CCrashServer& Crash() { return m_crash; }
    // Requests nginx answered, one access-log line each.
    std::vector<std::string> PatchRequests();

private:
    std::filesystem::path m_work;
    std::string m_source, m_publish;
    zqpeers::CNginxServer m_nginx;
    std::unique_ptr<zqauthpeer::CAuthServer> m_authP;
    std::unique_ptr<zqmarginpeer::CMarginServer> m_marginP;
    std::unique_ptr<zqoperatorpeer::COperatorServer> m_operatorP;
    uint16_t m_operatorPort = 0;
    std::mutex m_operatorLock;
    std::atomic<bool> m_stopOperator{false};
    std::thread m_operatorThread;
    zqcrashpeer::CCrashServer m_crash;
    std::vector<SWorldAddress> m_worlds;
};

} // namespace zqroad
