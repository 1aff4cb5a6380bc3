/*
 * Keeps named text and 32-bit number values in one text file, addressed by root, key and name. A
 * read loads the whole file afresh and searches it, so there is no cache and changes by other
 * processes are seen. Writes and deletes go through ModifyStore, which takes the process mutex and
 * then the lock file, loads the values, applies one change and saves the lot. The path in force is
 * shared state under the same mutex: an explicit one if set, else one built from environment
 * variables.
 */
#include "platform/registry/registry.h"

#include "platform/files/zqregularfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

namespace zqplatform {

namespace {

// One value of the store. The file holds one per line:
//   root TAB key TAB name TAB type TAB data
// with TAB, line ends, '%' and other control bytes written as %XX.
struct SRegValue
{
    int m_root = 0;
    std::string m_key;
    std::string m_name;
    // Chooses which of m_text and m_dword counts; the other one is not saved.
    bool m_isDword = false;
    std::string m_text;
    uint32_t m_dword = 0;
};

// Guards s_explicitPath and is also held while the store is loaded or modified. It is not
// recursive, so helpers called under it must not lock it again.
std::mutex s_lock;
std::string s_explicitPath;

// Tries ZQ_REGISTRY_FILE, then XDG_CONFIG_HOME, then HOME, and falls back to the current
// directory. A variable set to empty counts as unset. With just HOME=/home/u the result is
// /home/u/.config/zq/registry.
std::string DefaultPath()
{
    const char* envP = getenv("ZQ_REGISTRY_FILE");
    if (envP && *envP)
        return envP;
    const char* configP = getenv("XDG_CONFIG_HOME");
    if (configP && *configP)
        return std::string(configP) + "/zq/registry";
    const char* homeP = getenv("HOME");
    return std::string(homeP && *homeP ? homeP : ".") + "/.config/zq/registry";
}

// Callers hold s_lock, because another thread may be changing s_explicitPath.
std::string CurrentPath()
{
    return s_explicitPath.empty() ? DefaultPath() : s_explicitPath;
}

// Trailing separators do not make another key ("Software\X\" and "Software\X" are one key).
std::string NormaliseKey(const char* keyP)
{
    std::string key = keyP ? keyP : "";
    while (!key.empty() && (key.back() == '\\' || key.back() == '/'))
        key.pop_back();
    return key;
}

bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A tab becomes %09 and a percent sign %25, so neither is taken for a separator or an escape when
// the line is read back. Bytes from 0x80 up go through as they are, which leaves UTF-8 text
// legible in the file.
std::string Encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7F || c == '%')
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes Encode, taking hex digits in either case. A percent sign without two hex digits after it
// fails the whole text.
bool Decode(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out += text[i];
            continue;
        }
        // For "%41" the size is 3 and i + 2 is 2, so both digits are there; "%4" has size 2 and
        // fails.
        if (i + 2 >= text.size())
            return false;
        int hi = HexDigit(text[i + 1]);
        int lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Empty fields are kept, so n tabs give n + 1 fields and a value with an empty name still has
// five.
void SplitTabs(const std::string& line, std::vector<std::string>& fields)
{
    fields.clear();
    size_t start = 0;
    for (;;)
    {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return;
        start = tab + 1;
    }
}

// On false the value may be partly filled, so the caller drops it.
bool ParseLine(const std::string& line, SRegValue& value)
{
    std::vector<std::string> fields;
    SplitTabs(line, fields);
    if (fields.size() != 5)
        return false;
    if (fields[0] != "0" && fields[0] != "1")
        return false;
    value.m_root = fields[0][0] - '0';
    if (!Decode(fields[1], value.m_key) || !Decode(fields[2], value.m_name))
        return false;
    if (fields[3] == "sz")
    {
        value.m_isDword = false;
        return Decode(fields[4], value.m_text);
    }
    if (fields[3] == "dword")
    {
        char* endP = nullptr;
        errno = 0;
        unsigned long n = strtoul(fields[4].c_str(), &endP, 10);
        // errno catches numbers too big for unsigned long, the last test those over 32 bits where
        // long is wider: 4294967295 passes, 4294967296 does not.
        if (fields[4].empty() || *endP || errno || n > 0xFFFFFFFFul)
            return false;
        value.m_isDword = true;
        value.m_dword = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

// Reads the whole store. A missing file is an empty store; lines this code cannot read are
// skipped, so one damaged line does not lose the other values.
bool LoadStore(const std::string& path, std::vector<SRegValue>& values)
{
    values.clear();
    // Under the file rule, as its lock file beside it: a FIFO or a link under the store's name is
    // refused at once (no waiting for a writer), and a damaged store then reads as a failure.
    FILE* fileP = OpenRegularFile(path.c_str(), "rb", nullptr);
    if (!fileP)
        return errno == ENOENT || errno == ENOTDIR;
    std::string line;
    int c;
    for (;;)
    {
        c = fgetc(fileP);
        // End of file is handled like a line end, so a last line without a newline still counts.
        if (c == EOF || c == '\n')
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            SRegValue value;
            if (!line.empty() && line[0] != '#' && ParseLine(line, value))
                values.push_back(std::move(value));
            line.clear();
            if (c == EOF)
                break;
        }
        else
            line += static_cast<char>(c);
    }
    // fgetc gives EOF on a read error too. Reporting that as a failure keeps ModifyStore from
    // saving a cut-off list over the store.
    bool ok = !ferror(fileP);
    fclose(fileP);
    return ok;
}

bool MakeParentDirectories(const std::string& path)
{
    // The search starts at 1 to step over a leading slash. For "/a/b/registry" it makes /a and
    // /a/b; the last part is the file and is left alone.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Writes the store to a new file beside the old one, on the disk, and renames it over the old one.
bool SaveStore(const std::string& path, const std::vector<SRegValue>& values)
{
    std::string data = "# values of the launcher; one a line: root, key, name, type, data\n";
    for (const SRegValue& v : values)
    {
        data += v.m_root ? "1\t" : "0\t";
        data += Encode(v.m_key) + '\t' + Encode(v.m_name) + '\t';
        data += v.m_isDword ? "dword\t" + std::to_string(v.m_dword) : "sz\t" + Encode(v.m_text);
        data += '\n';
    }
    return WriteNewRegularFile(nullptr, path.c_str(), data.data(), data.size(), nullptr);
}

// The result points into values, so it is good only while that vector is unchanged.
const SRegValue* Find(const std::vector<SRegValue>& values, int root, const std::string& key, const char* nameP)
{
    std::string name = nameP ? nameP : "";
    for (const SRegValue& v : values)
        if (v.m_root == root && SameText(v.m_key, key) && SameText(v.m_name, name))
            return &v;
    return nullptr;
}

// Holds the store's lock file across a read-modify-write, so two processes that write at once
// do not lose each other's values.
class CStoreLock
{
public:
    explicit CStoreLock(const std::string& path)
    {
        // A link is not followed and a FIFO not waited on: only a regular file serves as the lock.
        std::string lockPath = path + ".lock";
        // The lock has a file of its own because a save replaces the store by a rename: a lock on
        // the store would stay with the old file while others open the new one.
        m_Fd = open(lockPath.c_str(), O_RDWR | O_CREAT | kZQRuleOpenFlags, 0644);
        struct stat info;
        if (m_Fd >= 0 && (fstat(m_Fd, &info) != 0 || !ZQRuleMayRead(info)))
        {
            close(m_Fd);
            m_Fd = -1;
        }
        if (m_Fd >= 0)
            while (flock(m_Fd, LOCK_EX) != 0 && errno == EINTR)
            {
            }
    }
    ~CStoreLock()
    {
        // Closing the descriptor gives up the lock; the lock file stays in place for the next
        // writer.
        if (m_Fd >= 0)
            close(m_Fd);
    }
    bool Held() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

// Hands change the values, the index of the match, and the normalised key and name. An index equal
// to values.size() means no match. When change returns anything but ZQREG_OK, that result is
// passed on and nothing is saved.
template <typename Change>
int ModifyStore(int root, const char* keyP, const char* nameP, Change change)
{
    // Both locks are held until the save is done, so no other writer using them can come between
    // load and save.
    std::lock_guard<std::mutex> guard(s_lock);
    std::string path = CurrentPath();
    if (!MakeParentDirectories(path))
        return ZQREG_IOERROR;
    CStoreLock fileLock(path);
    if (!fileLock.Held())
        return ZQREG_IOERROR;
    std::vector<SRegValue> values;
    if (!LoadStore(path, values))
        return ZQREG_IOERROR;
    std::string key = NormaliseKey(keyP);
    std::string name = nameP ? nameP : "";
    size_t at = values.size();
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].m_root == root && SameText(values[i].m_key, key) && SameText(values[i].m_name, name))
            at = i;
    int result = change(values, at, key, name);
    if (result != ZQREG_OK)
        return result;
    return SaveStore(path, values) ? ZQREG_OK : ZQREG_IOERROR;
}

} // namespace

void SetRegistryFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_explicitPath = path;
}

std::string GetRegistryFile()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return CurrentPath();
}

// A null buffer or zero size gives ZQREG_MOREDATA before the store is read. On later failures the
// buffer holds an empty string.
int RegistryReadString(EZQRegistryRoot root, const char* keyP, const char* nameP, char* bufferP, size_t size)
{
    if (!bufferP || size == 0)
        return ZQREG_MOREDATA;
    bufferP[0] = 0;
    std::vector<SRegValue> values;
    {
        // The mutex covers just the load, as the search works on a private copy. The lock file is
        // not taken: a save renames a finished file into place, so a reader gets the old store or
        // the new one.
        std::lock_guard<std::mutex> guard(s_lock);
        if (!LoadStore(CurrentPath(), values))
            return ZQREG_IOERROR;
    }
    const SRegValue* valueP = Find(values, root, NormaliseKey(keyP), nameP);
    if (!valueP)
        return ZQREG_NOTFOUND;
    if (valueP->m_isDword)
        return ZQREG_WRONGTYPE;
    // A stored text ends at its first zero byte, as a C string read back would.
    size_t length = strnlen(valueP->m_text.c_str(), valueP->m_text.size());
    // The closing zero needs a byte too: "abc" fits a size of 4, but at size 3 the test 3 >= 3
    // refuses it rather than cutting it short.
    if (length >= size)
        return ZQREG_MOREDATA;
    memcpy(bufferP, valueP->m_text.c_str(), length);
    bufferP[length] = 0;
    return ZQREG_OK;
}

// The caller's value is left alone unless the result is ZQREG_OK.
int RegistryReadDword(EZQRegistryRoot root, const char* keyP, const char* nameP, uint32_t& value)
{
    std::vector<SRegValue> values;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (!LoadStore(CurrentPath(), values))
            return ZQREG_IOERROR;
    }
    const SRegValue* valueP = Find(values, root, NormaliseKey(keyP), nameP);
    if (!valueP)
        return ZQREG_NOTFOUND;
    if (!valueP->m_isDword)
        return ZQREG_WRONGTYPE;
    value = valueP->m_dword;
    return ZQREG_OK;
}

namespace {

// Adds a value when at is one past the end. An existing one keeps the spelling of key and name it
// was stored with, since the match ignored case. The reference is good until the vector next
// changes size.
SRegValue& ValueAt(std::vector<SRegValue>& values, size_t at, int root, const std::string& key,
                   const std::string& name)
{
    if (at == values.size())
    {
        values.emplace_back();
        values.back().m_root = root;
        values.back().m_key = key;
        values.back().m_name = name;
    }
    return values[at];
}

} // namespace

int RegistryWriteString(EZQRegistryRoot root, const char* keyP, const char* nameP, const char* valueP)
{
    std::string text = valueP ? valueP : "";
    return ModifyStore(root, keyP, nameP,
                       [&](std::vector<SRegValue>& values, size_t at, const std::string& key, const std::string& name) {
                           SRegValue& v = ValueAt(values, at, root, key, name);
                           // Writing text over a number changes its type; the old m_dword stays in
                           // memory but is not saved.
                           v.m_isDword = false;
                           v.m_text = text;
                           return static_cast<int>(ZQREG_OK);
                       });
}

int RegistryWriteDword(EZQRegistryRoot root, const char* keyP, const char* nameP, uint32_t value)
{
    return ModifyStore(root, keyP, nameP,
                       [&](std::vector<SRegValue>& values, size_t at, const std::string& key, const std::string& name) {
                           SRegValue& v = ValueAt(values, at, root, key, name);
                           v.m_isDword = true;
                           v.m_text.clear();
                           v.m_dword = value;
                           return static_cast<int>(ZQREG_OK);
                       });
}

int RegistryDeleteValue(EZQRegistryRoot root, const char* keyP, const char* nameP)
{
    return ModifyStore(root, keyP, nameP,
                       [&](std::vector<SRegValue>& values, size_t at, const std::string&, const std::string&) {
                           // This result makes ModifyStore return before the save, so a failed
                           // delete does not rewrite the file.
                           if (at == values.size())
                               return static_cast<int>(ZQREG_NOTFOUND);
                           values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
                           return static_cast<int>(ZQREG_OK);
                       });
}

// Points the store at another file for this object's lifetime. Nested objects must end in reverse
// order, or an outer path comes back too early.
CZQScopedRegistryFile::CZQScopedRegistryFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(s_lock);
    m_Previous = s_explicitPath;
    m_HadPrevious = !s_explicitPath.empty();
    s_explicitPath = path;
}

CZQScopedRegistryFile::~CZQScopedRegistryFile()
{
    std::lock_guard<std::mutex> guard(s_lock);
    // An empty path brings back the choice from the environment.
    s_explicitPath = m_HadPrevious ? m_Previous : std::string();
}

} // namespace zqplatform
