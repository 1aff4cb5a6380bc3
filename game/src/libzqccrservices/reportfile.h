// The crash report archive: the dumps, the player's description and the diagnostic report in
// one ZIP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Options of CreateReportFile: add the diagnostic report.
constexpr uint32_t CCR_OPTION_DXDIAG = 0x10;

struct SReportOptions
{
    uint32_t m_flags = CCR_OPTION_DXDIAG;
    // The dump folder the player configured, relative or absolute: the folder itself is taken as it
    // stands (a link included, as the crash handler writes through it); below it a file is read only
    // when it is reached without a link.
    std::string m_dumpFolder;
};

// Builds the archive at archivePath from files, in their order, then "ccr_autogen.txt" when it
// exists and the diagnostic report (the file named by CCRDxDiag when it exists, else a generated
// "DXDiagOutput.txt" member written first). False when the archive cannot be created or finished.
// addedP, when given, receives the names that went into the archive whole.
// A name given twice goes in once.
bool CreateReportFile(const SReportOptions& options, const std::vector<std::string>& files,
                      const std::string& archivePath, std::vector<std::string>* addedP = nullptr);
// The same archive written through archiveFd (from its start, which it then ends at), which stays
// open and is never reached by a name.
bool CreateReportFileOn(const SReportOptions& options, const std::vector<std::string>& files, int archiveFd,
                        std::vector<std::string>* addedP = nullptr);
