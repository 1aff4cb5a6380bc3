// Helpers of the crash-report tests: a working directory of their own, whole files, random bytes,
// a one-line diagnostic provider, and a ZIP archive read back member by member.
#pragma once

#include <minizip/unzip.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libzqccrservices/dxdiag.h"

inline std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// A fresh directory that is the working directory while the object lives; removed afterwards.
class CScopedWorkDir
{
public:
    explicit CScopedWorkDir(const std::string& name)
        : m_old(std::filesystem::current_path()),
          m_dir(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())))
    {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::filesystem::current_path(m_dir);
    }
    ~CScopedWorkDir()
    {
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    CScopedWorkDir(const CScopedWorkDir&) = delete;
    CScopedWorkDir& operator=(const CScopedWorkDir&) = delete;
    const std::filesystem::path& Path() const { return m_dir; }

private:
    std::filesystem::path m_old, m_dir;
};

// A diagnostic provider with one property, so generated reports are known to the byte.
struct SOneLineProvider : IDxDiagProvider
{
    bool Initialize(uint32_t, bool) override { return true; }
    std::shared_ptr<IDxDiagContainer> GetRootContainer() override
    {
        auto rootP = std::make_shared<CDxDiagTreeContainer>();
        rootP->AddChild(L"DxDiag_SystemInfo")->AddText(L"szProcessorEnglish", "Test CPU");
        return rootP;
    }
    static SDxDiagEnvironment Environment()
    {
        return {[] { return true; }, [] { return std::unique_ptr<IDxDiagProvider>(new SOneLineProvider); }};
    }
};

struct SZipMember
{
    std::string m_name;
    std::string m_data;
    tm_unz m_time;
    unsigned long m_method;
};

// False when the archive cannot be opened or a member fails its check (CRC, length).
inline bool ReadZip(const std::string& path, std::vector<SZipMember>& members)
{
    unzFile zipP = unzOpen64(path.c_str());
    if (!zipP)
        return false;
    bool ok = true;
    for (int rc = unzGoToFirstFile(zipP); ok && rc == UNZ_OK; rc = unzGoToNextFile(zipP))
    {
        unz_file_info64 info;
        char name[1024];
        if (unzGetCurrentFileInfo64(zipP, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zipP) != UNZ_OK)
        {
            ok = false;
            break;
        }
        SZipMember member{name, std::string(), info.tmu_date, info.compression_method};
        char buffer[65536];
        int n;
        while ((n = unzReadCurrentFile(zipP, buffer, sizeof buffer)) > 0)
            member.m_data.append(buffer, static_cast<size_t>(n));
        // Closing checks the CRC of a member read to its end.
        if (n < 0 || unzCloseCurrentFile(zipP) != UNZ_OK || member.m_data.size() != info.uncompressed_size)
            ok = false;
        members.push_back(std::move(member));
    }
    unzClose(zipP);
    return ok;
}

// The members of an archive held in memory (a received upload): read from a file in the test's own
// working folder, which is removed again. False as ReadZip.
inline bool ReadZipBytes(const std::string& bytes, std::vector<SZipMember>& members)
{
    const std::string path = "received.zip";
    WriteFileBytes(path, bytes);
    const bool ok = ReadZip(path, members);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return ok;
}
