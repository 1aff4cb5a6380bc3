// A test's own scratch folder: made new under $TMPDIR (or /tmp) with mkdtemp, so two checkouts
// testing at once never share a name, and removed with everything in it when it goes. When it cannot
// be made the process stops with a message.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace zqtesting {

class CTempFolder
{
public:
    explicit CTempFolder(const std::string& prefix = "zqtest")
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (::mkdtemp(pattern.data())) {
            m_path = pattern;
            return;
        }
        // Without a folder every name below it would land in /: the test stops here instead.
        std::fprintf(stderr, "CTempFolder: cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    ~CTempFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace zqtesting
