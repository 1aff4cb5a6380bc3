// Validation of the caller's CMendrelInfo into the settings of one run.
#pragma once

#include "mendrel/mendrel.h"

#include <string>

struct CMendrelRunInfo {
    std::string m_productCode;
    uint32_t m_options = 0;
    int32_t m_reserved = 0;
    void* m_userContext = nullptr;
    bool m_fastCheckAllowed = false;
    bool m_fullCheckRequired = false;     // recovery runs without the fast-check option
    std::string m_urlBase;                // ends with a separator; "mendrel/" added for self-updates
    std::string m_recoveryControlFileUrl; // m_urlBase + "recoverycf.zcf", without the request argument
    std::string m_targetDir;              // full path ending in a separator
    std::string m_downloadSubdir;
    std::string m_downloadDir;            // m_targetDir + subdir + '\'
    std::string m_undoSubdir;
    std::string m_undoDir;
};

// Checks and loads a run's record (the first step of every run). Clears the abort flag first;
// the caller resets its own queues and maps. Returns 1, or -1 (size), -31 (missing text or a
// subdirectory name with a path), -27 (target directory missing or not readable and writable),
// having touched no file.
EMendrelResult ValidateAndLoadMendrelInfo(const CMendrelInfo* info, bool recoveryRun,
                                          CMendrelRunInfo& run);
