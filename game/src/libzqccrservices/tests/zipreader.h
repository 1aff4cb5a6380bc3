// Reads a ZIP archive back member by member, for tests of the report archive.
#pragma once

#include <minizip/unzip.h>

#include <string>
#include <vector>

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
