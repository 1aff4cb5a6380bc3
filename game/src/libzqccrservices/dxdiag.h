// The diagnostic report: a walk over a tree of containers describing this machine (processor,
// memory, display, sound devices, drivers), written as "name.path = value" lines. The launcher
// writes it to a file; the crash reporter writes the same lines into its report archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libzqbase/consolevar.h"

// A property value, tagged as the provider's variant types are.
struct SDxDiagValue
{
    enum EType
    {
        VT_EMPTY = 0,
        VT_I4 = 3,
        VT_R8 = 5,
        VT_BSTR = 8,
        VT_BOOL = 11,
        VT_UI4 = 19,
        VT_UI8 = 21,
    };
    EType m_type = VT_EMPTY;
    int32_t m_i4 = 0;
    uint32_t m_ui4 = 0;
    uint64_t m_ui8 = 0;
    double m_r8 = 0;
    bool m_bool = false;
    std::wstring m_text;
};

// One container of the provider's tree. Failures are false / null results.
class IDxDiagContainer
{
public:
    virtual ~IDxDiagContainer() = default;
    virtual uint32_t GetNumberOfChildContainers() = 0;
    virtual bool EnumChildContainerNames(uint32_t index, std::wstring& name) = 0;
    virtual std::shared_ptr<IDxDiagContainer> GetChildContainer(const std::wstring& name) = 0;
    virtual uint32_t GetNumberOfProps() = 0;
    virtual bool EnumPropNames(uint32_t index, std::wstring& name) = 0;
    virtual bool GetProp(const std::wstring& name, SDxDiagValue& value) = 0;
};

class IDxDiagProvider
{
public:
    virtual ~IDxDiagProvider() = default;
    // headerVersion 111, WHQL checks off.
    virtual bool Initialize(uint32_t headerVersion, bool allowWhql) = 0;
    virtual std::shared_ptr<IDxDiagContainer> GetRootContainer() = 0;
};

// A container held in memory: the machine provider builds its tree of these; tests build their own.
class CDxDiagTreeContainer : public IDxDiagContainer
{
public:
    void AddProp(const std::wstring& name, const SDxDiagValue& value);
    void AddText(const std::wstring& name, const std::string& text);
    void AddUInt(const std::wstring& name, uint32_t value);
    void AddBool(const std::wstring& name, bool value);
    // The new child (or the existing one of that name).
    std::shared_ptr<CDxDiagTreeContainer> AddChild(const std::wstring& name);

    uint32_t GetNumberOfChildContainers() override;
    bool EnumChildContainerNames(uint32_t index, std::wstring& name) override;
    std::shared_ptr<IDxDiagContainer> GetChildContainer(const std::wstring& name) override;
    uint32_t GetNumberOfProps() override;
    bool EnumPropNames(uint32_t index, std::wstring& name) override;
    bool GetProp(const std::wstring& name, SDxDiagValue& value) override;

private:
    std::vector<std::pair<std::wstring, SDxDiagValue>> m_props;
    std::vector<std::pair<std::wstring, std::shared_ptr<CDxDiagTreeContainer>>> m_children;
};

// Where the report's lines go: a file or an archive member. False when the bytes could not be written.
class IDxDiagSink
{
public:
    virtual ~IDxDiagSink() = default;
    virtual bool Write(const char* data, size_t size) = 0;
};

// The provider's environment, replaceable by tests: whether the component system starts on this
// thread, and the provider's creation (null when it cannot be created).
struct SDxDiagEnvironment
{
    std::function<bool()> m_initialize;
    std::function<std::unique_ptr<IDxDiagProvider>()> m_create;
};
// The previous environment is returned; an empty function restores the machine's.
SDxDiagEnvironment DxDiag_SetEnvironment(SDxDiagEnvironment environment);

// The provider over this machine's facts (the default environment's).
std::unique_ptr<IDxDiagProvider> DxDiag_CreateMachineProvider();

// The report into a sink. Every outcome leaves at least one line: a provider failure is a one-line
// note ("Failed to create DXDiag." ...). noteMissingRoots writes a line for a root container the
// provider lacks instead of skipping it. False only when the component system cannot be started.
bool WriteDxDiag(IDxDiagSink& sink, bool noteMissingRoots);

// One container's properties (first) and, recursively, its children.
void WriteDxDiagContainer(IDxDiagSink& sink, const char* prefixP, IDxDiagContainer& container);

// The report as a file at path, or at the value of CCRDxDiag when path is null. False when the file
// cannot be opened or written (a name that is not a regular file, a link among them, is refused
// without waiting), or the component system cannot be started.
bool WriteDxDiagReport(const char* pathP);

// Wide text to the multibyte code page, at most maxBytes bytes; characters the code page cannot
// hold become '?', so a line is never lost to one of them.
std::string DxDiagNarrow(const std::wstring& text, size_t maxBytes);

// Names of the report's six root containers, in the order they are written.
extern const char* const g_DxDiagRootNames[6];

extern CConsoleString g_CCRDxDiagVar;            // CCRDxDiag
extern CConsoleString g_CCRLogFilenameVar;       // CCR_LogFilename
extern CConsoleString g_CCRPatchLogFilenameVar;  // CCR_PatchLogFilename
