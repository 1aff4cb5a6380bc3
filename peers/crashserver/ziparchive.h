// The crash server's own reader of a received report archive (a ZIP file): each member's name and
// bytes, inflated and checked against the stored CRC and sizes. Nothing is shared with the client's
// archive library, so a test that checks an upload member by member does not take the writer's word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqcrashpeer {

struct ZipMember
{
    std::string m_name;
    std::string m_data;
    uint16_t m_method = 0;      // 0 stored, 8 deflated
};

// Members in the order of the central directory. False with error set when the archive is not
// well formed, a member uses another method, or a member's bytes do not match its CRC or sizes.
bool ReadZipArchive(const std::string& archive, std::vector<ZipMember>& members, std::string& error);

} // namespace zqcrashpeer
