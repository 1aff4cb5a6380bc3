// The run entry points: each forwards to the process-wide patch manager.
#include "mendrel/mendrel.h"
#include "mendrel/patchmanager.h"

MENDREL_C_EXPORT EMendrelResult Mendrel_PatchCheck(const CMendrelInfo* info)
{
    return GetPatchManager().PatchCheck(info);
}

MENDREL_C_EXPORT EMendrelResult Mendrel_PatchDirectory(const CMendrelInfo* info)
{
    return GetPatchManager().PatchDirectory(info);
}

MENDREL_C_EXPORT EMendrelResult Mendrel_RecoverDirectory(const CMendrelInfo* info)
{
    return GetPatchManager().RecoverDirectory(info);
}
