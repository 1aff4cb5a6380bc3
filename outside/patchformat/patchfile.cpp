// Building and applying patches between files on disk.
#include "patchformat.h"
#include "applysink.h"

#include <cryptopp/ripemd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqpatch {

namespace {

// A full disk, an exceeded quota and a file over the size limit count as one case, since for each
// of them the new file does not fit.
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

// write may take fewer bytes than asked, so the loop moves on by what was accepted and repeats a
// call cut short by a signal. Each request is capped at 1 GiB. err is set only on failure, so
// callers start it at 0.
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

// Gives "a" for "a/b", "/" for "/b" and "." for a bare "b". The temporary file has to share the
// target's directory, because rename can't cross file systems.
std::string DirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A new file beside path under a unique temporary name, put in place by
// Finish() with a rename, so readers never see a half-written file.
class CReplacingFile {
public:
    explicit CReplacingFile(const std::string& path) : m_Path(path) {}
    // Any return before a successful Finish() ends here, so callers need no cleanup of their own
    // to get rid of the temporary file.
    ~CReplacingFile() { Discard(); }
    CReplacingFile(const CReplacingFile&) = delete;
    CReplacingFile& operator=(const CReplacingFile&) = delete;

    // The temporary name is short and fixed in length, so a file whose own name is as long as
    // the file system allows still gets one; it is created with mode 0666 less the umask, as
    // any new file, where mkstemp would make it 0600 whatever the umask.
    EPatchStatus Create(std::string* error)
    {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string dir = DirOf(m_Path);
        // Starts as EEXIST so that the loop is entered. Only a name collision leads to another
        // try; any other error ends the loop at once and is reported.
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            uint8_t random[10];
            if (::getentropy(random, sizeof random) != 0) {
                err = errno;
                break;
            }
            std::string tmp = (dir == "/" ? std::string() : dir) + "/.zqtmp-";
            // sizeof counts the closing null, so the divisor is 62. A random byte of 200 gives 200
            // % 62 = 14, the letter o.
            for (uint8_t r : random)
                tmp += kChars[r % (sizeof kChars - 1)];
            // O_EXCL makes the call fail if the name exists in any form, a symbolic link included,
            // so an existing file is never opened or truncated.
            m_Fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (m_Fd >= 0) {
                m_Name.assign(tmp.begin(), tmp.end());
                m_Name.push_back('\0');
                return EPatchStatus::Ok;
            }
            err = errno;
        }
        SetError(error, "cannot create temporary file in " + dir + ": " + Errno(err));
        return StatusFromErrno(err);
    }
    int Fd() const { return m_Fd; }
    // Valid only between a successful Create() and the moment Finish() or Discard() clears the
    // name. That is why the error paths build their message before they discard.
    std::string TempName() const { return m_Name.data(); }

    // mode < 0 keeps the default. Flushes, closes and renames over the path.
    EPatchStatus Finish(int mode, std::string* error)
    {
        int err = 0;
        bool ok = true;
        if (mode >= 0 && ::fchmod(m_Fd, mode_t(mode)) != 0) {
            err = errno;
            ok = false;
        }
        // The data is flushed before the rename. In the other order a crash could leave the final
        // name pointing at contents that never reached the disk.
        if (ok && ::fsync(m_Fd) != 0) {
            err = errno;
            ok = false;
        }
        // The descriptor is closed even after an earlier failure, but a close error counts only if
        // nothing failed before, so the first cause is the one reported. Setting m_Fd to -1
        // afterwards keeps Discard() from closing it twice.
        if (::close(m_Fd) != 0 && ok) {
            err = errno;
            ok = false;
        }
        m_Fd = -1;
        if (!ok) {
            SetError(error, "cannot write " + TempName() + ": " + Errno(err));
            Discard();
            return StatusFromErrno(err);
        }
        if (::rename(m_Name.data(), m_Path.c_str()) != 0) {
            err = errno;
            SetError(error, "cannot rename " + TempName() + " to " + m_Path + ": " + Errno(err));
            Discard();
            return EPatchStatus::RenameFailed;
        }
        // The temporary name no longer exists after the rename. Clearing it leaves the destructor
        // nothing to unlink.
        m_Name.clear();
        return EPatchStatus::Ok;
    }

    void Discard()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
        if (!m_Name.empty())
            ::unlink(m_Name.data());
        m_Name.clear();
    }

private:
    std::string m_Path;
    std::vector<char> m_Name;
    int m_Fd = -1;
};

EPatchStatus WriteReplacing(const std::string& path, const Bytes& data, int mode, std::string* error)
{
    CReplacingFile file(path);
    EPatchStatus st = file.Create(error);
    if (st != EPatchStatus::Ok)
        return st;
    int err = 0;
    if (!WriteAll(file.Fd(), data.data(), data.size(), err)) {
        SetError(error, "cannot write " + file.TempName() + ": " + Errno(err));
        return StatusFromErrno(err);
    }
    return file.Finish(mode, error);
}

// Writes the new file to a descriptor as it is decoded: the decoder fills one
// block while two threads take the filled ones in order, one hashing them and
// one writing them (hashing is the slowest step of an apply, so it gets a core
// of its own). Memory stays at a few blocks whatever the file's size.
class CFileSink : public CApplySink {
public:
    CFileSink(int fd, uint64_t len) : m_Fd(fd), m_Len(len)
    {
        // Rounds up and caps at 4 blocks: 10 MiB gets 3 blocks of 4 MiB, 1000 bytes get one block
        // of 1000, and an empty file still gets one block of 1 byte so that Space() has something
        // to point into.
        size_t blocks = size_t(std::min<uint64_t>(kBlocks, (len + kBlock - 1) / kBlock));
        m_Blocks.resize(std::max<size_t>(blocks, 1));
        for (size_t i = 0; i < m_Blocks.size(); ++i) {
            m_Blocks[i].resize(size_t(std::min<uint64_t>(kBlock, std::max<uint64_t>(len, 1))));
            m_Free.push_back(i);
        }
        // The threads start in the constructor's body, when the members they use are already
        // built. If the second one fails to start, the first is stopped and joined before work
        // goes on without threads.
        try {
            for (int k = 0; k < kConsumers; ++k)
                m_Threads[k] = std::thread([this, k] { ConsumerLoop(k); });
        } catch (const std::system_error&) {
            Stop(false);   // fewer threads than needed: everything runs inline
        }
        // Threads are started in order, so the last one being joinable means that all of them are
        // running.
        m_Threaded = m_Threads[kConsumers - 1].joinable();
    }
    ~CFileSink() override { Stop(true); }
    CFileSink(const CFileSink&) = delete;
    CFileSink& operator=(const CFileSink&) = delete;

    uint8_t* Space(size_t want, size_t& got) override
    {
        if (m_Cur == kNone) {
            std::unique_lock<std::mutex> lock(m_Lock);
            // Blocks while all buffers are waiting to be hashed or written. This holds the decoder
            // back to the pace of the slower consumer and bounds the memory.
            m_Wake.wait(lock, [&] { return !m_Free.empty(); });
            m_Cur = m_Free.front();
            m_Free.pop_front();
        }
        Bytes& block = m_Blocks[m_Cur];
        // The smallest of the request, the room left in this block and the bytes still due. With 4
        // MiB blocks and a 10 MiB file, the third block offers at most 2 MiB.
        got = size_t(std::min<uint64_t>({want, block.size() - m_CurLen, m_Len - m_Total}));
        return block.data() + m_CurLen;
    }

    EPatchStatus Commit(size_t n) override
    {
        // n must not exceed what the last Space() call offered, since nothing here checks it
        // against the block's end.
        m_CurLen += n;
        m_Total += n;
        if (m_CurLen == m_Blocks[m_Cur].size())
            HandOff();
        // Consumers run behind the decoder, so a failed write shows up on some later Commit() or
        // in FinishDigest(), not necessarily on the call that supplied the bytes.
        int err = m_Err.load(std::memory_order_relaxed);
        return err ? StatusFromErrno(err) : EPatchStatus::Ok;
    }

    EPatchStatus FinishDigest(uint8_t out[kDigestSize]) override
    {
        if (m_CurLen)
            HandOff();
        // Lets the consumers drain the queue and joins them. Only then is the hash complete and
        // free for this thread to use, and only then is the error value final.
        Stop(false);
        if (int err = m_Err.load())
            return StatusFromErrno(err);
        m_Hash.Final(out);
        return EPatchStatus::Ok;
    }

private:
    static constexpr size_t kBlock = size_t(4) << 20;
    static constexpr size_t kBlocks = 4;
    static constexpr size_t kNone = ~size_t(0);
    static constexpr int kConsumers = 2;   // 0 hashes, 1 writes

    void HandOff()
    {
        // Without threads both steps run here and the block stays current, to be filled again from
        // the start. With threads the block is given away, and Space() has to fetch another.
        if (!m_Threaded) {
            for (int k = 0; k < kConsumers; ++k)
                Process(k, m_Cur, m_CurLen);
        } else {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Filled.push_back({m_Cur, m_CurLen});
            m_Cur = kNone;
            m_Wake.notify_all();
        }
        m_CurLen = 0;
    }

    void Process(int consumer, size_t block, size_t len)
    {
        // After an error, or when abandoned, blocks are skipped but the loop still counts them as
        // done. They return to the free list, so a decoder waiting in Space() wakes up and can see
        // the error.
        if (m_Err.load() || m_Abandon.load())
            return;
        int err = 0;
        if (consumer == 0) {
            try {
                m_Hash.Update(m_Blocks[block].data(), len);
            } catch (...) {
                // An exception leaving a thread would end the program, so it becomes an error
                // value like a failed write.
                err = ENOMEM;
            }
        } else {
            WriteAll(m_Fd, m_Blocks[block].data(), len, err);
        }
        if (err)
            m_Err.store(err);
    }

    // Takes the filled blocks in order; a block goes back to the free list once
    // every consumer is past it.
    void ConsumerLoop(int k)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        for (;;) {
            m_Wake.wait(lock, [&] { return m_Closing || m_Next[k] < m_FilledBase + m_Filled.size(); });
            // Closing alone does not end the loop: a consumer returns only once nothing is queued
            // for it, so blocks handed off before Stop() are still taken.
            if (m_Next[k] == m_FilledBase + m_Filled.size())
                return;
            // Copied out under the lock, because the queue can change while the block is processed
            // unlocked. The block itself can't be reused yet, as m_Next[k] has not passed it.
            auto [block, len] = m_Filled[size_t(m_Next[k] - m_FilledBase)];
            lock.unlock();
            Process(k, block, len);
            lock.lock();
            ++m_Next[k];
            // The slower consumer decides. With m_FilledBase 5 and m_Next at 7 and 6, the smaller
            // is 6, so block 5 is released and the base becomes 6. Block 6 waits for the second
            // consumer.
            while (!m_Filled.empty() && std::min(m_Next[0], m_Next[1]) > m_FilledBase) {
                m_Free.push_back(m_Filled.front().first);
                m_Filled.pop_front();
                ++m_FilledBase;
            }
            // The decoder and both consumers wait on one condition variable for different things,
            // so waking a single thread could pick the wrong one.
            m_Wake.notify_all();
        }
    }

    void Stop(bool abandon)
    {
        if (abandon)
            m_Abandon.store(true);
        {
            // The flag is set under the lock so that a consumer between its test and its wait
            // can't miss the wakeup.
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Closing = true;
            m_Wake.notify_all();
        }
        for (auto& t : m_Threads)
            if (t.joinable())
                t.join();
        // Reset so that Stop() can run again: the destructor calls it after FinishDigest() and
        // then finds no thread left to join.
        m_Closing = false;
    }

    // Borrowed, never closed here. The descriptor has to outlive the sink.
    int m_Fd;
    uint64_t m_Len;
    uint64_t m_Total = 0;
    std::vector<Bytes> m_Blocks;
    size_t m_Cur = kNone;
    size_t m_CurLen = 0;
    bool m_Threaded = false;
    CryptoPP::RIPEMD160 m_Hash;   // the hashing consumer's alone while it runs
    std::thread m_Threads[kConsumers];
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<size_t> m_Free;
    std::deque<std::pair<size_t, size_t>> m_Filled;   // handed off, not yet past every consumer
    uint64_t m_FilledBase = 0;                        // sequence number of m_Filled.front()
    uint64_t m_Next[kConsumers] = {};                 // each consumer's next sequence number
    bool m_Closing = false;
    // Atomic because consumers set it outside the lock while the decoder reads it. Zero means no
    // error so far.
    std::atomic<int> m_Err{0};
    std::atomic<bool> m_Abandon{false};
};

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
        // Reported for anything that is not a regular file, not just a directory, because the size
        // below is meaningful only for regular files.
        err = EISDIR;
    } else {
        try {
            // The size is taken once: bytes appended during the read are not picked up, and a file
            // that shrinks gives a shorter result, still counted as success.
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
    // mmap refuses a length of zero, so an empty file goes to the copying path below, as does one
    // that can't be mapped. That path opens the file again and supplies the error code.
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0) {
        void* p = ::mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            ::close(fd);
            // The mapping stays valid after the descriptor is closed, so only the address and
            // length are kept for Close().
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
    // Identical also leaves here, before anything is written, so an output file from an earlier
    // run stays as it was.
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
    // Has to come before the name is joined to targetDir, because the name is taken from the patch
    // and decides which file gets replaced.
    if (!IsSafeRelativeName(h.m_Name)) {
        SetError(error, "patch names an unsafe path: " + h.m_Name);
        return EPatchStatus::UnsafeName;
    }
    std::string target = Join(targetDir, h.m_Name);
    struct stat sb;
    int mode = -1;
    if (::stat(target.c_str(), &sb) == 0) {
        // Keeps the permission bits, including set-id and sticky, so the replacement gets the
        // target's mode. With no target, mode stays -1 and the new file keeps its default.
        mode = int(sb.st_mode & 07777);
        if (!oldData.Open(target, &err)) {
            SetError(error, "cannot read " + target + ": " + Errno(err));
            return err == ENOMEM ? EPatchStatus::NoMemory : EPatchStatus::Io;
        }
    } else if (h.m_OldLen != 0) {
        SetError(error, "file to patch is missing: " + target);
        return EPatchStatus::WrongOld;
    }
    // A cheap test before any temporary file is made. It also stops a patch that expects an empty
    // old file from replacing one that has content.
    if (h.m_OldLen != oldData.Size()) {
        SetError(error, std::string(PatchStatusName(EPatchStatus::WrongOld)) + ": " + target);
        return EPatchStatus::WrongOld;
    }
    // The new file goes to disk as it is decoded and its digest is taken on the
    // way; the temporary file only replaces the target once that digest matched.
    CReplacingFile out(target);
    if ((st = out.Create(error)) != EPatchStatus::Ok)
        return st;
    try {
        // Declared inside the try block so that its threads are joined before Finish() closes the
        // descriptor they write to, and before a catch clause runs.
        CFileSink sink(out.Fd(), h.m_NewLen);
        st = ApplyPatchToSink(patch.Data(), patch.Size(), oldData.Data(), oldData.Size(), options, sink, h);
    } catch (const std::bad_alloc&) {
        st = EPatchStatus::NoMemory;
    } catch (const std::length_error&) {
        st = EPatchStatus::NoMemory;
    }
    if (st != EPatchStatus::Ok) {
        SetError(error, std::string(PatchStatusName(st)) + ": " + target);
        return st;
    }
    // The old file may still be mapped here. The rename only swaps the name, so the old contents
    // remain until oldData is closed.
    return out.Finish(mode, error);
}

}  // namespace zqpatch
