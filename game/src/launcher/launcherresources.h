// The launcher's built-in resources (bitmaps, icon, sounds, dialog layouts) by kind and id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/resources.h"

struct SLauncherResource
{
    zqplatform::EZQResourceKind m_kind;
    uint32_t m_id;
    const uint8_t* m_beginP;
    const uint8_t* m_endP;
};

// The bytes of one resource; empty when the launcher has none of that kind and id.
zqplatform::ZQResourceData FindLauncherResource(zqplatform::EZQResourceKind kind, uint32_t id);
// Makes the launcher's resources the ones the window layer loads from.
void InstallLauncherResources();
// Every resource, for listing and checks.
const SLauncherResource* LauncherResources(size_t& count);
