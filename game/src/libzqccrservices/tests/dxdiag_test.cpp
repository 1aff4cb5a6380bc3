/*
 * Checks the diagnostic report's text byte for byte, using property trees built in memory, and
 * then checks the general form of a report about the real machine. The fixture installs a fake
 * provider through DxDiag_SetEnvironment, and the tests write either to a file in a folder of
 * their own or to a string sink. The environment and g_CCRDxDiagVar outlive a single test, so
 * whatever is changed there has to be put back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libzqccrservices/dxdiag.h"
#include "ccrtesting.h"

namespace fs = std::filesystem;

namespace {

// Keeps everything written, so that output can be compared without a file. Write reports success
// each time, so no test here exercises a failing sink.
class CStringSink : public IDxDiagSink
{
public:
    bool Write(const char* data, size_t size) override
    {
        m_text.append(data, size);
        return true;
    }
    std::string m_text;
};

struct SFakeProvider : IDxDiagProvider
{
    bool m_initializeOk = true;
    std::shared_ptr<CDxDiagTreeContainer> m_rootP;
    bool Initialize(uint32_t headerVersion, bool allowWhql) override
    {
        // Only version 111 with allowWhql false is accepted, so code that passes other arguments
        // ends in the failure note and the text comparisons break.
        return m_initializeOk && headerVersion == 111 && !allowWhql;
    }
    // Null unless a test sets m_rootP, which is how the missing root container is simulated.
    std::shared_ptr<IDxDiagContainer> GetRootContainer() override { return m_rootP; }
};

// Installs a provider built by a test and restores the machine's on the way out.
class DxDiagTest : public ::testing::Test
{
protected:
    void Use(std::function<bool()> initialize, std::function<std::unique_ptr<IDxDiagProvider>()> create)
    {
        DxDiag_SetEnvironment({std::move(initialize), std::move(create)});
    }
    void UseTree(std::shared_ptr<CDxDiagTreeContainer> rootP)
    {
        // The lambda holds its own reference to the tree, keeping it alive until the environment
        // is replaced. Each call makes a new provider over the same tree.
        Use([] { return true; }, [rootP] {
            auto providerP = std::make_unique<SFakeProvider>();
            providerP->m_rootP = rootP;
            return providerP;
        });
    }
    void TearDown() override
    {
        // GoogleTest runs this after a failed ASSERT too, so a fake provider does not leak into
        // the next test.
        DxDiag_SetEnvironment({});
        fs::remove_all(m_dir);
    }
    // The process id keeps test processes running at the same time out of each other's folders.
    fs::path m_dir = fs::temp_directory_path() / ("dxdiag_test_" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(m_dir); }
};

} // namespace

TEST_F(DxDiagTest, PropertiesComeBeforeChildrenWithDottedPathsAndOneLineEnding)
{
    auto rootP = std::make_shared<CDxDiagTreeContainer>();
    auto info = rootP->AddChild(L"DxDiag_SystemInfo");
    // The child is added first: properties must still be written before it.
    auto nested = info->AddChild(L"Nested");
    nested->AddUInt(L"dwInner", 7);
    info->AddText(L"szProcessorEnglish", "Test CPU");
    auto display = rootP->AddChild(L"DxDiag_DisplayDevices")->AddChild(L"0");
    display->AddUInt(L"dwWidth", 1024);
    // This name is not among the roots the report looks for, so dwIgnored must be absent from the
    // exact text below.
    rootP->AddChild(L"NotARootName")->AddUInt(L"dwIgnored", 1);

    UseTree(rootP);
    const fs::path path = m_dir / "report.txt";
    ASSERT_TRUE(WriteDxDiagReport(path.c_str()));
    // Full equality also shows that the file form carries no notes about missing roots, unlike the
    // sink form checked next.
    EXPECT_EQ(ReadFileBytes(path),
              "DxDiag_SystemInfo.szProcessorEnglish = Test CPU\r\n"
              "DxDiag_SystemInfo.Nested.dwInner = 7\r\n"
              "DxDiag_DisplayDevices.0.dwWidth = 1024\r\n");

    // Into an archive member the missing roots are noted, in their order.
    CStringSink sink;
    ASSERT_TRUE(WriteDxDiag(sink, true));
    EXPECT_NE(sink.m_text.find("DxDiag_DisplayDevices.0.dwWidth = 1024\r\n"
                               "Failed to to find root key \"DxDiag_DirectSound\".\r\n"
                               "Failed to to find root key \"DxDiag_DirectMusic\".\r\n"),
              std::string::npos);
}

TEST_F(DxDiagTest, ValueTextsByType)
{
    SDxDiagValue negative;
    negative.m_type = SDxDiagValue::VT_I4;
    negative.m_i4 = -5;
    SDxDiagValue large;
    large.m_type = SDxDiagValue::VT_UI4;
    // Above 2147483647, so formatting it as signed would give -294967296.
    large.m_ui4 = 4000000000u;
    SDxDiagValue yes;
    yes.m_type = SDxDiagValue::VT_BOOL;
    yes.m_bool = true;
    SDxDiagValue no;
    no.m_type = SDxDiagValue::VT_BOOL;
    SDxDiagValue wide;
    wide.m_type = SDxDiagValue::VT_UI8;
    // This is 2 to the power 34; cut to 32 bits it would print as 0.
    wide.m_ui8 = 17179869184ull;
    // The type is left at its default, and the line must still appear with nothing after the
    // equals sign.
    SDxDiagValue empty;
    SDxDiagValue longText;
    longText.m_type = SDxDiagValue::VT_BSTR;
    // Longer than the 255 characters that the expected line keeps.
    longText.m_text = std::wstring(300, L'x');
    SDxDiagValue foreign;
    foreign.m_type = SDxDiagValue::VT_BSTR;
    foreign.m_text = L"caf\u00e9 \u4e2d";

    const struct
    {
        const wchar_t* name;
        SDxDiagValue value;
        std::string line;
    } cases[] = {
        {L"i4", negative, "i4 = -5"},
        {L"ui4", large, "ui4 = 4000000000"},
        {L"t", yes, "t = true"},
        {L"f", no, "f = false"},
        {L"ui8", wide, "ui8 = 17179869184"},
        {L"none", empty, "none = "},
        {L"long", longText, "long = " + std::string(255, 'x')},
        // Characters the code page cannot hold do not cost the line.
        {L"foreign", foreign, "foreign = caf? ?"},
    };
    for (const auto& c : cases)
    {
        CDxDiagTreeContainer container;
        container.AddProp(c.name, c.value);
        CStringSink sink;
        // With a null prefix the line starts at the property name, with no path or dot before it.
        WriteDxDiagContainer(sink, nullptr, container);
        EXPECT_EQ(sink.m_text, c.line + "\r\n") << "property " << c.line;
    }
}

// The whole line would need 1500 + 1 + 1 + 3 + 200 = 1705 characters plus the ending. It is held
// to 1024 bytes: 1022 of text, then CR LF.
TEST_F(DxDiagTest, AnOverlongLineIsCutButKeepsItsEnding)
{
    CDxDiagTreeContainer container;
    container.AddText(L"v", std::string(200, 'y'));
    CStringSink sink;
    WriteDxDiagContainer(sink, std::string(1500, 'p').c_str(), container);
    // An ASSERT because substr(1022) would throw on a text shorter than that.
    ASSERT_EQ(sink.m_text.size(), 1024u);
    EXPECT_EQ(sink.m_text.substr(1022), "\r\n");
}

TEST_F(DxDiagTest, ProviderFailuresLeaveAOneLineNote)
{
    // Each row makes one step fail while those before it succeed. Only a failed environment
    // initialization makes the result false; the later failures return true, with the note as the
    // report.
    const struct
    {
        bool initialize;
        bool create;
        bool providerInit;
        bool root;
        std::string note;
        bool result;
    } cases[] = {
        {false, true, true, true, "Failed to initialize DXDiag.\r\n", false},
        {true, false, true, true, "Failed to create DXDiag.\r\n", true},
        {true, true, false, true, "Failed to initialize DXDiagProfider.\r\n", true},
        {true, true, true, false, "Failed to get DXDiagRootContainer.\r\n", true},
    };
    for (const auto& c : cases)
    {
        Use([c] { return c.initialize; }, [c]() -> std::unique_ptr<IDxDiagProvider> {
            if (!c.create)
                return nullptr;
            auto providerP = std::make_unique<SFakeProvider>();
            providerP->m_initializeOk = c.providerInit;
            // An empty tree is not the same as no tree: a null root gives the note in the last
            // row, an empty one the text checked after the loop.
            if (c.root)
                providerP->m_rootP = std::make_shared<CDxDiagTreeContainer>();
            return providerP;
        });
        // The same path serves all rows, so the comparison also proves that each report replaces
        // the one before it.
        const fs::path path = m_dir / "report.txt";
        EXPECT_EQ(WriteDxDiagReport(path.c_str()), c.result) << c.note;
        EXPECT_EQ(ReadFileBytes(path), c.note);
    }

    // A provider that answers with nothing at all still gives a line, so the report is refreshed.
    UseTree(std::make_shared<CDxDiagTreeContainer>());
    const fs::path path = m_dir / "empty.txt";
    ASSERT_TRUE(WriteDxDiagReport(path.c_str()));
    EXPECT_EQ(ReadFileBytes(path), "The diagnostic provider returned no information.\r\n");
}

TEST_F(DxDiagTest, DefaultPathAndUnopenableFile)
{
    UseTree(std::make_shared<CDxDiagTreeContainer>());
    // The parent folder does not exist, and the report must fail and not create it.
    EXPECT_FALSE(WriteDxDiagReport((m_dir / "missing" / "report.txt").c_str()));

    const std::string saved = g_CCRDxDiagVar.GetValue();
    g_CCRDxDiagVar.SetValue((m_dir / "named.txt").c_str());
    // A null path selects the file named by g_CCRDxDiagVar. The check is an EXPECT, so the old
    // value is restored on the next line even if it fails.
    EXPECT_TRUE(WriteDxDiagReport(nullptr));
    g_CCRDxDiagVar.SetValue(saved.c_str());
    EXPECT_TRUE(fs::exists(m_dir / "named.txt"));
    EXPECT_STREQ(g_CCRDxDiagVar.GetDefault(), "DXDiagOutput.txt");
}

// No provider is installed here, so the default environment describes the machine running the
// test.
TEST_F(DxDiagTest, MachineReportHoldsThisMachinesFacts)
{
    const fs::path path = m_dir / "machine.txt";
    ASSERT_TRUE(WriteDxDiagReport(path.c_str()));
    const std::string report = ReadFileBytes(path);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_NE(report.find("DxDiag_SystemInfo.dwNumProcessors = " + std::to_string(processors) + "\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("DxDiag_SystemInfo.ullPhysicalMemory = "), std::string::npos);
    EXPECT_NE(report.find("DxDiag_DirectXFiles.0.szName = "), std::string::npos);
    // Every line is "path = value" ending in exactly one CR LF.
    std::istringstream lines(report);
    std::string line;
    int count = 0;
    // getline removes the LF, so a correct line still ends in CR. If the first CR found is also
    // the last character, there is exactly one.
    while (std::getline(lines, line))
    {
        ++count;
        // Stops the test before back() is called on an empty string, which would be undefined.
        ASSERT_GE(line.size(), 1u);
        EXPECT_EQ(line.back(), '\r') << line;
        EXPECT_NE(line.find(" = "), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), line.size() - 1) << line;
    }
    // The loop would pass on an empty report, so a minimum number of lines is required too.
    EXPECT_GT(count, 5);
    // Display properties are expected only where DISPLAY is set, so the test can also run without
    // a graphical session.
    if (getenv("DISPLAY"))
    {
        EXPECT_NE(report.find("DxDiag_DisplayDevices.0.dwWidth = "), std::string::npos);
    }
}
