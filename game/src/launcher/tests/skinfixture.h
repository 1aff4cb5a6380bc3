// Bitmap resources for the skin tests: solid pictures whose colour tells their id, counted as loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/resources.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/wnd.h"

namespace skintest {

// Serves made-up bitmaps to code under test and counts how often each one is fetched. Add stores a
// picture as BMP bytes, the registered provider hands those bytes out by id, and the load counts
// rise only on a hit. With no picture given, the fill is computed from the id: 186 gives red 186
// and green 22 (1302 & 0xFF).
inline zqplatform::COLORREF ColourOf(uint32_t id)
{
    return zqplatform::RGB(id & 0xFF, (id * 7) & 0xFF, 0x40);
}

class CBitmapSet
{
public:
    CBitmapSet() : m_Scope([this](zqplatform::EZQResourceKind kind, uint32_t id) { return Find(kind, id); }) {}

    void Add(uint32_t id, int w, int h) { Add(id, zqplatform::CZQImage(w, h, ColourOf(id))); }
    void Add(uint32_t id, const zqplatform::CZQImage& image) { m_Files[id] = image.EncodeBmp(); }
    void Remove(uint32_t id) { m_Files.erase(id); }
    int Loads(uint32_t id) { return m_Loads[id]; }
    int TotalLoads()
    {
        int n = 0;
        for (auto& [id, count] : m_Loads)
            n += count;
        return n;
    }

private:
    zqplatform::ZQResourceData Find(zqplatform::EZQResourceKind kind, uint32_t id)
    {
        if (kind != zqplatform::EZQResourceKind::Bitmap)
            return {};
        auto it = m_Files.find(id);
        if (it == m_Files.end())
            return {};
        ++m_Loads[id];
        // Points into the stored vector without copying, so removing or replacing that id ends the
        // data's life.
        return zqplatform::ZQResourceData{it->second.data(), it->second.size()};
    }

    std::map<uint32_t, std::vector<uint8_t>> m_Files;
    std::map<uint32_t, int> m_Loads;
    // Declared last: built after the maps that Find uses and destroyed before them.
    zqplatform::CZQScopedResourceProvider m_Scope;
};

} // namespace skintest
