/*
 * Starts a child process or attaches to one by pid, and turns errno values from the platform layer
 * into result codes and a log line. Start and Open both release whatever was held before, so one
 * object follows one process at a time, and both set m_pid only after success. Later queries go to
 * m_process, or pass m_pid to the platform calls that take a process number.
 */
#include "libzqkernel/zqprocess.h"

#include "libzqbase/outputredir.h"

#include <cerrno>

namespace {

// Windows error numbers for the log lines, so they read the same on every platform.
int WindowsError(int err)
{
    switch (err)
    {
    case ENOENT:
    case ENOTDIR: return 2;   // file not found
    case EACCES:
    case EPERM: return 5;     // access denied
    case ESRCH:
    case EINVAL: return 87;   // invalid parameter
    case ENOMEM: return 8;
    default: return err;
    }
}

} // namespace

CZQProcess::~CZQProcess()
{
    Close();
}

void CZQProcess::Close()
{
    m_process.Close();
    // The name and command line are left alone, so they still describe the last successful Start.
    m_pid = 0;
}

ZQRESULT CZQProcess::Start(const char* pathP, const char* argumentsP, const char* workingDirP, uint32_t flags)
{
    (void)flags;  // no console windows and no debugger here
    // Released before the attempt, so a failed Start leaves pid 0 and not the former process.
    Close();
    std::string commandLine;
    // The quotes keep a path with spaces in one piece: path "/opt/my app" with arguments "-v"
    // gives "/opt/my app" -v. Null arguments count as empty text.
    if (pathP)
        commandLine = std::string("\"") + pathP + "\" " + (argumentsP ? argumentsP : "");
    else
        commandLine = argumentsP ? argumentsP : "";

    zqplat::SProcessStartOptions options;
    if (workingDirP)
        options.m_workingDir = workingDirP;
    int err = m_process.StartCommandLine(commandLine, options);
    if (err != 0)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 5, "CZQProcess::Start(): CreateProcess() failed with error = %d!\n", WindowsError(err));
        if (err == ENOENT || err == ENOTDIR)
            return ZQKERNEL_EXENOTFOUND;
        if (err == EACCES || err == EPERM)
            return ZQKERNEL_ACCESSDENIED;
        return ZQ_ERROR;
    }
    m_pid = m_process.GetPid();
    m_name = pathP ? pathP : "";
    m_commandLine = commandLine;
    return ZQ_OK;
}

ZQRESULT CZQProcess::Open(uint32_t pid)
{
    Close();
    int err = m_process.Open(pid);
    if (err != 0)
    {
        ZQ_LOG(ZQCHANNEL_DEFAULT, 5, "CZQProcess::Open(): OpenProcess() failed on pid = %d with error = %d!\n",
               static_cast<int>(pid), WindowsError(err));
        if (err == EACCES || err == EPERM)
            return ZQKERNEL_ACCESSDENIED;
        // EINVAL is reported like ESRCH, as a process that was not found.
        if (err == ESRCH || err == EINVAL)
            return ZQKERNEL_PROCESSNOTFOUND;
        return ZQ_ERROR;
    }
    m_pid = pid;
    return ZQ_OK;
}

int CZQProcess::Terminate()
{
    return m_process.Terminate() ? 1 : 0;
}

ZQRESULT CZQProcess::GetTimes(time_t* creationTimeP)
{
    if (!creationTimeP)
        return ZQ_INVALIDPARAMS;
    // Without an open process m_pid is 0, which names no process of ours.
    if (!m_process.IsOpen())
        return ZQKERNEL_NOTINITIALIZED;
    int64_t seconds = 0;
    if (!zqplat::GetProcessCreationTime(m_pid, seconds))
        return ZQ_ERROR;
    *creationTimeP = static_cast<time_t>(seconds);
    return ZQ_OK;
}

ZQRESULT CZQProcess::Reserved1(void*)
{
    return ZQ_UNSUPPORTED;
}

ZQRESULT CZQProcess::Reserved3(void*, void*, void*)
{
    return ZQ_UNSUPPORTED;
}

bool CZQProcess::HasExited()
{
    // A timeout of 0 polls without blocking. False can also mean that no process is open.
    return m_process.IsOpen() && m_process.WaitForExit(0);
}

bool CZQProcess::SetPriority(int priority)
{
    return m_process.IsOpen() && zqplat::SetProcessPriority(m_pid, priority);
}

bool CZQProcess::WaitForExit(int timeoutMs)
{
    return m_process.WaitForExit(timeoutMs);
}

bool CZQProcess::GetExitCode(uint32_t& exitCode)
{
    return m_process.GetExitCode(exitCode);
}
