#include "mendrel/controlfile.h"
#include "mendrel/mendreldigest.h"

#include "mendrel/mendrelbuffers.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <expat.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

namespace {

const char kKeyFileName[] = "mendrel_pubrsa.key";
const char kDigestAlgorithm[] = "RIPEMD-160";

int LowerChar(unsigned char c) { return std::tolower(c); }

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (LowerChar(static_cast<unsigned char>(*a)) != LowerChar(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// Base-10 unsigned 32-bit length; -1 (4294967295) stands for "absent" and is refused as a value.
bool ParseLength(const char* text, int64_t& out) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v >= 0xFFFFFFFFull) return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

// Unsigned 64-bit decimal; a negative number reads as 0, digits stop at the first other character.
uint64_t ParseTotal(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text == '-') return 0;
    return std::strtoull(text, nullptr, 10);
}

// The parse state the handlers share.
struct CParseState {
    XML_Parser m_parser = nullptr;
    CPatchFileMap* m_mapP = nullptr;
    CControlFileInfo* m_infoP = nullptr;
    CControlFileLoad m_how;
    EMendrelResult m_result = MENDRELRESULT_OK;
    std::vector<int> m_stack;
    std::string m_text;
    // Attributes of the current file element.
    std::string m_fileDigest;
    int64_t m_fileLen = MENDREL_LEN_ABSENT;
    int64_t m_fileLenZ = MENDREL_LEN_ABSENT;
    int64_t m_fileLenP = MENDREL_LEN_ABSENT;
};

void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char** attrs);
void XMLCALL EndElement(void* userData, const XML_Char* name);
void XMLCALL CharacterData(void* userData, const XML_Char* s, int len);

// The first failure (or the early exit) ends the handling; expat then only checks the rest for
// being well formed.
void StopHandling(CParseState& st, EMendrelResult r) {
    st.m_result = r;
    XML_SetElementHandler(st.m_parser, nullptr, nullptr);
    XML_SetCharacterDataHandler(st.m_parser, nullptr);
}

bool ReadRootTotal(CParseState& st, const XML_Char** attrs, const char* attr, const char* label,
                   uint64_t& out) {
    const char* v = FindXMLAttribute(attr, attrs);
    if (!v) {
        MendrelLog("missing %s attribute: '%s'", label, attr);
        StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
        return false;
    }
    out = ParseTotal(v);
    MendrelLogVerbose("mendrel %s ('%s'): %d", label, attr, static_cast<int>(static_cast<uint32_t>(out)));
    return true;
}

void StartMendrel(CParseState& st, const XML_Char** attrs) {
    CControlFileInfo& info = *st.m_infoP;
    MendrelLogVerbose("...begin mendrel...");
    const char* v = FindXMLAttribute(ATTR_MENDREL_MENDREL_VERSION, attrs);
    if (!v) {
        MendrelLog("missing control file version");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
    info.m_pvers = v;
    v = FindXMLAttribute(ATTR_MENDREL_RECOVERY, attrs);
    info.m_rcvry = v ? v : "";
    v = FindXMLAttribute(ATTR_MENDREL_GAME_TITLE, attrs);
    if (!v) {
        MendrelLog("missing control file game title");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
    info.m_title = v;
    v = FindXMLAttribute(ATTR_MENDREL_TITLE_VERSION, attrs);
    if (!v) {
        MendrelLog("missing control file game title version");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
    info.m_tvers = v;
    if (!ReadRootTotal(st, attrs, ATTR_MENDREL_TOTAL_BYTES, "totalFinalBytes", info.m_totalBytes) ||
        !ReadRootTotal(st, attrs, ATTR_MENDREL_TOTAL_COMPR_FILES, ATTR_MENDREL_TOTAL_COMPR_FILES, info.m_totalComprFiles) ||
        !ReadRootTotal(st, attrs, ATTR_MENDREL_TOTAL_COMPR_BYTES, ATTR_MENDREL_TOTAL_COMPR_BYTES, info.m_totalComprBytes) ||
        !ReadRootTotal(st, attrs, ATTR_MENDREL_TOTAL_PATCHED_FILES, ATTR_MENDREL_TOTAL_PATCHED_FILES, info.m_totalPatchedFiles) ||
        !ReadRootTotal(st, attrs, ATTR_MENDREL_TOTAL_PATCHED_BYTES, ATTR_MENDREL_TOTAL_PATCHED_BYTES, info.m_totalPatchedBytes))
        return;
    if (st.m_how.m_infoOnly) {
        MendrelLogVerbose("Requested control file info only - early-exiting control file parsing");
        StopHandling(st, MENDRELRESULT_EARLYEXIT);
    }
}

void StartFile(CParseState& st, const XML_Char** attrs) {
    st.m_fileLen = st.m_fileLenZ = st.m_fileLenP = MENDREL_LEN_ABSENT;
    const char* d = FindXMLAttribute(ATTR_FILE_DIGEST, attrs);
    if (!d) {
        MendrelLog("File element digest attribute 'd' not found.");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
    st.m_fileDigest = d;
    struct {
        const char* attr;
        int64_t* out;
        const char* formatError;
        const char* good;
    } lens[] = {
        {ATTR_FILE_LEN_FINAL, &st.m_fileLen, "file final length attr format error: %s", "file lenFinal: %lld"},
        {ATTR_FILE_LEN_COMPR, &st.m_fileLenZ, "file lz attr format error: %s", "file lz: %lld"},
        {ATTR_FILE_LEN_PATCH, &st.m_fileLenP, "file lp attr format error: %s", "file lp: %lld"},
    };
    for (auto& l : lens) {
        const char* v = FindXMLAttribute(l.attr, attrs);
        if (!v) continue;
        if (!ParseLength(v, *l.out)) {
            MendrelLog(l.formatError, v);
            return StopHandling(st, MENDRELRESULT_CFATTRIBUTEFORMAT);
        }
        MendrelLogVerbose(l.good, static_cast<long long>(*l.out));
    }
    if (st.m_fileLen == MENDREL_LEN_ABSENT) {
        MendrelLog("File element is missing final length attribute.");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
    if (st.m_fileLenZ == MENDREL_LEN_ABSENT && st.m_fileLenP == MENDREL_LEN_ABSENT) {
        MendrelLog("One of 'lz' or 'lp' attributes must be specified on a file element");
        return StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
    }
}

void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char** attrs) {
    CParseState& st = *static_cast<CParseState*>(userData);
    int type = FindElementType(name);
    st.m_stack.push_back(type);
    if (MendrelDiagnosticsOn()) {
        MendrelLogVerbose("element: %s", name);
        for (const XML_Char** a = attrs; a && a[0]; a += 2) MendrelLogVerbose("  attr %s=%s", a[0], a[1]);
    }
    switch (type) {
        case CFELEM_UNKNOWN: MendrelLog("Warning: Unknown element name (ignored): %s", name); break;
        case CFELEM_MENDREL: StartMendrel(st, attrs); break;
        case CFELEM_FILES: {
            const char* v = FindXMLAttribute(ATTR_FILES_DIGEST, attrs);
            if (!v) {
                MendrelLog("digest algorithm ");
                StopHandling(st, MENDRELRESULT_CFMISSINGATTRIBUTE);
            } else {
                st.m_infoP->m_digestAlgorithm = v;
            }
            break;
        }
        case CFELEM_FILE: StartFile(st, attrs); break;
        case CFELEM_OPTS: MendrelLogVerbose("...begin opts..."); break;
        case CFELEM_P2PDL: MendrelLogVerbose("...begin p2pdl..."); break;
        case CFELEM_DELETE: MendrelLogVerbose("...begin deleted files..."); break;
        case CFELEM_DELETEDFILE: MendrelLogVerbose("...begin deleted file..."); break;
        case CFELEM_SECINFO: MendrelLogVerbose("...begin secinfo..."); break;
        case CFELEM_SIGNATURE: MendrelLogVerbose("...begin signature..."); break;
    }
    st.m_text.clear();
}

// Pieces of an element's text are joined, so a name with an escaped character ("a&amp;b")
// reads whole; white space before the first character is skipped, trailing white space kept.
void XMLCALL CharacterData(void* userData, const XML_Char* s, int len) {
    CParseState& st = *static_cast<CParseState*>(userData);
    int i = 0;
    if (st.m_text.empty())
        while (i < len && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < len) {
        if (st.m_text.size() + static_cast<size_t>(len - i) > MENDREL_MAX_CONTROLFILE_BYTES) return;
        st.m_text.append(s + i, static_cast<size_t>(len - i));
    }
}

void EndFile(CParseState& st) {
    unsigned char digest[20];
    long dlen = sizeof(digest);
    if (!Mendrel_RIPEMD160_UnformatDigest(st.m_fileDigest.c_str(), digest, dlen)) {
        MendrelLog("digest unformat error: %s", st.m_fileDigest.c_str());
        return StopHandling(st, MENDRELRESULT_CFUNKNOWNELEMENT);
    }
    if (st.m_text.size() > MENDREL_MAX_ENTRY_NAME) {
        MendrelLog("Error: file name too long in control file (len=%d)", static_cast<int>(st.m_text.size()));
        return StopHandling(st, MENDRELRESULT_CFUNKNOWNELEMENT);
    }
    std::string name = Mendrel_FormatFilenameFromXML(st.m_text.c_str());
    if (!MendrelIsSafeRelativeName(name)) {
        MendrelLog("Error: unsafe file name in control file: %s", name.c_str());
        return StopHandling(st, MENDRELRESULT_CFUNKNOWNELEMENT);
    }
    MendrelLogVerbose("insert file: %s (digest=%s, l=%lld, lZ=%lld, lp=%lld)", name.c_str(),
                      st.m_fileDigest.c_str(), static_cast<long long>(st.m_fileLen),
                      static_cast<long long>(st.m_fileLenZ), static_cast<long long>(st.m_fileLenP));
    CPatchFileEntry entry;
    entry.m_name = name;
    entry.m_lenFinal = st.m_fileLen;
    entry.m_lenCompr = st.m_fileLenZ;
    entry.m_lenPatch = st.m_fileLenP;
    std::memcpy(st.m_how.m_prev ? entry.m_localDigest : entry.m_neededDigest, digest, 20);
    if (!st.m_mapP->emplace(name, entry).second) {
        MendrelLog("Error: patch control map insert failed for: %s", name.c_str());
        MendrelLog("patch control map add failed for: %s", name.c_str());
        StopHandling(st, MENDRELRESULT_CFUNKNOWNELEMENT);
    }
}

void XMLCALL EndElement(void* userData, const XML_Char* /*name*/) {
    CParseState& st = *static_cast<CParseState*>(userData);
    int type = CFELEM_UNKNOWN;
    if (!st.m_stack.empty()) {
        type = st.m_stack.back();
        st.m_stack.pop_back();
    }
    switch (type) {
        case CFELEM_FILE: EndFile(st); break;
        case CFELEM_P2PDL: st.m_infoP->m_p2pdl = st.m_text == "1"; break;
        case CFELEM_DELETEDFILE: {
            std::string native = st.m_text;
            for (char& c : native)
                if (c == '/') c = '\\';
            if (!MendrelIsSafeRelativeName(native)) {
                MendrelLog("Error: unsafe file name in control file: %s", st.m_text.c_str());
                return StopHandling(st, MENDRELRESULT_CFUNKNOWNELEMENT);
            }
            MendrelLogVerbose("delete file: %s", st.m_text.c_str());
            st.m_infoP->m_deletedFiles.push_back(st.m_text);
            break;
        }
        case CFELEM_MENDREL: MendrelLogVerbose("...end mendrel..."); break;
        case CFELEM_OPTS: MendrelLogVerbose("...end opts..."); break;
        case CFELEM_FILES: MendrelLogVerbose("...end files..."); break;
        case CFELEM_DELETE: MendrelLogVerbose("...end deleted files..."); break;
        case CFELEM_SECINFO: MendrelLogVerbose("...end secinfo..."); break;
        case CFELEM_SIGNATURE: MendrelLogVerbose("...end signature (el gamal)..."); break;
        default: break;
    }
}

// Reads the gzip container into out (without its time stamp), refusing more than the cap.
EMendrelResult ReadControlFileBytes(const std::string& path, std::string& out, uint32_t& stamp) {
    errno = 0;
    gzFile gz = MendrelGzOpen(path, "rb");
    if (!gz) {
        int e = errno;
        MendrelLog("Error: (%d - %s) (b) opening compressed file: %s", Z_ERRNO, std::strerror(e), path.c_str());
        return e == ENOENT ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEOPEN;
    }
    unsigned char ts[4];
    int n = gzread(gz, ts, 4);
    if (n != 4) {
        int zerr = 0;
        const char* ztext = gzerror(gz, &zerr);
        MendrelLog("Error: Uncompress/read error %d (%s) reading timestamp for file: %s", zerr, ztext, path.c_str());
        gzclose(gz);
        return MENDRELRESULT_FILEREAD;
    }
    stamp = (uint32_t(ts[0]) << 24) | (uint32_t(ts[1]) << 16) | (uint32_t(ts[2]) << 8) | uint32_t(ts[3]);
    out.clear();
    std::unique_ptr<char[]> piece(new (std::nothrow) char[65536]);
    if (!piece) {
        gzclose(gz);
        MendrelLog("Error: Out of memory!");
        return MENDRELRESULT_OUTOFMEMORY;
    }
    for (;;) {
        n = gzread(gz, piece.get(), 65536);
        if (n < 0) {
            int zerr = 0;
            const char* ztext = gzerror(gz, &zerr);
            MendrelLog("Error: Uncompress/read error %d (%s) on file: %s", zerr, ztext, path.c_str());
            gzclose(gz);
            return MENDRELRESULT_FILEREAD;
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > MENDREL_MAX_CONTROLFILE_BYTES) {
            // A control file this library cannot read, not a damaged download: said as such.
            MendrelLog("Error: control file expands past %u bytes: %s",
                       static_cast<unsigned>(MENDREL_MAX_CONTROLFILE_BYTES), path.c_str());
            gzclose(gz);
            return MENDRELRESULT_CFFORMAT;
        }
        try {
            out.append(piece.get(), static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            gzclose(gz);
            MendrelLog("Error: Out of memory allocating buffer space (len=%d) for file: %s",
                       static_cast<int>(out.size()), path.c_str());
            return MENDRELRESULT_OUTOFMEMORY;
        }
    }
    gzclose(gz);
    return MENDRELRESULT_OK;
}

std::string XmlEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

} // namespace

bool CNoCaseLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        int x = LowerChar(static_cast<unsigned char>(a[i]));
        int y = LowerChar(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

int FindElementType(const char* name) {
    static const char* const kNames[] = {MENDREL_ELEM_MENDREL, MENDREL_ELEM_OPTS,       MENDREL_ELEM_P2PDL,
                                         MENDREL_ELEM_FILES,   MENDREL_ELEM_FILE,       MENDREL_ELEM_DELETE,
                                         MENDREL_ELEM_DELETEDFILE, MENDREL_ELEM_SECINFO, MENDREL_ELEM_SIGNATURE_DFLT};
    if (!name) return CFELEM_UNKNOWN;
    for (int i = 0; i < 9; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return i + 1;
    return CFELEM_UNKNOWN;
}

const char* FindXMLAttribute(const char* name, const char** attributes) {
    for (const char** a = attributes; a && a[0]; a += 2)
        if (std::strcmp(a[0], name) == 0) return a[1];
    return nullptr;
}

bool MendrelIsSafeRelativeName(const std::string& name) {
    if (name.empty() || name.size() > MENDREL_MAX_ENTRY_NAME) return false;
    if (name[0] == '\\' || name[0] == '/') return false;
    if (name.find(':') != std::string::npos) return false;
    size_t p = 0;
    while (p <= name.size()) {
        size_t e = name.find_first_of("\\/", p);
        if (e == std::string::npos) e = name.size();
        std::string part = name.substr(p, e - p);
        if (part.empty() || part == "." || part == "..") return false;
        p = e + 1;
    }
    return true;
}

bool MendrelIsDownloadedControlFileName(const std::string& name) {
    if (EqualNoCase(name.c_str(), "recoverycf.zcf")) return true;
    return name.size() > 12 && EqualNoCase(name.substr(0, 8).c_str(), "patchcf-") &&
           EqualNoCase(name.substr(name.size() - 4).c_str(), ".zcf");
}

bool MendrelIsReservedName(const std::string& name, const std::vector<std::string>& alsoReserved) {
    std::string first = name.substr(0, name.find_first_of("\\/"));
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kExact[] = {
        "_patchprogress.log", "_patchupprogress.log", "_patchrecovery.log", "_patchuprecovery.log",
        "_mendreldltemp",     "_mendreltgtemp",       "_patchupdltemp",     "_patchuptgtemp",
        "mendrel_pubrsa.key", "_mendrel.lock",
    };
    for (const char* r : kExact)
        if (first == r) return true;
    // The directory control files with their XML and temporary forms, and downloaded control files.
    if (first.rfind("_patchcf.prev.", 0) == 0 || first.rfind("_patchupcf.prev.", 0) == 0) return true;
    if (MendrelIsDownloadedControlFileName(first)) return true;
    for (const std::string& r : alsoReserved)
        if (!r.empty() && EqualNoCase(first.c_str(), r.c_str())) return true;
    return false;
}

MENDREL_EXPORT const char* Mendrel_FormatFilenameForXML(const char* name) {
    char* buf = MendrelPathTextBuffer();
    size_t i = 0;
    for (; name && name[i] && i < MENDREL_PATHTEXT_SIZE - 1; ++i) buf[i] = name[i] == '\\' ? '/' : name[i];
    buf[i] = '\0';
    return buf;
}

MENDREL_EXPORT const char* Mendrel_FormatFilenameFromXML(const char* name) {
    char* buf = MendrelPathTextBuffer();
    size_t i = 0;
    for (; name && name[i] && i < MENDREL_PATHTEXT_SIZE - 1; ++i) buf[i] = name[i] == '/' ? '\\' : name[i];
    buf[i] = '\0';
    return buf;
}

const char* ControlFileKeyFile() {
    return MendrelFileExists(kKeyFileName) ? kKeyFileName : nullptr;
}

long CheckControlFileSignature(const char* data, size_t len, const char* keyFile) {
    std::string_view doc(data, len);
    size_t sec = std::string_view::npos;
    for (size_t from = 0;;) {
        size_t p = doc.find("\t<sec>", from);
        if (p == std::string_view::npos) break;
        if (p + 6 < len && (doc[p + 6] == '\r' || doc[p + 6] == '\n')) {
            sec = p;
            break;
        }
        from = p + 1;
    }
    if (sec == std::string_view::npos) {
        MendrelLog("Unable to locate security info section of  control file");
        return -1;
    }
    size_t signedLen = sec;
    while (signedLen > 0 && (doc[signedLen - 1] == '\r' || doc[signedLen - 1] == '\n')) --signedLen;
    size_t sigTag = doc.find("\t\t<sig>", sec);
    if (sigTag == std::string_view::npos) {
        MendrelLog("Error - unable to locate signature in control file");
        return -1;
    }
    size_t sigStart = sigTag + 7;
    size_t sigEnd = doc.find('<', sigStart);
    if (sigEnd == std::string_view::npos) {
        MendrelLog("Error: unable to find end of signature in control file.");
        return -1;
    }
    if (signedLen == 0) {
        MendrelLog("Error hashing XML data for signature validation (length: %d)", 0);
        return -1;
    }
    unsigned char digest[20];
    std::memcpy(digest, Mendrel_RIPEMD160_Hash_Buf(reinterpret_cast<const unsigned char*>(data), signedLen), 20);
    if (MendrelDiagnosticsOn()) MendrelLogVerbose("Digest: \"%s\"", MendrelDigestText(digest).c_str());
    if (!Mendrel_Onderteken_US64(data + sigStart, static_cast<long>(sigEnd - sigStart),
                                 reinterpret_cast<const char*>(digest), 20, keyFile)) {
        MendrelLog("Signature validation failed! (signature length: %d)", static_cast<int>(sigEnd - sigStart));
        return -1;
    }
    MendrelLogVerbose("Signature verified.");
    return static_cast<long>(signedLen);
}

EMendrelResult ParseControlDocument(const char* data, size_t len, CPatchFileMap& map, CControlFileInfo& info,
                                    const CControlFileLoad& how, bool checkSignature, const std::string& cfName) {
    std::string_view doc(data, len);
    std::string cut;
    if (checkSignature) {
        long signedLen = CheckControlFileSignature(data, len, ControlFileKeyFile());
        if (signedLen < 0) return MENDRELRESULT_CFSIGNATURE;
        if (len - static_cast<size_t>(signedLen) < 15) {
            MendrelLog("Control file signature is corrupted.");
            return MENDRELRESULT_CFSIGNATURE;
        }
        // Only the signed text is read: nothing after it can change the result.
        cut.assign(data, static_cast<size_t>(signedLen));
        cut += "</mendrel>";
        doc = cut;
    }
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) {
        bool goOn = NotifyError();
        return goOn ? MENDRELRESULT_OUTOFMEMORY : MENDRELRESULT_CANCELLED;
    }
    CParseState st;
    st.m_parser = parser;
    st.m_mapP = &map;
    st.m_infoP = &info;
    st.m_how = how;
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, &StartElement, &EndElement);
    XML_SetCharacterDataHandler(parser, &CharacterData);
    void* buf = doc.size() <= static_cast<size_t>(INT32_MAX) ? XML_GetBuffer(parser, static_cast<int>(doc.size())) : nullptr;
    if (!buf && !doc.empty()) {
        XML_ParserFree(parser);
        bool goOn = NotifyError();
        return goOn ? MENDRELRESULT_OUTOFMEMORY : MENDRELRESULT_CANCELLED;
    }
    if (!doc.empty()) std::memcpy(buf, doc.data(), doc.size());
    XML_Status status = XML_ParseBuffer(parser, static_cast<int>(doc.size()), 1);
    EMendrelResult result;
    if (status != XML_STATUS_ERROR &&
        (st.m_result == MENDRELRESULT_OK || st.m_result == MENDRELRESULT_EARLYEXIT)) {
        result = MENDRELRESULT_OK;
        if (!info.m_pvers.empty() && std::atoi(info.m_pvers.c_str()) > MENDREL_DLL_VERSION)
            MendrelLog("Warning: control file version (%s) is invalid or newer than this DLL version (%d). CF=%s",
                       info.m_pvers.c_str(), MENDREL_DLL_VERSION, cfName.c_str());
        if (!how.m_infoOnly) {
            if (info.m_rcvry.empty()) {
                info.m_recovery = false;
                MendrelLogVerbose("recovery attribute was not specified - assuming patch control file");
            } else {
                info.m_recovery = std::atoi(info.m_rcvry.c_str()) != 0;
                MendrelLogVerbose("recovery control file = %d", info.m_recovery ? 1 : 0);
            }
            if (!how.m_prev) {
                if (how.m_runKind == 1 && info.m_recovery) {
                    MendrelLog("Error: A patch control file is expected but a recovery control file was found: %s",
                               cfName.c_str());
                    result = MENDRELRESULT_NOTPATCHCF;
                } else if (how.m_runKind == 2 && !info.m_recovery) {
                    MendrelLog("Error: A recovery control file is expected: %s", cfName.c_str());
                    result = MENDRELRESULT_NOTRECOVERYCF;
                }
            }
            if (result == MENDRELRESULT_OK) {
                if (info.m_digestAlgorithm.empty()) {
                    MendrelLog("Control file error: digest algorithm attribute was not specified");
                    result = MENDRELRESULT_CFDIGESTALGORITHM;
                } else if (!EqualNoCase(info.m_digestAlgorithm.c_str(), kDigestAlgorithm)) {
                    MendrelLog("Control file error: invalid digest algorithm attribute \"%s\"",
                               info.m_digestAlgorithm.c_str());
                    result = MENDRELRESULT_CFDIGESTALGORITHM;
                }
            }
        }
    } else if (st.m_result == MENDRELRESULT_OK || st.m_result == MENDRELRESULT_EARLYEXIT) {
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
        if (text) {
            MendrelLog("XML file parsing error (%s). CF=%s", text, cfName.c_str());
        } else {
            MendrelLog("XML file parsing error (<unknown XML error: %ld). CF=%s",
                       static_cast<long>(XML_GetErrorCode(parser)), cfName.c_str());
        }
        result = MENDRELRESULT_CFFORMAT;
    } else {
        MendrelLog("XML file parsing failed (error=%d). CF=%s", static_cast<int>(st.m_result), cfName.c_str());
        result = st.m_result;
    }
    XML_ParserFree(parser);
    return result;
}

EMendrelResult LoadControlFile(const std::string& path, CPatchFileMap& map, CControlFileInfo& info,
                               const CControlFileLoad& how) {
    MendrelLogExtended("LoadControlFile(prev=%d, cfInfoOnly=%d)", how.m_prev ? 1 : 0, how.m_infoOnly ? 1 : 0);
    if (!map.empty()) {
        MendrelLog("WARNING! (LoadControlFile) mendrelMap is not empty - clearing first");
        map.clear();
    }
    info = CControlFileInfo();
    std::string xml;
    uint32_t stamp = 0;
    EMendrelResult r = ReadControlFileBytes(path, xml, stamp);
    if (r < 1) {
        MendrelLog("Error: Failed to uncompress control file: %s", path.c_str());
        return r;
    }
    if (MendrelDiagnosticsOn())
        MendrelLogVerbose("uncompressed control file (len=%d): %s", static_cast<int>(xml.size()), path.c_str());
    if (stamp > 0x7FFFFFFFu) {
        MendrelLog("Invalid or corrupted control file format.");
        return MENDRELRESULT_FILEFORMAT;
    }
    if (MendrelDiagnosticsOn()) {
        time_t t = static_cast<time_t>(stamp);
        struct tm tmv;
        char text[64] = "";
        if (gmtime_r(&t, &tmv)) std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &tmv);
        MendrelLogVerbose("uncompressed control file GMT stamp: %s", text);
    }
    return ParseControlDocument(xml.data(), xml.size(), map, info, how, !how.m_prev && !how.m_infoOnly, path);
}

EMendrelResult WriteXMLControlFile(const std::string& xmlPath, const std::string& title, const std::string& tvers,
                                   const CPatchFileMap& map, bool localDigests) {
    FILE* f = MendrelFileOpen(xmlPath, "wb");
    if (!f) {
        MendrelLog("%s create failure: %s", xmlPath.c_str(), std::strerror(errno));
        return MendrelCreateFailure();
    }
    auto fail = [&](const char* what) {
        int e = errno;
        std::fclose(f);
        MendrelLog(what, std::strerror(e), xmlPath.c_str());
        if (!MendrelDeleteFile(xmlPath) && MendrelFileLastError() != ZQFILEERR_FILENOTFOUND)
            MendrelLog("Error: Unable to remove partially-written control file %s (error=%s)", xmlPath.c_str(),
                       MendrelFileErrorText(MendrelFileLastError()));
        return MendrelWriteFailure(e);
    };
    uint64_t total = 0;
    for (const auto& kv : map)
        if (kv.second.m_lenFinal != MENDREL_LEN_ABSENT) total += static_cast<uint64_t>(kv.second.m_lenFinal);
    std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    head += "<mendrel pvers=\"" + std::to_string(MENDREL_DLL_VERSION) + "\" title=\"" + XmlEscape(title) +
            "\" tvers=\"" + XmlEscape(tvers) + "\" tb=\"" + std::to_string(total) + "\" tz=\"" +
            std::to_string(map.size()) + "\" tzb=\"" + std::to_string(total) + "\" tp=\"0\" tpb=\"0\" rcvry=\"1\">\r\n";
    head += std::string("\t<files digest=\"") + kDigestAlgorithm + "\">\r\n";
    if (std::fwrite(head.data(), 1, head.size(), f) != head.size())
        return fail("Error: \"%s\" writing control info to directory control file");
    for (const auto& kv : map) {
        const CPatchFileEntry& e = kv.second;
        std::string digest = MendrelDigestText(localDigests ? e.m_localDigest : e.m_neededDigest);
        std::string name = Mendrel_FormatFilenameForXML(kv.first.c_str());
        MendrelLogExtended("WriteXMLFileEntry: digest (from %s) \"%s\" for: %s", localDigests ? "local" : "needed",
                           digest.c_str(), kv.first.c_str());
        std::string line = "\t\t<f d=\"" + digest + "\" l=\"" +
                           std::to_string(e.m_lenFinal < 0 ? 0 : e.m_lenFinal) + "\" lz=\"0\">" + XmlEscape(name) +
                           "</f>\r\n";
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size())
            return fail("Error: \"%s\" writing entry info to directory control file");
    }
    std::string tail = "\t</files>\r\n</mendrel>\r\n\r\n";
    if (std::fwrite(tail.data(), 1, tail.size(), f) != tail.size() || std::fflush(f) != 0)
        return fail("Error: \"%s\" writing term info to directory control file: %s");
    if (std::fclose(f) != 0) {
        int e = errno;
        MendrelLog("Error: \"%s\" writing term info to directory control file: %s", std::strerror(e), xmlPath.c_str());
        MendrelDeleteFile(xmlPath);
        return MendrelWriteFailure(e);
    }
    return MENDRELRESULT_OK;
}

EMendrelResult WriteDirectoryControlFile(const std::string& zcfPath, const std::string& title,
                                         const std::string& tvers, CPatchFileMap& dirMap,
                                         const CPatchFileMap& newMap, bool fullCheckMade,
                                         EMendrelResult runResult, const std::string& xmlPathIn) {
    const CPatchFileMap* toWrite = &newMap;
    bool localDigests = false;
    if (!fullCheckMade) {
        for (const auto& kv : newMap) {
            auto it = dirMap.find(kv.first);
            if (it != dirMap.end() && it->first != kv.first) {
                // A case-only rename: the record takes the new version's spelling.
                dirMap.erase(it);
                it = dirMap.end();
            }
            if (it == dirMap.end()) {
                CPatchFileEntry e;
                e.m_name = kv.first;
                e.m_lenFinal = kv.second.m_lenFinal;
                e.m_lenCompr = kv.second.m_lenCompr;
                e.m_lenPatch = kv.second.m_lenPatch;
                std::memcpy(e.m_localDigest, kv.second.m_neededDigest, 20);
                dirMap.emplace(kv.first, e);
            } else {
                std::memcpy(it->second.m_localDigest, kv.second.m_neededDigest, 20);
                it->second.m_lenFinal = kv.second.m_lenFinal;
            }
        }
        toWrite = &dirMap;
        localDigests = true;
    }
    std::string xmlPath =
        xmlPathIn.empty() ? Mendrel_MakeBackupFilename(zcfPath.c_str(), CONTROLFILE_EXTENSION) : xmlPathIn;
    EMendrelResult r = WriteXMLControlFile(xmlPath, title, tvers, *toWrite, localDigests);
    if (r < 1) return r;
    long outLen = 0;
    volatile bool cancel = false;
    r = Mendrel_CompressZ(xmlPath.c_str(), zcfPath.c_str(), outLen, cancel);
    if (r < 1) {
        MendrelLog("Failed to compress directory control file: %s to %s", xmlPath.c_str(), zcfPath.c_str());
        return r;
    }
    MendrelLogVerbose("Successfully compressed directory control file: %s to %s (bytes=%d)", xmlPath.c_str(),
                      zcfPath.c_str(), static_cast<int>(outLen));
    if (!MendrelExtendedOn()) {
        if (!MendrelDeleteFile(xmlPath) && MendrelFileLastError() != ZQFILEERR_FILENOTFOUND) {
            MendrelLog("Error: Unable to remove temp directory control file %s (error=%s)", xmlPath.c_str(),
                       MendrelFileErrorText(MendrelFileLastError()));
            return MENDRELRESULT_FILEREMOVE;
        }
    }
    return runResult;
}
