// The library's version, constants, update-file kinds, and its load and unload work.
#include "mendrel/mendrel.h"
#include "mendrel/mendrellog.h"

// A const array at namespace scope stays local to its file unless an extern declaration came
// first, so the headers included above have to stay ahead of these definitions for other files to
// link to them.
const char MENDREL_ELEM_MENDREL[] = "mendrel";
const char MENDREL_ELEM_OPTS[] = "opts";
const char MENDREL_ELEM_FILES[] = "files";
const char MENDREL_ELEM_FILE[] = "f";
const char MENDREL_ELEM_P2PDL[] = "p2pdl";
const char MENDREL_ELEM_DELETE[] = "delete";
const char MENDREL_ELEM_DELETEDFILE[] = "x";
const char MENDREL_ELEM_SECINFO[] = "sec";
const char MENDREL_ELEM_SIGNATURE_DFLT[] = "sig";
const char ATTR_MENDREL_MENDREL_VERSION[] = "pvers";
const char ATTR_MENDREL_GAME_TITLE[] = "title";
const char ATTR_MENDREL_TITLE_VERSION[] = "tvers";
const char ATTR_MENDREL_RECOVERY[] = "rcvry";
const char ATTR_MENDREL_TOTAL_BYTES[] = "tb";
const char ATTR_MENDREL_TOTAL_COMPR_FILES[] = "tz";
const char ATTR_MENDREL_TOTAL_COMPR_BYTES[] = "tzb";
const char ATTR_MENDREL_TOTAL_PATCHED_FILES[] = "tp";
const char ATTR_MENDREL_TOTAL_PATCHED_BYTES[] = "tpb";
const char ATTR_FILES_DIGEST[] = "digest";
const char ATTR_FILE_DIGEST[] = "d";
const char ATTR_FILE_LEN_FINAL[] = "l";
const char ATTR_FILE_LEN_COMPR[] = "lz";
const char ATTR_FILE_LEN_PATCH[] = "lp";
const char ATTR_FILE_VERSION[] = "v";
const char CONTROLFILE_EXTENSION[] = "xml";
const char CONTROLFILE_EXTENSIONZ[] = "zcf";
const char PATCH_CONTROLFILE_PREFIX[] = "patchcf";
const char RECOVERY_CONTROLFILE_NAME[] = "recoverycf.xml";
// ValidateAndLoadMendrelInfo appends this straight to a URL base that already ends in a separator,
// so the name carries none of its own.
const char RECOVERY_CONTROLFILE_NAMEZ[] = "recoverycf.zcf";

MENDREL_C_EXPORT int Mendrel_GetDllVersion()
{
    return MENDREL_DLL_VERSION;
}

MENDREL_EXPORT const char* Mendrel_GetUpdateFileTypeExtension(EUpdateFileType kind)
{
    // Switching on the int rather than the enum lets a number outside EUpdateFileType reach the
    // default and give "?". The results are string literals, so a caller must neither change nor
    // free them.
    switch (static_cast<int>(kind)) {
    case UPDATEFILE_ANY: return "*";
    case UPDATEFILE_Z: return "z";
    case UPDATEFILE_RTP: return "rtp";
    case UPDATEFILE_MLP: return "mlp";
    case UPDATEFILE_CAB: return "cab";
    default: return "?";
    }
}

// Unloading the library closes its log; per-thread buffers are thread_local and go with
// their threads.
__attribute__((destructor)) static void MendrelUnload()
{
    // With no log open this writes and closes nothing.
    Mendrel_DisableDiagnostics();
}
