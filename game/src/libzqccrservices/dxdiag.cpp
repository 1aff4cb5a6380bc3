/*
 * Turns the diagnostic provider's container tree into text lines and sends them to a sink.
 * WriteDxDiagReport opens the file and calls WriteDxDiag, which obtains a provider from the
 * current environment, initializes it, and walks the named root containers through the recursive
 * WriteDxDiagContainer. The walk ignores the results of single writes; the sinks remember a
 * failure instead, and the file report reads it at the end. The environment is shared between
 * threads under a mutex and copied before use.
 */
#include "libzqccrservices/dxdiag.h"
#include "libzqbase/zqstream.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <mutex>

CConsoleString g_CCRDxDiagVar("CCRDxDiag", "DXDiagOutput.txt", "No Description.");
CConsoleString g_CCRLogFilenameVar("CCR_LogFilename", "CCRLog.txt", "No Description.");
CConsoleString g_CCRPatchLogFilenameVar("CCR_PatchLogFilename", "mendrel.log", "No Description.");

// Each name serves twice: as the key looked up under the provider's root and as the prefix of the
// lines below it. A provider has to use exactly these spellings.
const char* const g_DxDiagRootNames[6] = {
    "DxDiag_SystemInfo", "DxDiag_DisplayDevices", "DxDiag_DirectSound",
    "DxDiag_DirectMusic", "DxDiag_SystemDevices", "DxDiag_DirectXFiles",
};

namespace {

// A line's text before its line ending, as the provider's wide text converts into it.
constexpr size_t kLineBytes = 1024;
constexpr size_t kTextValueChars = 255;
constexpr size_t kNameChars = 256;

std::mutex s_EnvironmentMutex;
SDxDiagEnvironment s_Environment;

// Returns a copy, so the provider's functions run without the mutex held and a concurrent
// DxDiag_SetEnvironment cannot change them midway. Empty functions are filled in on the copy only;
// the stored environment keeps them empty.
SDxDiagEnvironment CurrentEnvironment()
{
    std::lock_guard<std::mutex> guard(s_EnvironmentMutex);
    SDxDiagEnvironment environment = s_Environment;
    if (!environment.m_initialize)
        environment.m_initialize = [] { return true; };
    if (!environment.m_create)
        environment.m_create = [] { return DxDiag_CreateMachineProvider(); };
    return environment;
}

std::wstring ValueText(const SDxDiagValue& value)
{
    // Ample for the numeric cases: the longest 64-bit value has 20 digits. Text does not pass
    // through this buffer and is cut to 255 characters instead.
    wchar_t buffer[64];
    switch (value.m_type)
    {
    case SDxDiagValue::VT_I4:
        swprintf(buffer, 64, L"%d", value.m_i4);
        return buffer;
    case SDxDiagValue::VT_UI4:
        swprintf(buffer, 64, L"%u", value.m_ui4);
        return buffer;
    case SDxDiagValue::VT_UI8:
        swprintf(buffer, 64, L"%llu", static_cast<unsigned long long>(value.m_ui8));
        return buffer;
    case SDxDiagValue::VT_R8:
        swprintf(buffer, 64, L"%g", value.m_r8);
        return buffer;
    case SDxDiagValue::VT_BSTR:
        return value.m_text.substr(0, kTextValueChars);
    case SDxDiagValue::VT_BOOL:
        return value.m_bool ? L"true" : L"false";
    default:
        return std::wstring();
    }
}

bool WriteLine(IDxDiagSink& sink, const std::wstring& text)
{
    // The line ending is added after the cut, so a long line still ends in one CR LF.
    std::string line = DxDiagNarrow(text, kLineBytes - 2);
    line += "\r\n";
    return sink.Write(line.data(), line.size());
}

bool WriteText(IDxDiagSink& sink, const std::string& text)
{
    return sink.Write(text.data(), text.size());
}

std::wstring Widen(const char* textP)
{
    std::wstring out;
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would turn it
    // into a negative value first.
    for (const char* p = textP; *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

// Remembers whether anything reached the underlying sink.
class CCountingSink : public IDxDiagSink
{
public:
    explicit CCountingSink(IDxDiagSink& inner) : m_inner(inner) {}
    bool Write(const char* data, size_t size) override
    {
        // Counts the bytes offered, even when the inner write then fails, so WriteDxDiag adds its
        // "no information" note only if no line was attempted at all.
        m_bytes += size;
        // A failure sticks: later writes are still passed on, but each of them returns false.
        if (!m_inner.Write(data, size))
            m_failed = true;
        return !m_failed;
    }
    IDxDiagSink& m_inner;
    size_t m_bytes = 0;
    bool m_failed = false;
};

// Borrows the FILE and never closes it. The owner must close it and add the result of fclose to
// m_failed, because buffered data may fail only then.
class CFileSink : public IDxDiagSink
{
public:
    explicit CFileSink(FILE* fileP) : m_fileP(fileP) {}
    bool Write(const char* data, size_t size) override
    {
        if (size && fwrite(data, 1, size, m_fileP) != size)
            m_failed = true;
        return !m_failed;
    }
    FILE* m_fileP;
    bool m_failed = false;
};

} // namespace

SDxDiagEnvironment DxDiag_SetEnvironment(SDxDiagEnvironment environment)
{
    std::lock_guard<std::mutex> guard(s_EnvironmentMutex);
    // The previous environment is returned as stored, with functions possibly empty, so handing it
    // back later restores the same state, defaults included.
    SDxDiagEnvironment previous = s_Environment;
    s_Environment = std::move(environment);
    return previous;
}

std::string DxDiagNarrow(const std::wstring& text, size_t maxBytes)
{
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t c : text)
    {
        // Converting a null character would put a terminator byte into the middle of the line, so
        // the text ends here.
        if (c == L'\0')
            break;
        size_t n = wcrtomb(buffer, c, &state);
        if (n == static_cast<size_t>(-1))
        {
            // After a failed conversion the state is unspecified, so it is reset before the next
            // character.
            state = std::mbstate_t{};
            buffer[0] = '?';
            n = 1;
        }
        // A character is kept whole or dropped whole. With a limit of 4 and two-byte characters
        // after one ASCII letter, the sizes go 1, 3, 5, and the result stops at 3 bytes.
        if (out.size() + n > maxBytes)
            break;
        out.append(buffer, n);
    }
    return out;
}

// A property dwNumProcessors of value 8 under the prefix DxDiag_SystemInfo gives
// "DxDiag_SystemInfo.dwNumProcessors = 8". The recursion ends only at containers without children,
// so the provider's tree must not contain a cycle.
void WriteDxDiagContainer(IDxDiagSink& sink, const char* prefixP, IDxDiagContainer& container)
{
    const std::wstring prefix = prefixP ? Widen(prefixP) : std::wstring();
    const uint32_t props = container.GetNumberOfProps();
    for (uint32_t i = 0; i < props; ++i)
    {
        std::wstring name;
        SDxDiagValue value;
        if (!container.EnumPropNames(i, name) || !container.GetProp(name, value))
            continue;
        // Cut only after GetProp, which needs the full name to find the value.
        name.resize(std::min(name.size(), kNameChars - 1));
        std::wstring line = prefix.empty() ? name : prefix + L"." + name;
        WriteLine(sink, line + L" = " + ValueText(value));
    }

    const uint32_t children = container.GetNumberOfChildContainers();
    for (uint32_t i = 0; i < children; ++i)
    {
        std::wstring name;
        if (!container.EnumChildContainerNames(i, name))
            continue;
        name.resize(std::min(name.size(), kNameChars - 1));
        std::shared_ptr<IDxDiagContainer> childP = container.GetChildContainer(name);
        if (!childP)
            continue;
        std::wstring childPrefix = prefix.empty() ? name : prefix + L"." + name;
        WriteDxDiagContainer(sink, DxDiagNarrow(childPrefix, kLineBytes).c_str(), *childP);
    }
}

bool WriteDxDiag(IDxDiagSink& target, bool noteMissingRoots)
{
    CCountingSink sink(target);
    SDxDiagEnvironment environment = CurrentEnvironment();
    if (!environment.m_initialize())
    {
        WriteText(sink, "Failed to initialize DXDiag.\r\n");
        return false;
    }
    std::unique_ptr<IDxDiagProvider> providerP = environment.m_create();
    if (!providerP)
    {
        WriteText(sink, "Failed to create DXDiag.\r\n");
        return true;
    }
    // Has to come before GetRootContainer: the machine provider builds its tree in this call and
    // has no root until then.
    if (!providerP->Initialize(111, false))
    {
        WriteText(sink, "Failed to initialize DXDiagProfider.\r\n");
        return true;
    }
    std::shared_ptr<IDxDiagContainer> rootP = providerP->GetRootContainer();
    if (!rootP)
    {
        WriteText(sink, "Failed to get DXDiagRootContainer.\r\n");
        return true;
    }
    for (const char* nameP : g_DxDiagRootNames)
    {
        std::shared_ptr<IDxDiagContainer> containerP = rootP->GetChildContainer(Widen(nameP));
        if (containerP)
            WriteDxDiagContainer(sink, nameP, *containerP);
        else if (noteMissingRoots)
            WriteText(sink, std::string("Failed to to find root key \"") + nameP + "\".\r\n");
    }
    // A report without a line would look like one still being written; say why it is empty.
    if (sink.m_bytes == 0)
        WriteText(sink, "The diagnostic provider returned no information.\r\n");
    return true;
}

bool WriteDxDiagReport(const char* pathP)
{
    std::string path = pathP ? pathP : g_CCRDxDiagVar.GetValue();
    // Binary: each line carries its own CR LF, written once. A regular file only: a pipe planted
    // under the name would hold the writer for ever, a link would send the report elsewhere.
    FILE* fileP = OpenRegularFile(path.c_str(), "wb", nullptr);
    if (!fileP)
        return false;
    CFileSink sink(fileP);
    bool ok = WriteDxDiag(sink, false);
    // fclose flushes what is still buffered, so a full disk may show up only here.
    if (fclose(fileP) != 0)
        sink.m_failed = true;
    return ok && !sink.m_failed;
}
