// Building and applying patches between files on disk.
#include "patchformat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqpatch {

namespace {

EPatchStatus StatusFromErrno(int err)
{
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        return EPatchStatus::DiskFull;
    if (err == ENOMEM)
        return EPatchStatus::NoMemory;
    return EPatchStatus::Io;
}

void SetError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

std::string Errno(int err) { return std::strerror(err); }

bool WriteAll(int fd, const uint8_t* data, size_t len, int& err)
{
    while (len) {
        ssize_t n = ::write(fd, data, std::min<size_t>(len, size_t(1) << 30));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

std::string DirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Writes data beside path under a unique temporary name and renames it into
// place, so readers never see a half-written file. mode < 0 keeps the default.
EPatchStatus WriteReplacing(const std::string& path, const Bytes& data, int mode, std::string* error)
{
    std::string tmp = path + ".zqtmp.XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        int err = errno;
        SetError(error, "cannot create temporary file in " + DirOf(path) + ": " + Errno(err));
        return StatusFromErrno(err);
    }
    int err = 0;
    bool ok = WriteAll(fd, data.data(), data.size(), err);
    if (ok && mode >= 0 && ::fchmod(fd, mode_t(mode)) != 0) {
        err = errno;
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        SetError(error, "cannot write " + std::string(name.data()) + ": " + Errno(err));
        return StatusFromErrno(err);
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        err = errno;
        ::unlink(name.data());
        SetError(error, "cannot rename " + std::string(name.data()) + " to " + path + ": " + Errno(err));
        return EPatchStatus::RenameFailed;
    }
    return EPatchStatus::Ok;
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

}  // namespace

bool ReadWholeFile(const std::string& path, Bytes& out, int* errOut)
{
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errOut)
            *errOut = errno;
        return false;
    }
    struct stat sb;
    int err = 0;
    if (::fstat(fd, &sb) != 0) {
        err = errno;
    } else if (!S_ISREG(sb.st_mode)) {
        err = EISDIR;
    } else {
        try {
            out.resize(size_t(sb.st_size));
        } catch (...) {
            err = ENOMEM;
        }
        size_t got = 0;
        while (!err && got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
            } else if (n == 0) {
                out.resize(got);   // shrank while we read
                break;
            } else {
                got += size_t(n);
            }
        }
    }
    ::close(fd);
    if (err) {
        out.clear();
        if (errOut)
            *errOut = err;
        return false;
    }
    return true;
}

CFileView::~CFileView() { Close(); }

void CFileView::Close()
{
    if (m_Map)
        ::munmap(m_Map, m_MapLen);
    m_Map = nullptr;
    m_MapLen = 0;
    m_Copy.clear();
}

bool CFileView::Open(const std::string& path, int* errOut)
{
    Close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errOut)
            *errOut = errno;
        return false;
    }
    struct stat sb;
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) {
        void* p = ::mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            ::close(fd);
            m_Map = p;
            m_MapLen = size_t(sb.st_size);
            return true;
        }
    }
    ::close(fd);
    return ReadWholeFile(path, m_Copy, errOut);
}

EPatchStatus BuildPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& name,
                            const std::string& outPath, const CBuildOptions& options, CBuildStats* stats,
                            std::string* error)
{
    Bytes oldData, newData, patch;
    int err = 0;
    if (!ReadWholeFile(oldPath, oldData, &err)) {
        SetError(error, "cannot read " + oldPath + ": " + Errno(err));
        return err == ENOMEM ? EPatchStatus::NoMemory : EPatchStatus::Io;
    }
    if (!ReadWholeFile(newPath, newData, &err)) {
        SetError(error, "cannot read " + newPath + ": " + Errno(err));
        return err == ENOMEM ? EPatchStatus::NoMemory : EPatchStatus::Io;
    }
    EPatchStatus st = BuildPatch(oldData.data(), oldData.size(), newData.data(), newData.size(), name, options,
                                 patch, stats);
    if (st != EPatchStatus::Ok) {
        SetError(error, std::string(PatchStatusName(st)) + ": " + name);
        return st;
    }
    return WriteReplacing(outPath, patch, -1, error);
}

EPatchStatus ApplyPatchFile(const std::string& patchPath, const std::string& targetDir,
                            const CApplyOptions& options, CPatchHeader* header, std::string* error)
{
    CPatchHeader local;
    CPatchHeader& h = header ? *header : local;
    CFileView patch, oldData;
    Bytes newData;
    int err = 0;
    if (!patch.Open(patchPath, &err)) {
        SetError(error, "cannot read patch file " + patchPath + ": " + Errno(err));
        return err == ENOMEM ? EPatchStatus::NoMemory : EPatchStatus::Io;
    }
    EPatchStatus st = ParsePatchHeader(patch.Data(), patch.Size(), h);
    if (st != EPatchStatus::Ok) {
        SetError(error, "not a valid patch file: " + patchPath);
        return st;
    }
    if (!IsSafeRelativeName(h.m_Name)) {
        SetError(error, "patch names an unsafe path: " + h.m_Name);
        return EPatchStatus::UnsafeName;
    }
    std::string target = Join(targetDir, h.m_Name);
    struct stat sb;
    int mode = -1;
    if (::stat(target.c_str(), &sb) == 0) {
        mode = int(sb.st_mode & 07777);
        if (!oldData.Open(target, &err)) {
            SetError(error, "cannot read " + target + ": " + Errno(err));
            return err == ENOMEM ? EPatchStatus::NoMemory : EPatchStatus::Io;
        }
    } else if (h.m_OldLen != 0) {
        SetError(error, "file to patch is missing: " + target);
        return EPatchStatus::WrongOld;
    }
    st = ApplyPatch(patch.Data(), patch.Size(), oldData.Data(), oldData.Size(), options, newData, &h);
    if (st != EPatchStatus::Ok) {
        SetError(error, std::string(PatchStatusName(st)) + ": " + target);
        return st;
    }
    return WriteReplacing(target, newData, mode, error);
}

}  // namespace zqpatch
