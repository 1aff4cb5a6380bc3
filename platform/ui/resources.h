// Stands in for FindResource/LoadResource and LoadBitmap: a program's built-in resources by kind and id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/ui/image.h"

namespace zqplatform {

enum class EZQResourceKind
{
    Bitmap,
    Icon,
    Wave,
    Dialog,
};

struct ZQResourceData
{
    const uint8_t* m_dataP = nullptr;
    size_t m_size = 0;
};

// (kind, id) -> the bytes; an empty result for an id the program lacks.
using ZQResourceProvider = std::function<ZQResourceData(EZQResourceKind kind, uint32_t id)>;

// The program installs its table once at start-up; tests install their own.
ZQResourceProvider SetResourceProvider(ZQResourceProvider provider);
ZQResourceData FindResourceData(EZQResourceKind kind, uint32_t id);

// A bitmap resource decoded into a picture. False when the id is unknown or
// its data does not decode.
bool LoadBitmapResource(uint32_t id, CZQImage& out);

class CZQScopedResourceProvider
{
public:
    explicit CZQScopedResourceProvider(ZQResourceProvider p) : m_Previous(SetResourceProvider(std::move(p))) {}
    ~CZQScopedResourceProvider() { SetResourceProvider(std::move(m_Previous)); }
    CZQScopedResourceProvider(const CZQScopedResourceProvider&) = delete;
    CZQScopedResourceProvider& operator=(const CZQScopedResourceProvider&) = delete;

private:
    ZQResourceProvider m_Previous;
};

} // namespace zqplatform
