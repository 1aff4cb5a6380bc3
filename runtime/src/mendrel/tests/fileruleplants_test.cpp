// One table of plants (what a player, another program or a crash may leave under a name we open)
// run over every way of opening that each file layer offers: the stream layer's opens, the
// platform file layer's plain-path functions, the patch library's descriptor walk and the crash
// handler's signal-safe writer. Whatever the layer, the same rule holds: nothing waits on a FIFO,
// no link is followed, nothing is written through a second name, a folder stays a folder, and a
// read hands out only a regular file (a file handed over as ours must have one link).
#include "mendrelbase_testutil.h"
#include "libzqbase/zqstream.h"
#include "libzqkernel/zqcrashdump.h"
#include "mendrel/mendrelpaths.h"
#include "platform/testing/pipeguard.h"
#include "platform/files/zqfiles.h"
#include "platform/testing/childreport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class EPlant { SymLink, DanglingLink, HardLink, Fifo, Folder };
enum class EKind {
    Read,      // hands out what it read
    Write,     // makes the file new with "new"
    Resume,    // appends or resumes ("new" written when it opens)
    HandOver,  // copies the file as ours to somewhere else
};

const char* PlantName(EPlant plant)
{
    switch (plant) {
    case EPlant::SymLink: return "symbolic link";
    case EPlant::DanglingLink: return "dangling link";
    case EPlant::HardLink: return "hard link";
    case EPlant::Fifo: return "FIFO";
    case EPlant::Folder: return "folder";
    }
    return "?";
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a FILE* whole (a read) or writes "new" to it (anything else), then closes it.
bool UseFile(FILE* fileP, EKind kind, std::string& read)
{
    if (!fileP)
        return false;
    if (kind == EKind::Read) {
        char buffer[64];
        size_t got = std::fread(buffer, 1, sizeof buffer, fileP);
        read.assign(buffer, got);
    } else {
        std::fwrite("new", 1, 3, fileP);
    }
    return std::fclose(fileP) == 0;
}

// One way of opening: path is the planted name in folder dir; read receives what a read handed out
// (for a hand-over, what the copy holds). True when the open (and its use) succeeded.
struct SOpen
{
    const char* m_layer;
    const char* m_what;
    EKind m_kind;
    std::function<bool(const fs::path& dir, const fs::path& path, std::string& read)> m_run;
    const char* m_name = "LauncherErrors.txt";  // the planted name in dir
};

bool StreamOpen(const fs::path& path, const char* modeP, EKind kind, std::string& read)
{
    return UseFile(OpenRegularFile(path.c_str(), modeP, nullptr), kind, read);
}

bool MendrelOpen(const fs::path& dir, const fs::path& path, const char* modeP, EKind kind, std::string& read)
{
    CMendrelTreeScope scope(dir.string());
    return scope.IsOpen() && UseFile(MendrelFileOpen(path.string(), modeP), kind, read);
}

bool MendrelGz(const fs::path& dir, const fs::path& path, const char* modeP, EKind kind, std::string& read)
{
    CMendrelTreeScope scope(dir.string());
    gzFile gz = scope.IsOpen() ? MendrelGzOpen(path.string(), modeP) : nullptr;
    if (!gz)
        return false;
    if (kind == EKind::Read) {
        char buffer[64];
        int got = gzread(gz, buffer, sizeof buffer);
        read.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    } else {
        gzwrite(gz, "new", 3);
    }
    return gzclose(gz) == Z_OK;
}

// The crash handler, run in a child process, copies the error log log into the dump folder dumps;
// the child reports whether the copy was written and what it holds.
bool CrashHandlerCopy(const fs::path& dumps, const fs::path& log, std::string& read)
{
    std::string report;
    const bool finished = zqtesting::RunInChild(
        [&] {
            InstallCrashHandler(&CrashExceptionFilter);
            g_CrashDumpDirVar.SetValue(dumps.c_str());
            AddCrashDumpCompanionFile(log.c_str());
            ucontext_t context;
            getcontext(&context);
            ZQExceptionRecord record;
            std::memset(&record, 0, sizeof record);
            record.ExceptionCode = ZQ_EXCEPTION_ACCESS_VIOLATION;
            ZQExceptionPointers pointers = {&record, &context, SIGSEGV, nullptr,
                                            static_cast<uint32_t>(syscall(SYS_gettid))};
            CZQFileList written;
            GenerateCrashDumpForProcess(&pointers, static_cast<uint32_t>(getpid()), pointers.m_ThreadId, "Plant",
                                        nullptr, &written);
            std::string copy;
            for (int i = 0; i < written.GetCount(); ++i)
                if (std::strstr(written.Get(i), "LauncherErrors_"))
                    copy = ZQNativePath(written.Get(i));
            return copy.empty() ? std::string("0") : "1" + ReadText(copy);
        },
        20000, report);
    if (!finished || report.empty() || report[0] != '1')
        return false;
    read = report.substr(1);
    return true;
}

std::vector<SOpen> AllOpens()
{
    std::vector<SOpen> opens;
    for (const char* mode : {"rb", "r+b", "wb", "w+b", "ab", "a+b"}) {
        const EKind kind = mode[0] == 'r' && !mode[2] ? EKind::Read : mode[0] == 'w' ? EKind::Write : EKind::Resume;
        opens.push_back({"stream layer", mode, kind,
                         [mode, kind](const fs::path&, const fs::path& path, std::string& read) {
                             return StreamOpen(path, mode, kind, read);
                         }});
        opens.push_back({"platform file layer", mode, kind,
                         [mode, kind](const fs::path&, const fs::path& path, std::string& read) {
                             return UseFile(ZQFileOpen(path.string(), mode), kind, read);
                         }});
    }
    opens.push_back({"stream layer", "OpenFileStream rb", EKind::Read,
                     [](const fs::path&, const fs::path& path, std::string& read) {
                         IZQStream* streamP = OpenFileStream(path.c_str(), "rb");
                         if (!streamP)
                             return false;
                         char buffer[64];
                         uint32_t length = 0;
                         streamP->GetLength(length);
                         length = length < sizeof buffer ? length : sizeof buffer;
                         read.assign(buffer, streamP->Read(buffer, length) == length ? length : 0);
                         streamP->Release();
                         return true;
                     }});
    opens.push_back({"stream layer", "WriteNewRegularFile", EKind::Write,
                     [](const fs::path& dir, const fs::path& path, std::string&) {
                         return WriteNewRegularFile(dir.c_str(), path.c_str(), "new", 3, nullptr);
                     }});
    opens.push_back({"platform file layer", "ZQCopyFile from", EKind::Read,
                     [](const fs::path& dir, const fs::path& path, std::string& read) {
                         const fs::path copy = dir / "copy.txt";
                         const bool ok = ZQCopyFile(path.string(), copy.string(), false);
                         read = ok ? ReadText(copy) : "";
                         fs::remove(copy);
                         return ok;
                     }});
    opens.push_back({"platform file layer", "ZQCopyFile to", EKind::Write,
                     [](const fs::path& dir, const fs::path& path, std::string&) {
                         std::ofstream(dir / "source.txt") << "new";
                         return ZQCopyFile((dir / "source.txt").string(), path.string(), false);
                     }});
    for (const char* mode : {"rb", "r+b", "wb", "w+b"}) {
        const EKind kind = mode[0] == 'w' ? EKind::Write : mode[1] == '+' ? EKind::Resume : EKind::Read;
        opens.push_back({"patch library walk", mode, kind,
                         [mode, kind](const fs::path& dir, const fs::path& path, std::string& read) {
                             return MendrelOpen(dir, path, mode, kind, read);
                         }});
    }
    // The caller's own paths, outside any target the library holds, keep the same rule.
    for (const char* mode : {"rb", "r+b", "wb", "w+b"}) {
        const EKind kind = mode[0] == 'w' ? EKind::Write : mode[1] == '+' ? EKind::Resume : EKind::Read;
        opens.push_back({"patch library, outside a target", mode, kind,
                         [mode, kind](const fs::path&, const fs::path& path, std::string& read) {
                             return UseFile(MendrelFileOpen(path.string(), mode), kind, read);
                         }});
    }
    for (const char* mode : {"rb", "wb"}) {
        const EKind kind = mode[0] == 'w' ? EKind::Write : EKind::Read;
        opens.push_back({"patch library walk", mode[0] == 'w' ? "gz wb" : "gz rb", kind,
                         [mode, kind](const fs::path& dir, const fs::path& path, std::string& read) {
                             return MendrelGz(dir, path, mode, kind, read);
                         }});
    }
    opens.push_back({"patch library walk", "copy from", EKind::Read,
                     [](const fs::path& dir, const fs::path& path, std::string& read) {
                         CMendrelTreeScope scope(dir.string());
                         const fs::path copy = dir / "copy.txt";
                         const bool ok = MendrelCopyFile(path.string(), copy.string());
                         read = ok ? ReadText(copy) : "";
                         fs::remove(copy);
                         return ok;
                     }});
    opens.push_back({"patch library walk", "copy to", EKind::Write,
                     [](const fs::path& dir, const fs::path& path, std::string&) {
                         CMendrelTreeScope scope(dir.string());
                         std::ofstream(dir / "source.txt") << "new";
                         return MendrelCopyFile((dir / "source.txt").string(), path.string());
                     }});
    opens.push_back({"signal-safe writer", "companion read", EKind::HandOver,
                     [](const fs::path& dir, const fs::path& path, std::string& read) {
                         const fs::path dumps = dir / "dumps";
                         fs::create_directories(dumps);
                         return CrashHandlerCopy(dumps, path, read);
                     }});
    // The copy's own name in the dump folder is the planted one.
    opens.push_back({"signal-safe writer", "companion copy", EKind::Write,
                     [](const fs::path& dir, const fs::path&, std::string& read) {
                         const fs::path log = dir.parent_path() / "LauncherErrors.txt";
                         std::ofstream(log) << "new";
                         const bool ok = CrashHandlerCopy(dir, log, read);
                         fs::remove(log);
                         return ok;
                     }, "LauncherErrors_0.txt"});
    return opens;
}

class FileRulePlants : public ::testing::TestWithParam<EPlant>
{
protected:
    mendreltest::CTempDir m_TempDir;
    const fs::path m_Top = m_TempDir.Path();
};

TEST_P(FileRulePlants, EveryOpenOfEveryLayerKeepsTheRule)
{
    const EPlant plant = GetParam();
    for (const SOpen& open : AllOpens()) {
        SCOPED_TRACE(std::string(open.m_layer) + " " + open.m_what + " over a " + PlantName(plant));
        // The planted name lies in the folder the layer works in; "outside" is the file elsewhere.
        const fs::path dir = m_Top / "work";
        const fs::path outside = m_Top / "outside.txt";
        const fs::path absent = m_Top / "absent.txt";
        const fs::path name = dir / open.m_name;
        fs::remove_all(dir);
        fs::remove(absent);
        fs::create_directories(dir);
        std::ofstream(outside, std::ios::trunc) << "outside";
        switch (plant) {
        case EPlant::SymLink: fs::create_symlink(outside, name); break;
        case EPlant::DanglingLink: fs::create_symlink(absent, name); break;
        case EPlant::HardLink: fs::create_hard_link(outside, name); break;
        case EPlant::Fifo: ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); break;
        case EPlant::Folder: fs::create_directories(name / "inside"); break;
        }

        bool opened = false;
        std::string read;
        EXPECT_TRUE(ZQFinishesWithin([&] { opened = open.m_run(dir, name, read); }, {name.string()}, 10))
            << "waited on the FIFO";

        EXPECT_EQ(ReadText(outside), "outside") << "written through";
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent))) << "the dangling link was followed";
        if (plant == EPlant::Folder) {
            EXPECT_TRUE(fs::is_directory(name / "inside"));
        }
        // A read hands out a regular file reached without a link: a second name is a regular file,
        // but a file handed over as ours must have no other name.
        const bool mayRead = plant == EPlant::HardLink && open.m_kind == EKind::Read;
        if (open.m_kind == EKind::Read || open.m_kind == EKind::HandOver) {
            EXPECT_EQ(opened, mayRead);
            if (opened) {
                EXPECT_EQ(read, "outside");
            }
        }
        // A write or a resume that went ahead made a file of its own under the name.
        if (open.m_kind != EKind::Read && open.m_kind != EKind::HandOver && opened) {
            struct stat info = {};
            ASSERT_EQ(lstat(name.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_nlink, 1u);
        }
        if (plant == EPlant::HardLink && open.m_kind == EKind::Write) {
            EXPECT_TRUE(opened) << "a second name is replaced by a file of our own";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, FileRulePlants,
                         ::testing::Values(EPlant::SymLink, EPlant::DanglingLink, EPlant::HardLink, EPlant::Fifo,
                                           EPlant::Folder),
                         [](const ::testing::TestParamInfo<EPlant>& info) {
                             std::string name = PlantName(info.param);
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

} // namespace
