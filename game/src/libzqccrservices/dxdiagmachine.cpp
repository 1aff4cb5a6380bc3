// The diagnostic provider over this machine: the processor and memory from /proc, the display
// from the X server named by DISPLAY, sound cards from ALSA's /proc tree, devices and their
// drivers from sysfs, and the shared objects this process has loaded.
#include <X11/Xlib.h>
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "libzqccrservices/dxdiag.h"

// Appends without looking for an existing name. GetProp returns the first match, so a name added
// twice would be listed twice with the first value; callers keep names unique within a container.
void CDxDiagTreeContainer::AddProp(const std::wstring& name, const SDxDiagValue& value)
{
    m_props.emplace_back(name, value);
}

void CDxDiagTreeContainer::AddText(const std::wstring& name, const std::string& text)
{
    SDxDiagValue value;
    value.m_type = SDxDiagValue::VT_BSTR;
    // Machine texts are UTF-8 or plain ASCII; mbstowcs would need the process's locale.
    for (unsigned char c : text)
        value.m_text += static_cast<wchar_t>(c < 0x80 ? c : L'?');
    AddProp(name, value);
}

void CDxDiagTreeContainer::AddUInt(const std::wstring& name, uint32_t v)
{
    SDxDiagValue value;
    value.m_type = SDxDiagValue::VT_UI4;
    value.m_ui4 = v;
    AddProp(name, value);
}

void CDxDiagTreeContainer::AddBool(const std::wstring& name, bool v)
{
    SDxDiagValue value;
    value.m_type = SDxDiagValue::VT_BOOL;
    value.m_bool = v;
    AddProp(name, value);
}

// Reusing an existing child keeps names unique, which the lookup by name relies on. The result
// shares ownership with the tree, so a caller can go on filling the child in place.
std::shared_ptr<CDxDiagTreeContainer> CDxDiagTreeContainer::AddChild(const std::wstring& name)
{
    for (auto& child : m_children)
        if (child.first == name)
            return child.second;
    m_children.emplace_back(name, std::make_shared<CDxDiagTreeContainer>());
    return m_children.back().second;
}

uint32_t CDxDiagTreeContainer::GetNumberOfChildContainers() { return static_cast<uint32_t>(m_children.size()); }

bool CDxDiagTreeContainer::EnumChildContainerNames(uint32_t index, std::wstring& name)
{
    // An index past the end returns false and leaves name untouched. Valid indexes follow the
    // order of insertion, which is therefore the order of the report's lines.
    if (index >= m_children.size())
        return false;
    name = m_children[index].first;
    return true;
}

// Matches the exact name and returns null when there is none. The shared pointer keeps the child
// alive even after the tree that held it is gone.
std::shared_ptr<IDxDiagContainer> CDxDiagTreeContainer::GetChildContainer(const std::wstring& name)
{
    for (auto& child : m_children)
        if (child.first == name)
            return child.second;
    return nullptr;
}

uint32_t CDxDiagTreeContainer::GetNumberOfProps() { return static_cast<uint32_t>(m_props.size()); }

bool CDxDiagTreeContainer::EnumPropNames(uint32_t index, std::wstring& name)
{
    if (index >= m_props.size())
        return false;
    name = m_props[index].first;
    return true;
}

bool CDxDiagTreeContainer::GetProp(const std::wstring& name, SDxDiagValue& value)
{
    for (auto& prop : m_props)
        if (prop.first == name)
        {
            value = prop.second;
            return true;
        }
    return false;
}

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    // Cannot fail here, because the search above already found a character that is not blank.
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // When the file is missing or empty, line stays empty and so does the result; callers use this
    // for sysfs entries that not every device has.
    std::getline(in, line);
    return Trim(line);
}

// "key : value" lines (cpuinfo, meminfo): the first value of each key.
std::map<std::string, std::string> ReadKeyValues(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        // Splits at the first colon, so a value that contains colons itself stays whole.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // emplace keeps an existing entry. cpuinfo repeats its keys for each processor, so the
        // values are those of the first one.
        values.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return values;
}

std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, not an error.
    if (DIR* dirP = opendir(path.c_str()))
    {
        while (dirent* entryP = readdir(dirP))
            if (entryP->d_name[0] != '.')
                names.push_back(entryP->d_name);
        closedir(dirP);
    }
    // readdir promises no order; sorting keeps the numbers given to the devices the same from run
    // to run while the hardware is unchanged.
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for the terminator written
    // below. An error gives -1 and leads to an empty name.
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    buffer[n] = '\0';
    std::string target = buffer;
    // Only the last component is wanted: "../../bus/pci/drivers/abc" gives "abc".
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

void AddSystemInfo(CDxDiagTreeContainer& info)
{
    // Zero-filled and passed one byte short, so the name is terminated even if the host name had
    // to be cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    info.AddText(L"szMachineNameEnglish", host);
    utsname uts{};
    if (uname(&uts) == 0)
    {
        info.AddText(L"szOSEnglish", std::string(uts.sysname) + " " + uts.release);
        info.AddText(L"szOSExLongEnglish", std::string(uts.sysname) + " " + uts.release + " " + uts.version + " " + uts.machine);
    }

    auto cpu = ReadKeyValues("/proc/cpuinfo");
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // Some architectures have no "model name" line in cpuinfo, hence the fallback text.
    std::string model = cpu.count("model name") ? cpu["model name"] : std::string("Unknown processor");
    std::ostringstream processor;
    processor << model << ", " << processors << " CPUs";
    info.AddText(L"szProcessorEnglish", processor.str());
    // sysconf returns -1 on failure, which the cast would turn into a huge count, so it becomes 0.
    info.AddUInt(L"dwNumProcessors", processors > 0 ? static_cast<uint32_t>(processors) : 0);
    // Left out of the report when cpuinfo gives no clock rate. The fraction is dropped: "2400.125"
    // is stored as 2400.
    if (cpu.count("cpu MHz"))
        info.AddUInt(L"dwProcessorSpeed", static_cast<uint32_t>(std::atof(cpu["cpu MHz"].c_str())));

    auto mem = ReadKeyValues("/proc/meminfo");
    // strtoull stops at the blank, so "16384000 kB" gives 16384000; a missing key gives an empty
    // string and thus 0. From that total come 16777216000 bytes and the text "16000MB RAM".
    uint64_t totalKb = std::strtoull(mem["MemTotal"].c_str(), nullptr, 10);
    uint64_t availKb = std::strtoull(mem["MemAvailable"].c_str(), nullptr, 10);
    SDxDiagValue physical;
    // The byte count needs the 64-bit type, since 32 bits end at 4 GB.
    physical.m_type = SDxDiagValue::VT_UI8;
    physical.m_ui8 = totalKb * 1024;
    info.AddProp(L"ullPhysicalMemory", physical);
    info.AddText(L"szPhysicalMemoryEnglish", std::to_string(totalKb / 1024) + "MB RAM");
    // Both figures are derived from physical memory, MemTotal and MemAvailable; swap does not
    // enter into them.
    info.AddText(L"szPageFileEnglish", std::to_string((totalKb - availKb) / 1024) + "MB used, " +
                                           std::to_string(availKb / 1024) + "MB available");
    info.AddBool(L"bIsD3DDebugRuntime", false);
}

// Errors of an X connection that goes away while it is asked must not end the process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

void AddDisplayDevices(CDxDiagTreeContainer& devices)
{
    const char* displayNameP = getenv("DISPLAY");
    // Without an X display the container stays empty but still exists, so the rest of the report
    // is unaffected.
    if (!displayNameP || !*displayNameP)
        return;
    // Xlib keeps one error handler for the whole process, so the old one is put back at the end,
    // also when the display could not be opened.
    XErrorHandler oldHandler = XSetErrorHandler(IgnoreXError);
    Display* displayP = XOpenDisplay(displayNameP);
    if (displayP)
    {
        for (int screen = 0; screen < ScreenCount(displayP); ++screen)
        {
            auto device = devices.AddChild(std::to_wstring(screen));
            const int width = DisplayWidth(displayP, screen);
            const int height = DisplayHeight(displayP, screen);
            const int depth = DefaultDepth(displayP, screen);
            std::ostringstream description;
            description << ServerVendor(displayP) << " X server " << VendorRelease(displayP);
            device->AddText(L"szDescription", description.str());
            device->AddText(L"szDisplayName", DisplayString(displayP));
            device->AddUInt(L"dwWidth", static_cast<uint32_t>(width));
            device->AddUInt(L"dwHeight", static_cast<uint32_t>(height));
            device->AddUInt(L"dwBpp", static_cast<uint32_t>(depth));
            std::ostringstream mode;
            // A 1920 by 1080 screen of depth 24 reads "1920 x 1080 (24 bit)".
            mode << width << " x " << height << " (" << depth << " bit)";
            device->AddText(L"szDisplayModeEnglish", mode.str());
            device->AddUInt(L"dwDisplayMemoryMM", static_cast<uint32_t>(DisplayWidthMM(displayP, screen)));
            device->AddText(L"szMonitorName", std::to_string(DisplayWidthMM(displayP, screen)) + " x " +
                                                  std::to_string(DisplayHeightMM(displayP, screen)) + " mm");
        }
        // The vendor and display strings belong to the connection; AddText and the stream have
        // copied them by now, so closing it is the last step.
        XCloseDisplay(displayP);
    }
    XSetErrorHandler(oldHandler);
}

void AddSound(CDxDiagTreeContainer& sound)
{
    auto devices = sound.AddChild(L"DxDiag_SoundDevices");
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    int index = 0;
    // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" then an indented detail line.
    while (std::getline(cards, line))
    {
        size_t bracket = line.find('[');
        // The two searches come first in the test below: a line holding both "[" and "]:" has at
        // least two characters, so line[0] and line[1] exist. Detail lines start with several
        // blanks and are passed over.
        size_t colon = line.find("]:");
        if (bracket == std::string::npos || colon == std::string::npos || line[0] != ' ' || line[1] == ' ')
            continue;
        // Numbers the cards in the order they are listed and does not take over the number printed
        // in the line.
        auto device = devices->AddChild(std::to_wstring(index++));
        std::string rest = Trim(line.substr(colon + 2));
        // The blanks around the dash matter. In "HDA-Intel - HDA Intel PCH" the hyphen of the
        // driver name does not match, so the driver is "HDA-Intel", the description "HDA Intel
        // PCH", and the device id, taken from the brackets, "PCH".
        size_t dash = rest.find(" - ");
        device->AddText(L"szDescription", dash == std::string::npos ? rest : rest.substr(dash + 3));
        device->AddText(L"szDriverName", dash == std::string::npos ? std::string() : rest.substr(0, dash));
        device->AddText(L"szGuidDeviceID", Trim(line.substr(bracket + 1, colon - bracket - 1)));
    }
}

void AddSystemDevices(CDxDiagTreeContainer& devices)
{
    int index = 0;
    for (const std::string& slot : ListDirectory("/sys/bus/pci/devices"))
    {
        const std::string base = "/sys/bus/pci/devices/" + slot;
        auto device = devices.AddChild(std::to_wstring(index++));
        device->AddText(L"szDescription", "PCI " + slot + " class " + ReadFirstLine(base + "/class"));
        // sysfs writes the ids with their 0x prefix, which is kept: vendor 0x1234 and device
        // 0x1111 give "PCI\VEN_0x1234&DEV_0x1111".
        device->AddText(L"szDeviceID", "PCI\\VEN_" + ReadFirstLine(base + "/vendor") + "&DEV_" +
                                           ReadFirstLine(base + "/device"));
        // The link exists only while a driver is bound to the device; otherwise no Drivers child
        // is added.
        const std::string driver = LinkTarget(base + "/driver");
        if (!driver.empty())
        {
            auto drivers = device->AddChild(L"Drivers");
            auto entry = drivers->AddChild(L"0");
            entry->AddText(L"szName", driver);
            // Many modules publish no version file, and the text is then empty.
            entry->AddText(L"szVersion", ReadFirstLine("/sys/module/" + driver + "/version"));
        }
    }
}

void AddFiles(CDxDiagTreeContainer& files)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // A library is mapped in several segments, each with a line of its own, so paths already
    // reported are remembered.
    std::set<std::string> seen;
    int index = 0;
    while (std::getline(maps, line))
    {
        // The columns before the path (addresses, permissions, offset, device, inode) hold no
        // slash, so the first one starts the path. Anonymous mappings have none and are skipped.
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        // Searching for ".so" anywhere also finds versioned names such as "libm.so.6". The path is
        // inserted into seen only after that test passed.
        if (path.find(".so") == std::string::npos || !seen.insert(path).second)
            continue;
        auto file = files.AddChild(std::to_wstring(index++));
        file->AddText(L"szName", path.substr(path.rfind('/') + 1));
        file->AddText(L"szPath", path);
        // For a library deleted since it was loaded, the kernel adds " (deleted)" to the path, so
        // this check gives false.
        file->AddBool(L"bExists", access(path.c_str(), F_OK) == 0);
    }
}

// Takes a snapshot of the machine in Initialize and serves it from memory afterwards.
// GetRootContainer returns null until Initialize has succeeded; calling Initialize again builds a
// new tree, while containers handed out earlier stay valid through their shared pointers.
class CMachineProvider : public IDxDiagProvider
{
public:
    bool Initialize(uint32_t headerVersion, bool) override
    {
        if (headerVersion != 111)
            return false;
        m_rootP = std::make_shared<CDxDiagTreeContainer>();
        AddSystemInfo(*m_rootP->AddChild(L"DxDiag_SystemInfo"));
        AddDisplayDevices(*m_rootP->AddChild(L"DxDiag_DisplayDevices"));
        AddSound(*m_rootP->AddChild(L"DxDiag_DirectSound"));
        // Nothing is collected for this root, but it has to exist: a missing root would produce a
        // "root key" note when the caller asks for such notes.
        m_rootP->AddChild(L"DxDiag_DirectMusic");
        AddSystemDevices(*m_rootP->AddChild(L"DxDiag_SystemDevices"));
        AddFiles(*m_rootP->AddChild(L"DxDiag_DirectXFiles"));
        return true;
    }
    std::shared_ptr<IDxDiagContainer> GetRootContainer() override { return m_rootP; }

private:
    std::shared_ptr<CDxDiagTreeContainer> m_rootP;
};

} // namespace

// Creation gathers nothing yet; the reading of /proc, sysfs and the X server happens in
// Initialize.
std::unique_ptr<IDxDiagProvider> DxDiag_CreateMachineProvider() { return std::make_unique<CMachineProvider>(); }
