/*
 * Checks the console variable kinds by themselves, without command lines or files: text to value
 * and back, callbacks and vetoes, lookup by name, buffers, printing and heap use. Tests create
 * local variables with names of their own; these register when constructed and leave the registry
 * when destroyed. The recording callbacks share s_Calls and s_Allow, and printing depends on the
 * global g_VerboseVar, so a test that changes s_Allow or the Verbose level has to put it back.
 */
#include "libzqbase/consolevar.h"
#include "libzqbase/logcapture.h"
#include "libzqutil/zqalloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Records the order of callbacks and vetoes on demand.
std::vector<std::string> s_Calls;
// The answer Validate gives. It is shared by all hooked variables, so false vetoes every one of
// them.
bool s_Allow = true;

// Records the type number it is given, which lets a test tell from s_Calls which kind made the
// call and in what order.
bool Validate(const void*, const void*, int type)
{
    s_Calls.push_back("validate" + std::to_string(type));
    return s_Allow;
}
bool Notify(const void*, const void*, int type)
{
    s_Calls.push_back("notify" + std::to_string(type));
    return true;
}
void Changed(CConsoleVar* varP) { s_Calls.push_back(std::string("changed:") + varP->GetName()); }

// Attaches the three recorders to an existing variable. Its construction is already over, so the
// initial value leaves no entry in s_Calls.
template <class T>
void Hook(T& var)
{
    var.m_ValidateFn = Validate;
    var.m_NotifyFn = Notify;
    var.m_ChangedFn = Changed;
}

// Also checks on every use that ToString returns the length without the terminator.
std::string Str(const CConsoleVar& var)
{
    char buffer[64];
    int n = var.ToString(buffer, sizeof(buffer));
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
    return buffer;
}

} // namespace

TEST(ConsoleVar, KindsReportTypeAndSize)
{
    CConsoleInt i("TestKindInt", 5);
    CConsoleFloat f("TestKindFloat", 1.5f);
    CConsoleString s("TestKindString", "abc");
    CConsoleBool b("TestKindBool", true);
    EXPECT_EQ(i.GetType(), 0);
    EXPECT_EQ(f.GetType(), 1);
    EXPECT_EQ(s.GetType(), 2);
    EXPECT_EQ(b.GetType(), 4);
    EXPECT_EQ(i.GetValueSize(), 4u);
    EXPECT_EQ(f.GetValueSize(), 4u);
    EXPECT_EQ(b.GetValueSize(), 1u);
    // Counts the terminator: "abc" takes 4 bytes. That it equals the size of the numbers is
    // chance.
    EXPECT_EQ(s.GetValueSize(), 4u);
    EXPECT_FALSE(s.IsFixedSize());
    EXPECT_TRUE(i.IsDefault() && f.IsDefault() && s.IsDefault() && b.IsDefault());
    EXPECT_EQ(Str(i), "5");
    EXPECT_EQ(Str(f), "1.5");
    EXPECT_EQ(Str(s), "\"abc\"");
    EXPECT_EQ(Str(b), "true");
}

TEST(ConsoleVar, IntParsingAndHexDisplay)
{
    CConsoleInt v("TestIntParse", 0);
    struct Case { const char* text; int value; const char* shown; };
    // Parsing stops at the first character that does not fit, and text without digits gives 0 but
    // is still accepted. The display follows the last text parsed: after " 0x1F" 31 is shown as
    // 0x1f, after "31" as plain 31. Hex digits are shown in lower case, so 0XfF (15 * 16 + 15)
    // appears as 0xff.
    const Case cases[] = {
        {" 0x1F", 31, "0x1f"}, {"31", 31, "31"}, {"12abc", 12, "12"}, {"abc", 0, "0"},
        {"0x", 0, "0x0"},       {"-7", -7, "-7"}, {"\t 0XfF zz", 255, "0xff"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(v.SetFromString(c.text)) << c.text;
        EXPECT_EQ(v.GetValue(), c.value) << c.text;
        EXPECT_EQ(Str(v), c.shown) << c.text;
    }
    EXPECT_FALSE(v.SetFromString(nullptr));
}

TEST(ConsoleVar, BoolParsing)
{
    CConsoleBool v("TestBoolParse", false);
    struct Case { const char* text; bool accepted; bool value; };
    // The order of the rows matters, because a rejected text must leave the value of the row
    // before: "true " fails on its trailing blank and keeps the true set by " True", and "nope"
    // keeps the false set by "FALSE". Leading blanks are allowed.
    const Case cases[] = {
        {"YES", true, true}, {"0", true, false}, {"2", true, true}, {"no", true, false},
        {" True", true, true}, {"true ", false, true}, {"-1", false, true}, {"on", false, true},
        {"FALSE", true, false}, {"nope", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v.SetFromString(c.text), c.accepted) << c.text;
        EXPECT_EQ(v.GetValue(), c.value) << c.text; // a rejected text keeps the value
    }
    EXPECT_FALSE(v.SetFromString(nullptr));
}

TEST(ConsoleVar, FloatAndStringParsing)
{
    CConsoleFloat f("TestFloatParse", 0.0f);
    EXPECT_TRUE(f.SetFromString("2.25xyz"));
    EXPECT_FLOAT_EQ(f.GetValue(), 2.25f);
    // Text that is no number is accepted and sets 0. Only null is refused.
    EXPECT_TRUE(f.SetFromString("junk"));
    EXPECT_FLOAT_EQ(f.GetValue(), 0.0f);
    EXPECT_FALSE(f.SetFromString(nullptr));

    CConsoleString s("TestStringParse", "default");
    // A string takes the text unchanged, with its blanks and quotes. Stripping quotes is left to
    // the config file parser.
    EXPECT_TRUE(s.SetFromString("  \"kept as is\" "));
    EXPECT_STREQ(s.GetValue(), "  \"kept as is\" ");
    EXPECT_FALSE(s.IsDefault());
    s.ResetToDefault();
    EXPECT_STREQ(s.GetValue(), "default");
    EXPECT_TRUE(s.IsDefault());
}

TEST(ConsoleVar, StringBufferGrowsButNeverShrinksAndNullIsEmpty)
{
    CConsoleString s("TestStringBuffer", "ab");
    s.SetValue("a much longer text");
    size_t capacity = s.GetCapacity();
    // 18 characters and the terminator make 19: the buffer grows to just what is needed.
    EXPECT_EQ(capacity, std::strlen("a much longer text") + 1);
    s.SetValue("x");
    EXPECT_EQ(s.GetCapacity(), capacity);
    EXPECT_STREQ(s.GetValue(), "x");
    EXPECT_EQ(s.GetValueSize(), 2u);
    s.SetValue(nullptr);
    EXPECT_STREQ(s.GetValue(), "");
    // Null reads as "" but has size 0, while a one-character text has size 2.
    EXPECT_EQ(s.GetValueSize(), 0u);
    // Assigning the variable's own text (or a part of it) is safe.
    s.SetValue("hello world");
    // The source lies inside the variable's own buffer, 6 characters in, so the setter must cope
    // with overlapping source and target.
    s.SetValue(s.GetValue() + 6);
    EXPECT_STREQ(s.GetValue(), "world");
}

TEST(ConsoleVar, CallbackOrderAndTheStringVetoDifference)
{
    CConsoleInt i("TestCbInt", 1);
    CConsoleFloat f("TestCbFloat", 1.0f);
    CConsoleBool b("TestCbBool", false);
    CConsoleString s("TestCbString", "old");
    Hook(i);
    Hook(f);
    Hook(b);
    Hook(s);

    s_Allow = true;
    s_Calls.clear();
    i.SetValue(2);
    f.SetFromString("2.5");
    b.SetFromString("yes");
    s.SetValue("new");
    EXPECT_EQ(s_Calls, (std::vector<std::string>{"validate0", "notify0", "changed:TestCbInt", "validate1", "notify1",
                                                 "changed:TestCbFloat", "validate4", "notify4", "changed:TestCbBool",
                                                 "validate2", "notify2", "changed:TestCbString"}));
    EXPECT_EQ(i.GetValue(), 2);
    EXPECT_STREQ(s.GetValue(), "new");

    // A veto keeps the value; numbers still notify, a string stops at once.
    s_Allow = false;
    s_Calls.clear();
    // Even a vetoed number runs the changed callback, so such a callback must not take its call as
    // proof of a new value.
    i.SetValue(3);
    f.SetValue(3.0f);
    b.SetValue(false);
    s.SetValue("vetoed");
    EXPECT_EQ(s_Calls, (std::vector<std::string>{"validate0", "notify0", "changed:TestCbInt", "validate1", "notify1",
                                                 "changed:TestCbFloat", "validate4", "notify4", "changed:TestCbBool",
                                                 "validate2"}));
    EXPECT_EQ(i.GetValue(), 2);
    EXPECT_FLOAT_EQ(f.GetValue(), 2.5f);
    EXPECT_TRUE(b.GetValue());
    EXPECT_STREQ(s.GetValue(), "new");

    // Resetting numbers copies the default without callbacks; a string resets
    // through its setter (and so through the veto).
    s_Calls.clear();
    // Works although s_Allow is still false, because the number's reset asks nobody. The string
    // asks, is refused and keeps "new".
    i.ResetToDefault();
    s.ResetToDefault();
    EXPECT_EQ(i.GetValue(), 1);
    EXPECT_STREQ(s.GetValue(), "new");
    EXPECT_EQ(s_Calls, (std::vector<std::string>{"validate2"}));
    // The flag outlives this test and would veto changes in any later one that uses Hook.
    s_Allow = true;
}

TEST(ConsoleVar, SetValueFromPtrReadsTheKindsValue)
{
    CConsoleInt i("TestPtrInt", 0);
    CConsoleFloat f("TestPtrFloat", 0);
    CConsoleBool b("TestPtrBool", false);
    CConsoleString s("TestPtrString", "");
    // The pointer carries no type, so what it points to must match the kind exactly: 4 bytes for
    // int and float, one byte for bool. A string takes the text itself, not a pointer to a
    // pointer.
    int32_t iv = 77;
    float fv = 0.5f;
    uint8_t bv = 1;
    i.SetValueFromPtr(&iv);
    f.SetValueFromPtr(&fv);
    b.SetValueFromPtr(&bv);
    s.SetValueFromPtr("text");
    EXPECT_EQ(*static_cast<const int32_t*>(i.GetValuePtr()), 77);
    EXPECT_EQ(*static_cast<const float*>(f.GetValuePtr()), 0.5f);
    EXPECT_EQ(*static_cast<const uint8_t*>(b.GetValuePtr()), 1);
    EXPECT_STREQ(static_cast<const char*>(s.GetValuePtr()), "text");
}

TEST(ConsoleVar, RegistryIgnoresCaseAndKeepsTheFirstOfEqualNames)
{
    EXPECT_EQ(CConsoleVar::Find("verbose"), &g_VerboseVar);
    CConsoleInt first("TestDupName", 1);
    {
        CConsoleInt second("testdupname", 2);
        // The lookup would match either spelling; the variable registered first keeps the name and
        // the second stays usable but unregistered.
        EXPECT_EQ(CConsoleVar::Find("TESTDUPNAME"), &first);
        EXPECT_TRUE(first.IsRegistered());
        EXPECT_FALSE(second.IsRegistered());
    }
    // The duplicate's destruction leaves the original registered.
    EXPECT_EQ(CConsoleVar::Find("TestDupName"), &first);
    {
        CConsoleInt gone("TestGoneName", 1);
    }
    // Destruction must take the variable out of the registry, or Find would return a pointer to a
    // dead object.
    EXPECT_EQ(CConsoleVar::Find("TestGoneName"), nullptr);
}

TEST(ConsoleVar, ToStringRespectsSmallBuffers)
{
    CConsoleInt i("TestSmallBuf", 123456);
    CConsoleString s("TestSmallBufS", "abcdef");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // Four bytes hold three characters and the terminator. The result counts what was written, not
    // the full length of 6.
    EXPECT_EQ(i.ToString(buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(s.ToString(buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "\"ab");
    // With size 0 there is no room even for a terminator, so nothing is written. A null buffer is
    // treated the same way, whatever size is given.
    EXPECT_EQ(i.ToString(buffer, 0), 0);
    EXPECT_EQ(i.ToString(nullptr, 10), 0);
}

TEST(ConsoleVar, PrintOnlyAtVerbose7)
{
    CConsoleInt i("TestPrintInt", 9);
    CConsoleString s("TestPrintString", "v");
    CZQLogCapture capture;
    i.Print();
    EXPECT_TRUE(capture.Lines().empty());
    g_VerboseVar.SetValue(7);
    i.Print();
    s.Print();
    // Restored before the ASSERT below, which leaves the test at once when it fails.
    g_VerboseVar.SetValue(0);
    auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 2u);
    // rfind with position 0 can match only at the start, so this means "begins with". The text
    // inside the brackets is left unchecked.
    EXPECT_EQ(texts[0].rfind("TestPrintInt [", 0), 0u);
    EXPECT_NE(texts[0].find("]: 9 (ConsoleInt)\n"), std::string::npos);
    // Print shows the string bare, while ToString puts it in quotes.
    EXPECT_NE(texts[1].find("]: v (ConsoleString)\n"), std::string::npos);
}

TEST(ConsoleVar, StringsComeFromTheCountedHeapAndGoBack)
{
    // The counters cover more than this test, so only the difference from these starting values
    // counts. The inner block makes the destructor run before the final comparison.
    int64_t bytes = ZQGetAllocatedBytes();
    int64_t blocks = ZQGetAllocatedBlocks();
    {
        CConsoleString s("TestCounted", "some default");
        EXPECT_GT(ZQGetAllocatedBlocks(), blocks);
        // Longer than the default, so the buffer has to be replaced and the old one must be given
        // back as well.
        s.SetValue("a longer value than the default text");
    }
    EXPECT_EQ(ZQGetAllocatedBytes(), bytes);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}
