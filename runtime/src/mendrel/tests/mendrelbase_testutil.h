// Small helpers shared by the library's tests: a scratch directory, a small file system and a
// captured log.
#pragma once

#include "mendrel/mendrel.h"
#include "mendrel/mendrellog.h"
#include "platform/testing/tempfolder.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mendreltest {

// The test's scratch folder (made under $TMPDIR), whose read-only entries do not stop the clean-up.
class CTempDir {
public:
    CTempDir() : m_folder("mendrel") {}
    ~CTempDir()
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_folder.Path(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            chmod(it->path().c_str(), 0755);
    }
    std::string Path(const std::string& rel = std::string()) const
    {
        return rel.empty() ? m_folder.Path() : m_folder / rel;
    }

private:
    zqtesting::CTempFolder m_folder;
};

// A small tmpfs of its own mounted on the existing folder path (tmpfs options such as
// "size=64k,nr_inodes=64"), to run out of space or inodes; needs root. Detached when it goes.
class CSmallTmpfs {
public:
    CSmallTmpfs(const std::string& path, const std::string& options) : m_path(path)
    {
        m_mounted = geteuid() == 0 && mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~CSmallTmpfs()
    {
        if (m_mounted)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    CSmallTmpfs(const CSmallTmpfs&) = delete;
    CSmallTmpfs& operator=(const CSmallTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Diagnostics into a scratch file; Text() is everything logged so far.
class CLogCapture {
public:
    explicit CLogCapture(bool extended = true) : m_file(m_dir.Path("diag.log"))
    {
        Mendrel_EnableDiagnostics(m_file.c_str(), extended);
    }
    ~CLogCapture() { MendrelResetDiagnostics(); }
    std::string Text() const { return ReadFile(m_file); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    CTempDir m_dir;
    std::string m_file;
};

} // namespace mendreltest
