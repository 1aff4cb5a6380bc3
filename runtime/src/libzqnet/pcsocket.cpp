/*
 * Starts the socket library and, once per process, logs its version and limits. Each successful
 * Init needs one Cleanup, whether or not it logged anything.
 */
#include "libzqnet/pcsocket.h"

#include <atomic>

#include "libzqbase/outputredir.h"

namespace {
// Set once the start-up information is in the log.
std::atomic<bool> s_InfoLogged{false};
} // namespace

bool CZQSocketLayer::Init()
{
    zqsock::WSADATA data;
    const int err = zqsock::WSAStartup(zqsock::MAKEWORD(2, 2), &data);
    if (err != 0) {
        ZQ_LOG(ZQCHANNEL_SOCKET, ZQLOG_MAJOR, "CZQSocketLayer::Init(): Failed to initialize Winsock with error = %d!\n",
               err);
        return false;
    }
    // The log pointer is tested first so that a start before the log exists leaves the flag clear
    // for a later call. The atomic exchange lets one caller through even when several threads
    // start at once.
    if (g_OutputRedirP == nullptr || s_InfoLogged.exchange(true))
        return true;

    ZQ_LOG(ZQCHANNEL_SOCKET, ZQLOG_TRACE,
           "CZQSocketLayer::Init(): Winsock initialized (ver = %d.%d, highest ver = %d.%d, desc = \"%s\", sys status = "
           "\"%s\")\n",
           data.wVersion >> 8, data.wVersion & 0xFF, data.wHighVersion >> 8, data.wHighVersion & 0xFF,
           data.szDescription, data.szSystemStatus);
    if ((data.wVersion >> 8) < 2) {
        ZQ_LOG(ZQCHANNEL_SOCKET, ZQLOG_TRACE, "CZQSocketLayer::Init(): Max sockets = %d, max UDP packet size = %d bytes.\n",
               int(data.iMaxSockets), int(data.iMaxUdpDg));
        return true;
    }
    // Stays 0 in the log line when no probe socket can be opened or the query fails; neither makes
    // Init fail.
    int maxMsgSize = 0;
    const zqsock::SOCKET udp = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (udp != zqsock::INVALID_SOCKET) {
        int len = sizeof(maxMsgSize);
        if (zqsock::getsockopt(udp, SOL_SOCKET, zqsock::SO_MAX_MSG_SIZE, &maxMsgSize, &len) != 0)
            maxMsgSize = 0;
        zqsock::closesocket(udp);
    }
    uint32_t maxUserPort = 5000;
    // The default is put back after a failed query, so the logged value does not depend on what
    // the call left in the variable.
    if (!zqsock::QueryMaxUserPort(maxUserPort))
        maxUserPort = 5000;
    ZQ_LOG(ZQCHANNEL_SOCKET, ZQLOG_TRACE, "CZQSocketLayer::Init(): MaxUserPort = %d, max UDP packet size = %d bytes.\n",
           int(maxUserPort), maxMsgSize);
    return true;
}

void CZQSocketLayer::Cleanup() { zqsock::WSACleanup(); }

bool SetSocketNonBlocking(zqsock::SOCKET s, bool on)
{
    unsigned long arg = on ? 1 : 0;
    return zqsock::ioctlsocket(s, zqsock::FIONBIO_CMD, &arg) == 0;
}
