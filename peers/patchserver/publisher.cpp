/*
 * Turns the version folders into the tree a patch server offers: compressed files of the newest
 * version, patches to them from older ones, and signed control files that list both. Publish scans
 * and checks every version first, then PublishAll writes the files and patches, whose sizes the
 * control files need. The control files are built and signed in memory (m_signed) and written
 * last, so they do not point at artifacts that are not there yet. New paths are noted in
 * m_created, which lets a failed run remove them again.
 */
#include "peers/patchserver/publisher.h"

#include "outside/patchformat/patchformat.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <sstream>

namespace fs = std::filesystem;

namespace zqpeers {

namespace {

// Two lower-case digits for each byte, high half first: 0xA5 gives "a5". Digests in this form go
// into artifact names and the control file alike, so both must keep the same case.
std::string Hex(const unsigned char* d, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

// Base64 in lines of 72 characters with no newline after the last. 256 bytes give 344 characters:
// four full lines and one of 56.
std::string Base64Lines(const unsigned char* data, size_t len) {
    // Four characters for every three bytes begun, and one more for the terminating zero that
    // EVP_EncodeBlock writes; the resize below drops it again.
    std::string raw(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(raw.data()), data, static_cast<int>(len));
    raw.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 72) {
        if (i) out += "\n";
        out += raw.substr(i, 72);
    }
    return out;
}

// The caller owns the returned key and must free it with EVP_PKEY_free. On null, error is set.
EVP_PKEY* LoadPrivateKey(const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open private key " + path;
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) error = "cannot read private key " + path;
    return key;
}

// What the publisher writes is served by a web server that may run as another user.
void MakeReadable(const std::string& path) { ::chmod(path.c_str(), 0644); }

// A new temporary file in the folder of path, under a short name of its own (path's own name may
// already be as long as the file system allows); its descriptor, or -1.
int CreateTempBeside(const std::string& path, std::string& tmp) {
    // The temporary file must share the target's folder: rename replaces a file in one step only
    // within one file system. mkostemp fills in the X's of tmp in place, so tmp holds the real
    // name afterwards.
    std::string dir = fs::path(path).parent_path().string();
    tmp = (dir.empty() ? std::string(".") : dir) + "/.zqpub-XXXXXX";
    return ::mkostemp(tmp.data(), O_CLOEXEC);
}

// Writes to a temporary file and renames it over path, so a reader finds either the old content or
// the whole new one. On failure the temporary file is removed and path is left as it was.
bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
    std::string tmp;
    int fd = CreateTempBeside(path, tmp);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the bytes, so p advances by what was taken. An interrupted call
    // is repeated, and a result of zero counts as failure, or the loop could run forever.
    for (size_t p = 0; ok && p < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + p, bytes.size() - p);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) p += static_cast<size_t>(n);
    }
    // close stands first so that it runs even after a failed write, and its own error counts too.
    ok = ::close(fd) == 0 && ok;
    // mkostemp creates the file with mode 0600. Widening it before the rename means it never
    // appears under its final name unreadable.
    MakeReadable(tmp);
    std::error_code ec;
    if (ok) fs::rename(tmp, path, ec);
    if (!ok || ec) ::unlink(tmp.c_str());
    return ok && !ec;
}

} // namespace

namespace {

// The longest name of one file or folder, in bytes, on the server's file system and the players'.
constexpr size_t kMaxNameBytes = 255;
// The longest path the patch library composes, in characters (the terminator not counted).
constexpr size_t kMaxClientPath = 259;
// Inside the shortest installation folder ("/") no name may be longer than this.
constexpr size_t kMaxInsideInstallation = kMaxClientPath - 1;
// The library's temporary download and undo folders, with their separator: all of one length.
constexpr size_t kTempFolderChars = sizeof("_mendreldltemp/") - 1;
// What a downloaded form's name adds to the file's own: "-", the version, "-", the digest's 40
// digits and the longer of the two extensions (".rtp", ".z").
size_t DownloadNameSuffix(const std::string& version) { return 1 + version.size() + 1 + 40 + 4; }

// Well-formed UTF-8 (the encoding the control file states, which its reader enforces) of
// characters that XML 1.0 allows (no U+FFFE or U+FFFF); control characters are judged apart.
bool IsXmlUtf8(const std::string& s) {
    // Each lead byte sets n, the number of bytes that follow, and lo and hi, the range allowed for
    // the first of those. The narrowed ranges shut out overlong forms, surrogates and values
    // beyond Unicode; later bytes need only be 0x80 to 0xBF.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the
        // refusal.
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) n = 2, lo = 0xA0;
        else if (c == 0xED) n = 2, hi = 0x9F;   // no surrogates
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) n = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) n = 3, hi = 0x8F;   // nothing above U+10FFFF
        else return false;
        // The lead byte and its n followers must all lie before end. This has to precede the reads
        // of p[1] and beyond.
        if (static_cast<size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= n; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        // EF BF BE and EF BF BF are U+FFFE and U+FFFF.
        if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return false;
        p += n + 1;
    }
    return true;
}

bool HasControlCharacter(const std::string& s) {
    // The unsigned type matters: as a negative char, a byte of a multi-byte character would count
    // as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// "1", "2.0.13" as numbers; false for a name that is not dotted numbers.
bool DottedNumbers(const std::string& v, std::vector<unsigned long long>& out) {
    out.clear();
    size_t p = 0;
    // The <= lets a final dot be seen as an empty last part, so "1." and the empty string are
    // refused.
    while (p <= v.size()) {
        size_t e = v.find('.', p);
        if (e == std::string::npos) e = v.size();
        // Any number of 18 digits fits in unsigned long long, so stoull below cannot overflow and
        // throw.
        if (e == p || e - p > 18) return false;
        for (size_t i = p; i < e; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        out.push_back(std::stoull(v.substr(p, e - p)));
        p = e + 1;
    }
    return true;
}

// Folds byte by byte with tolower. It is used to compare names only; what is published keeps its
// own case.
std::string Folded(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The name becomes a folder of the tree and part of file names, hence no separators and no "." or
// "..". With the 12 bytes kept free it may have at most 243. The test for an empty name must come
// first, because front() and back() need a character.
bool UsableVersionName(const std::string& name) {
    // The longest name still leaves room for "patchcf-" and ".zcf" in one file name.
    return !name.empty() && name.size() <= kMaxNameBytes - 12 && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos && !HasControlCharacter(name) && IsXmlUtf8(name) &&
           !std::isspace(static_cast<unsigned char>(name.front())) && !std::isspace(static_cast<unsigned char>(name.back()));
}

bool CheckVersionOrder(const std::vector<std::string>& names, std::string& error) {
    // The newest version is the last given: an older one after a newer one would publish the
    // older tree as the newest, and every player past it would be refused. Names that are not
    // dotted numbers cannot be ordered and are taken in the order given.
    std::vector<unsigned long long> a, b;
    // Compares every pair, not just neighbours: in "1.10", "beta", "1.9" the name in the middle
    // cannot be ordered, and only the outer pair shows the mistake.
    for (size_t j = 0; j < names.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            const std::string& older = names[i];
            const std::string& newer = names[j];
            // Names that differ only in case count as the same, since they would give folders and
            // control files that differ only in case.
            if (Folded(older) == Folded(newer)) {
                error = "version \"" + newer + "\" is given twice";
                return false;
            }
            if (DottedNumbers(older, a) && DottedNumbers(newer, b)) {
                size_t n = std::max(a.size(), b.size());
                // The shorter name is filled up with zeros, so "1" and "1.0" are equal and refused
                // as not rising. The vectors compare number by number, so 1.9 comes before 1.10.
                a.resize(n, 0);
                b.resize(n, 0);
                if (!(a < b)) {
                    error = "versions must be given from the oldest to the newest: \"" + older + "\" comes before \"" +
                            newer + "\"";
                    return false;
                }
            }
        }
    }
    return true;
}

// Checks a path relative to its version folder, with '/' between the parts. On false, why holds a
// phrase that the caller puts in parentheses after the name.
bool UsableFileName(const std::string& rel, std::string& why) {
    if (rel.empty() || rel.size() > kMaxInsideInstallation) {
        why = "empty, or longer than the " + std::to_string(kMaxInsideInstallation) +
              " characters a path inside the installation folder may have";
        return false;
    }
    if (rel.find_first_of("\\:") != std::string::npos) {
        why = "holds '\\' or ':'";
        return false;
    }
    if (HasControlCharacter(rel)) {
        why = "holds a control character (newline, tab...)";
        return false;
    }
    if (!IsXmlUtf8(rel)) {
        why = "not valid UTF-8, the control file's encoding";
        return false;
    }
    size_t p = 0;
    // As in DottedNumbers, the <= makes a final '/' show up as an empty part. A leading or doubled
    // '/' is caught in the same way.
    while (p <= rel.size()) {
        size_t e = rel.find('/', p);
        if (e == std::string::npos) e = rel.size();
        std::string part = rel.substr(p, e - p);
        if (part.empty() || part == "." || part == "..") {
            why = "leaves its folder";
            return false;
        }
        if (part.size() > kMaxNameBytes) {
            why = "a part is longer than " + std::to_string(kMaxNameBytes) + " bytes";
            return false;
        }
        if (std::isspace(static_cast<unsigned char>(part.front())) || std::isspace(static_cast<unsigned char>(part.back()))) {
            why = "a part begins or ends with a space";
            return false;
        }
        p = e + 1;
    }
    // The patch library keeps these names in a game directory for itself.
    std::string first = rel.substr(0, rel.find('/'));
    // Only the first part is compared, folded: "RecoveryCF.zcf" at the top is refused, while
    // "data/recoverycf.zcf" is allowed.
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kReserved[] = {"_patchprogress.log", "_patchupprogress.log", "_patchrecovery.log",
                                            "_patchuprecovery.log", "_mendreldltemp", "_mendreltgtemp",
                                            "_patchupdltemp", "_patchuptgtemp", "recoverycf.zcf",
                                            "mendrel_pubrsa.key", "_mendrel.lock"};
    // The size test asks for at least one character between "patchcf-" (8) and ".zcf" (4):
    // "patchcf-1.zcf" is reserved, "patchcf-.zcf" is not.
    bool reserved = first.rfind("_patchcf.prev.", 0) == 0 || first.rfind("_patchupcf.prev.", 0) == 0 ||
                    (first.rfind("patchcf-", 0) == 0 && first.size() > 12 && first.compare(first.size() - 4, 4, ".zcf") == 0);
    for (const char* r : kReserved) reserved = reserved || first == r;
    if (reserved) {
        why = "reserved by the patch library";
        return false;
    }
    return true;
}

// The algorithm is fetched by name because OpenSSL's loaded providers decide whether it exists.
// The result is 40 digits, or an empty string when it cannot be fetched or computed.
std::string Ripemd160Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD* ripemd = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (!ripemd) return "";
    bool ok = EVP_Digest(bytes.data(), bytes.size(), md, &n, ripemd, nullptr) == 1;
    EVP_MD_free(ripemd);
    return ok ? Hex(md, n) : "";
}

// Reads the whole file into memory. Streaming an empty file sets the failure flag of ss, which is
// not consulted, so an empty file gives an empty string and true.
bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Writes a gzip stream whose content is a four-byte stamp followed by the bytes of content,
// through a temporary file and a rename as in WriteFileAtomically. ReadZContainer is its reverse.
bool WriteZContainer(const std::string& path, uint32_t stamp, const std::string& content) {
    std::string tmp;
    int fd = CreateTempBeside(path, tmp);
    if (fd < 0) return false;
    // Once gzdopen succeeds the descriptor belongs to gz and gzclose closes it. Only the failure
    // branch closes it by hand.
    gzFile gz = gzdopen(fd, "wb");
    if (!gz) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // Highest byte first, whatever the machine's order: 0x01020304 is stored as 01 02 03 04.
    unsigned char ts[4] = {static_cast<unsigned char>(stamp >> 24), static_cast<unsigned char>(stamp >> 16),
                           static_cast<unsigned char>(stamp >> 8), static_cast<unsigned char>(stamp)};
    bool ok = gzwrite(gz, ts, 4) == 4;
    // Pieces of 1 MiB keep each length within the unsigned argument and the int result of gzwrite;
    // content of 2.5 MiB takes three calls. Empty content writes the stamp alone.
    for (size_t p = 0; ok && p < content.size(); p += 1u << 20) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(1u << 20, content.size() - p));
        ok = gzwrite(gz, content.data() + p, n) == static_cast<int>(n);
    }
    // gzclose writes out what is still buffered, so its result decides as much as those of the
    // writes. It runs even after a failed write, to release the descriptor.
    ok = gzclose(gz) == Z_OK && ok;
    MakeReadable(tmp);
    std::error_code ec;
    if (ok) fs::rename(tmp, path, ec);
    if (!ok || ec) ::unlink(tmp.c_str());
    return ok && !ec;
}

// Stamp and content count only when the result is true; after a read that fails midway, content
// holds what came before.
bool ReadZContainer(const std::string& path, uint32_t& stamp, std::string& content) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return false;
    unsigned char ts[4];
    bool ok = gzread(gz, ts, 4) == 4;
    stamp = (uint32_t(ts[0]) << 24) | (uint32_t(ts[1]) << 16) | (uint32_t(ts[2]) << 8) | ts[3];
    content.clear();
    char buf[65536];
    int n = 0;
    while (ok && (n = gzread(gz, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
    // gzread gives 0 at the end of the data and a negative number on an error, which ended the
    // loop above as well.
    ok = ok && n == 0;
    gzclose(gz);
    return ok;
}

// Works for element text and for attributes in double quotes, the only kind BuildControlBody
// writes. The apostrophe is not escaped, so a value must not be put in single quotes.
std::string XmlEscape(const std::string& s) {
    std::string out;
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

// Builds the part of the control file that is signed, from the XML declaration to the end of the
// lists, with the root element still open. The signature covers these exact bytes, so any change
// of a space, a line end or the attribute order changes it.
std::string BuildControlBody(const CControlFileSpec& spec) {
    uint64_t tb = 0, tz = 0, tzb = 0, tp = 0, tpb = 0;
    // A negative m_lenZ or m_lenP means that the form is not offered and is not counted. Files of
    // 100 and 50 bytes, compressed to 40 and 30, with a patch of 10 for the first, give tb=150,
    // tz=2, tzb=70, tp=1 and tpb=10.
    for (const auto& f : spec.m_files) {
        tb += f.m_len;
        if (f.m_lenZ >= 0) ++tz, tzb += static_cast<uint64_t>(f.m_lenZ);
        if (f.m_lenP >= 0) ++tp, tpb += static_cast<uint64_t>(f.m_lenP);
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    x += "<mendrel pvers=\"1\" title=\"" + XmlEscape(spec.m_title) + "\" tvers=\"" + XmlEscape(spec.m_tvers) +
         "\" tb=\"" + std::to_string(tb) + "\" tz=\"" + std::to_string(tz) + "\" tzb=\"" + std::to_string(tzb) +
         "\" tp=\"" + std::to_string(tp) + "\" tpb=\"" + std::to_string(tpb) + "\"" +
         (spec.m_recovery ? " rcvry=\"1\"" : "") + ">\r\n";
    x += "\t<files digest=\"RIPEMD-160\">\r\n";
    for (const auto& f : spec.m_files) {
        x += "\t\t<f d=\"" + f.m_digest + "\" l=\"" + std::to_string(f.m_len) + "\"";
        if (f.m_lenZ >= 0) x += " lz=\"" + std::to_string(f.m_lenZ) + "\"";
        if (f.m_lenP >= 0) x += " lp=\"" + std::to_string(f.m_lenP) + "\"";
        x += ">" + XmlEscape(f.m_name) + "</f>\r\n";
    }
    // No line end here: both the delete list below and AssembleSignedDocument begin with their
    // own.
    x += "\t</files>";
    if (!spec.m_deleted.empty()) {
        x += "\r\n\t<delete>\r\n";
        for (const auto& d : spec.m_deleted) x += "\t\t<x>" + XmlEscape(d) + "</x>\r\n";
        x += "\t</delete>";
    }
    return x;
}

// Hashes text with RIPEMD-160, signs that digest with the private key and returns the signature in
// base64 lines. The key is read from its file on each call. base64 is set only on success.
bool SignText(const std::string& text, const std::string& privateKeyPemPath, std::string& base64,
              std::string& error) {
    EVP_PKEY* key = LoadPrivateKey(privateKeyPemPath, error);
    if (!key) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_MD* ripemd = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    bool ok = ripemd && EVP_Digest(text.data(), text.size(), digest, &dlen, ripemd, nullptr) == 1;
    // Freeing null is allowed here, as it is for ctx below, so a failed step needs no path of its
    // own.
    EVP_MD_free(ripemd);
    // The signature covers the 20 digest bytes, hashed once more with SHA-1 by the scheme.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    std::string sig;
    // With a null buffer, EVP_DigestSign only reports the largest size the signature may have. The
    // second call signs and sets sigLen to the real length, hence the second resize.
    ok = ok && ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
         EVP_DigestSign(ctx, nullptr, &sigLen, digest, dlen) == 1;
    if (ok) {
        sig.resize(sigLen);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest, dlen) == 1;
        sig.resize(sigLen);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) {
        error = "signing failed";
        return false;
    }
    base64 = Base64Lines(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    return true;
}

// The body must go in unchanged, since it is what was signed. The signature and the closing tag of
// the root element follow it.
std::string AssembleSignedDocument(const std::string& body, const std::string& signatureBase64) {
    return body + "\r\n\t<sec>\r\n\t\t<sig>" + signatureBase64 + "</sig>\r\n\t</sec>\r\n</mendrel>\r\n";
}

// The file holds the public key's DER form in base64 lines, without the BEGIN and END lines of a
// PEM file.
bool WritePublicKeyFile(const std::string& privateKeyPemPath, const std::string& outPath, std::string& error) {
    EVP_PKEY* key = LoadPrivateKey(privateKeyPemPath, error);
    if (!key) return false;
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    int n = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    if (n <= 0) {
        error = "cannot encode public key";
        return false;
    }
    std::string text = Base64Lines(der, static_cast<size_t>(n)) + "\n";
    OPENSSL_free(der);
    if (!WriteFileAtomically(outPath, text)) {
        error = "cannot write " + outPath;
        return false;
    }
    return true;
}

// Nothing is read or created here: the key file is first opened when a control file is signed.
CPublisher::CPublisher(std::string title, std::string privateKeyPemPath, std::string outDir)
    : m_title(std::move(title)), m_keyPath(std::move(privateKeyPemPath)), m_outDir(std::move(outDir)) {}

// The order of the calls matters, because the last version added is treated as the newest. The
// name and the folder are not checked until Publish.
void CPublisher::AddVersion(const std::string& name, const std::string& dir) {
    CVersion v;
    v.m_name = name;
    v.m_dir = dir;
    m_versions.push_back(v);
}

// Fills m_files and m_mtimes of v from its folder, both keyed by the path relative to it. The
// first unusable entry ends the scan with an error. The maps are sorted, so the control files list
// names in the same order on every run.
bool CPublisher::ScanVersion(CVersion& v, std::string& error) {
    std::string why;
    if (!UsableVersionName(v.m_name)) {
        error = "unusable version name \"" + v.m_name + "\"";
        return false;
    }
    std::error_code ec;
    std::map<std::string, std::string> foldedNames;
    for (fs::recursive_directory_iterator it(v.m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A link could lead anywhere, and the name it is published under would not be its own.
        std::error_code kindEc;
        // This must come before the folder and file tests, since those follow a link and would
        // judge its target.
        if (it->is_symlink(kindEc)) {
            error = "symbolic link in version " + v.m_name + " (not published): " + it->path().string();
            return false;
        }
        std::string rel = it->path().lexically_relative(v.m_dir).generic_string();
        // Folders are not listed themselves, so an empty one is not published. Their names are
        // checked as parts of the paths of the files in them.
        if (it->is_directory(kindEc)) continue;
        // A FIFO would block the publisher, a device or socket has no content to publish.
        if (!it->is_regular_file(kindEc)) {
            error = "not a regular file in version " + v.m_name + " (not published): " + it->path().string();
            return false;
        }
        if (!UsableFileName(rel, why)) {
            error = "unusable file name in version " + v.m_name + ": \"" + rel + "\" (" + why + ")";
            return false;
        }
        // The library compares names without regard to case: two such names would be one file.
        std::string folded = rel;
        for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // emplace keeps the first spelling, so for "Data/a.txt" and "data/A.txt" the message can
        // show both.
        auto seen = foldedNames.emplace(folded, rel);
        if (!seen.second) {
            error = "file names in version " + v.m_name + " differ only in case: \"" + seen.first->second + "\" and \"" +
                    rel + "\"";
            return false;
        }
        std::string bytes;
        if (!ReadWholeFile(it->path().string(), bytes)) {
            error = "cannot read " + it->path().string();
            return false;
        }
        CPublishedFile f;
        f.m_name = rel;
        f.m_len = bytes.size();
        f.m_digest = Ripemd160Hex(bytes);
        struct stat st {};
        ::stat(it->path().c_str(), &st);
        v.m_files[rel] = f;
        v.m_mtimes[rel] = static_cast<uint32_t>(st.st_mtime);
    }
    // An error while listing also ends the loop. Without this test a half-read folder would pass
    // as a complete version, and the files not reached would look deleted.
    if (ec) {
        error = "cannot list " + v.m_dir + ": " + ec.message();
        return false;
    }
    return true;
}

// Gives every file of the newest version a compressed form and records its size in m_lenZ, which
// BuildFileList needs later. "data/a.txt" of version 1.10 becomes "1.10/data/a.txt-1.10-", its
// digest and ".z". Changed content has another digest and so another name.
bool CPublisher::PublishCompressedFiles(CVersion& newest, std::string& error) {
    for (auto& [name, f] : newest.m_files) {
        fs::path out = fs::path(m_outDir) / newest.m_name / (name + "-" + newest.m_name + "-" + f.m_digest + ".z");
        std::error_code ec;
        if (!MakeFolders(out.parent_path().string())) {
            error = "cannot create the folder of " + out.string();
            return false;
        }
        // What a URL names never changes: an existing artifact stays as it is.
        if (!fs::exists(out, ec)) {
            std::string bytes;
            if (ec || !ReadWholeFile((fs::path(newest.m_dir) / name).string(), bytes) ||
                !WriteZContainer(out.string(), newest.m_mtimes[name], bytes)) {
                error = "cannot write " + out.string();
                return false;
            }
            // Only files made by this run are noted; an artifact found in place must survive a
            // rollback.
            m_created.push_back(out.string());
        }
        // Measured on disk even when the artifact was there before, since the control file must
        // state the size of what is served.
        f.m_lenZ = static_cast<int64_t>(fs::file_size(out, ec));
        if (ec) {
            error = "cannot measure " + out.string();
            return false;
        }
    }
    return true;
}

// Builds patches from each older version to the newest in two steps: this thread plans the jobs
// and makes their folders, then several threads build. The sizes go into m_patchLens under the
// name and the old digest, where BuildFileList looks them up.
bool CPublisher::PublishPatches(const CVersion& newest, std::string& error) {
    if (!m_patches) return true;
    zqpatch::CBuildOptions options;
    options.m_ZstdLevel = m_patchLevel;
    // Every patch still to be made, then built several at a time: the builder's own trials use
    // the cores too, but small files leave most of them idle.
    struct CJob {
        std::string m_key, m_name, m_oldPath, m_newPath;
        fs::path m_out;
        std::string m_error;
        bool m_built = false;
    };
    std::vector<CJob> jobs;
    std::set<std::string> planned;
    // Written as k + 1 to leave out the newest version, the last one, without subtracting from an
    // unsigned size.
    for (size_t k = 0; k + 1 < m_versions.size(); ++k) {
        const CVersion& old = m_versions[k];
        for (const auto& [name, f] : newest.m_files) {
            auto o = old.m_files.find(name);
            // A file that is new or unchanged needs no patch.
            if (o == old.m_files.end() || o->second.m_digest == f.m_digest) continue;
            // A newline cannot occur in a usable file name, so the key is unambiguous. If versions
            // 1 and 2 hold the same old content of a file, both give the same key and one patch
            // serves them.
            std::string key = name + "\n" + o->second.m_digest;
            if (m_patchLens.count(key) || !planned.insert(key).second) continue;
            CJob j;
            j.m_key = key;
            j.m_name = name;
            j.m_oldPath = (fs::path(old.m_dir) / name).string();
            j.m_newPath = (fs::path(newest.m_dir) / name).string();
            j.m_out = fs::path(m_outDir) / newest.m_name / (name + "-" + newest.m_name + "-" + o->second.m_digest + ".rtp");
            // Folders are made here and not in the workers, because MakeFolders appends to
            // m_created, which has no lock.
            if (!MakeFolders(j.m_out.parent_path().string())) {
                error = "cannot create the folder of " + j.m_out.string();
                return false;
            }
            jobs.push_back(std::move(j));
        }
    }
    // Each fetch_add hands out an index once, so no two threads touch the same job. jobs must not
    // grow from here on, as the workers hold references into it.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            CJob& j = jobs[i];
            std::error_code ec;
            if (!fs::exists(j.m_out, ec)) {
                std::string why;
                zqpatch::EPatchStatus st =
                    ec ? zqpatch::EPatchStatus::Io
                       : zqpatch::BuildPatchFile(j.m_oldPath, j.m_newPath, j.m_name, j.m_out.string(), options, nullptr, &why);
                if (st != zqpatch::EPatchStatus::Ok) {
                    // The error stays in the job, because the shared error string has no lock; the
                    // worker goes on with the next job.
                    j.m_error = "cannot build patch " + j.m_out.string() + ": " + zqpatch::PatchStatusName(st) + " " + why;
                    continue;
                }
                j.m_built = true;
            }
            // Readable by the web server's user whatever the umask, as everything published.
            MakeReadable(j.m_out.string());
        }
    };
    // From 1 to 4. hardware_concurrency may return 0 when it does not know, and the max turns that
    // into 1.
    unsigned workers = std::max(1u, std::min<unsigned>(4, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    // Counting starts at 1 because this thread works as well: three jobs on four cores start two
    // more threads.
    for (unsigned t = 1; t < workers && t < jobs.size(); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Too few threads only slow the work down, since the call of work() below takes
            // whatever jobs are left.
            break;
        }
    }
    work();
    for (auto& t : threads) t.join();
    // Every patch that was built is noted before any error is returned. Otherwise the rollback
    // would miss those finished beside a failed one.
    for (const CJob& j : jobs)
        if (j.m_built) m_created.push_back(j.m_out.string());
    for (const CJob& j : jobs) {
        if (!j.m_error.empty()) {
            error = j.m_error;
            return false;
        }
        std::error_code ec;
        m_patchLens[j.m_key] = static_cast<int64_t>(fs::file_size(j.m_out, ec));
        if (ec) {
            error = "cannot measure " + j.m_out.string();
            return false;
        }
    }
    return true;
}

// Copies the newest version's files and adds the patch length where a player on version from can
// use one. With from null, as for recovery, no patch is offered.
std::vector<CPublishedFile> CPublisher::BuildFileList(const CVersion* from, const CVersion& newest) {
    std::vector<CPublishedFile> list;
    for (const auto& kv : newest.m_files) {
        CPublishedFile f = kv.second;
        if (from) {
            auto o = from->m_files.find(kv.first);
            if (o != from->m_files.end()) {
                // A patch is offered only when it is smaller than the compressed file it stands for.
                auto p = m_patchLens.find(kv.first + "\n" + o->second.m_digest);
                // The patch must be strictly smaller: against a compressed file of 4000 bytes, one
                // of 3999 is offered and one of 4000 is not.
                if (p != m_patchLens.end() && (f.m_lenZ < 0 || p->second < f.m_lenZ)) f.m_lenP = p->second;
            }
        }
        list.push_back(f);
    }
    return list;
}

// Despite its name this writes nothing to disk: it builds, signs and measures the document, then
// queues it in m_signed for WriteSignedControlFiles.
bool CPublisher::WriteSignedControlFile(const std::string& fileName, const CControlFileSpec& spec,
                                        std::string& error) {
    // Every control file is signed before any is written: a key that cannot sign leaves the
    // published ones as they were.
    std::string body = BuildControlBody(spec);
    std::string sig;
    if (!SignText(body, m_keyPath, sig, error)) return false;
    std::string document = AssembleSignedDocument(body, sig);
    // The limit applies to the document before compression.
    if (document.size() > m_controlFileLimit) {
        error = "the control file " + fileName + " would hold " + std::to_string(document.size()) +
                " bytes, more than the " + std::to_string(m_controlFileLimit) +
                " bytes the players' library reads; publish fewer files or shorter names";
        return false;
    }
    m_signed.emplace_back((fs::path(m_outDir) / fileName).string(), std::move(document));
    return true;
}

bool CPublisher::WriteSignedControlFiles(std::string& error) {
    // One stamp is shared by all control files of a run.
    const uint32_t stamp = static_cast<uint32_t>(std::time(nullptr));
    for (const auto& [path, document] : m_signed) {
        std::error_code ec;
        // Asked before the write, because afterwards the file exists either way. A control file
        // that was replaced must not be noted, or a rollback would delete it although its old
        // content is gone.
        const bool existed = fs::exists(path, ec);
        if (!WriteZContainer(path, stamp, document)) {
            error = "cannot write " + path;
            return false;
        }
        if (!existed) m_created.push_back(path);
    }
    return true;
}

// Creates dir and its missing parents one by one, so that each can be noted in m_created. With
// only "out" present, "out/1.10/data" is collected as data, 1.10 and created in the reverse order.
bool CPublisher::MakeFolders(const std::string& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        if (ec) return false;
        missing.push_back(p);
        // The root is its own parent, so the walk up would never end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // create_directory also returns false for a folder that already exists; only ec tells a
        // failure.
        if (!fs::create_directory(*it, ec) && ec) return false;
        m_created.push_back(it->string());
    }
    return !ec;
}

void CPublisher::RemoveCreated() {
    // Newest first: files before the folders that hold them.
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
        std::error_code ec;
        // remove does not delete a folder that still holds something, and the error is ignored, so
        // folders with other content stay.
        fs::remove(*it, ec);
    }
    m_created.clear();
}

// Needs at least one version, with the newest already scanned. It tests the limits that depend on
// the version's name and the installation folder, which UsableFileName does not know.
bool CPublisher::CheckBeforeWriting(std::string& error) {
    if (HasControlCharacter(m_title) || !IsXmlUtf8(m_title)) {
        error = "unusable title \"" + m_title + "\" (a control character, or not valid UTF-8)";
        return false;
    }
    // Every file of the newest version is downloaded by its players under a longer name, in the
    // library's download folder inside their installation folder.
    const CVersion& newest = m_versions.back();
    // For version "1.10" this is 1 + 4 + 1 + 40 + 4 = 50, which leaves 205 bytes for a file's own
    // name.
    const size_t suffix = DownloadNameSuffix(newest.m_name);
    for (const auto& kv : newest.m_files) {
        const std::string& rel = kv.first;
        // The length of the last part alone: "data/a.txt" has 10 bytes, less 5 up to and including
        // the '/', so 5.
        const size_t base = rel.size() - (rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
        std::string why;
        // The second limit is on the whole path. An installation folder of 64, the download
        // folder's 15 and a suffix of 50 leave 130 for the relative path. Sizes are in bytes,
        // which is never less than the number of characters.
        if (base + suffix > kMaxNameBytes) {
            why = "its downloaded form's name would be " + std::to_string(base + suffix) + " bytes, more than " +
                  std::to_string(kMaxNameBytes);
        } else if (m_installFolderChars + kTempFolderChars + rel.size() + suffix > kMaxClientPath) {
            why = "its path in the library's download folder would be " +
                  std::to_string(m_installFolderChars + kTempFolderChars + rel.size() + suffix) +
                  " characters in an installation folder of " + std::to_string(m_installFolderChars) +
                  ", more than " + std::to_string(kMaxClientPath) +
                  "; see the longest installation folder to serve (--install-folder-chars)";
        }
        if (!why.empty()) {
            error = "unusable file name in version " + newest.m_name + ": \"" + rel + "\" (" + why + ")";
            return false;
        }
    }
    return true;
}

// Describes the step from one version to the newest: the files with their patches, and the names
// to delete. It is called for the newest version too, where the delete list comes out empty.
bool CPublisher::PublishPatchControlFile(const CVersion& from, const CVersion& newest, std::string& error) {
    CControlFileSpec spec;
    spec.m_title = m_title;
    spec.m_tvers = newest.m_name;
    spec.m_files = BuildFileList(&from, newest);
    // The library compares names without regard to case: a name the newest version lists in any
    // case (a case-only rename) is never deleted, or a disk that ignores case would lose it.
    std::set<std::string> listed;
    for (const auto& kv : newest.m_files) listed.insert(Folded(kv.first));
    for (const auto& kv : from.m_files)
        if (!listed.count(Folded(kv.first))) spec.m_deleted.push_back(kv.first);
    return WriteSignedControlFile("patchcf-" + from.m_name + ".zcf", spec, error);
}

// Lists the newest version's files without patches or deletions, so it does not depend on which
// version a player has.
bool CPublisher::PublishRecoveryControlFile(const CVersion& newest, std::string& error) {
    CControlFileSpec spec;
    spec.m_title = m_title;
    spec.m_tvers = newest.m_name;
    spec.m_recovery = true;
    spec.m_files = BuildFileList(nullptr, newest);
    return WriteSignedControlFile("recoverycf.zcf", spec, error);
}

// Runs in three phases: scan all versions, check the limits, then write. An error in the first two
// returns before anything is created, so only the last phase needs a rollback.
bool CPublisher::Publish(std::string& error) {
    if (m_versions.empty()) {
        error = "no versions";
        return false;
    }
    // Every version and name is checked before anything is written or signed.
    for (auto& v : m_versions)
        if (!ScanVersion(v, error)) return false;
    if (!CheckBeforeWriting(error)) return false;
    m_created.clear();
    m_signed.clear();
    // A failure part way leaves the tree as it was, but for control files already replaced.
    bool ok = false;
    try {
        // Exceptions, for instance from lack of memory, are turned into an error here so that
        // RemoveCreated still runs.
        ok = PublishAll(error);
    } catch (const std::exception& e) {
        error = std::string("publishing failed: ") + e.what();
        ok = false;
    }
    if (!ok) RemoveCreated();
    // The list is emptied after success as well, or a later failing run could remove what this one
    // published.
    m_created.clear();
    m_signed.clear();
    return ok;
}

// The order is fixed by what each step needs: compressed and patch sizes first, since the control
// files state them, and the writing of control files last, when everything they name exists.
bool CPublisher::PublishAll(std::string& error) {
    std::error_code ec;
    if (!MakeFolders(m_outDir)) {
        error = "cannot create " + m_outDir;
        return false;
    }
    CVersion& newest = m_versions.back();
    // Takes newest as non-const because it fills in m_lenZ; the later steps only read it.
    if (!PublishCompressedFiles(newest, error)) return false;
    if (!PublishPatches(newest, error)) return false;
    for (const auto& v : m_versions)
        if (!PublishPatchControlFile(v, newest, error)) return false;
    if (!PublishRecoveryControlFile(newest, error)) return false;
    if (!WriteSignedControlFiles(error)) return false;
    // Folders too must be open to the web server's user, whatever the umask.
    ::chmod(m_outDir.c_str(), 0755);
    // Covers every folder under the output, those of earlier runs included. Links are left out
    // because chmod would change their target. A failure here does not fail the publishing.
    for (fs::recursive_directory_iterator it(m_outDir, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code kindEc; it->is_directory(kindEc) && !it->is_symlink(kindEc))
            ::chmod(it->path().c_str(), 0755);
    return true;
}

} // namespace zqpeers
