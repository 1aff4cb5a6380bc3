// Assigning console variables from the command line and from sections of
// configuration files. The first assignment of a variable wins.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libzqbase/consolevar.h"
#include "libzqbase/consolevarparser.h"
#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"

namespace {

// Compared by content with the configured path in ParseConfigFile: a missing file is accepted
// under this name and is an error under another.
const char s_DefaultConfigPath[] = "autoexec.cfg";
// One fgets call stores at most 499 characters, the newline included, plus the terminating zero.
constexpr size_t s_LineBufferSize = 500;
// Include files nest at most this deep; a file that includes itself (or an
// including file) is an error rather than an endless read.
constexpr size_t s_MaxIncludeDepth = 16;

// What the command-line switches set and ParseConfigFile reads. ParseCommandLine does not reset
// it, so a switch from an earlier parse stays in force until ResetParserSettings.
struct ParserSettings
{
    std::string m_ConfigPath = s_DefaultConfigPath;
    // Kept apart from the name, so that an empty name given with the switch is still looked up and
    // matches a head written as [].
    bool m_HaveSection = false;
    std::string m_Section;
    bool m_HaveExtras = false;
    std::string m_Extras;
    // Unknown names are skipped by default, both on the command line and in configuration files.
    bool m_IgnoreUnknown = true;
};

// Heap objects behind constant-initialised pointers: variables may be
// destroyed (and forgotten) during static destruction in any order.
ParserSettings* s_SettingsP = nullptr;
// Variables the latest command line assigned. ParseConfigFile keeps their flags set, which is how
// the command line wins over the file.
std::set<CConsoleVar*>* s_CommandLineSetP = nullptr;
// Variables assigned by configuration parses: replaced after a successful parse, added to after a
// failed one. FinishConfigParse needs it to know what to put back to defaults.
std::set<CConsoleVar*>* s_KeptSetP = nullptr;

// Created on first use, so it works from static initialisers too; nothing here frees it, which
// keeps it valid during static destruction.
ParserSettings& Settings()
{
    if (!s_SettingsP)
        s_SettingsP = new ParserSettings;
    return *s_SettingsP;
}
std::set<CConsoleVar*>& CommandLineSet()
{
    if (!s_CommandLineSetP)
        s_CommandLineSetP = new std::set<CConsoleVar*>;
    return *s_CommandLineSetP;
}
std::set<CConsoleVar*>& KeptSet()
{
    if (!s_KeptSetP)
        s_KeptSetP = new std::set<CConsoleVar*>;
    return *s_KeptSetP;
}

void VReport(std::string* errorText, int level, const char* format, va_list args)
{
    char message[1024];
    ZQVFormat(message, sizeof(message), format, args);
    // The finished text goes through "%s", because names and values quoted in it may contain
    // percent signs that must not be read as format directives.
    LogPrintf(g_OutputRedirP, 1, level, nullptr, nullptr, 0, 0, "%s", message);
    // Only the first error is stored. ParseLines reports the precise cause before its callers add
    // their "Failed to parse" messages, so the caller's text holds the cause and the log holds the
    // whole chain.
    if (level == 5 && errorText && errorText->empty()) {
        size_t length = std::strlen(message);
        while (length && (message[length - 1] == '\n' || message[length - 1] == '\r'))
            --length;
        errorText->assign(message, length);
    }
}

// Errors end the operation (the caller returns false); warnings do not.
void ReportConsoleVarError(std::string* errorText, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportConsoleVarError(std::string* errorText, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VReport(errorText, 5, format, args);
    va_end(args);
}

void ReportConsoleVarWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportConsoleVarWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // With no error text to fill, a warning goes to the log alone.
    VReport(nullptr, 4, format, args);
    va_end(args);
}

// The cast matters because isspace is undefined for negative char values other than EOF. Newline
// and carriage return count as blank, the terminating zero does not, so skipping loops stop at the
// end of the line.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

enum class EOpenResult { Opened, Missing, NotRegular };

// Opens a configuration file for reading: only a regular file is taken (opening a pipe waits for
// a writer, and a device or a pipe may never end). Fills in the file and its identity.
EOpenResult OpenConfigFile(const char* path, FILE** fileOutP, dev_t* deviceP, ino_t* inodeP)
{
    bool notRegular = false;
    FILE* fileP = OpenRegularFile(path, "r", &notRegular);
    *fileOutP = nullptr;
    if (!fileP)
        return notRegular ? EOpenResult::NotRegular : EOpenResult::Missing;
    struct stat info;
    // The identity is read from the open descriptor rather than the path, so it belongs to the
    // very file that will be read. Without an identity the cycle check cannot work, so a failure
    // here counts as Missing.
    if (fstat(fileno(fileP), &info) != 0) {
        std::fclose(fileP);
        return EOpenResult::Missing;
    }
    *deviceP = info.st_dev;
    *inodeP = info.st_ino;
    *fileOutP = fileP;
    return EOpenResult::Opened;
}

// Device and inode together identify a file however its path is spelled, so a cycle through a link
// or a different relative path is still found. Copying the struct copies the pointer, not the
// ownership.
struct OpenFile
{
    FILE* m_FileP;
    dev_t m_Device;
    ino_t m_Inode;
};

// The state of one configuration parse: the main file, the stack of include
// files and the current line.
class CConfigReader
{
public:
    // Takes over the main file, which the destructor closes. Use one reader per opened file: a
    // copied reader would close the same FILE twice.
    CConfigReader(OpenFile main, std::string* errorText) : m_Main(main), m_ErrorText(errorText) {}
    ~CConfigReader()
    {
        CloseIncludes();
        std::fclose(m_Main.m_FileP);
    }

    // Goes back to the first line of the main file. Open includes are closed first, since NextLine
    // would otherwise carry on in the innermost one.
    void Rewind()
    {
        CloseIncludes();
        std::fseek(m_Main.m_FileP, 0, SEEK_SET);
        std::clearerr(m_Main.m_FileP);
    }

    // 1 with a line in m_Line, 0 at the end of the main file, -1 on error.
    int NextLine()
    {
        for (;;) {
            // The innermost include is read first. When it ends it is popped, and reading goes on
            // in the including file just after the directive.
            FILE* topP = m_Includes.empty() ? m_Main.m_FileP : m_Includes.back().m_FileP;
            if (!std::fgets(m_Line, sizeof(m_Line), topP)) {
                if (m_Includes.empty())
                    return 0;
                std::fclose(topP);
                m_Includes.pop_back();
                continue;
            }
            // A directive counts only at the very start of a line. With blanks before it, the line
            // is returned as it is and ParseLines skips it as a comment because of the '#'.
            if (std::strncmp(m_Line, "#include", 8) != 0)
                return 1;
            if (!OpenInclude(m_Line + 8))
                return -1;
        }
    }

    char m_Line[s_LineBufferSize];

private:
    void CloseIncludes()
    {
        // The main file is not part of this list, so Rewind can close the includes and go on using
        // it.
        for (OpenFile& include : m_Includes)
            std::fclose(include.m_FileP);
        m_Includes.clear();
    }

    // Handles one "#include" directive; false only for a cycle or too deep a
    // nesting, which end the parse.
    bool OpenInclude(char* p)
    {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p != '"') {
            ReportConsoleVarWarning("CConsoleVar::GetNextConfigFileLine(): Couldn't find quote after include directive!\n");
            return true;
        }
        ++p;
        char* endP = p;
        // The path ends at the closing quote, a '#' or the line end, so a missing closing quote is
        // tolerated. For #include "game.cfg" # note the path is game.cfg. It is passed on as
        // written, without adding the including file's directory.
        while (*endP && *endP != '"' && *endP != '#' && *endP != '\n' && *endP != '\r')
            ++endP;
        // A copy is needed: the pointers lead into m_Line, which the next read overwrites.
        std::string path(p, endP);
        OpenFile include;
        const EOpenResult opened = OpenConfigFile(path.c_str(), &include.m_FileP, &include.m_Device, &include.m_Inode);
        if (opened == EOpenResult::NotRegular) {
            ReportConsoleVarWarning("CConsoleVar::GetNextConfigFileLine(): Include file (%s) is not a regular file!\n",
                                    path.c_str());
            // A file that cannot be used costs a warning; returning true lets NextLine go on with
            // the following line.
            return true;
        }
        if (opened != EOpenResult::Opened) {
            ReportConsoleVarWarning("CConsoleVar::GetNextConfigFileLine(): Couldn't find inline include file (%s)!\n",
                                    path.c_str());
            return true;
        }
        // Compared with the main file and the includes open right now. A file already read to its
        // end is off the stack, so including it twice in a row is allowed, while a including b
        // including a is not.
        bool cycle = include.m_Device == m_Main.m_Device && include.m_Inode == m_Main.m_Inode;
        for (const OpenFile& open : m_Includes)
            cycle = cycle || (include.m_Device == open.m_Device && include.m_Inode == open.m_Inode);
        // With 16 includes already open the next one is refused, so at most 17 files are open,
        // counting the main one.
        if (cycle || m_Includes.size() >= s_MaxIncludeDepth) {
            // This file has not been pushed yet, so CloseIncludes would not reach it.
            std::fclose(include.m_FileP);
            ReportConsoleVarError(m_ErrorText,
                                  "CConsoleVar::GetNextConfigFileLine(): Include file (%s) includes itself or nests too deeply!\n",
                                  path.c_str());
            return false;
        }
        // From here the stack owns the file, and the next turn of the loop in NextLine reads from
        // it.
        m_Includes.push_back(include);
        return true;
    }

    OpenFile m_Main;
    std::vector<OpenFile> m_Includes;
    std::string* m_ErrorText;
};

// The line from p on, without its line end, for messages.
std::string Shown(const char* p)
{
    std::string text(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Parses lines up to the next section head or the end of input.
bool ParseLines(CConfigReader& reader, std::set<CConsoleVar*>& assigned, std::string* errorText)
{
    for (;;) {
        // Lines from includes arrive here like lines of the main file, so a section head inside an
        // include also ends the section.
        int got = reader.NextLine();
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        char* p = reader.m_Line;
        while (IsBlank(*p))
            ++p;
        if (*p == 0 || *p == '#')
            continue;
        // In the pass that starts at the top of the file, stopping here limits it to the lines
        // ahead of the first section head.
        if (*p == '[')
            return true;
        if (*p == '=') {
            ReportConsoleVarError(errorText,
                                  "CConsoleVar::ParseConfigFileSection(): Found a variable name that starts with an '=' (%s)!\n",
                                  Shown(p).c_str());
            return false;
        }
        const char* lineFromName = p;
        char* nameStart = p;
        // The name ends at a blank, '=' or '#'. For speed=5 # fast the name is speed and the value
        // is 5.
        while (*p && !IsBlank(*p) && *p != '=' && *p != '#')
            ++p;
        std::string name(nameStart, p);
        // Reached by speed#x, or by a bare name on a last line with no newline. A bare name
        // followed by a newline stops at that newline as a blank and gets the "No equal sign"
        // error below instead.
        if (*p == '#' || *p == 0) {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFileSection(): No value provided for variable (%s)! (1)\n",
                                  Shown(lineFromName).c_str());
            return false;
        }
        while (IsBlank(*p))
            ++p;
        if (*p != '=') {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFileSection(): No equal sign after variable name (%s)!\n",
                                  Shown(lineFromName).c_str());
            return false;
        }
        ++p;
        while (IsBlank(*p))
            ++p;
        // Catches a line such as speed = with nothing or just a comment after it. An empty value
        // has to be written as "".
        if (*p == 0 || *p == '#') {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFileSection(): No value provided for variable (%s)! (2)\n",
                                  Shown(lineFromName).c_str());
            return false;
        }
        std::string value;
        if (*p == '"') {
            ++p;
            // Inside quotes blanks and '#' belong to the value. The next quote ends it; there is
            // no escape for a quote within a value.
            char* closeP = std::strchr(p, '"');
            if (closeP) {
                value.assign(p, closeP);
                p = closeP + 1;
            } else {
                ReportConsoleVarWarning(
                    "CConsoleVar::ParseConfigFileSection(): Quoted value for variable \"%s\" was not terminated with an end-quote!\n",
                    name.c_str());
                // The rest of the line becomes the value, including any '#' and trailing blanks
                // but not the line end. Moving p to the terminating zero lets the check for
                // trailing text pass.
                value = Shown(p);
                p += std::strlen(p);
            }
        } else {
            char* valueStart = p;
            // An unquoted value stops at a blank or '#', so 5#x gives 5.
            while (*p && !IsBlank(*p) && *p != '#')
                ++p;
            value.assign(valueStart, p);
        }
        while (IsBlank(*p))
            ++p;
        // For speed = 5 6 the value is 5 and the 6 ends the parse with an error.
        if (*p && *p != '#') {
            ReportConsoleVarError(
                errorText, "CConsoleVar::ParseConfigFileSection(): Found uncommented text after end of value for variable name (%s)!\n",
                Shown(lineFromName).c_str());
            return false;
        }
        // The lookup comes after the syntax checks, so a malformed line is an error even when its
        // variable is unknown and unknown names are ignored.
        CConsoleVar* varP = CConsoleVar::Find(name.c_str());
        if (!varP) {
            if (Settings().m_IgnoreUnknown)
                continue;
            ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFileSection(): Found unrecognized variable name (%s)!\n",
                                  name.c_str());
            return false;
        }
        // Set by the command line or by an earlier line or section of this parse. The later value
        // is dropped without a warning and without being checked.
        if (varP->IsSet())
            continue;
        if (!varP->SetFromString(value.c_str())) {
            ReportConsoleVarError(errorText,
                                  "CConsoleVar::ParseConfigFileSection(): Couldn't parse value (%s) for variable (%s)!\n",
                                  value.c_str(), name.c_str());
            return false;
        }
        // Marked after the conversion has succeeded. The set entry lets the next parse clear the
        // flag again and lets FinishConfigParse tell this variable from a dropped one.
        CConsoleVarParser::MarkSet(varP);
        assigned.insert(varP);
    }
}

// Finds the section (case ignored) from the start of the file and parses it.
// A section that is not there is no error.
bool FindAndParseSection(CConfigReader& reader, const std::string& section, std::set<CConsoleVar*>& assigned,
                         std::string* errorText)
{
    // Sections are requested in an order of their own, so a search cannot continue from where the
    // previous one stopped.
    reader.Rewind();
    for (;;) {
        int got = reader.NextLine();
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // Lines outside the wanted section are passed over unchecked, so a malformed assignment in
        // another section does no harm. Includes are still followed.
        if (reader.m_Line[0] != '[')
            continue;
        const char* nameP = reader.m_Line + 1;
        const char* closeP = std::strchr(nameP, ']');
        // An unclosed head ends the search with an error even if it is not the section being
        // looked for, provided it comes before it.
        if (!closeP) {
            ReportConsoleVarError(errorText, "CConsoleVar::FindConfigFileSection(): No terminating ] on section header (%s)!\n",
                                  Shown(nameP).c_str());
            return false;
        }
        // The text between the brackets is compared whole, blanks included: [ Server ] does not
        // match Server, but [SERVER] does.
        if (strcasecmp(std::string(nameP, closeP).c_str(), section.c_str()) != 0)
            continue;
        if (!ParseLines(reader, assigned, errorText)) {
            ReportConsoleVarError(errorText,
                                  "CConsoleVar::FindAndParseConfigFileSection(): Failed to parse requested config section (%s)!\n",
                                  section.c_str());
            return false;
        }
        // The first section with a matching name ends the search; a second one of the same name is
        // not read.
        return true;
    }
}

// Clears just the flags, which makes the variables assignable again; their values stay. Variables
// also found in keepP are left alone.
void ClearSetFlags(const std::set<CConsoleVar*>& vars, const std::set<CConsoleVar*>* keepP)
{
    for (CConsoleVar* varP : vars)
        if (!keepP || !keepP->count(varP))
            CConsoleVarParser::ClearSet(varP);
}

// Variables the previous configuration parse assigned and this one did not
// go back to their defaults; this parse's set is kept for the next.
void FinishConfigParse(const std::set<CConsoleVar*>& assigned, bool success)
{
    std::set<CConsoleVar*>& kept = KeptSet();
    if (success) {
        // The IsSet test spares a variable that moved from the file to the command line: it is
        // missing from assigned, but its new value must not be overwritten by the default.
        for (CConsoleVar* varP : kept)
            if (!assigned.count(varP) && !varP->IsSet())
                varP->ResetToDefault();
        kept = assigned;
    } else {
        // After a failure nothing is reset, and both old and new variables are remembered, so the
        // next parse can clear their flags and the next successful one can restore defaults.
        kept.insert(assigned.begin(), assigned.end());
    }
}

} // namespace

void CConsoleVarParser::Forget(CConsoleVar* varP)
{
    // The pointers are tested directly instead of calling the accessors, which would create a set
    // just to erase from it, possibly during static destruction.
    if (s_CommandLineSetP)
        s_CommandLineSetP->erase(varP);
    if (s_KeptSetP)
        s_KeptSetP->erase(varP);
}

// The free functions above change the flag through this pair, not through the member itself.
void CConsoleVarParser::MarkSet(CConsoleVar* varP) { varP->m_IsSet = true; }
void CConsoleVarParser::ClearSet(CConsoleVar* varP) { varP->m_IsSet = false; }

void CConsoleVar::ResetParserSettings()
{
    Settings() = ParserSettings();
    // Flags must be cleared before the sets are emptied, since the sets are the record of which
    // flags to clear. The variables keep their current values.
    ClearSetFlags(CommandLineSet(), nullptr);
    ClearSetFlags(KeptSet(), nullptr);
    CommandLineSet().clear();
    KeptSet().clear();
}

bool CConsoleVar::InitFromCommandLine(int argc, const char* const* argv, std::string* errorText)
{
    // The command line goes first because it picks the file and sections to read and because its
    // assignments must win. If it fails, the file is not opened.
    return ParseCommandLine(argc, argv, errorText) && ParseConfigFile(errorText);
}

bool CConsoleVar::ParseCommandLine(int argc, const char* const* argv, std::string* errorText)
{
    ParserSettings& settings = Settings();
    // A new parse starts over: what earlier parses assigned may be assigned
    // again (and is reset to its default when no longer assigned).
    ClearSetFlags(CommandLineSet(), nullptr);
    // The flags go but the set itself stays, because FinishConfigParse still needs it to find
    // variables that are no longer assigned.
    ClearSetFlags(KeptSet(), nullptr);
    CommandLineSet().clear();

    // Element 0 is the program name by convention and is not looked at.
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!word)
            continue;
        // An unrecognised switch is ignored by itself. A plain word after it is not taken as its
        // value and fails the '+' check below.
        if (word[0] == '-') {
            bool isConfig = std::strcmp(word, "-config") == 0;
            bool isSection = std::strcmp(word, "-configsection") == 0;
            bool isExtras = std::strcmp(word, "-extras") == 0;
            if (isConfig || isSection || isExtras) {
                if (i + 1 >= argc || !argv[i + 1]) {
                    ReportConsoleVarError(errorText,
                                          "CConsoleVar::ParseCommandLine(): No value provided for %s switch on command line!\n", word);
                    return false;
                }
                // The next word is the value whatever it starts with: -config -extras sets the
                // path to "-extras".
                const char* value = argv[++i];
                if (isConfig) {
                    // For switches the last one wins, unlike for variables.
                    settings.m_ConfigPath = value;
                } else if (isSection) {
                    settings.m_HaveSection = true;
                    settings.m_Section = value;
                } else {
                    settings.m_HaveExtras = true;
                    settings.m_Extras = value;
                }
            } else if (std::strcmp(word, "-ignoreunknownvars") == 0) {
                settings.m_IgnoreUnknown = true;
            } else if (std::strcmp(word, "-failonunknownvars") == 0) {
                // Applies from this word on: an unknown variable earlier on the line has already
                // been skipped. The configuration parse then uses whichever setting came last.
                settings.m_IgnoreUnknown = false;
            }
            continue;
        }
        if (word[0] != '+' || word[1] == 0) {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseCommandLine(): Found argument (%s) that doesn't begin with a '+'!\n",
                                  word);
            return false;
        }
        const char* name = word + 1;
        CConsoleVar* varP = Find(name);
        if (!varP) {
            if (!settings.m_IgnoreUnknown) {
                ReportConsoleVarError(errorText,
                                      "CConsoleVar::ParseCommandLine(): Found unrecognized variable name (%s) on command line!\n", name);
                return false;
            }
            // The following word is presumably the value, so it is stepped over unread; otherwise
            // it would fail the '+' check. An unknown name at the very end needs no value.
            if (i + 1 < argc)
                ++i; // the pair is skipped
            continue;
        }
        if (i + 1 >= argc || !argv[i + 1]) {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseCommandLine(): No value provided for variable (%s) on command line!\n",
                                  name);
            return false;
        }
        const char* value = argv[++i];
        // For +speed 5 +speed 7 the value stays 5 and the 7 is reported in a warning; the parse
        // goes on.
        if (varP->IsSet()) {
            ReportConsoleVarWarning("CConsoleVar::ParseCommandLine(): Variable (%s) has already been initialized.  Skipping "
                                    "additional value assignment (%s)!\n",
                                    name, value);
            continue;
        }
        if (!varP->SetFromString(value)) {
            ReportConsoleVarError(errorText, "CConsoleVar::ParseCommandLine(): Couldn't parse value (%s) for variable (%s) on command line!\n",
                                  value, name);
            return false;
        }
        CConsoleVarParser::MarkSet(varP);
        CommandLineSet().insert(varP);
    }
    return true;
}

bool CConsoleVar::ParseConfigFile(std::string* errorText)
{
    ParserSettings& settings = Settings();
    // Variables the previous configuration parse set may be set again, unless
    // this round's command line has just set them.
    ClearSetFlags(KeptSet(), &CommandLineSet());
    // Shared by all passes below, so FinishConfigParse sees the outcome of the whole parse.
    std::set<CConsoleVar*> assigned;

    OpenFile main;
    const EOpenResult opened = OpenConfigFile(settings.m_ConfigPath.c_str(), &main.m_FileP, &main.m_Device, &main.m_Inode);
    if (opened == EOpenResult::NotRegular) {
        // It is there but cannot be read as a configuration: never taken for a missing one.
        ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFile(): Config file (%s) is not a regular file!\n",
                              settings.m_ConfigPath.c_str());
        return false;
    }
    if (opened != EOpenResult::Opened) {
        // A missing default file counts as an empty configuration that parsed well, so variables
        // from the previous one return to their defaults. The test is on the text, so naming the
        // default file with -config changes nothing.
        if (settings.m_ConfigPath == s_DefaultConfigPath) {
            FinishConfigParse(assigned, true);
            return true;
        }
        ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFile(): Couldn't find non-standard config file (%s)!\n",
                              settings.m_ConfigPath.c_str());
        return false;
    }
    // From here the reader owns the main file and closes it on every return.
    CConfigReader reader(main, errorText);

    // As the first assignment wins, the order of the passes is the order of precedence: extras
    // from left to right, then the chosen section, then the lines ahead of the first head.
    if (settings.m_HaveExtras) {
        size_t start = 0;
        const std::string& extras = settings.m_Extras;
        // With "a;;b" the pieces are a, an empty one that is skipped, and b. After the last piece
        // start becomes size + 1, here 5, which ends the loop.
        while (start <= extras.size()) {
            size_t end = extras.find(';', start);
            if (end == std::string::npos)
                end = extras.size();
            std::string section = extras.substr(start, end - start);
            start = end + 1;
            if (section.empty())
                continue;
            if (!FindAndParseSection(reader, section, assigned, errorText)) {
                ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFile(): Failed to parse config section \"%s\"!\n",
                                      section.c_str());
                FinishConfigParse(assigned, false);
                return false;
            }
        }
    }
    if (settings.m_HaveSection && !FindAndParseSection(reader, settings.m_Section, assigned, errorText)) {
        ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFile(): Failed to parse config section \"%s\"!\n",
                              settings.m_Section.c_str());
        FinishConfigParse(assigned, false);
        return false;
    }
    // The searches leave the reader somewhere inside the file, and the common lines stand at its
    // top.
    reader.Rewind();
    if (!ParseLines(reader, assigned, errorText)) {
        ReportConsoleVarError(errorText, "CConsoleVar::ParseConfigFile(): Failed to parse common/global config section!\n");
        FinishConfigParse(assigned, false);
        return false;
    }
    FinishConfigParse(assigned, true);
    return true;
}
