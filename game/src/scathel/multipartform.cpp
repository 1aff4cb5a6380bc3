#include "scathel/multipartform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

std::string CMultipartForm::ContentTypeHeader() const
{
    return "Content-Type: multipart/form-data; boundary=" + m_boundary + "\r\n";
}

std::string CMultipartForm::CleanName(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '"')
            c = ' ';
    return out;
}

std::string CMultipartForm::CleanValue(const std::string& value) const
{
    std::string out = value;
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    // A line that starts with "--" and the boundary is a delimiter; with CR and LF gone only the
    // value's start begins a line, but every occurrence is broken so no reader is fooled.
    size_t pos = 0;
    while ((pos = out.find(m_boundary, pos)) != std::string::npos)
    {
        out[pos] = '_';
        ++pos;
    }
    if (out.compare(0, 2, "--") == 0)
        out[0] = '_';
    return out;
}

std::string CMultipartForm::Prefix() const
{
    const std::string delimiter = "--" + m_boundary + "\r\n";
    std::string out;
    for (const auto& [name, value] : m_fields)
        out += delimiter + "Content-Disposition: form-data; name=\"" + CleanName(name) + "\"\r\n\r\n" +
               CleanValue(value) + "\r\n";
    out += delimiter + "Content-Disposition: form-data; name=\"" + CleanName(m_fileName) + "\"; filename=\"" +
           CleanName(m_fileFilename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    return out;
}

std::string CMultipartForm::Suffix() const
{
    // The closing delimiter stands on a line of its own, so the file's last byte is its own.
    return "\r\n--" + m_boundary + "--\r\n\r\n";
}

namespace {

// Whether the bytes read from fd (from offset 0, with pread) hold needle; -1 when they cannot be read.
int DescriptorContains(int fd, const std::string& needle)
{
    std::vector<char> buffer(1 << 20);
    const size_t keep = needle.size() - 1;
    size_t have = 0;
    off_t at = 0;
    for (;;)
    {
        const ssize_t n = pread(fd, buffer.data() + have, buffer.size() - have, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        at += n;
        have += static_cast<size_t>(n);
        if (memmem(buffer.data(), have, needle.data(), needle.size()))
            return 1;
        // The tail may hold the start of a match that the next block completes.
        const size_t tail = std::min(have, keep);
        std::memmove(buffer.data(), buffer.data() + have - tail, tail);
        have = tail;
    }
}

template <class Contains>
bool ChooseBoundary(Contains contains, std::string& boundary)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::string candidate = CMultipartForm::kBoundary;
        if (attempt > 0)
            candidate += "-" + std::to_string(attempt) + "-" + std::to_string(attempt * 7919 % 100003);
        int found = contains(candidate);
        if (found < 0)
            return false;
        if (found == 0)
        {
            boundary = candidate;
            return true;
        }
    }
    return false;
}

} // namespace

bool ChooseBoundaryForDescriptor(int fd, std::string& boundary)
{
    return ChooseBoundary([&](const std::string& candidate) { return DescriptorContains(fd, candidate); }, boundary);
}
