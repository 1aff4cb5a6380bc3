/*
 * Sends each request to the installed sink or, without one, starts a process. OpenWebPage checks
 * the scheme and then goes through ShellExecute, so a sink sees web pages too. DefaultShellExecute
 * passes URLs to xdg-open and runs anything else as a program.
 */
#include "platform/shell/shell.h"

#include "platform/process/process.h"

#include <cerrno>
#include <mutex>

namespace zqplat {

namespace {

// Guards g_shellSink, which may be replaced while another thread sends a request.
std::mutex g_shellLock;
ZQShellSink g_shellSink;

// The prefix must be in lower case, since only the text is folded, and only its ASCII letters.
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
    {
        if (i >= text.size())
            return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

bool IsShellUrl(const std::string& file)
{
    return StartsWithNoCase(file, "http://") || StartsWithNoCase(file, "https://") ||
           StartsWithNoCase(file, "mailto:") || StartsWithNoCase(file, "ftp://");
}

bool IsWebAddress(const std::string& text)
{
    return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

int OpenWebPage(const std::string& address)
{
    if (!IsWebAddress(address))
        return EINVAL;
    SShellRequest request;
    request.m_file = address;
    return ShellExecute(request);
}

int DefaultShellExecute(const SShellRequest& request)
{
    CPlatProcess process;
    SProcessStartOptions options;
    options.m_workingDir = request.m_directory;
    int err;
    // A URL is quoted to stay one argument; a program's parameters are already an argument text.
    if (IsShellUrl(request.m_file))
        err = process.Start("xdg-open", QuoteArgument(request.m_file), options);
    else
        err = process.Start(request.m_file, request.m_parameters, options);
    // Closing a running child hands it to the background reaper.
    process.Close();
    return err;
}

int ShellExecute(const SShellRequest& request)
{
    // Copied under the lock but called outside it, so a sink may itself call SetShellSink or
    // ShellExecute without deadlock.
    ZQShellSink sink;
    {
        std::lock_guard<std::mutex> lock(g_shellLock);
        sink = g_shellSink;
    }
    return sink ? sink(request) : DefaultShellExecute(request);
}

ZQShellSink SetShellSink(ZQShellSink sink)
{
    std::lock_guard<std::mutex> lock(g_shellLock);
    ZQShellSink previous = std::move(g_shellSink);
    g_shellSink = std::move(sink);
    return previous;
}

} // namespace zqplat
