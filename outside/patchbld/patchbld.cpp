// patchbld.exe, our stand-in for the outside patch builder. Run as
//   patchbld.exe [-Q] @<command file>
// where the command file holds lines such as
//   OLDDIR "<dir>"/s   NEWDIR "<dir>"/f   FILE "<relative name>"
//   OUTPUT "<patch file>"   QUIET   (TYPE, NODOCFILE, NOSUBDIRSEARCH,
//   NOPATHSEARCH and INPLACE are accepted and change nothing here)
// It builds one patch of OLDDIR/FILE -> NEWDIR/FILE into OUTPUT. Exit 0 with
// no output file when the two files are identical.
#include "outside/patchformat/patchformat.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Scripts see these numbers, so the values are fixed. Identical files also end in 0, which means a
// caller has to look for the output file to learn whether a patch was built.
enum EExit { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_COMMANDFILE = 2, EXIT_INPUT = 3, EXIT_BUILD = 4, EXIT_OUTPUT = 5 };

bool s_quiet = false;

void Say(const std::string& text)
{
    if (!s_quiet)
        std::fprintf(stderr, "patchbld: %s\n", text.c_str());
}

// The cast matters: toupper is undefined for negative values, which a plain char holds for bytes
// above 127.
std::string Upper(std::string s)
{
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The quoted value after a keyword; trailing switches such as /s are dropped.
bool QuotedValue(const std::string& rest, std::string& value)
{
    // Without quotes the value ends at the first blank or slash, so old/s gives old and a bare a/b
    // gives just a. A path with forward slashes therefore needs quotes. A bare value that starts
    // with a slash comes out empty and is refused.
    size_t open = rest.find('"');
    if (open == std::string::npos) {
        size_t b = rest.find_first_not_of(" \t");
        if (b == std::string::npos)
            return false;
        size_t e = rest.find_first_of(" \t/", b);
        value = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
        return !value.empty();
    }
    size_t close = rest.find('"', open + 1);
    if (close == std::string::npos)
        return false;
    // Everything between the quotes is kept, blanks and slashes included. An empty pair succeeds
    // with an empty value, which main turns down later when it checks the four required settings.
    value = rest.substr(open + 1, close - open - 1);
    return true;
}

std::string Slashes(std::string s)
{
    for (auto& c : s)
        if (c == '\\')
            c = '/';
    return s;
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string commandFile;
    // The last @ argument wins and unknown arguments are ignored. A lone @ leaves the name empty
    // and leads to the usage text, which is printed even after -Q.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-Q") == 0 || std::strcmp(argv[i], "-q") == 0)
            s_quiet = true;
        else if (argv[i][0] == '@')
            commandFile = argv[i] + 1;
    }
    if (commandFile.empty()) {
        std::fprintf(stderr, "usage: patchbld [-Q] @commandfile\n");
        return EXIT_USAGE;
    }
    std::ifstream in(commandFile);
    if (!in) {
        Say("cannot read command file " + commandFile);
        return EXIT_COMMANDFILE;
    }
    std::string oldDir, newDir, file, output, line;
    while (std::getline(in, line)) {
        // getline strips just the line feed, so a file with CRLF endings would otherwise leave a
        // carriage return on bare values.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == ';')
            continue;
        // A quote also ends the keyword, so FILE"a.txt" splits into FILE and the quoted value
        // without a blank between them.
        size_t e = line.find_first_of(" \t\"", b);
        std::string key = Upper(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        std::string rest = e == std::string::npos ? "" : line.substr(e);
        std::string* target = nullptr;
        if (key == "OLDDIR")
            target = &oldDir;
        else if (key == "NEWDIR")
            target = &newDir;
        else if (key == "FILE")
            target = &file;
        else if (key == "OUTPUT")
            target = &output;
        else if (key == "QUIET")
            s_quiet = true;
        // Only the four path keywords set target. Accepted switches and unknown words leave it
        // null, so their values are never parsed. A repeated keyword replaces the earlier value.
        if (target && !QuotedValue(rest, *target)) {
            Say("bad line in command file: " + line);
            return EXIT_COMMANDFILE;
        }
    }
    if (oldDir.empty() || newDir.empty() || file.empty() || output.empty()) {
        Say("command file needs OLDDIR, NEWDIR, FILE and OUTPUT");
        return EXIT_COMMANDFILE;
    }
    std::string name = Slashes(file);
    std::string oldPath = Join(Slashes(oldDir), name), newPath = Join(Slashes(newDir), name);
    std::string error;
    zqpatch::CBuildStats stats;
    zqpatch::EPatchStatus st = zqpatch::BuildPatchFile(oldPath, newPath, name, Slashes(output), {}, &stats, &error);
    switch (st) {
    case zqpatch::EPatchStatus::Ok:
        Say("built " + output + (stats.m_Method == zqpatch::PATCH_METHOD_SUFFIX ? " (suffix)" : " (zstd-ref)"));
        return EXIT_OK;
    case zqpatch::EPatchStatus::Identical:
        Say("files are identical: " + name);
        return EXIT_OK;
    case zqpatch::EPatchStatus::Io:
    case zqpatch::EPatchStatus::DiskFull:
    case zqpatch::EPatchStatus::RenameFailed:
        Say(error);
        // Io covers both reading the inputs and writing the patch, so the message decides:
        // BuildPatchFile starts its input errors with "cannot read". Rewording those would turn
        // exit code 3 into 5.
        return error.rfind("cannot read", 0) == 0 ? EXIT_INPUT : EXIT_OUTPUT;
    default:
        Say(error);
        return EXIT_BUILD;
    }
}
