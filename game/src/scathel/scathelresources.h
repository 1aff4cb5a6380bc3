// The crash reporter's built-in resources (icon 128, dialog layouts 102 and 100) by kind and id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/resources.h"

struct SScathelResource
{
    zqplatform::EZQResourceKind m_kind;
    uint32_t m_id;
    const uint8_t* m_beginP;
    const uint8_t* m_endP;
};

zqplatform::ZQResourceData FindScathelResource(zqplatform::EZQResourceKind kind, uint32_t id);
// Makes the crash reporter's resources the ones the window layer loads from.
void InstallScathelResources();
