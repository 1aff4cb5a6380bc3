#include "libzqbase/zqstream.h"
#include "platform/testing/pipeguard.h"
#include "platform/testing/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct StreamDeleter
{
    void operator()(IZQStream* s) const
    {
        if (s)
            s->Release();
    }
};
using StreamPtr = std::unique_ptr<IZQStream, StreamDeleter>;

// A memory stream that records the size of every read, to see how a copy is cut into pieces.
class CRecordingStream : public CZQMemoryStream
{
public:
    using CZQMemoryStream::CZQMemoryStream;
    uint32_t Read(void* bufferP, uint32_t count) override
    {
        m_reads.push_back(count);
        return CZQMemoryStream::Read(bufferP, count);
    }
    void Release() override {}
    std::vector<uint32_t> m_reads;
};

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

} // namespace

TEST(MemoryStream, ReadPastTheEndZeroesAndSetsTheError)
{
    std::vector<uint8_t> data = Pattern(10);
    StreamPtr s(OpenMemoryStream(data.data(), 10));
    ASSERT_TRUE(s);
    uint8_t buf[4] = {9, 9, 9, 9};
    ASSERT_TRUE(s->Seek(8));
    EXPECT_EQ(s->Read(buf, 4), 0u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(s->IsOk());
    uint32_t pos = 0;
    ASSERT_TRUE(s->Tell(pos));
    EXPECT_EQ(pos, 10u);

    EXPECT_TRUE(s->Seek(10));
    EXPECT_FALSE(s->Seek(11));
    EXPECT_EQ(s->Read(buf, 0), 0u);
    EXPECT_EQ(s->GetBuffer(), nullptr);
    uint32_t len = 0;
    ASSERT_TRUE(s->GetLength(len));
    EXPECT_EQ(len, 10u);
}

TEST(MemoryStream, WritesStayInsideTheBlockWithoutWrapping)
{
    std::vector<uint8_t> data(10, 0);
    StreamPtr s(OpenMemoryStream(data.data(), 10));
    const uint8_t abc[3] = {'a', 'b', 'c'};
    ASSERT_TRUE(s->Seek(8));
    EXPECT_EQ(s->Write(abc, 3), 0u);  // does not fit: nothing written
    EXPECT_EQ(data[8], 0);
    EXPECT_EQ(s->Write(abc, 2), 2u);
    EXPECT_EQ(data[9], 'b');
    // A count near the top of the range must not wrap the bounds check around.
    ASSERT_TRUE(s->Seek(8));
    EXPECT_EQ(s->Write(abc, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(s->Write(abc, 0xFFFFFFF9u), 0u);
    EXPECT_TRUE(s->IsOk());
}

TEST(GrowableStream, ShortReadsZeroTheTailAndStayOk)
{
    StreamPtr s(CreateGrowableMemoryStream(0));
    std::vector<uint8_t> data = Pattern(10);
    EXPECT_EQ(s->Write(data.data(), 10), 10u);
    ASSERT_TRUE(s->Seek(8));
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(s->Read(buf, 4), 2u);
    EXPECT_EQ(buf[0], data[8]);
    EXPECT_EQ(buf[1], data[9]);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 0);
    EXPECT_TRUE(s->IsOk());
    // At the end: nothing, and now the error.
    EXPECT_EQ(s->Read(buf, 1), 0u);
    EXPECT_FALSE(s->IsOk());
    EXPECT_EQ(s->Read(buf, 0), 1u);
}

TEST(GrowableStream, WriteGrowsWithZerosAndBufferFollowsThePosition)
{
    StreamPtr s(CreateGrowableMemoryStream(4));
    uint32_t len = 0;
    ASSERT_TRUE(s->GetLength(len));
    EXPECT_EQ(len, 4u);
    ASSERT_TRUE(s->Seek(2));
    const char text[] = "hello";
    EXPECT_EQ(s->Write(text, 5), 5u);
    ASSERT_TRUE(s->GetLength(len));
    EXPECT_EQ(len, 7u);
    ASSERT_TRUE(s->Seek(2));
    ASSERT_NE(s->GetBuffer(), nullptr);
    EXPECT_EQ(memcmp(s->GetBuffer(), "hello", 5), 0);
    EXPECT_FALSE(s->Seek(8));
    EXPECT_EQ(s->Write(text, 0), 0u);
}

TEST(StreamStrings, WriteAndReadBackIncludingCutsAndLimits)
{
    StreamPtr s(CreateGrowableMemoryStream(0));
    auto* g = static_cast<CZQGrowableMemoryStream*>(s.get());
    ASSERT_TRUE(s->WriteString("abc"));
    EXPECT_EQ(g->GetData(), (std::vector<uint8_t>{3, 0, 'a', 'b', 'c'}));

    ASSERT_TRUE(s->WriteString(""));
    std::string longText(300, 'x');
    longText[98] = 'y';
    ASSERT_TRUE(s->WriteString(longText.c_str()));
    ASSERT_TRUE(s->WriteString("after"));

    // 64 KB or more no longer fits the 16-bit length: refused, nothing written.
    uint32_t before = 0, after = 0;
    s->GetLength(before);
    EXPECT_FALSE(s->WriteString(std::string(65536, 'z').c_str()));
    s->GetLength(after);
    EXPECT_EQ(before, after);

    ASSERT_TRUE(s->Seek(0));
    char buf[100];
    ASSERT_TRUE(s->ReadString(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abc");
    buf[0] = 'q';
    ASSERT_TRUE(s->ReadString(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    ASSERT_TRUE(s->ReadString(buf, sizeof(buf)));
    EXPECT_EQ(strlen(buf), 99u);
    EXPECT_EQ(buf[98], 'y');
    // The cut text's tail was skipped: the next text reads whole.
    ASSERT_TRUE(s->ReadString(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "after");

    // A stored length of 65535 is the largest that can be written.
    StreamPtr t(CreateGrowableMemoryStream(0));
    ASSERT_TRUE(t->WriteString(std::string(65535, 'm').c_str()));
    ASSERT_TRUE(t->Seek(0));
    ASSERT_TRUE(t->ReadString(nullptr, 0));  // skipped whole
    uint32_t pos = 0;
    t->Tell(pos);
    EXPECT_EQ(pos, 65537u);
}

TEST(StreamStrings, TruncatedTextFailsOnAMemoryStream)
{
    uint8_t data[] = {10, 0, 'a', 'b'};
    StreamPtr s(OpenMemoryStream(data, sizeof(data)));
    char buf[32] = "junk";
    EXPECT_FALSE(s->ReadString(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(s->IsOk());
}

TEST(StreamCopy, CopiesInPiecesFromTheGivenStart)
{
    std::vector<uint8_t> src = Pattern(1000);
    CRecordingStream source(src.data(), 1000);
    std::vector<uint8_t> dst(1000, 0);
    StreamPtr target(OpenMemoryStream(dst.data(), 1000));

    // The source stands at its end; the copy still starts at 0.
    ASSERT_TRUE(source.Seek(1000));
    ASSERT_TRUE(target->CopyFrom(&source, -1, -1));
    EXPECT_EQ(source.m_reads, (std::vector<uint32_t>{512, 488}));
    EXPECT_EQ(dst, src);

    // A range, and a range the target cannot hold.
    std::vector<uint8_t> small(10, 0);
    StreamPtr smallTarget(OpenMemoryStream(small.data(), 10));
    ASSERT_TRUE(smallTarget->CopyFrom(&source, 100, 110));
    EXPECT_EQ(small, std::vector<uint8_t>(src.begin() + 100, src.begin() + 110));
    EXPECT_FALSE(smallTarget->CopyFrom(&source, 0, 5));
    EXPECT_FALSE(target->CopyFrom(&source, 20, 10));
    EXPECT_FALSE(target->CopyFrom(nullptr, -1, -1));

    // Past the source's end: the read fails.
    ASSERT_TRUE(target->Seek(0));
    EXPECT_FALSE(target->CopyFrom(&source, 990, 1010));
}

TEST(StreamCopy, GrowableCopyReadsStraightIntoItsVector)
{
    std::vector<uint8_t> src = Pattern(1500);
    CRecordingStream source(src.data(), 1500);
    StreamPtr target(CreateGrowableMemoryStream(3));
    ASSERT_TRUE(target->Seek(3));
    ASSERT_TRUE(source.Seek(1500));
    ASSERT_TRUE(target->CopyFrom(&source, 500, -1));
    auto* g = static_cast<CZQGrowableMemoryStream*>(target.get());
    ASSERT_EQ(g->GetData().size(), 1003u);
    EXPECT_TRUE(std::equal(src.begin() + 500, src.end(), g->GetData().begin() + 3));
    EXPECT_EQ(source.m_reads, (std::vector<uint32_t>{1000}));

    // A source that has less than asked: the read is tried twice, the copy fails and the vector
    // keeps no unread tail.
    StreamPtr other(CreateGrowableMemoryStream(0));
    EXPECT_FALSE(other->CopyFrom(&source, 1400, 1600));
    uint32_t len = 0;
    other->GetLength(len);
    EXPECT_EQ(len, 0u);
}

TEST(FileStream, ReadsWritesAndMeasures)
{
    std::string path = (std::filesystem::temp_directory_path() /
                        ("zqstream_" + std::to_string(getpid()) + ".bin")).string();
    {
        StreamPtr w(OpenFileStream(path.c_str(), "wb"));
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->WriteString("file text"));
        const uint8_t tail[3] = {1, 2, 3};
        EXPECT_EQ(w->Write(tail, 3), 3u);
        EXPECT_EQ(w->Write(tail, 0), 1u);
        EXPECT_EQ(w->GetBuffer(), nullptr);
    }
    StreamPtr r(OpenFileStream(path.c_str(), "rb"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Seek(5));
    uint32_t len = 0, pos = 0;
    ASSERT_TRUE(r->GetLength(len));
    EXPECT_EQ(len, 14u);
    ASSERT_TRUE(r->Tell(pos));
    EXPECT_EQ(pos, 5u);  // measuring kept the position
    ASSERT_TRUE(r->Seek(0));
    char buf[32];
    ASSERT_TRUE(r->ReadString(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "file text");
    uint8_t tail[4] = {};
    EXPECT_EQ(r->Read(tail, 4), 3u);
    EXPECT_EQ(tail[2], 3);
    EXPECT_TRUE(r->IsOk());

    std::vector<uint8_t> copy(14, 0);
    StreamPtr m(OpenMemoryStream(copy.data(), 14));
    EXPECT_TRUE(m->CopyFrom(r.get(), -1, -1));
    EXPECT_EQ(copy[2], 'f');
    r.reset();
    std::filesystem::remove(path);

    EXPECT_EQ(OpenFileStream((path + ".missing").c_str(), "rb"), nullptr);
}

// Whatever the mode, only a regular file opens: a pipe would wait for a writer (or a reader) for
// ever and a directory or a device has no length to read by. A regular file keeps each mode's
// meaning.
TEST(FileStream, OnlyRegularFilesOpenInEveryMode)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zqstream_kinds_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    // A link is not followed, whether it leads to a file or nowhere yet.
    const std::string target = (dir / "target.txt").string();
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir / "link");
    fs::create_symlink(dir / "absent.txt", dir / "dangling");

    const char* const modes[] = {"rb", "r", "r+b", "wb", "w+", "ab", "a+b"};
    const std::string refused[] = {pipe, (dir / "folder").string(), "/dev/null", (dir / "link").string(),
                                   (dir / "dangling").string()};
    for (const std::string& path : refused)
        for (const char* mode : modes) {
            IZQStream* streamP = nullptr;
            EXPECT_TRUE(ZQFinishesWithin([&] { streamP = OpenFileStream(path.c_str(), mode); }, {pipe}))
                << path << " " << mode << " waited";
            EXPECT_EQ(streamP, nullptr) << path << " " << mode;
            if (streamP)
                streamP->Release();
        }
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_FALSE(fs::exists(dir / "absent.txt"));

    struct Case
    {
        const char* m_mode;
        bool m_exists;        // the file holds "old" before
        const char* m_write;  // written at the position the mode opens at
        const char* m_after;  // the file afterwards, or null when it must not open
    };
    const Case cases[] = {
        {"rb", true, "", "old"},       {"rb", false, "", nullptr},      {"r+b", true, "N", "Nld"},
        {"r+b", false, "", nullptr},   {"wb", true, "new", "new"},      {"wb", false, "new", "new"},
        {"w+b", true, "", ""},         {"ab", true, "er", "older"},     {"ab", false, "a", "a"},
        {"a+b", true, "!", "old!"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / "file.bin").string();
        fs::remove(path);
        if (c.m_exists) {
            StreamPtr w(OpenFileStream(path.c_str(), "wb"));
            ASSERT_TRUE(w);
            ASSERT_EQ(w->Write("old", 3), 3u);
        }
        StreamPtr s(OpenFileStream(path.c_str(), c.m_mode));
        EXPECT_EQ(s != nullptr, c.m_after != nullptr) << c.m_mode << " exists " << c.m_exists;
        if (!s || !c.m_after)
            continue;
        uint32_t size = static_cast<uint32_t>(std::strlen(c.m_write));
        if (size) {
            EXPECT_EQ(s->Write(c.m_write, size), size) << c.m_mode;
        }
        s.reset();
        FILE* fileP = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fileP, nullptr);
        char buffer[16] = {};
        size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, fileP);
        std::fclose(fileP);
        EXPECT_EQ(std::string(buffer, got), c.m_after) << c.m_mode << " exists " << c.m_exists;
    }
    fs::remove_all(dir);
}

// A planted link is never followed, whether it names the file or a folder on the way: reading it
// would hand out what it points to, and writing it would change that file.
TEST(FileStream, LinksAreRefusedAndTheirTargetsUntouched)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zqstream_links_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    {
        StreamPtr w(OpenFileStream((dir / "real" / "target.txt").c_str(), "wb"));
        ASSERT_TRUE(w);
        ASSERT_EQ(w->Write("secret", 6), 6u);
    }
    fs::create_symlink(dir / "real" / "target.txt", dir / "link.txt");
    fs::create_symlink(dir / "real", dir / "linkdir");
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    const std::string refused[] = {"link.txt", "./link.txt", "linkdir/target.txt", "./linkdir/target.txt",
                                   (dir / "link.txt").string()};
    for (const std::string& path : refused)
        for (const char* mode : {"rb", "r+b", "wb", "ab"}) {
            bool notRegular = false;
            FILE* fileP = OpenRegularFile(path.c_str(), mode, &notRegular);
            EXPECT_EQ(fileP, nullptr) << path << " " << mode;
            EXPECT_TRUE(notRegular) << path << " " << mode;
            if (fileP)
                std::fclose(fileP);
        }
    // The real file still opens by a path without links, relative or absolute.
    for (std::string path : {std::string("real/target.txt"), std::string("./real/../real/target.txt"),
                             (dir / "real" / "target.txt").string()}) {
        FILE* fileP = OpenRegularFile(path.c_str(), "rb", nullptr);
        EXPECT_NE(fileP, nullptr) << path;
        if (fileP)
            std::fclose(fileP);
    }
    fs::current_path(old);
    EXPECT_EQ(fs::file_size(dir / "real" / "target.txt"), 6u);
    fs::remove_all(dir);
}

// Below a folder the caller names (taken as it stands, here itself a link), the rest of the path is
// walked without following a link, for reading, for writing a new file and for deleting; outside
// it, or with no folder named, an absolute path's folders are taken as given.
TEST(FileStream, BelowANamedFolderTheWalkFollowsNoLink)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zqstream_below_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "real" / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "real" / "a.txt") << "a";
    std::ofstream(dir / "outside" / "c.txt") << "c";
    fs::create_directory_symlink(dir / "real", dir / "named");
    fs::create_directory_symlink(dir / "outside", dir / "real" / "linkdir");
    fs::create_symlink(dir / "real" / "a.txt", dir / "real" / "sub" / "link.txt");
    const std::string named = (dir / "named").string();
    const struct {
        const char* folder;
        std::string path;
        bool opens;
    } reads[] = {
        {"named", named + "/a.txt", true},
        {"named/", named + "/a.txt", true},
        {"named", named + "/linkdir/c.txt", false},
        {"named", named + "/sub/link.txt", false},
        {"", named + "/linkdir/c.txt", true},
        {"named", (dir / "outside" / "c.txt").string(), true},
        {"named", named + "x/a.txt", false},
        // ".." would leave the folder below which the walk was asked to stay.
        {"named", named + "/sub/../../outside/c.txt", false},
        {"named", named + "/../outside/c.txt", false},
        {"named", named + "/sub/../a.txt", false},
    };
    for (const auto& c : reads) {
        const std::string folder = *c.folder ? dir.string() + "/" + c.folder : "";
        bool notRegular = false;
        FILE* fileP = OpenRegularFileBelow(folder.c_str(), c.path.c_str(), "rb", &notRegular);
        EXPECT_EQ(fileP != nullptr, c.opens) << c.folder << " " << c.path;
        if (fileP)
            std::fclose(fileP);
    }

    bool refused = false;
    EXPECT_FALSE(WriteNewRegularFile(named.c_str(), (named + "/linkdir/new.txt").c_str(), "n", 1, &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));
    EXPECT_TRUE(WriteNewRegularFile(named.c_str(), (named + "/sub/new.txt").c_str(), "n", 1, &refused));
    EXPECT_FALSE(refused);
    EXPECT_EQ(fs::file_size(dir / "real" / "sub" / "new.txt"), 1u);

    EXPECT_FALSE(DeleteRegularFileBelow(named.c_str(), (named + "/linkdir/c.txt").c_str(), &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(DeleteRegularFileBelow(named.c_str(), (named + "/sub/link.txt").c_str(), &refused));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::is_symlink(dir / "real" / "sub" / "link.txt"));
    EXPECT_FALSE(DeleteRegularFileBelow(named.c_str(), (named + "/sub/../../outside/c.txt").c_str(), &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(WriteNewRegularFile(named.c_str(), (named + "/../outside/new.txt").c_str(), "n", 1, &refused));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(DeleteRegularFileBelow(named.c_str(), (named + "/sub/new.txt").c_str(), &refused));
    EXPECT_FALSE(fs::exists(dir / "real" / "sub" / "new.txt"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "c.txt"));
    EXPECT_TRUE(fs::exists(dir / "real" / "a.txt"));
    fs::remove_all(dir);
}

// A folder named relative to the working folder is taken as it stands, link and all, however it is
// spelled, and what lies below it is walked without links; a path not below it is walked from the
// working folder, where the same link is refused.
TEST(FileStream, BelowARelativeFolderTheFolderIsTakenAsItStands)
{
    namespace fs = std::filesystem;
    zqtesting::CTempFolder scratch("zqstream_relative");
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "real" / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "real" / "a.txt") << "a";
    std::ofstream(dir / "real" / "sub" / "b.txt") << "b";
    std::ofstream(dir / "outside" / "c.txt") << "c";
    fs::create_directory_symlink("real", dir / "named");
    fs::create_directory_symlink(dir / "outside", dir / "real" / "linkdir");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const struct {
        const char* folder;
        const char* path;
        bool opens;
    } reads[] = {
        {"named", "named/a.txt", true},
        {"./named", "named/a.txt", true},
        {"named/", "./named/a.txt", true},
        {"././named//", "named/sub/b.txt", true},
        {"named", "named//sub/b.txt", true},
        {"named", "named/linkdir/c.txt", false},
        {"named", "named/../real/a.txt", false},
        {"named", "namedx/a.txt", false},
        {"named", "real/a.txt", true},
        {"real", "named/a.txt", false},
        {".", "named/a.txt", false},
        {"", "named/a.txt", false},
        {"/named", "named/a.txt", false},
    };
    for (const auto& c : reads) {
        FILE* fileP = OpenRegularFileBelow(c.folder, c.path, "rb", nullptr);
        EXPECT_EQ(fileP != nullptr, c.opens) << "\"" << c.folder << "\" \"" << c.path << "\"";
        if (fileP)
            std::fclose(fileP);
    }
    bool refused = false;
    EXPECT_TRUE(WriteNewRegularFile("./named", "named/sub/new.txt", "n", 1, &refused));
    EXPECT_EQ(fs::file_size(dir / "real" / "sub" / "new.txt"), 1u);
    EXPECT_TRUE(DeleteRegularFileBelow("named/", "./named/sub/new.txt", &refused));
    EXPECT_FALSE(fs::exists(dir / "real" / "sub" / "new.txt"));
    EXPECT_FALSE(WriteNewRegularFile("named", "named/linkdir/new.txt", "n", 1, &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));
    fs::current_path(before);
}
