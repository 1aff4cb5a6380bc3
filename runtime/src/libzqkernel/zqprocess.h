// CZQProcess: starts or opens a child process (the launcher starts the crash reporter with it).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "libzqbase/zqresult.h"
#include "platform/process/process.h"

// Start flags.
enum : uint32_t
{
    ZQPROCESS_SHOWWINDOW = 0x1,  // without it the program runs without a console window
    ZQPROCESS_DEBUG = 0x2,       // start it under our debugger (not offered here; ignored)
};

class CZQProcess
{
public:
    CZQProcess() = default;
    virtual ~CZQProcess();
    CZQProcess(const CZQProcess&) = delete;
    CZQProcess& operator=(const CZQProcess&) = delete;

    // ZQ_OK, ZQKERNEL_ACCESSDENIED, ZQKERNEL_PROCESSNOTFOUND or ZQ_ERROR.
    virtual ZQRESULT Open(uint32_t pid);
    virtual void Close();
    // Runs "\"path\" arguments" (the arguments alone without a path) in the working directory
    // (ours when null). ZQ_OK, ZQKERNEL_EXENOTFOUND, ZQKERNEL_ACCESSDENIED or ZQ_ERROR. The
    // process is not waited for.
    virtual ZQRESULT Start(const char* pathP, const char* argumentsP, const char* workingDirP, uint32_t flags);
    // 1 when the process was told to end (exit code 666), else 0.
    virtual int Terminate();
    virtual uint32_t GetProcessId() const { return m_pid; }
    // Creation time in whole seconds since 1970.
    virtual ZQRESULT GetTimes(time_t* creationTimeP);
    virtual const char* GetName() const { return m_name.c_str(); }
    virtual ZQRESULT Reserved1(void* argP);
    virtual ZQRESULT Reserved3(void* arg1P, void* arg2P, void* arg3P);
    virtual bool HasExited();
    // 0 and 1 below normal, 3 above normal, 4 high, anything else normal.
    virtual bool SetPriority(int priority);

    // Waits up to timeoutMs (negative: forever); true when the process has ended.
    bool WaitForExit(int timeoutMs);
    // Exit code of an ended child that we started; false otherwise.
    bool GetExitCode(uint32_t& exitCode);
    // The command line the last Start ran.
    const std::string& GetCommandLine() const { return m_commandLine; }

private:
    std::string m_name;
    std::string m_commandLine;
    zqplat::CPlatProcess m_process;
    uint32_t m_pid = 0;
};
