#include "platform/filecopy/filecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zqplat {

namespace {

int WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t w = ::write(fd, data, size);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return 0;
}

std::string DirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What stands under path itself, a link not followed (a link reports S_IFLNK): 0 or an errno value.
int StatName(const std::string& path, struct stat& st)
{
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// The source opened for reading and judged through its descriptor; without waiting, so a FIFO
// under its name is refused rather than waited on. The descriptor or -1 with err set.
int OpenSource(const std::string& source, struct stat& src, int& err)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0)
    {
        err = errno;
        return -1;
    }
    if (fstat(in, &src) != 0)
    {
        err = errno;
        ::close(in);
        return -1;
    }
    if (!S_ISREG(src.st_mode))
    {
        ::close(in);
        err = S_ISDIR(src.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return in;
}

// Copies the open source to target, which is judged by its name alone (a link under it is a name
// to replace, never followed). replaceReadOnly: a read-only target is replaced like any other.
int CopyOpenFile(int in, const struct stat& src, const std::string& target, bool overwrite, bool replaceReadOnly)
{
    struct stat dst;
    if (StatName(target, dst) == 0)
    {
        int err = -1;
        if (!overwrite)
            err = EEXIST;
        else if (S_ISDIR(dst.st_mode) || (S_ISREG(dst.st_mode) && !replaceReadOnly && (dst.st_mode & S_IWUSR) == 0))
            err = EACCES;
        else if (S_ISREG(dst.st_mode) && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
            err = 0;  // a file copied onto itself stays as it is
        if (err >= 0)
            return err;
    }

    std::string tmpPath = DirOf(target) + "/.zqcopy.XXXXXX";
    int out = mkostemp(tmpPath.data(), O_CLOEXEC);
    if (out < 0)
        return errno;

    int err = 0;
    std::vector<char> buf(1 << 16);
    for (;;)
    {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            break;
        if ((err = WriteAll(out, buf.data(), static_cast<size_t>(r))) != 0)
            break;
    }
    if (err == 0 && fchmod(out, src.st_mode & 07777) != 0)
        err = errno;
    if (err == 0)
    {
        struct timespec times[2] = {src.st_atim, src.st_mtim};
        if (futimens(out, times) != 0)
            err = errno;
    }
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err == 0)
    {
        if (!overwrite)
        {
            // link() refuses an existing name, so a target that appeared meanwhile is kept.
            if (link(tmpPath.c_str(), target.c_str()) != 0)
                err = errno;
        }
        else if (rename(tmpPath.c_str(), target.c_str()) != 0)
            err = errno;
    }
    unlink(tmpPath.c_str());
    return err;
}

} // namespace

bool IsFileReadOnly(const std::string& path)
{
    struct stat st;
    return StatName(path, st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

int CopyFileReplacing(const std::string& source, const std::string& target, bool overwrite)
{
    struct stat src;
    int err = 0;
    int in = OpenSource(source, src, err);
    if (in < 0)
        return err;
    err = CopyOpenFile(in, src, target, overwrite, false);
    ::close(in);
    return err;
}

int CopyFileIfChanged(const std::string& source, const std::string& target, bool* copied)
{
    if (copied)
        *copied = false;
    struct stat src;
    int err = 0;
    int in = OpenSource(source, src, err);
    if (in < 0)
        return err ? err : ENOENT;

    // Only a regular file under the target's own name counts as the copy already there; a link
    // is replaced, whatever it points to.
    struct stat dst;
    if (StatName(target, dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == src.st_size &&
        dst.st_mtim.tv_sec == src.st_mtim.tv_sec)
    {
        ::close(in);
        return 0;
    }
    // A read-only target is replaced by the new copy: nothing is made writable by its name.
    err = CopyOpenFile(in, src, target, true, true);
    ::close(in);
    if (err == 0 && copied)
        *copied = true;
    return err;
}

} // namespace zqplat
