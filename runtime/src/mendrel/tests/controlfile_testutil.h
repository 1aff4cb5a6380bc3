// Helpers of the control-file, log and download tests: scratch directories, captured
// diagnostics, and signed control files made with the patch server's own publisher.
#pragma once

#include "mendrel/mendrel.h"
#include "mendrel/mendrellog.h"
#include "peers/patchserver/publisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cftest {

class CScratchDir {
public:
    CScratchDir() {
        char tmpl[] = "/tmp/mendrelnetXXXXXX";
        const char* made = ::mkdtemp(tmpl);
        m_path = made ? made : "/tmp";
    }
    ~CScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string Path(const std::string& rel = std::string()) const { return rel.empty() ? m_path : m_path + "/" + rel; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Diagnostics of the library into a scratch file for the length of a test.
class CDiagnostics {
public:
    explicit CDiagnostics(bool extended = true) : m_file(m_dir.Path("diag.log")) {
        Mendrel_EnableDiagnostics(m_file.c_str(), extended);
    }
    ~CDiagnostics() { MendrelResetDiagnostics(); }
    std::string Text() const { return ReadFile(m_file); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    CScratchDir m_dir;
    std::string m_file;
};

inline std::string SourceDir() {
    const char* s = std::getenv("ZQ_SOURCE_DIR");
    if (s && *s) return s;
#ifdef ZQ_TEST_SOURCE_DIR
    return ZQ_TEST_SOURCE_DIR;
#else
    return ".";
#endif
}

// The demo key pair's private half: the built-in public key is its other half.
inline std::string DemoPrivateKey() { return SourceDir() + "/peers/patchserver/keys/demo_private.pem"; }

// A fresh 2048-bit key pair in dir: "other.pem" and, in the library's key-file form, "other.key".
inline bool MakeOtherKey(const std::string& dir) {
    std::string cmd = "openssl genrsa -out '" + dir + "/other.pem' 2048 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string error;
    return zqpeers::WritePublicKeyFile(dir + "/other.pem", dir + "/other.key", error);
}

// A complete signed control-file document for spec.
inline std::string SignedDocument(const zqpeers::CControlFileSpec& spec, const std::string& key = DemoPrivateKey()) {
    std::string body = zqpeers::BuildControlBody(spec);
    std::string sig, error;
    if (!zqpeers::SignText(body, key, sig, error)) return "";
    return zqpeers::AssembleSignedDocument(body, sig);
}

inline zqpeers::CPublishedFile File(const std::string& name, const std::string& content, int64_t lz, int64_t lp = -1) {
    zqpeers::CPublishedFile f;
    f.m_name = name;
    f.m_len = content.size();
    f.m_digest = zqpeers::Ripemd160Hex(content);
    f.m_lenZ = lz;
    f.m_lenP = lp;
    return f;
}

} // namespace cftest
