// The command line of a benchmark: --help says what it measures, against which baseline, and its
// options; a word it does not know is an error, so a mistyped option never starts a long run with
// the defaults.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace zqbench {

// One thing the command line may hold. An option's name starts with "--" and takes a value when
// m_valueName is set; any other name is a positional word, taken in the order given.
struct SBenchArg
{
    const char* m_name;
    const char* m_valueName;  // option's value ("N"), or nullptr for a flag or a positional word
    const char* m_help;
};

class CBenchArgs
{
public:
    // Parses the command line; prints the help and exits 0 on --help or -h, prints the fault and
    // exits 2 on anything the benchmark does not take.
    CBenchArgs(int argc, char** argv, const char* about, std::initializer_list<SBenchArg> args)
        : m_args(args)
    {
        const char* slash = argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
        m_program = slash ? slash + 1 : (argc > 0 && argv[0] ? argv[0] : "bench");
        m_values.resize(m_args.size());
        m_given.resize(m_args.size(), false);
        size_t positional = 0;
        for (int i = 1; i < argc; ++i)
        {
            const std::string word = argv[i] ? argv[i] : "";
            if (word == "--help" || word == "-h")
            {
                PrintHelp(about);
                std::exit(0);
            }
            if (word.size() > 1 && word[0] == '-' && !IsNumber(word))
            {
                const size_t at = Find(word);
                if (at == kNone)
                    Fail("unknown option '" + word + "'");
                m_given[at] = true;
                if (m_args[at].m_valueName)
                {
                    if (i + 1 >= argc || !argv[i + 1])
                        Fail(word + " needs a value (" + m_args[at].m_valueName + ")");
                    m_values[at] = argv[++i];
                }
                continue;
            }
            while (positional < m_args.size() && IsOption(m_args[positional]))
                ++positional;
            if (positional >= m_args.size())
                Fail("unexpected argument '" + word + "'");
            m_given[positional] = true;
            m_values[positional++] = word;
        }
    }

    bool Has(const char* name) const
    {
        const size_t at = Find(name);
        return at != kNone && m_given[at];
    }

    // The value of an option or positional word given on the command line, or the fallback.
    std::string Text(const char* name, const std::string& fallback = "") const
    {
        return Has(name) ? m_values[Find(name)] : fallback;
    }

    // A number given for name, or the fallback when absent; a value that is not a number or lies
    // below minimum is an error.
    double Number(const char* name, double fallback, double minimum) const
    {
        if (!Has(name))
            return fallback;
        const std::string& text = m_values[Find(name)];
        char* endP = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &endP);
        if (text.empty() || *endP != '\0' || errno != 0 || !std::isfinite(value))
            Fail(std::string(name) + " must be a number, not '" + text + "'");
        if (value < minimum)
            Fail(std::string(name) + " must be at least " + Format(minimum) + ", not '" + text + "'");
        return value;
    }

    // As Number, for a whole number.
    long Integer(const char* name, long fallback, long minimum) const
    {
        const double value = Number(name, static_cast<double>(fallback), static_cast<double>(minimum));
        if (value != std::floor(value) || value > 1e15)
            Fail(std::string(name) + " must be a whole number, not '" + m_values[Find(name)] + "'");
        return static_cast<long>(value);
    }

    // A word that must be one of the choices (given as "a|b|c").
    std::string Choice(const char* name, const char* choices, const std::string& fallback) const
    {
        if (!Has(name))
            return fallback;
        const std::string& text = m_values[Find(name)];
        const std::string all = std::string("|") + choices + "|";
        if (text.empty() || all.find("|" + text + "|") == std::string::npos)
            Fail(std::string(name) + " must be one of " + choices + ", not '" + text + "'");
        return text;
    }

    [[noreturn]] void Fail(const std::string& why) const
    {
        std::fprintf(stderr, "%s: %s (--help lists what it takes)\n", m_program.c_str(), why.c_str());
        std::exit(2);
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    static bool IsOption(const SBenchArg& arg) { return std::strncmp(arg.m_name, "--", 2) == 0; }

    static bool IsNumber(const std::string& word)
    {
        char* endP = nullptr;
        std::strtod(word.c_str(), &endP);
        return *endP == '\0';
    }

    static std::string Format(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }

    size_t Find(const std::string& name) const
    {
        for (size_t i = 0; i < m_args.size(); ++i)
            if (name == m_args[i].m_name)
                return i;
        return kNone;
    }

    void PrintHelp(const char* about) const
    {
        std::string usage = "usage: " + m_program;
        std::vector<std::string> left;
        size_t width = std::strlen("--help");
        for (const SBenchArg& arg : m_args)
        {
            std::string shown = arg.m_name;
            if (arg.m_valueName)
                shown += std::string(" ") + arg.m_valueName;
            usage += " [" + shown + "]";
            width = std::max(width, shown.size());
            left.push_back(shown);
        }
        std::printf("%s\n\n%s\n\n", usage.c_str(), about);
        for (size_t i = 0; i < m_args.size(); ++i)
            PrintRow(left[i], m_args[i].m_help, width);
        PrintRow("--help", "this text", width);
    }

    // A row of the option table, its help wrapped under itself at 100 columns.
    static void PrintRow(const std::string& left, const char* help, size_t width)
    {
        const size_t indent = width + 4;
        std::string line = "  " + left + std::string(indent - 2 - left.size(), ' ');
        const char* p = help;
        size_t column = indent;
        while (*p)
        {
            const char* end = p;
            while (*end && *end != ' ')
                ++end;
            const size_t length = static_cast<size_t>(end - p);
            if (column > indent && column + 1 + length > 100)
            {
                std::printf("%s\n", line.c_str());
                line.assign(indent, ' ');
                column = indent;
            }
            else if (column > indent)
            {
                line += ' ';
                ++column;
            }
            line.append(p, length);
            column += length;
            p = *end ? end + 1 : end;
        }
        std::printf("%s\n", line.c_str());
    }

    std::vector<SBenchArg> m_args;
    std::vector<std::string> m_values;
    std::vector<bool> m_given;
    std::string m_program;
};

} // namespace zqbench
