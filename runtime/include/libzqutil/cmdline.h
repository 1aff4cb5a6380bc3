// What every program of ours does with its command line before its own work: --help (or -h)
// prints the usage to standard output and ends with 0; an argument the program does not take is
// named on standard error and ends it with 2, before the program has made anything. Each program
// keeps its own loop over the words and calls these at its ends.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace zqtool {

inline bool IsHelp(const char* word)
{
    return word && (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0);
}

// Prints the usage (what the program does, what it prints, its options); returns 0 for main.
inline int ShowHelp(const char* usage)
{
    std::fputs(usage, stdout);
    std::fflush(stdout);
    return 0;
}

// "PROGRAM: WHY" and where to read more, on standard error; returns 2 for main.
inline int Refuse(const char* program, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n%s --help lists the options.\n", program, why.c_str(), program);
    return 2;
}

// True when the usage names the option as a word of its own ("--port" in "[--port N]", not in
// "--portal").
inline bool UsageNames(const char* usage, const std::string& option)
{
    const std::string text = usage;
    auto inWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const size_t end = at + option.size();
        if ((at == 0 || !inWord(text[at - 1])) && (end == text.size() || !inWord(text[end])))
            return true;
    }
    return false;
}

// The end of a program's chain of options: a word none of them took. An option the usage names
// lacked its value or had a wrong one; any other is unknown; a word that is no option was not
// expected there. Returns 2 for main.
inline int RefuseArgument(const char* program, const char* usage, const char* word)
{
    const std::string w = word ? word : "";
    if (w.size() > 1 && w[0] == '-') {
        if (UsageNames(usage, w))
            return Refuse(program, "option " + w + " lacks its value or has a wrong one");
        return Refuse(program, "unknown option " + w);
    }
    return Refuse(program, "unexpected argument '" + w + "'");
}

// A port given on the command line: decimal digits alone, 0 to 65535 (0 asks for a free one). A
// number out of range or with anything after it is refused, never cut to 16 bits or to its digits.
inline bool ParsePort(const char* text, uint16_t& port)
{
    if (!text || !*text)
        return false;
    unsigned long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + unsigned(*c - '0');
        if (value > 65535)
            return false;
    }
    port = uint16_t(value);
    return true;
}

// For a program whose words are read as it works: looks at every word first. --help anywhere
// prints the usage (0); a word that starts with '-' and is none of the options given ends the
// program (2); -1 when the program may go on. Options that take values are listed with them, so
// a value such as "-5" is not taken for an option.
struct SOption
{
    const char* m_name;
    int m_values; // words that follow it
};
inline int CheckWords(int argc, char** argv, const char* program, const char* usage,
                      std::initializer_list<SOption> options)
{
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i]))
            return ShowHelp(usage);
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (!w || w[0] != '-' || w[1] == '\0')
            continue;
        const SOption* found = nullptr;
        for (const SOption& o : options)
            if (std::strcmp(o.m_name, w) == 0)
                found = &o;
        if (!found)
            return RefuseArgument(program, usage, w);
        i += found->m_values;
    }
    return -1;
}

} // namespace zqtool
