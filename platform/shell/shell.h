// Stands in for ShellExecuteA with the default verb and "open": starts a program with an argument
// text, or hands a URL to the desktop's opener (xdg-open). A replaceable sink lets tests record
// the requests instead.
#pragma once

#include <functional>
#include <string>

namespace zqplat {

struct SShellRequest
{
    std::string m_file;        // program path, or a URL ("http://...", "https://...", "mailto:...")
    std::string m_parameters;  // argument text, split by the Windows command-line rules
    std::string m_directory;   // working directory; empty keeps ours
};

// Returns 0 or an errno value (ENOENT: no such program, ...). The started program is not waited
// for and is reaped when it ends.
using ZQShellSink = std::function<int(const SShellRequest& request)>;

int ShellExecute(const SShellRequest& request);

// True for texts the shell opens as a URL rather than as a program.
bool IsShellUrl(const std::string& file);

// True for an http or https address (scheme in any case).
bool IsWebAddress(const std::string& text);

// Opens a web page through ShellExecute. Addresses that come from configuration may be anything
// (a program, a file, another scheme), so only http and https ones are opened: any other text is
// refused with EINVAL and never reaches the shell.
int OpenWebPage(const std::string& address);

// Installs a sink (an empty one restores the real behaviour); returns the previous one.
ZQShellSink SetShellSink(ZQShellSink sink);

// The real behaviour, for sinks that record and then pass a request on.
int DefaultShellExecute(const SShellRequest& request);

} // namespace zqplat
