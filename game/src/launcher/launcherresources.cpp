/*
 * Looks up built-in resources by a linear scan of the generated table, and registers that lookup
 * with the window layer.
 */
#include "launcher/launcherresources.h"

// Written by zq_resgen at build time.
extern const SLauncherResource g_launcherResources[];
extern const size_t g_launcherResourceCount;

zqplatform::ZQResourceData FindLauncherResource(zqplatform::EZQResourceKind kind, uint32_t id)
{
    for (size_t i = 0; i < g_launcherResourceCount; ++i) {
        const SLauncherResource& r = g_launcherResources[i];
        // Kind and id must both match, so kinds may share an id; the first match wins.
        if (r.m_kind == kind && r.m_id == id)
            return zqplatform::ZQResourceData{r.m_beginP, static_cast<size_t>(r.m_endP - r.m_beginP)};
    }
    return {};
}

void InstallLauncherResources()
{
    zqplatform::SetResourceProvider(FindLauncherResource);
}

const SLauncherResource* LauncherResources(size_t& count)
{
    count = g_launcherResourceCount;
    return g_launcherResources;
}
