// The patch server's publisher: turns version directories into the tree the library downloads
// (signed gzip-wrapped control files, compressed whole files named by their digests).
// Built on OpenSSL's libcrypto and zlib only, never on the library's own code, so the two ends
// check each other.
//
// Server tree for versions v1 .. vN (vN the newest):
//   patchcf-<vK>.zcf      for every K: brings vK to vN (for vN itself: "already up to date")
//   recoverycf.zcf        the full file list of vN, marked as a recovery control file
//   <vN>/<name>-<vN>-<digest>.z   every file of vN, compressed (written once, never replaced)
//   <vN>/<name>-<vN>-<old digest>.rtp   a binary patch from that old file to the file of vN, for
//                         every file that an older version has with other content
//
// Each kind of artifact has one function below; a new kind (binary patches) adds its own and
// fills the matching length of the file list in BuildFileList.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zqpeers {

// One file as a control file lists it.
struct CPublishedFile {
    std::string m_name;         // relative, '/' between directories
    uint64_t m_len = 0;         // l
    std::string m_digest;       // 40 lower-case hex digits of RIPEMD-160
    int64_t m_lenZ = -1;        // lz, -1 when absent
    int64_t m_lenP = -1;        // lp, -1 when absent
};

struct CControlFileSpec {
    std::string m_title;
    std::string m_tvers;
    bool m_recovery = false;
    std::vector<CPublishedFile> m_files;
    std::vector<std::string> m_deleted;   // '/' separators
};

// ---- building blocks (also used by tests to make odd control files) ----
std::string Ripemd160Hex(const std::string& bytes);
bool ReadWholeFile(const std::string& path, std::string& out);
// The gzip container: 4-byte big-endian time stamp, then content.
bool WriteZContainer(const std::string& path, uint32_t stamp, const std::string& content);
bool ReadZContainer(const std::string& path, uint32_t& stamp, std::string& content);
// XML of a control file up to the signature section: the signed text (no line end after it).
std::string BuildControlBody(const CControlFileSpec& spec);
// The RSA PKCS #1 v1.5 SHA-1 signature of the RIPEMD-160 digest of text, as base64 in lines of
// 72 characters separated by "\n". False with error set when the key cannot be used.
bool SignText(const std::string& text, const std::string& privateKeyPemPath, std::string& base64,
              std::string& error);
// body + the signature section + the root's end: a complete signed document.
std::string AssembleSignedDocument(const std::string& body, const std::string& signatureBase64);
// Base64 of the DER SubjectPublicKeyInfo of the key, in lines of 72 characters: the form of a
// "mendrel_pubrsa.key" file.
bool WritePublicKeyFile(const std::string& privateKeyPemPath, const std::string& outPath, std::string& error);
std::string XmlEscape(const std::string& s);
// A version name that is one path component and one URL segment, in valid UTF-8.
bool UsableVersionName(const std::string& name);
// A relative file name ('/' separators) that the patch library takes as it is: valid UTF-8 that
// stays inside its folder, within the lengths of names and paths, no part begins or ends in a
// space, no '\\' or ':', not one of the library's own names.
bool UsableFileName(const std::string& rel, std::string& why);
// Versions named from the oldest to the newest: dotted numbers ("1.9", "1.10") must rise, and no
// name may come twice (letter case aside). Names that are not numbers are taken as given. The
// program checks this; the class publishes whatever order it is given, so that tests can serve
// a server's mistakes.
bool CheckVersionOrder(const std::vector<std::string>& names, std::string& error);

// ---- the publisher ----
// The longest installation folder, in characters with its final separator, that a published tree
// must serve unless told otherwise: "C:\Program Files (x86)\" and a game folder of 40 characters.
// Every path the players' library composes (at most 259 characters) begins with it.
constexpr size_t kDefaultInstallFolderChars = 64;
// The most a control file may hold once uncompressed: the players' library reads no more.
constexpr size_t kMaxControlFileBytes = 64u * 1024u * 1024u;

class CPublisher {
public:
    CPublisher(std::string title, std::string privateKeyPemPath, std::string outDir);

    // Versions from the oldest to the newest.
    void AddVersion(const std::string& name, const std::string& dir);
    // Binary patches from older versions (on by default); zstdLevel trades build time for size.
    void SetPatches(bool enabled, int zstdLevel = 19) {
        m_patches = enabled;
        m_patchLevel = zstdLevel;
    }
    // The longest installation folder the tree must serve (kDefaultInstallFolderChars when not
    // set): a file whose path in the library's download folder inside such a folder would pass
    // the library's limit refuses the publication.
    void SetInstallFolderChars(size_t chars) { m_installFolderChars = chars; }
    // The largest control file to publish (kMaxControlFileBytes unless a test lowers it).
    void SetControlFileLimit(size_t bytes) { m_controlFileLimit = bytes; }
    bool Publish(std::string& error);

    // Files of one version directory, by relative name.
    struct CVersion {
        std::string m_name;
        std::string m_dir;
        std::map<std::string, CPublishedFile> m_files;
        std::map<std::string, uint32_t> m_mtimes;
    };

private:
    bool ScanVersion(CVersion& v, std::string& error);
    // <newest>/<name>-<newest>-<digest>.z; fills m_lenZ of the newest version's files.
    bool PublishCompressedFiles(CVersion& newest, std::string& error);
    // <newest>/<name>-<newest>-<old digest>.rtp for every file of an older version that differs
    // from the newest one; fills m_patchLens.
    bool PublishPatches(const CVersion& newest, std::string& error);
    // The list a control file from 'from' to the newest carries, with the patch lengths from
    // 'from' (none for the recovery list).
    std::vector<CPublishedFile> BuildFileList(const CVersion* from, const CVersion& newest);
    bool PublishPatchControlFile(const CVersion& from, const CVersion& newest, std::string& error);
    bool PublishRecoveryControlFile(const CVersion& newest, std::string& error);
    // Signs a control file into m_signed; WriteSignedControlFiles writes them all.
    bool WriteSignedControlFile(const std::string& fileName, const CControlFileSpec& spec, std::string& error);
    bool WriteSignedControlFiles(std::string& error);
    // Names and lengths as the players' library will need them.
    bool CheckBeforeWriting(std::string& error);
    bool PublishAll(std::string& error);
    // Creates dir and its missing parents, noting each in m_created.
    bool MakeFolders(const std::string& dir);
    // Removes what this run created, after a failure.
    void RemoveCreated();

    std::string m_title;
    std::string m_keyPath;
    std::string m_outDir;
    size_t m_installFolderChars = kDefaultInstallFolderChars;
    size_t m_controlFileLimit = kMaxControlFileBytes;
    std::vector<CVersion> m_versions;
    bool m_patches = true;
    int m_patchLevel = 19;
    // "<name>\n<old digest>" -> length of the published patch.
    std::map<std::string, int64_t> m_patchLens;
    // Files and folders this run created, in order, and the signed control files to write.
    std::vector<std::string> m_created;
    std::vector<std::pair<std::string, std::string>> m_signed;
};

} // namespace zqpeers
