// For tests of secrets: where a secret still stands in a process's memory. Every readable mapping
// of /proc/PID/maps is read through /proc/PID/mem, except the pages left out of dumps (secret
// storage, where the login keeps what its protocol needs; VmFlags "dd" in smaps) and the kernel's
// own pages. The secret is handed over masked (each byte XOR a mask), so the scanner's copy of it
// is never a match; in the scanning process its read buffer is left out too.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zqtest {

struct SecretHit
{
    uintptr_t address = 0;
    std::string mapping;  // the mapping's line of /proc/PID/maps
};

// A secret as the scanner wants it: its bytes XOR mask, the mask never 0.
struct MaskedSecret
{
    std::vector<uint8_t> bytes;
    uint8_t mask = 0x5A;
};

// Every place in the process's memory that holds the secret (at most 100). With readFailures,
// the mappings that could not be read are counted there.
inline std::vector<SecretHit> FindSecretInMemory(pid_t pid, const MaskedSecret& secret, int* readFailuresP = nullptr)
{
    std::vector<SecretHit> hits;
    const size_t n = secret.bytes.size();
    if (n == 0)
        return hits;
    const std::string proc = "/proc/" + std::to_string(pid);
    // The mappings to read: start, end and the maps line, with the flags of smaps.
    struct Mapping
    {
        uintptr_t from = 0, to = 0;
        std::string line;
        bool readable = false;
        bool leftOut = false;  // left out of dumps, or never touched
    };
    std::vector<Mapping> mappings;
    {
        std::ifstream smaps(proc + "/smaps");
        std::string line;
        while (std::getline(smaps, line))
        {
            unsigned long from = 0, to = 0;
            char dash = 0;
            std::string perms;
            std::istringstream head(line);
            if (head >> std::hex >> from >> dash >> to >> perms && dash == '-' && perms.size() == 4)
            {
                Mapping m;
                m.from = from;
                m.to = to;
                m.line = line;
                m.readable = perms[0] == 'r' && line.find("[vvar") == std::string::npos &&
                             line.find("[vsyscall]") == std::string::npos;
                mappings.push_back(m);
            }
            else if (!mappings.empty() && line.rfind("VmFlags:", 0) == 0)
                mappings.back().leftOut |= (line + " ").find(" dd ") != std::string::npos;
            else if (!mappings.empty() && line.rfind("Rss:", 0) == 0)
            {
                // Pages never touched hold nothing (reading a large reserve would only take time).
                std::istringstream rss(line.substr(4));
                unsigned long kb = 0;
                if (rss >> kb && kb == 0)
                    mappings.back().leftOut = true;
            }
        }
    }
    const int fd = ::open((proc + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
    {
        if (readFailuresP)
            *readFailuresP = int(mappings.size());
        return hits;
    }
    // The read buffer is a mapping of its own, so a scan of this process can leave it out.
    constexpr size_t kChunk = 1 << 20;
    void* mapped = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
    {
        ::close(fd);
        return hits;
    }
    uint8_t* bufferP = static_cast<uint8_t*>(mapped);
    const uintptr_t bufferFrom = reinterpret_cast<uintptr_t>(bufferP);
    const uintptr_t bufferTo = bufferFrom + kChunk;
    int failures = 0;
    for (const Mapping& m : mappings)
    {
        if (!m.readable || m.leftOut || (pid == ::getpid() && m.from < bufferTo && bufferFrom < m.to))
            continue;
        // Chunks overlap by n - 1 bytes, so a copy across their border is found once.
        for (uintptr_t at = m.from; at < m.to && hits.size() < 100;)
        {
            const size_t want = size_t(std::min<uintptr_t>(kChunk, m.to - at));
            const ssize_t got = ::pread(fd, bufferP, want, off_t(at));
            if (got <= 0)
            {
                ++failures;
                break;
            }
            // Candidates by their first byte (one byte of the secret is no copy of it).
            const int first = secret.bytes[0] ^ secret.mask;
            for (const uint8_t* p = bufferP; size_t(p - bufferP) + n <= size_t(got);)
            {
                p = static_cast<const uint8_t*>(std::memchr(p, first, size_t(got) - n + 1 - size_t(p - bufferP)));
                if (!p)
                    break;
                size_t k = 1;
                while (k < n && uint8_t(p[k] ^ secret.mask) == secret.bytes[k])
                    ++k;
                if (k == n)
                    hits.push_back(SecretHit{at + uintptr_t(p - bufferP), m.line});
                ++p;
            }
            if (size_t(got) < want || at + size_t(got) >= m.to)
                break;
            at += size_t(got) - (n - 1);
        }
    }
    // The buffer held what was read: nothing of it stays behind.
    std::memset(bufferP, 0, kChunk);
    ::munmap(mapped, kChunk);
    ::close(fd);
    if (readFailuresP)
        *readFailuresP = failures;
    return hits;
}

inline std::string Describe(const std::vector<SecretHit>& hits)
{
    std::ostringstream out;
    for (const SecretHit& h : hits)
        out << std::hex << "0x" << h.address << " in " << h.mapping << "\n";
    return out.str();
}

} // namespace zqtest
