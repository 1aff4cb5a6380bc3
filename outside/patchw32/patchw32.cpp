// The stand-in apply library: parses the command line, applies our patch
// format in place and reports through the caller's callback.
#include "outside/patchw32/patchw32.h"

#include "outside/patchformat/patchformat.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

std::atomic<bool> s_busy{false};

struct CWord {
    std::string m_Text;
    bool m_Quoted;
};

// Splits the command line: double-quoted words keep their blanks.
std::vector<CWord> SplitWords(const char* text)
{
    std::vector<CWord> words;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        std::string w;
        bool quoted = *p == '"';
        if (quoted) {
            ++p;
            while (*p && *p != '"')
                w += *p++;
            if (*p == '"')
                ++p;
        } else {
            while (*p && *p != ' ' && *p != '\t')
                w += *p++;
        }
        words.push_back({w, quoted});
    }
    return words;
}

uint32_t CodeFor(zqpatch::EPatchStatus st)
{
    using zqpatch::EPatchStatus;
    switch (st) {
    case EPatchStatus::Ok: return PATCHW32_OK;
    case EPatchStatus::NoMemory: return PATCHW32_NO_MEMORY;
    case EPatchStatus::Io: return PATCHW32_WRITE;
    case EPatchStatus::DiskFull: return PATCHW32_DISK_FULL;
    case EPatchStatus::Damaged: return PATCHW32_PATCH_CORRUPT;
    case EPatchStatus::WrongOld: return PATCHW32_WRONG_OLD;
    case EPatchStatus::UnsafeName: return PATCHW32_BAD_NAME;
    case EPatchStatus::RenameFailed: return PATCHW32_RENAME;
    case EPatchStatus::Cancelled: return PATCHW32_USER_ABORT;
    default: return PATCHW32_BAD_PATCH;
    }
}

class CApplyRun {
public:
    explicit CApplyRun(RTPatchApply32Callback callback) : m_Callback(callback) {}

    // False when the caller answered null (abort).
    bool Send(uint32_t id, const void* parameter)
    {
        if (!m_Callback)
            return true;
        return m_Callback(id, const_cast<void*>(parameter)) != nullptr;
    }

    bool SendNumber(uint32_t id, uint32_t value) { return Send(id, &value); }

    uint32_t Fail(uint32_t code, const std::string& text)
    {
        Send(3, "patchw32 error");
        Send(4, text.c_str());
        return code;
    }

    uint32_t Run(const char* commandLine)
    {
        if (!commandLine)
            return Fail(PATCHW32_USAGE, "no command line");
        std::vector<CWord> words = SplitWords(commandLine);
        std::vector<std::string> paths;
        for (const auto& w : words) {
            // Switches are bare "/x" words; paths may begin with '/' too, so a
            // word with a second '/' or in quotes is a path.
            if (!w.m_Quoted && w.m_Text.size() > 1 && w.m_Text[0] == '/' &&
                w.m_Text.find('/', 1) == std::string::npos)
                continue;
            paths.push_back(w.m_Text);
        }
        if (paths.size() != 2)
            return Fail(PATCHW32_USAGE, std::string("expected a patch file and a target directory: ") + commandLine);
        const std::string& patchPath = paths[0];
        const std::string& targetDir = paths[1];

        zqpatch::CPatchHeader h;
        {
            // Mapped, not read: the apply below maps the same pages again.
            zqpatch::CFileView view;
            int err = 0;
            if (!view.Open(patchPath, &err))
                return Fail(PATCHW32_OPEN_PATCH, "cannot open patch file " + patchPath);
            if (zqpatch::ParsePatchHeader(view.Data(), view.Size(), h) != zqpatch::EPatchStatus::Ok)
                return Fail(PATCHW32_BAD_PATCH, "not a valid patch file: " + patchPath);
        }

        if (!SendNumber(6, 1))
            return PATCHW32_USER_ABORT;
        if (!Send(7, h.m_Name.c_str()))
            return PATCHW32_USER_ABORT;
        if (!SendNumber(5, 0) || !Send(21, nullptr))
            return PATCHW32_USER_ABORT;

        zqpatch::CApplyOptions options;
        options.m_Progress = [this](uint64_t done, uint64_t total) {
            uint32_t parts = total ? uint32_t(done * 32768 / total) : 32768;
            return SendNumber(5, parts) && Send(21, nullptr);
        };
        std::string error;
        zqpatch::EPatchStatus st = zqpatch::ApplyPatchFile(patchPath, targetDir, options, &h, &error);
        if (st == zqpatch::EPatchStatus::Cancelled)
            return PATCHW32_USER_ABORT;
        if (st != zqpatch::EPatchStatus::Ok)
            return Fail(CodeFor(st), error);
        // The new file's digest as checked while it was written, so the caller
        // need not read the file again to know what it holds.
        if (!Send(PATCHW32_ID_CHECKED, h.m_NewDigest))
            return PATCHW32_USER_ABORT;
        if (!SendNumber(5, 32768))
            return PATCHW32_USER_ABORT;
        if (!Send(8, h.m_Name.c_str()))
            return PATCHW32_USER_ABORT;
        return PATCHW32_OK;
    }

private:
    RTPatchApply32Callback m_Callback;
};

}  // namespace

extern "C" uint32_t RTPatchApply32(const char* commandLine, RTPatchApply32Callback callback, int /*wait*/)
{
    // One apply at a time per process, as the library it stands in for.
    if (s_busy.exchange(true))
        return PATCHW32_BUSY;
    uint32_t code;
    try {
        code = CApplyRun(callback).Run(commandLine);
    } catch (...) {
        code = PATCHW32_NO_MEMORY;
    }
    s_busy.store(false);
    return code;
}
