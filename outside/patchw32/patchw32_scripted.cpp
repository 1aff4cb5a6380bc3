// A scripted double of patchw32.dll for tests of its callers. The patch file
// named on the command line is a script, one step a line:
//   call ID [TEXT]   call the callback; ids 5 and 6 pass a pointer to the
//                    uint32_t TEXT, id 28 a pointer to two texts split at '|',
//                    other ids the text (or null without one)
//   abortnull        from here on, a null answer ends the apply with 0x8001
//   return CODE      end with CODE (decimal or 0x hex)
//   fault            raise SIGSEGV inside the library
// Every answer is appended to the file "<patch file>.answers" as
// "ID=<answer>" or "ID=(null)", and the command line to "<patch file>.cmd".
#include "outside/patchw32/patchw32.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string FirstWord(const char* cmd)
{
    std::string s(cmd ? cmd : "");
    if (!s.empty() && s[0] == '"') {
        size_t end = s.find('"', 1);
        return s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return s.substr(0, s.find(' '));
}

}  // namespace

extern "C" uint32_t RTPatchApply32(const char* commandLine, RTPatchApply32Callback callback, int)
{
    std::string script = FirstWord(commandLine);
    std::ofstream(script + ".cmd") << (commandLine ? commandLine : "");
    std::ofstream answers(script + ".answers");
    std::ifstream in(script);
    std::string line;
    bool abortOnNull = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "call") {
            uint32_t id = 0;
            words >> id;
            std::string text;
            std::getline(words, text);
            bool hasText = !text.empty();
            if (hasText)
                text.erase(0, 1);
            uint32_t number = uint32_t(std::strtoul(text.c_str(), nullptr, 0));
            std::string first = text.substr(0, text.find('|'));
            std::string second = text.find('|') == std::string::npos ? "" : text.substr(text.find('|') + 1);
            const char* pair[2] = {first.c_str(), second.c_str()};
            void* param = nullptr;
            if (id == 5 || id == 6)
                param = &number;
            else if (id == 28)
                param = pair;
            else if (hasText)
                param = const_cast<char*>(text.c_str());
            void* answer = callback(id, param);
            answers << id << "=" << (answer ? static_cast<const char*>(answer) : "(null)") << "\n";
            answers.flush();
            if (!answer && abortOnNull)
                return PATCHW32_USER_ABORT;
        } else if (op == "abortnull") {
            abortOnNull = true;
        } else if (op == "return") {
            std::string code;
            words >> code;
            return uint32_t(std::strtoul(code.c_str(), nullptr, 0));
        } else if (op == "fault") {
            std::raise(SIGSEGV);
        }
    }
    return 0;
}
