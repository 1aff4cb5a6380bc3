/*
 * Exercises reading and writing of control files, from the gzip container and the signature down
 * to single attributes, names and lengths. Signed documents are built from a spec, wrapped in a
 * container and loaded as a run would load them. Unsigned ones are put together from text and
 * parsed as the directory control file, which lets one broken detail be tested without a signature
 * getting in the way. The later tests close the loop: maps are written out and loaded again, and a
 * small published tree is compared with its source files. The fixture's map and info are refilled
 * by its load helpers, so checks on them must follow the load they belong to.
 */
#include "mendrel/controlfile.h"

#include "controlfile_testutil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace cftest;
using zqpeers::CControlFileSpec;

namespace {

// Writes the high half of a byte before the low half, so 0x5a becomes "5a" and 20 bytes give 40
// lower-case digits. Lower case matters: the result is compared with digest text and is also part
// of the names of the published .z files.
std::string Hex(const unsigned char* d) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

class ControlFileTest : public ::testing::Test {
protected:
    // The three entries cover the ways a file can be offered: compressed and patch (30 and 12),
    // compressed without a patch length (25), and patch alone (9, with -1 for the compressed
    // length). The totals checked in the first test follow from these numbers, so a change here
    // has to be carried over there.
    CControlFileSpec PatchSpec() {
        CControlFileSpec spec;
        spec.m_title = "Demo & Co";
        spec.m_tvers = "1.5";
        spec.m_files.push_back(File("data/a&b.pak", "first file", 30, 12));
        spec.m_files.push_back(File("readme.txt", "second", 25));
        spec.m_files.push_back(File("bin/only_patch.dll", "third!", -1, 9));
        spec.m_deleted = {"old/gone.dat", "x.txt"};
        return spec;
    }

    // Writes a document as a control file (gzip container) and loads it.
    EMendrelResult Load(const std::string& doc, const CControlFileLoad& how, uint32_t stamp = 1700000000) {
        std::string path = m_dir.Path("cf.zcf");
        // A non-fatal check, because the fatal ASSERT forms return without a value and cannot be
        // used in a function that returns a result.
        EXPECT_TRUE(zqpeers::WriteZContainer(path, stamp, doc));
        m_map.clear();
        return LoadControlFile(path, m_map, m_info, how);
    }

    // An unsigned document read as the directory control file.
    EMendrelResult ParsePrev(const std::string& doc, bool infoOnly = false) {
        m_map.clear();
        // The info is reset along with the map, so a value left from an earlier document cannot
        // satisfy a check in a test that parses several.
        m_info = CControlFileInfo();
        CControlFileLoad how;
        // With this set, a document without a signature section is accepted and the digests it
        // lists go into the local digest of an entry, not the needed one.
        how.m_prev = true;
        how.m_infoOnly = infoOnly;
        return ParseControlDocument(doc.data(), doc.size(), m_map, m_info, how, false, "test");
    }

    CScratchDir m_dir;
    CDiagnostics m_diag;
    CPatchFileMap m_map;
    CControlFileInfo m_info;
};

// The mixed case of the digits is deliberate input: both cases must be read as hex, and the bytes
// come back as lower case through Hex.
const char kD1[] = "0123456789abcdef0123456789ABCDEF01234567";
const char kD2[] = "fedcba9876543210fedcba9876543210fedcba98";

// The default root carries the full set of attributes that the parser asks for. A test that passes
// its own root replaces the whole set, so it must repeat those it does not mean to leave out.
std::string Doc(const std::string& inner, const std::string& root = "pvers=\"1\" title=\"t\" tvers=\"2\" tb=\"1\" tz=\"1\" tzb=\"1\" tp=\"0\" tpb=\"0\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<mendrel " + root + ">\r\n" + inner + "</mendrel>\r\n";
}

// The attribute text brings its own leading space, so an empty string yields a plain <files>
// element with no digest attribute.
std::string Files(const std::string& entries, const std::string& digestAttr = " digest=\"RIPEMD-160\"") {
    return "\t<files" + digestAttr + ">\r\n" + entries + "\t</files>\r\n";
}

TEST_F(ControlFileTest, SignedPatchControlFileReadsWhole) {
    CControlFileSpec spec = PatchSpec();
    ASSERT_EQ(Load(SignedDocument(spec), CControlFileLoad{}), MENDRELRESULT_OK);
    EXPECT_EQ(m_info.m_pvers, "1");
    EXPECT_EQ(m_info.m_title, "Demo & Co");
    EXPECT_EQ(m_info.m_tvers, "1.5");
    EXPECT_FALSE(m_info.m_recovery);
    // The lengths of the three contents: "first file" has 10 bytes, "second" and "third!" have 6
    // each, 22 together.
    EXPECT_EQ(m_info.m_totalBytes, 10u + 6u + 6u);
    // The DLL has no compressed form, so it is left out here: 2 files with 30 + 25 = 55 bytes. For
    // patches the text file drops out instead: 2 files with 12 + 9 = 21 bytes. An absent length
    // must not be added as -1.
    EXPECT_EQ(m_info.m_totalComprFiles, 2u);
    EXPECT_EQ(m_info.m_totalComprBytes, 55u);
    EXPECT_EQ(m_info.m_totalPatchedFiles, 2u);
    EXPECT_EQ(m_info.m_totalPatchedBytes, 21u);
    EXPECT_EQ(m_info.m_deletedFiles, (std::vector<std::string>{"old/gone.dat", "x.txt"}));
    ASSERT_EQ(m_map.size(), 3u);
    // Names use '\' and an escaped '&' reads whole; lookups ignore case.
    auto it = m_map.find("DATA\\A&B.PAK");
    ASSERT_NE(it, m_map.end());
    EXPECT_EQ(it->first, "data\\a&b.pak");
    EXPECT_EQ(it->second.m_lenFinal, 10);
    EXPECT_EQ(it->second.m_lenCompr, 30);
    EXPECT_EQ(it->second.m_lenPatch, 12);
    EXPECT_EQ(Hex(it->second.m_neededDigest), zqpeers::Ripemd160Hex("first file"));
    // A control file for a run says what the files should become, so the digest is stored as the
    // needed one and the local one stays unset.
    EXPECT_FALSE(it->second.HasLocalDigest());
    auto p = m_map.find("bin\\only_patch.dll");
    ASSERT_NE(p, m_map.end());
    EXPECT_EQ(p->second.m_lenCompr, MENDREL_LEN_ABSENT);
    EXPECT_EQ(p->second.m_lenPatch, 9);
}

// Whatever is wrong with the signature, the file is refused with -46.
TEST_F(ControlFileTest, BadSignaturesAreRefused) {
    CScratchDir keys;
    ASSERT_TRUE(MakeOtherKey(keys.Path()));
    std::string good = SignedDocument(PatchSpec());
    // The cases below cut and edit this text at positions found by searching. On an empty document
    // those searches would find nothing and the edits would throw.
    ASSERT_FALSE(good.empty());
    // The position of the line break before the section. Adding 2 skips that break and lands on
    // the tab, which one case replaces by four spaces: the section line must match exactly, even
    // though the XML would mean the same.
    size_t sec = good.find("\r\n\t<sec>");
    struct Case {
        const char* what;
        std::string doc;
    } cases[] = {
        {"signed text changed", [&] { std::string d = good; d[d.find("1.5")] = '2'; return d; }()},
        {"section with spaces", [&] { std::string d = good; d.replace(sec + 2, 1, "    "); return d; }()},
        {"cut before the signature", good.substr(0, sec + 2)},
        {"cut inside the signature", good.substr(0, good.find("<sig>") + 40)},
        {"signature element missing", [&] { std::string d = good; d.replace(d.find("\t\t<sig>"), 7, "\t\t<sgn>"); return d; }()},
        {"signed by another key", SignedDocument(PatchSpec(), keys.Path("other.pem"))},
        {"no signature section", Doc(Files(""))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Load(c.doc, CControlFileLoad{}), MENDRELRESULT_CFSIGNATURE) << c.what;
    }
}

// Blank lines before the section are not signed; nothing after the signed text is read.
TEST_F(ControlFileTest, SignedTextEndsBeforeTheSectionLine) {
    std::string good = SignedDocument(PatchSpec());
    std::string blank = good;
    // The extra line ends go in front of the break that precedes the section, so they lie between
    // the signed text and the section line. The signature still holds, which shows that trailing
    // line ends are dropped before it is checked.
    blank.insert(blank.find("\r\n\t<sec>"), "\r\n\r\n\n");
    EXPECT_EQ(Load(blank, CControlFileLoad{}), MENDRELRESULT_OK);
    std::string trailing = good;
    // The search starts at the section so that the closing tag after the signature is the one
    // changed. The 12 characters replaced are the ten of the tag and its line break. What follows
    // is malformed, yet the load succeeds and still yields the three entries.
    trailing.replace(trailing.find("</mendrel>\r\n", trailing.find("<sec>")), 12, "</mendrel><f>not well formed");
    EXPECT_EQ(Load(trailing, CControlFileLoad{}), MENDRELRESULT_OK);
    EXPECT_EQ(m_map.size(), 3u);
}

TEST_F(ControlFileTest, KeyFileInCurrentDirectoryReplacesBuiltInKey) {
    CScratchDir keys;
    ASSERT_TRUE(MakeOtherKey(keys.Path()));
    std::string byOther = SignedDocument(PatchSpec(), keys.Path("other.pem"));
    std::string byDemo = SignedDocument(PatchSpec());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    WriteFile(keys.Path("mendrel_pubrsa.key"), ReadFile(keys.Path("other.key")));
    // The key file is looked up by name in the current directory, so both loads have to happen
    // while the process is there.
    ASSERT_EQ(::chdir(keys.Path().c_str()), 0);
    EMendrelResult other = Load(byOther, CControlFileLoad{});
    EMendrelResult demo = Load(byDemo, CControlFileLoad{});
    // The directory is restored before the two results are checked. It belongs to the whole
    // process, and a test that ended early would leave the later ones running in the scratch
    // directory with the other key in force.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(other, MENDRELRESULT_OK);
    // The key file takes the place of the built-in key and is not tried in addition to it: a
    // document signed with the demo key, valid elsewhere, is refused here.
    EXPECT_EQ(demo, MENDRELRESULT_CFSIGNATURE);
}

TEST_F(ControlFileTest, RunKindMustMatchTheControlFile) {
    CControlFileSpec recovery = PatchSpec();
    recovery.m_recovery = true;
    // A default load stands for a patch run, so patchRun needs no setting. Both mismatches are
    // tried with validly signed documents, and each direction has its own result code.
    CControlFileLoad patchRun, recoveryRun;
    recoveryRun.m_runKind = 2;
    EXPECT_EQ(Load(SignedDocument(recovery), patchRun), MENDRELRESULT_NOTPATCHCF);
    EXPECT_EQ(Load(SignedDocument(PatchSpec()), recoveryRun), MENDRELRESULT_NOTRECOVERYCF);
    EXPECT_EQ(Load(SignedDocument(recovery), recoveryRun), MENDRELRESULT_OK);
    EXPECT_TRUE(m_info.m_recovery);
}

TEST_F(ControlFileTest, ContainerFailures) {
    CControlFileLoad how;
    how.m_prev = true;
    // The stamp 0x80000000 is the first value past the signed 32-bit range. The helper expects the
    // write to succeed, so the refusal comes from the reading side.
    EXPECT_EQ(Load(Doc(Files("")), how, 0x80000000u), MENDRELRESULT_FILEFORMAT);
    EXPECT_EQ(LoadControlFile(m_dir.Path("none.zcf"), m_map, m_info, how), MENDRELRESULT_FILEMISSING);
    // A document that expands past the cap is refused before it fills memory, as a control file
    // this library cannot read (not as a damaged download).
    std::string huge = Doc(Files("")) + std::string(MENDREL_MAX_CONTROLFILE_BYTES, ' ');
    EXPECT_EQ(Load(huge, how), MENDRELRESULT_CFFORMAT);
}

// Element and attribute rules, on unsigned documents read as the directory control file.
TEST_F(ControlFileTest, ElementRules) {
    // A correct entry for cases whose fault lies elsewhere. Its lengths do not add up to the
    // totals in the default root (l is 5, tb is 1) and the plain case still passes: the totals are
    // not compared with the entries.
    std::string f1 = std::string("\t\t<f d=\"") + kD1 + "\" l=\"5\" lz=\"3\">a.txt</f>\r\n";
    // The expected codes show how faults are grouped. An absent attribute, an unreadable number
    // and malformed XML have their own codes, while a short digest, a bad or overlong name and a
    // name repeated in another case share the unknown-element code. Without a files element no
    // algorithm is named, which gives the algorithm error.
    struct Case {
        const char* what;
        std::string doc;
        EMendrelResult expected;
    } cases[] = {
        {"plain", Doc(Files(f1)), MENDRELRESULT_OK},
        {"only lp", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"5\" lp=\"3\">a</f>")), MENDRELRESULT_OK},
        {"neither lz nor lp", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"5\">a</f>")), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"no l", Doc(Files(std::string("<f d=\"") + kD1 + "\" lz=\"5\">a</f>")), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"no d", Doc(Files("<f l=\"5\" lz=\"5\">a</f>")), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"l of 12a", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"12a\" lz=\"5\">a</f>")), MENDRELRESULT_CFATTRIBUTEFORMAT},
        {"l of -1 as a number", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"4294967295\" lz=\"5\">a</f>")), MENDRELRESULT_CFATTRIBUTEFORMAT},
        {"lz overflow", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"99999999999\">a</f>")), MENDRELRESULT_CFATTRIBUTEFORMAT},
        {"short digest", Doc(Files("<f d=\"0123\" l=\"1\" lz=\"1\">a</f>")), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"names differ in case only", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"1\">Dir/A</f><f d=\"" + kD2 + "\" l=\"1\" lz=\"1\">dir/a</f>")), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"name climbs out", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"1\">../../etc/x</f>")), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"absolute name", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"1\">/etc/x</f>")), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"name too long", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"1\">" + std::string(261, 'n') + "</f>")), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"deletion climbs out", Doc(Files("") + "<delete><x>a/../../b</x></delete>"), MENDRELRESULT_CFUNKNOWNELEMENT},
        {"lower-case algorithm", Doc(Files(f1, " digest=\"ripemd-160\"")), MENDRELRESULT_OK},
        {"other algorithm", Doc(Files(f1, " digest=\"SHA-1\"")), MENDRELRESULT_CFDIGESTALGORITHM},
        {"files without digest", Doc(Files(f1, "")), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"no files element", Doc(""), MENDRELRESULT_CFDIGESTALGORITHM},
        {"root without title", Doc(Files(f1), "pvers=\"1\" tvers=\"2\" tb=\"1\" tz=\"1\" tzb=\"1\" tp=\"0\" tpb=\"0\""), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"root without tpb", Doc(Files(f1), "pvers=\"1\" title=\"t\" tvers=\"2\" tb=\"1\" tz=\"1\" tzb=\"1\" tp=\"0\""), MENDRELRESULT_CFMISSINGATTRIBUTE},
        {"newer format only warns", Doc(Files(f1), "pvers=\"7\" title=\"t\" tvers=\"2\" tb=\"1\" tz=\"1\" tzb=\"1\" tp=\"0\" tpb=\"0\""), MENDRELRESULT_OK},
        {"not well formed", Doc(Files(f1)).substr(0, 80), MENDRELRESULT_CFFORMAT},
        {"unescaped ampersand", Doc(Files(std::string("<f d=\"") + kD1 + "\" l=\"1\" lz=\"1\">a&b</f>")), MENDRELRESULT_CFFORMAT},
        {"an error found first wins over later malformed text", Doc(Files("<f l=\"5\" lz=\"5\">a</f>")).substr(0, 185), MENDRELRESULT_CFMISSINGATTRIBUTE},
    };
    // The two cuts are counted in characters. 80 ends inside the root's start tag, so nothing has
    // been judged yet and the format error results. 185 ends at "</men", after the whole files
    // element, so the entry without a digest has already been found wrong and its error is the one
    // kept. Changing the default root or the Files text shifts both positions.
    for (const auto& c : cases) EXPECT_EQ(ParsePrev(c.doc), c.expected) << c.what;
}

TEST_F(ControlFileTest, UnknownElementsAreSkippedButTheirChildrenRead) {
    std::string inner = std::string("\t<files digest=\"RIPEMD-160\">\r\n<group kind=\"x\"><f d=\"") + kD1 +
                        "\" l=\"7\" lz=\"1\">  sub/name with space  </f></group>\r\n\t</files>\r\n"
                        "<opts>anything</opts><p2pdl>1</p2pdl>\r\n";
    ASSERT_EQ(ParsePrev(Doc(inner)), MENDRELRESULT_OK);
    EXPECT_TRUE(m_diag.Contains("Warning: Unknown element name (ignored): group"));
    EXPECT_TRUE(m_info.m_p2pdl);
    ASSERT_EQ(m_map.size(), 1u);
    // Leading white space is skipped, trailing kept; the directory control file fills local digests.
    const CPatchFileEntry& e = m_map.begin()->second;
    EXPECT_EQ(m_map.begin()->first, "sub\\name with space  ");
    EXPECT_EQ(Hex(e.m_localDigest), "0123456789abcdef0123456789abcdef01234567");
    // The first and last bytes of the listed digest are 0x01 and 0x67, so a digest stored in the
    // wrong field would make one of these two nonzero.
    EXPECT_FALSE(e.m_neededDigest[0] | e.m_neededDigest[19]);
}

// Lengths up to the largest the format allows stay what they say, past 2 GB included, and a
// directory control file writes them back unchanged.
TEST_F(ControlFileTest, LengthsPast2GBKeepTheirValue) {
    // 4294967294 is the largest length accepted, since 4294967295 is refused as the 32-bit form of
    // -1. The other two are 3 GB and exactly 2 GB, and all three would turn negative in a signed
    // 32-bit field, where they could be taken for an absent length.
    std::string f = std::string("<f d=\"") + kD1 + "\" l=\"4294967294\" lz=\"3221225472\" lp=\"2147483648\">big.pak</f>";
    ASSERT_EQ(ParsePrev(Doc(Files(f))), MENDRELRESULT_OK);
    ASSERT_EQ(m_map.size(), 1u);
    const CPatchFileEntry& e = m_map.begin()->second;
    EXPECT_EQ(e.m_lenFinal, 4294967294LL);
    EXPECT_EQ(e.m_lenCompr, 3221225472LL);
    EXPECT_EQ(e.m_lenPatch, 2147483648LL);
    EXPECT_TRUE(m_diag.Contains("file lz: 3221225472"));
    std::string xml = m_dir.Path("big.xml");
    ASSERT_EQ(WriteXMLControlFile(xml, "t", "2", m_map, true), MENDRELRESULT_OK);
    // Reading alone would not reveal a writer that narrows the number, so the written text itself
    // is searched for the same digits.
    EXPECT_NE(ReadFile(xml).find("l=\"4294967294\""), std::string::npos);
}

TEST_F(ControlFileTest, InfoOnlyStopsAfterTheRoot) {
    // The entry has no digest and a length that is not a number, so reading it would fail. The OK
    // result therefore shows that parsing stopped at the root. The negative tb also has to pass
    // without an error.
    std::string doc = Doc(Files("<f l=\"x\">broken entry</f>"), "pvers=\"1\" title=\"t\" tvers=\"9.1\" tb=\"-5\" tz=\"1\" tzb=\"1\" tp=\"0\" tpb=\"0\"");
    EXPECT_EQ(ParsePrev(doc, true), MENDRELRESULT_OK);
    EXPECT_EQ(m_info.m_tvers, "9.1");
    EXPECT_EQ(m_info.m_totalBytes, 0u);   // a negative total reads as 0
    EXPECT_TRUE(m_map.empty());
}

TEST_F(ControlFileTest, DirectoryControlFileRoundTrip) {
    CPatchFileMap dirMap, newMap;
    // The flag picks the digest field: the directory's map holds local digests, the new version's
    // map needed ones. The writer has to take each from the proper field.
    auto add = [](CPatchFileMap& m, const std::string& name, int32_t l, unsigned char fill, bool local) {
        CPatchFileEntry e;
        e.m_name = name;
        e.m_lenFinal = l;
        e.m_lenCompr = 3;
        std::memset(local ? e.m_localDigest : e.m_neededDigest, fill, 20);
        m.emplace(name, e);
    };
    add(dirMap, "keep.txt", 11, 0x11, true);
    add(dirMap, "sub\\changed.bin", 22, 0x22, true);
    add(newMap, "SUB\\CHANGED.BIN", 23, 0x33, false);
    add(newMap, "odd\\a&b <c> \"d\".txt", 44, 0x44, false);
    std::string zcf = m_dir.Path("_patchcf.prev.zcf");
    // Without the full-check flag the two maps are merged: keep.txt comes from the directory, the
    // changed file takes its new length and digest, and the odd name is added. That makes three
    // entries with 11 + 23 + 44 = 78 bytes; the old length 22 must not be counted.
    ASSERT_EQ(WriteDirectoryControlFile(zcf, "Ti&tle", "2.0", dirMap, newMap, false, MENDRELRESULT_OK), MENDRELRESULT_OK);
    // The XML beside it stays only with extended diagnostics, which this fixture turns on.
    EXPECT_TRUE(Exists(m_dir.Path("_patchcf.prev.xml")));

    CControlFileLoad how;
    how.m_prev = true;
    CPatchFileMap back;
    CControlFileInfo info;
    ASSERT_EQ(LoadControlFile(zcf, back, info, how), MENDRELRESULT_OK);
    EXPECT_EQ(info.m_title, "Ti&tle");
    EXPECT_EQ(info.m_tvers, "2.0");
    EXPECT_EQ(info.m_totalBytes, 11u + 23u + 44u);
    ASSERT_EQ(back.size(), 3u);
    struct Want {
        const char* name;
        int32_t l;
        unsigned char fill;
    // A name the new version spells in another case is recorded in the new spelling.
    } wants[] = {{"keep.txt", 11, 0x11}, {"SUB\\CHANGED.BIN", 23, 0x33}, {"odd\\a&b <c> \"d\".txt", 44, 0x44}};
    for (const auto& w : wants) {
        auto it = back.find(w.name);
        ASSERT_NE(it, back.end()) << w.name;
        // The lookup ignores case and would also find the old spelling, so the stored key is
        // compared separately.
        EXPECT_EQ(it->first, w.name);
        EXPECT_EQ(it->second.m_lenFinal, w.l) << w.name;
        unsigned char d[20];
        std::memset(d, w.fill, 20);
        EXPECT_EQ(std::memcmp(it->second.m_localDigest, d, 20), 0) << w.name;
    }
}

TEST_F(ControlFileTest, AfterAFullCheckTheNewMapIsWrittenAsIs) {
    CPatchFileMap dirMap, newMap;
    CPatchFileEntry e;
    e.m_lenFinal = 5;
    std::memset(e.m_neededDigest, 0x5a, 20);
    newMap.emplace("only.new", e);
    CPatchFileEntry stale;
    stale.m_lenFinal = 1;
    std::memset(stale.m_localDigest, 1, 20);
    dirMap.emplace("stale", stale);
    std::string zcf = m_dir.Path("cf.zcf");
    // With the flag set the directory's map is not merged in, so "stale" must be gone afterwards.
    // The entry's own name field is not filled in here; the written name comes from the map key.
    ASSERT_EQ(WriteDirectoryControlFile(zcf, "t", "3", dirMap, newMap, true, MENDRELRESULT_OK), MENDRELRESULT_OK);
    CControlFileLoad how;
    how.m_prev = true;
    CPatchFileMap back;
    CControlFileInfo info;
    ASSERT_EQ(LoadControlFile(zcf, back, info, how), MENDRELRESULT_OK);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.begin()->first, "only.new");
    // The digest went in as the needed one and comes back as the local one: what the run aimed for
    // is now what the directory is recorded to hold.
    EXPECT_EQ(back.begin()->second.m_localDigest[7], 0x5a);
}

// Two published versions: what each control file lists and what the compressed files hold.
TEST_F(ControlFileTest, PublishedTreeReadsBack) {
    WriteFile(m_dir.Path("v1/a.txt"), "alpha one");
    WriteFile(m_dir.Path("v1/sub/b.txt"), "beta");
    // Between the versions a.txt changes, sub/b.txt disappears and a name with a space is new, so
    // one update covers a change, a deletion and an addition.
    WriteFile(m_dir.Path("v2/a.txt"), "alpha two");
    WriteFile(m_dir.Path("v2/sub/c d.txt"), "gamma");
    zqpeers::CPublisher pub("demo", DemoPrivateKey(), m_dir.Path("tree"));
    pub.AddVersion("1.0", m_dir.Path("v1"));
    pub.AddVersion("2.0", m_dir.Path("v2"));
    std::string error;
    ASSERT_TRUE(pub.Publish(error)) << error;

    for (const char* cf : {"patchcf-1.0.zcf", "patchcf-2.0.zcf", "recoverycf.zcf"}) {
        CControlFileLoad how;
        how.m_runKind = std::string(cf) == "recoverycf.zcf" ? 2 : 1;
        CPatchFileMap map;
        CControlFileInfo info;
        ASSERT_EQ(LoadControlFile(m_dir.Path(std::string("tree/") + cf), map, info, how), MENDRELRESULT_OK) << cf;
        EXPECT_EQ(info.m_tvers, "2.0") << cf;
        // The three control files list the whole of 2.0, even the one for a directory that is
        // already at 2.0. Files that need no update are listed too.
        ASSERT_EQ(map.size(), 2u) << cf;
        for (const auto& [name, e] : map) {
            std::string rel = name;
            // Map names use '\', while the source and published trees are opened with '/', so the
            // name is converted before any path is built from it.
            for (char& c : rel)
                if (c == '\\') c = '/';
            std::string content = ReadFile(m_dir.Path("v2/" + rel));
            EXPECT_EQ(e.m_lenFinal, static_cast<int32_t>(content.size())) << name;
            // A compressed file's name is made of the relative name, the version and the needed
            // digest. Opening it under this name therefore also confirms that the digest in the
            // control file is the one the publisher used.
            std::string z = m_dir.Path("tree/2.0/" + rel + "-2.0-" + Hex(e.m_neededDigest) + ".z");
            EXPECT_EQ(e.m_lenCompr, static_cast<int32_t>(ReadFile(z).size())) << z;
            uint32_t stamp = 0;
            std::string back;
            ASSERT_TRUE(zqpeers::ReadZContainer(z, stamp, back)) << z;
            EXPECT_EQ(back, content) << z;
            EXPECT_GT(stamp, 0u);
        }
        // Only the update from 1.0 deletes what 2.0 no longer has.
        EXPECT_EQ(info.m_deletedFiles, std::string(cf) == "patchcf-1.0.zcf" ? std::vector<std::string>{"sub/b.txt"}
                                                                            : std::vector<std::string>{})
            << cf;
    }
}

TEST(ControlFileNames, ElementIndicesAndNameForms) {
    const char* names[] = {"mendrel", "opts", "p2pdl", "files", "f", "delete", "x", "sec", "sig"};
    // Indices start at 1 in the order of this table, and 0 means not found. The match is exact:
    // neither another case nor a longer name with the same start is accepted.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(FindElementType(names[i]), i + 1) << names[i];
    EXPECT_EQ(FindElementType("F"), 0);
    EXPECT_EQ(FindElementType("mendrelx"), 0);
    const char* first = Mendrel_FormatFilenameForXML("a\\b\\c");
    const char* second = Mendrel_FormatFilenameFromXML("d/e");
    // Compares the pointers, not the texts. Both functions return the same buffer, so the first
    // result is overwritten by the second call, and a caller that needs both has to copy the
    // first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "d\\e");
    // A name of 400 characters is cut to 260 instead of running past the buffer. A listed name of
    // 261 characters, by contrast, is refused when a control file is parsed.
    EXPECT_EQ(std::strlen(Mendrel_FormatFilenameForXML(std::string(400, 'q').c_str())), 260u);
}

} // namespace
