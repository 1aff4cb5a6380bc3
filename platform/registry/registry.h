// Stands in for RegOpenKeyExA, RegQueryValueExA, RegSetValueExA and RegDeleteValueA: the few
// values the launcher keeps ("Update Server", "Last_WorldName", "HelperDlg_ShowAgain") in one
// small text file. Every write replaces the file atomically (a new file renamed over the old),
// so a reader or a crash never sees half a store.
//
// Keys and value names are compared without regard to case, as the Windows registry does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqplatform {

enum EZQRegistryRoot : int
{
    ZQ_HKEY_LOCAL_MACHINE = 0,
    ZQ_HKEY_CURRENT_USER = 1,
};

enum EZQRegistryResult : int
{
    ZQREG_OK = 0,
    ZQREG_NOTFOUND = 2,   // no such key or value (ERROR_FILE_NOT_FOUND)
    ZQREG_WRONGTYPE = 13, // the value exists with another type (ERROR_INVALID_DATA)
    ZQREG_MOREDATA = 234, // the value does not fit the buffer (ERROR_MORE_DATA)
    ZQREG_IOERROR = 1021, // the store could not be read or written
};

// The file that holds the store. Until set: $ZQ_REGISTRY_FILE, else
// $XDG_CONFIG_HOME/zq/registry (or ~/.config/zq/registry). An empty path restores that default.
void SetRegistryFile(const std::string& path);
std::string GetRegistryFile();

// Reads a string value into bufferP (size bytes). The buffer is always terminated: on any result
// but ZQREG_OK it holds "". A value of size or more characters is ZQREG_MOREDATA, never cut.
int RegistryReadString(EZQRegistryRoot root, const char* keyP, const char* nameP, char* bufferP, size_t size);
// Reads a 32-bit value.
int RegistryReadDword(EZQRegistryRoot root, const char* keyP, const char* nameP, uint32_t& value);

// Write or replace one value (creating its key); ZQREG_IOERROR when the store cannot be written.
int RegistryWriteString(EZQRegistryRoot root, const char* keyP, const char* nameP, const char* valueP);
int RegistryWriteDword(EZQRegistryRoot root, const char* keyP, const char* nameP, uint32_t value);
// Removes one value; ZQREG_NOTFOUND when it was not there.
int RegistryDeleteValue(EZQRegistryRoot root, const char* keyP, const char* nameP);

// Installs a store file for the lifetime of the object (tests).
class CZQScopedRegistryFile
{
public:
    explicit CZQScopedRegistryFile(const std::string& path);
    ~CZQScopedRegistryFile();
    CZQScopedRegistryFile(const CZQScopedRegistryFile&) = delete;
    CZQScopedRegistryFile& operator=(const CZQScopedRegistryFile&) = delete;

private:
    std::string m_Previous;
    bool m_HadPrevious;
};

} // namespace zqplatform
