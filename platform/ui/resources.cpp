/*
 * Keeps one process-wide provider function behind a mutex and answers each request for built-in
 * data through it; a bitmap is fetched the same way and then decoded.
 */
#include "platform/ui/resources.h"

#include <mutex>

namespace zqplatform {

namespace {

std::mutex& ProviderMutex()
{
    static std::mutex s_Mutex;
    return s_Mutex;
}

ZQResourceProvider& Provider()
{
    static ZQResourceProvider s_Provider;
    return s_Provider;
}

} // namespace

ZQResourceProvider SetResourceProvider(ZQResourceProvider provider)
{
    std::lock_guard<std::mutex> guard(ProviderMutex());
    ZQResourceProvider previous = std::move(Provider());
    Provider() = std::move(provider);
    return previous;
}

ZQResourceData FindResourceData(EZQResourceKind kind, uint32_t id)
{
    ZQResourceProvider provider;
    {
        // Only the copy is made under the lock. The call comes after release, so a provider may
        // itself use these functions without deadlocking.
        std::lock_guard<std::mutex> guard(ProviderMutex());
        provider = Provider();
    }
    if (!provider)
        return {};
    return provider(kind, id);
}

bool LoadBitmapResource(uint32_t id, CZQImage& out)
{
    ZQResourceData data = FindResourceData(EZQResourceKind::Bitmap, id);
    if (!data.m_dataP)
        return false;
    return out.DecodeBmp(data.m_dataP, data.m_size);
}

} // namespace zqplatform
