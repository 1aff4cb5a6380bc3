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

} // namespace

bool IsFileReadOnly(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

int CopyFileReplacing(const std::string& source, const std::string& target, bool overwrite)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat src;
    if (fstat(in, &src) != 0)
    {
        int err = errno;
        ::close(in);
        return err;
    }
    if (!S_ISREG(src.st_mode))
    {
        ::close(in);
        return S_ISDIR(src.st_mode) ? EISDIR : EINVAL;
    }

    struct stat dst;
    if (stat(target.c_str(), &dst) == 0)
    {
        int err = -1;
        if (!overwrite)
            err = EEXIST;
        else if (S_ISDIR(dst.st_mode) || (dst.st_mode & S_IWUSR) == 0)
            err = EACCES;
        else if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
            err = 0;  // a file copied onto itself stays as it is
        if (err >= 0)
        {
            ::close(in);
            return err;
        }
    }

    std::string tmpPath = DirOf(target) + "/.zqcopy.XXXXXX";
    int out = mkostemp(tmpPath.data(), O_CLOEXEC);
    if (out < 0)
    {
        int err = errno;
        ::close(in);
        return err;
    }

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
    ::close(in);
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

int CopyFileIfChanged(const std::string& source, const std::string& target, bool* copied)
{
    if (copied)
        *copied = false;
    struct stat src;
    if (stat(source.c_str(), &src) != 0)
        return errno ? errno : ENOENT;

    struct stat dst;
    if (stat(target.c_str(), &dst) == 0)
    {
        if (dst.st_size == src.st_size && dst.st_mtim.tv_sec == src.st_mtim.tv_sec)
            return 0;
        if ((dst.st_mode & S_IWUSR) == 0 && chmod(target.c_str(), (dst.st_mode & 07777) | S_IWUSR) != 0)
            return errno;
    }
    int err = CopyFileReplacing(source, target, true);
    if (err == 0 && copied)
        *copied = true;
    return err;
}

} // namespace zqplat
