/*
 * Tests the two text logs that CMendrelLogs keeps in a run's target directory: a progress log of
 * files begun and finished, and a recovery log of how to undo changes. BeginRun comes first, since
 * it sets the directory and the names of both logs. A file's progress block is allocated with a
 * zero digest, filled in place, and read back into a CPatchFileMap by a later run. Undo records
 * are appended one by one, and a replay then moves backups back and deletes new files. The table
 * tests write logs by hand to show which damage and which paths are rejected.
 */
#include "mendrel/mendrellogs.h"

#include "controlfile_testutil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cftest;

namespace {

// The fill byte makes the needed digest easy to recognise in the log: 0xab becomes "ab" twenty
// times. The m_lenFinal of 3 differs from the 5 bytes that the reload test puts on disk.
CPatchFileEntry Entry(const std::string& name, unsigned char fill) {
    CPatchFileEntry e;
    e.m_name = name;
    e.m_lenFinal = 3;
    std::memset(e.m_neededDigest, fill, 20);
    return e;
}

class LogsTest : public ::testing::Test {
protected:
    void SetUp() override { m_logs.BeginRun(m_dir.Path() + "/", false); }
    std::string Progress() const { return m_dir.Path("_patchprogress.log"); }
    std::string Recovery() const { return m_dir.Path("_patchrecovery.log"); }

    CScratchDir m_dir;
    CDiagnostics m_diag;
    CMendrelLogs m_logs;
};

// Without a '/' find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

const char kHeader[] = "mendrel-progress-log 1.0\r\n";
// 40 hex digits are a 20-byte digest; all zeros mark a block whose file was begun but not
// finished.
const std::string kZero(40, '0');

TEST_F(LogsTest, ProgressBlocksAreRewrittenInPlaceAndReloaded) {
    CPatchFileEntry a = Entry("sub\\a.bin", 0xab), b = Entry("b.txt", 0x01);
    ASSERT_EQ(m_logs.AllocateProgressBlock(a), MENDRELRESULT_OK);
    ASSERT_EQ(m_logs.AllocateProgressBlock(b), MENDRELRESULT_OK);
    EXPECT_EQ(m_logs.AllocateProgressBlock(a), MENDRELRESULT_OK);   // already has one: nothing written
    std::string begun = std::string(kHeader) + "\"sub\\a.bin\"\r\n" + kZero + "\r\n\r\n\"b.txt\"\r\n" + kZero + "\r\n\r\n";
    EXPECT_EQ(ReadFile(Progress()), begun);
    // The block starts at its opening quote, right after the 26 bytes of the header.
    EXPECT_EQ(a.m_progressOffset, static_cast<int64_t>(std::strlen(kHeader)));
    // 48 is what a block holds besides the name: 2 quotes, CRLF, 40 digits and two CRLFs. For
    // sub\a.bin, 9 characters long, the block takes 57 bytes.
    EXPECT_EQ(a.m_progressSize, static_cast<int32_t>(a.m_name.size() + 48));

    // This overwrites just the digits of a's block with its needed digest. The length does not
    // change, so b's block behind it keeps its offset.
    ASSERT_EQ(m_logs.WriteProgressBlock(a), MENDRELRESULT_OK);
    std::string done = begun;
    std::string ab;
    for (int i = 0; i < 20; ++i) ab += "ab";
    // The digits start 13 bytes into the block: 2 quotes, 9 characters of name and CRLF.
    done.replace(std::strlen(kHeader) + 13, 40, ab);
    EXPECT_EQ(ReadFile(Progress()), done);

    // A later run appends to the same log without a second header.
    m_logs.BeginRun(m_dir.Path() + "/", false);
    CPatchFileEntry c = Entry("c.dat", 0x0c);
    ASSERT_EQ(m_logs.AllocateProgressBlock(c), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(Progress()), done + "\"c.dat\"\r\n" + kZero + "\r\n\r\n");

    // Reload: the finished file takes its digest and size on disk; begun ones leave the map.
    WriteFile(m_dir.Path("sub/a.bin"), "12345");
    CPatchFileMap dirMap;
    // The log still has zero digests for b.txt and c.dat. Loading takes B.TXT out of the map
    // although the case differs and the entry holds a local digest, and leaves alone an entry that
    // the log does not name.
    CPatchFileEntry stale = Entry("B.TXT", 0);
    std::memset(stale.m_localDigest, 0x77, 20);
    dirMap.emplace("B.TXT", stale);
    dirMap.emplace("other", Entry("other", 0));
    ASSERT_EQ(m_logs.LoadProgressLog(dirMap), MENDRELRESULT_OK);
    // What remains is "other" and the newly added sub\a.bin; the begun c.dat was not added.
    ASSERT_EQ(dirMap.size(), 2u);
    auto it = dirMap.find("SUB\\A.BIN");
    ASSERT_NE(it, dirMap.end());
    EXPECT_EQ(it->second.m_lenFinal, 5);
    EXPECT_EQ(it->second.m_localDigest[0], 0xab);
    EXPECT_EQ(dirMap.count("b.txt"), 0u);
    EXPECT_EQ(dirMap.count("other"), 1u);

    EXPECT_EQ(m_logs.RemoveProgressLog(), MENDRELRESULT_OK);
    EXPECT_FALSE(Exists(Progress()));
    EXPECT_EQ(m_logs.RemoveProgressLog(), MENDRELRESULT_OK);
}

TEST_F(LogsTest, ProgressLogLoadCases) {
    std::string digest = "0123456789abcdef0123456789ABCDEF01234567";
    // here.txt exists, so a rejected block that names it fails for its form or its path and not
    // for a missing file.
    WriteFile(m_dir.Path("here.txt"), "x");
    struct Case {
        const char* what;
        std::string text;
        EMendrelResult expected;
    } cases[] = {
        {"header only", kHeader, MENDRELRESULT_OK},
        {"blank lines and a finished block", std::string(kHeader) + "\r\n\r\n\"here.txt\"\r\n" + digest + "\r\n\r\n\r\n", MENDRELRESULT_OK},
        {"block whose digest never came", std::string(kHeader) + "\"gone.txt\"\r\n\r\n", MENDRELRESULT_OK},
        // What a run killed right after creating the log leaves: nothing recorded, no log.
        {"empty file", "", MENDRELRESULT_NOUPDATEREQUIRED},
        {"other signature", "progress-log 1.0\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"name without quotes", std::string(kHeader) + "here.txt\r\n" + digest + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"name too long", std::string(kHeader) + "\"" + std::string(261, 'n') + "\"\r\n" + digest + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"cut after the name", std::string(kHeader) + "\"here.txt\"", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"short digest", std::string(kHeader) + "\"here.txt\"\r\n" + digest.substr(1) + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"digest not hex", std::string(kHeader) + "\"here.txt\"\r\n" + std::string(40, 'g') + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"cut after the digest", std::string(kHeader) + "\"here.txt\"\r\n" + digest, MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"more after the digest", std::string(kHeader) + "\"here.txt\"\r\n" + digest + "\r\nextra\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        // An existing file reached through ".." is still outside input.
        {"name leaving the directory", std::string(kHeader) + "\"..\\" + Leaf(m_dir.Path()) + "\\here.txt\"\r\n" + digest + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"absolute name", std::string(kHeader) + "\"" + m_dir.Path("here.txt") + "\"\r\n" + digest + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
        {"finished file no longer there", std::string(kHeader) + "\"missing.txt\"\r\n" + digest + "\r\n\r\n", MENDRELRESULT_PROGRESSLOGCORRUPT},
    };
    // An empty log and a missing one give the same answer, while a damaged signature, name or
    // digest makes the log corrupt. A block with an empty digest line counts as begun, so gone.txt
    // need not exist; a finished block requires its file, as missing.txt shows.
    for (const auto& c : cases) {
        WriteFile(Progress(), c.text);
        CPatchFileMap map;
        EXPECT_EQ(m_logs.LoadProgressLog(map), c.expected) << c.what;
    }
    ::unlink(Progress().c_str());
    CPatchFileMap map;
    EXPECT_EQ(m_logs.LoadProgressLog(map), MENDRELRESULT_NOUPDATEREQUIRED);
}

TEST_F(LogsTest, ProgressLogicErrors) {
    CPatchFileEntry longName = Entry(std::string(261, 'l'), 1);
    EXPECT_EQ(m_logs.AllocateProgressBlock(longName), MENDRELRESULT_LOGIC);
    CPatchFileEntry none = Entry("none", 1);
    EXPECT_EQ(m_logs.WriteProgressBlock(none), MENDRELRESULT_LOGIC);
    CPatchFileEntry renamed = Entry("abc", 1);
    ASSERT_EQ(m_logs.AllocateProgressBlock(renamed), MENDRELRESULT_OK);
    // The longer name would need a block of 52 bytes where 51 were allocated, so writing it would
    // run past the end of the block.
    renamed.m_name = "abcd";
    EXPECT_EQ(m_logs.WriteProgressBlock(renamed), MENDRELRESULT_LOGIC);
}

TEST_F(LogsTest, RecoveryLogUndoesMovesAndNewFiles) {
    std::string target = m_dir.Path() + "/";
    // The disk is set up as a run leaves it after its changes: the old content moved to the
    // backup, the new content in its place, and one file that did not exist before.
    WriteFile(m_dir.Path("data/old.bin"), "new content");
    WriteFile(m_dir.Path("_undo/_pu0001"), "old content");
    WriteFile(m_dir.Path("fresh.txt"), "created by the run");
    CPatchFileEntry moved = Entry("data\\old.bin", 1), fresh = Entry("fresh.txt", 2);
    ASSERT_EQ(m_logs.WriteRecoveryLogUndoMove(moved, m_dir.Path("_undo/_pu0001")), MENDRELRESULT_OK);
    ASSERT_EQ(m_logs.WriteRecoveryLogUndoNew(fresh), MENDRELRESULT_OK);
    // A move record names the backup first and the place to restore second; a new file needs just
    // its own path. The entry's name is joined to the target directory with its backslashes kept.
    EXPECT_EQ(ReadFile(Recovery()), "mendrel-recovery-log 1.0\r\n*MOV\r\n" + m_dir.Path("_undo/_pu0001") + "\r\n" +
                                        target + "data\\old.bin\r\n*DEL\r\n" + target + "fresh.txt\r\n");
    // A patch run that finds it replays it, removes it and asks for a recovery run.
    m_logs.BeginRun(target, false);
    // In a patch run even a successful replay does not return OK, so the caller can tell that the
    // directory went back to its earlier state.
    EXPECT_EQ(m_logs.CheckRecoveryLog(false), MENDRELRESULT_RECOVERYLOGFOUND);
    EXPECT_EQ(ReadFile(m_dir.Path("data/old.bin")), "old content");
    EXPECT_FALSE(Exists(m_dir.Path("_undo/_pu0001")));
    EXPECT_FALSE(Exists(m_dir.Path("fresh.txt")));
    EXPECT_FALSE(Exists(Recovery()));
    EXPECT_EQ(m_logs.CheckRecoveryLog(false), MENDRELRESULT_FILEMISSING);

    // A later run's first entry starts a new log.
    ASSERT_EQ(m_logs.WriteRecoveryLogUndoNew(fresh), MENDRELRESULT_OK);
    m_logs.BeginRun(target, false);
    ASSERT_EQ(m_logs.WriteRecoveryLogUndoNew(moved), MENDRELRESULT_OK);
    // The record for fresh.txt is gone: after BeginRun the first write replaces the old recovery
    // log, unlike the progress log, which is appended to.
    EXPECT_EQ(ReadFile(Recovery()), "mendrel-recovery-log 1.0\r\n*DEL\r\n" + target + "data\\old.bin\r\n");
    EXPECT_EQ(m_logs.CheckRecoveryLog(true), MENDRELRESULT_OK);
}

TEST_F(LogsTest, RecoveryLogReplayCases) {
    std::string header = "mendrel-recovery-log 1.0\r\n";
    std::string victim = m_dir.Path("victim.txt");
    struct Case {
        const char* what;
        std::string text;
        EMendrelResult expected;
        // Tells whether the replay should have deleted victim.txt. False on a log that is damaged
        // further down shows that it was rejected before its first entry ran.
        bool victimGone;
    } cases[] = {
        // The run stopped between its undo record and the backup move: the file stays as it is.
        {"move whose backup is gone", header + "*MOV\r\n" + m_dir.Path("nobackup") + "\r\n" + victim + "\r\n", MENDRELRESULT_OK, false},
        // The log is outside input: a place outside the target directory makes all of it damaged,
        // and nothing of it is done, not even the entries before.
        {"absolute path elsewhere", header + "*DEL\r\n" + victim + "\r\n*DEL\r\n/tmp/elsewhere.txt\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"parent of the target", header + "*DEL\r\n" + victim + "\r\n*DEL\r\n" + m_dir.Path("sub/../../x") + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"backup outside", header + "*MOV\r\n/etc/passwd\r\n" + victim + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"target outside", header + "*MOV\r\n" + m_dir.Path("b") + "\r\n" + m_dir.Path("..\\x") + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"the directory itself", header + "*DEL\r\n" + m_dir.Path() + "/\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"unknown kind skipped", header + "*ABC\r\n*DEL\r\n" + victim + "\r\n", MENDRELRESULT_OK, true},
        {"deleting what is gone", header + "\r\n*DEL\r\n" + m_dir.Path("nothing") + "\r\n\r\n", MENDRELRESULT_OK, false},
        {"ends after the backup line", header + "*MOV\r\n" + m_dir.Path("b") + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"ends after the kind", header + "*DEL\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"other signature", "recovery\r\n*DEL\r\n" + victim + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"bad kind", header + "DEL\r\n" + victim + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"lower-case kind", header + "*del\r\n" + victim + "\r\n", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
        {"empty", "", MENDRELRESULT_RECOVERYLOGCORRUPT, false},
    };
    // A kind is '*' with upper-case letters. *ABC is unknown, so it is passed over and the next
    // line is read as a kind again; DEL without the star and *del are corrupt. An empty recovery
    // log is corrupt too, unlike an empty progress log.
    for (const auto& c : cases) {
        WriteFile(victim, "v");
        WriteFile(Recovery(), c.text);
        EXPECT_EQ(m_logs.RestoreFromRecoveryLog(), c.expected) << c.what;
        EXPECT_EQ(!Exists(victim), c.victimGone) << c.what;
    }
    ::unlink(Recovery().c_str());
    EXPECT_EQ(m_logs.RestoreFromRecoveryLog(), MENDRELRESULT_FILEMISSING);
}

// A link planted in the target directory makes a log naming a path through it damaged: the text
// lies inside, the file does not. Nothing outside is deleted or moved.
TEST_F(LogsTest, LogsNamingPathsThroughALinkAreDamaged) {
    // The outside directory is real and its files exist, so a replay that followed the link would
    // visibly change them.
    CScratchDir outside;
    ASSERT_EQ(::symlink(outside.Path().c_str(), m_dir.Path("link").c_str()), 0);
    ASSERT_EQ(::symlink((outside.Path() + "/victim.txt").c_str(), m_dir.Path("filelink").c_str()), 0);
    std::string t = m_dir.Path() + "/";
    std::string header = "mendrel-recovery-log 1.0\r\n";
    WriteFile(m_dir.Path("inside.txt"), "i");
    struct {
        const char* what;
        std::string text;
    } const recovery[] = {
        {"delete through a link", header + "*DEL\r\n" + t + "link\\victim.txt\r\n"},
        {"delete through a link, forward slash", header + "*DEL\r\n" + t + "link/victim.txt\r\n"},
        {"deeper through a link", header + "*DEL\r\n" + t + "link\\sub\\victim.txt\r\n"},
        {"backup through a link", header + "*MOV\r\n" + t + "link\\victim.txt\r\n" + t + "inside.txt\r\n"},
        {"move onto a path through a link", header + "*MOV\r\n" + t + "inside.txt\r\n" + t + "link\\victim.txt\r\n"},
    };
    for (const auto& c : recovery) {
        WriteFile(outside.Path("victim.txt"), "keep");
        WriteFile(outside.Path("sub/victim.txt"), "keep");
        WriteFile(Recovery(), c.text);
        EXPECT_EQ(m_logs.RestoreFromRecoveryLog(), MENDRELRESULT_RECOVERYLOGCORRUPT) << c.what;
        EXPECT_EQ(ReadFile(outside.Path("victim.txt")), "keep") << c.what;
        EXPECT_EQ(ReadFile(outside.Path("sub/victim.txt")), "keep") << c.what;
        // inside.txt is the restore target in one case and the backup in another, so unchanged
        // content rules out a move either way.
        EXPECT_EQ(ReadFile(m_dir.Path("inside.txt")), "i") << c.what;
    }
    // A link as the last part is the link itself: deleting it removes the link, not its file.
    WriteFile(Recovery(), header + "*DEL\r\n" + t + "filelink\r\n");
    EXPECT_EQ(m_logs.RestoreFromRecoveryLog(), MENDRELRESULT_OK);
    EXPECT_EQ(ReadFile(outside.Path("victim.txt")), "keep");

    std::string digest = "0123456789abcdef0123456789ABCDEF01234567";
    // The block is well formed and the file exists behind the link, so the link alone is the
    // reason for the rejection.
    WriteFile(Progress(), std::string(kHeader) + "\"link\\victim.txt\"\r\n" + digest + "\r\n\r\n");
    CPatchFileMap map;
    EXPECT_EQ(m_logs.LoadProgressLog(map), MENDRELRESULT_PROGRESSLOGCORRUPT);
    EXPECT_TRUE(map.empty());
}

// A corrupt log stops a patch run and stays; a recovery run removes it and goes on.
TEST_F(LogsTest, CorruptRecoveryLogByRunKind) {
    WriteFile(Recovery(), "garbage\r\n");
    // The log has to survive this call, since the recovery run below must meet the same damage.
    EXPECT_EQ(m_logs.CheckRecoveryLog(false), MENDRELRESULT_RECOVERYLOGCORRUPT);
    EXPECT_TRUE(Exists(Recovery()));
    EXPECT_EQ(m_logs.CheckRecoveryLog(true), MENDRELRESULT_OK);
    EXPECT_FALSE(Exists(Recovery()));
}

TEST(LogsNames, SelfUpdateRunsUseTheirOwnNames) {
    CMendrelLogs logs;
    // Separate names keep a self-update run from picking up the logs of an ordinary run in the
    // same directory.
    logs.BeginRun("/t/", true);
    EXPECT_EQ(logs.ProgressLogPath(), "/t/_patchupprogress.log");
    EXPECT_EQ(logs.RecoveryLogPath(), "/t/_patchuprecovery.log");
    logs.BeginRun("/t/", false);
    EXPECT_EQ(logs.ProgressLogPath(), "/t/_patchprogress.log");
}

} // namespace
