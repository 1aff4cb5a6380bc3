/*
 * Finds the crash reporter's built-in icon and dialog layouts in a table generated at build time,
 * by kind and id. The lookup is handed to the window layer, so install it before a dialog loads.
 */
#include "scathel/scathelresources.h"

// Written by zq_scathelresgen at build time.
extern const SScathelResource g_scathelResources[];
extern const size_t g_scathelResourceCount;

zqplatform::ZQResourceData FindScathelResource(zqplatform::EZQResourceKind kind, uint32_t id)
{
    for (size_t i = 0; i < g_scathelResourceCount; ++i)
    {
        const SScathelResource& r = g_scathelResources[i];
        if (r.m_kind == kind && r.m_id == id)
            return zqplatform::ZQResourceData{r.m_beginP, static_cast<size_t>(r.m_endP - r.m_beginP)};
    }
    return {};
}

void InstallScathelResources() { zqplatform::SetResourceProvider(FindScathelResource); }
