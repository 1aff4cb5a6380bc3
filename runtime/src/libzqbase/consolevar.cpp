/*
 * Keeps a process-wide, case-insensitive registry of named variables and implements the int,
 * float, bool and string kinds. A constructor enters its variable in the registry, Find looks it
 * up there, and the destructor takes it out again. Text and raw pointers both end in the typed
 * SetValue, which asks the validate callback, stores the value, then calls the notify and changed
 * callbacks. The registry and the values are used without a lock here, so callers must keep
 * threads apart.
 */
#include "libzqbase/consolevar.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

#include "libzqbase/consolevarparser.h"
#include "libzqbase/outputredir.h"
#include "libzqutil/zqalloc.h"

namespace {

// Without this comparison the map would order its keys by address, and a lookup with another copy
// of the same name would fail.
struct CaseLess
{
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// Keys point at the variables' own name copies.
typedef std::map<const char*, CConsoleVar*, CaseLess> ConsoleVarMap;

// Constant-initialised: variables of any unit may be constructed first.
ConsoleVarMap* s_RegistryP = nullptr;

char* CopyText(const char* text)
{
    // Null becomes an empty text, so a null result can only mean that the allocation failed.
    if (!text)
        text = "";
    size_t length = std::strlen(text);
    char* copyP = static_cast<char*>(ZQAlloc(length + 1));
    if (copyP)
        std::memcpy(copyP, text, length + 1);
    return copyP;
}

bool VerboseAtLeast7() { return g_OutputRedirP && g_VerboseVar.GetValue() >= 7; }

} // namespace

CConsoleVar::CConsoleVar(const char* name, const char* help, uint32_t flags)
    : m_NameP(CopyText(name)), m_HelpP(CopyText(help)), m_Flags(flags)
{
    // A variable whose name could not be copied stays out of the registry: Find cannot reach it,
    // and the destructor skips the registry work.
    if (!m_NameP)
        return;
    if (!s_RegistryP)
        s_RegistryP = new ConsoleVarMap;
    // The first variable of a name stays registered; a later one is not entered.
    s_RegistryP->emplace(m_NameP, this);
}

CConsoleVar::~CConsoleVar()
{
    CConsoleVarParser::Forget(this);
    if (s_RegistryP && m_NameP) {
        auto it = s_RegistryP->find(m_NameP);
        // Only the registered object removes the entry: an unregistered
        // duplicate must not take the live original out of the registry.
        if (it != s_RegistryP->end() && it->second == this)
            s_RegistryP->erase(it);
        // Once the entries left are all owned by the registry, or none are left, the registry is
        // torn down. A single remaining variable without the flag keeps it alive.
        bool onlyOwned = true;
        for (auto& entry : *s_RegistryP)
            onlyOwned = onlyOwned && entry.second->m_OwnedByRegistry;
        if (onlyOwned) {
            ConsoleVarMap* registryP = s_RegistryP;
            // Cleared before the deletes: each deleted variable runs this destructor too, and with
            // a null registry it skips this block instead of erasing from the map being walked. A
            // variable constructed later starts a new map.
            s_RegistryP = nullptr;
            // Owned variables are deleted here, so they must have been created with new.
            for (auto& entry : *registryP)
                if (entry.second != this)
                    delete entry.second;
            delete registryP;
        }
    }
    // The name is freed only after the erase above, because the map's key points at this very text
    // and the lookup compares it.
    ZQFree(m_NameP);
    ZQFree(m_HelpP);
}

// False for a later duplicate of a name, since the entry then points at the first variable.
bool CConsoleVar::IsRegistered() const
{
    if (!s_RegistryP || !m_NameP)
        return false;
    auto it = s_RegistryP->find(m_NameP);
    return it != s_RegistryP->end() && it->second == this;
}

CConsoleVar* CConsoleVar::Find(const char* name)
{
    if (!s_RegistryP || !name)
        return nullptr;
    auto it = s_RegistryP->find(name);
    return it == s_RegistryP->end() ? nullptr : it->second;
}

// ---- int

CConsoleInt::CConsoleInt(const char* name, int32_t defaultValue, const char* help, uint32_t flags)
    : CConsoleVar(name, help, flags), m_Default(defaultValue), m_Value(defaultValue)
{
}

// A veto keeps the old value but does not stop the other two callbacks. With 5 stored and 9
// assigned, notify sees 9 and 9 when accepted, 5 and 9 when vetoed.
void CConsoleInt::SetValue(int32_t value)
{
    if (!m_ValidateFn || m_ValidateFn(&m_Value, &value, CONSOLEVAR_INT))
        m_Value = value;
    if (m_NotifyFn)
        m_NotifyFn(&m_Value, &value, CONSOLEVAR_INT);
    if (m_ChangedFn)
        m_ChangedFn(this);
}

void CConsoleInt::SetValueFromPtr(const void* valueP)
{
    int32_t value;
    // Copied bytewise, so valueP need not be aligned for an int32_t.
    std::memcpy(&value, valueP, sizeof(value));
    SetValue(value);
}

bool CConsoleInt::SetFromString(const char* text)
{
    if (!text)
        return false;
    // The cast matters: isspace is undefined for negative char values other than EOF.
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Set before SetValue, so a callback that prints the variable already gets the new number
        // base.
        m_ShowAsHex = true;
        uint32_t value = 0;
        // Stops at the first character that is no hex digit: "0xFFg" gives 15 * 16 + 15 = 255, and
        // "0xFFFFFFFF" ends up as -1.
        for (const char* p = text + 2; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
            int digit = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
            value = value * 16 + static_cast<uint32_t>(digit); // wraps like the original, no overflow check
        }
        SetValue(static_cast<int32_t>(value));
    } else {
        m_ShowAsHex = false;
        // Text without a leading number assigns 0 and still counts as success.
        SetValue(static_cast<int32_t>(std::strtol(text, nullptr, 10)));
    }
    return true;
}

int CConsoleInt::ToString(char* buffer, size_t size) const
{
    // Size 0 must be turned away here, as size - 1 below would wrap round.
    if (!buffer || size < 1)
        return 0;
    buffer[size - 1] = 0;
    return m_ShowAsHex ? ZQFormat(buffer, size, "0x%x", static_cast<unsigned>(m_Value))
                       : ZQFormat(buffer, size, "%d", m_Value);
}

void CConsoleInt::Print() const
{
    if (VerboseAtLeast7())
        DebugPrintf(g_OutputRedirP, "%s [%lX]: %i (ConsoleInt)\n", m_NameP, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), m_Value);
}

// ---- float

CConsoleFloat::CConsoleFloat(const char* name, float defaultValue, const char* help, uint32_t flags)
    : CConsoleVar(name, help, flags), m_Default(defaultValue), m_Value(defaultValue)
{
}

void CConsoleFloat::SetValue(float value)
{
    if (!m_ValidateFn || m_ValidateFn(&m_Value, &value, CONSOLEVAR_FLOAT))
        m_Value = value;
    if (m_NotifyFn)
        m_NotifyFn(&m_Value, &value, CONSOLEVAR_FLOAT);
    if (m_ChangedFn)
        m_ChangedFn(this);
}

void CConsoleFloat::SetValueFromPtr(const void* valueP)
{
    float value;
    std::memcpy(&value, valueP, sizeof(value));
    SetValue(value);
}

bool CConsoleFloat::SetFromString(const char* text)
{
    if (!text)
        return false;
    // As with the int, text that is no number assigns 0 and reports success.
    SetValue(static_cast<float>(std::atof(text)));
    return true;
}

int CConsoleFloat::ToString(char* buffer, size_t size) const
{
    if (!buffer || size < 1)
        return 0;
    return ZQFormat(buffer, size, "%g", static_cast<double>(m_Value));
}

void CConsoleFloat::Print() const
{
    if (VerboseAtLeast7())
        DebugPrintf(g_OutputRedirP, "%s [%lX]: %f (ConsoleFloat)\n", m_NameP, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), static_cast<double>(m_Value));
}

// ---- bool

CConsoleBool::CConsoleBool(const char* name, bool defaultValue, const char* help, uint32_t flags)
    : CConsoleVar(name, help, flags), m_Default(defaultValue ? 1 : 0), m_Value(defaultValue ? 1 : 0)
{
}

void CConsoleBool::SetValue(bool value)
{
    // Callbacks are handed a byte holding 0 or 1, not a bool.
    uint8_t newValue = value ? 1 : 0;
    if (!m_ValidateFn || m_ValidateFn(&m_Value, &newValue, CONSOLEVAR_BOOL))
        m_Value = newValue;
    if (m_NotifyFn)
        m_NotifyFn(&m_Value, &newValue, CONSOLEVAR_BOOL);
    if (m_ChangedFn)
        m_ChangedFn(this);
}

void CConsoleBool::SetValueFromPtr(const void* valueP) { SetValue(*static_cast<const uint8_t*>(valueP) != 0); }

bool CConsoleBool::SetFromString(const char* text)
{
    if (!text)
        return false;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    // A leading digit decides by number: "0" is false, "10" is true. "-1" does not start with a
    // digit, matches no word below and is refused, leaving the value unchanged.
    if (std::isdigit(static_cast<unsigned char>(*text))) {
        SetValue(std::strtol(text, nullptr, 10) != 0);
        return true;
    }
    if (strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0) {
        SetValue(true);
        return true;
    }
    if (strcasecmp(text, "false") == 0 || strcasecmp(text, "no") == 0) {
        SetValue(false);
        return true;
    }
    return false;
}

int CConsoleBool::ToString(char* buffer, size_t size) const
{
    if (!buffer || size < 1)
        return 0;
    return ZQFormat(buffer, size, "%s", m_Value ? "true" : "false");
}

void CConsoleBool::Print() const
{
    if (VerboseAtLeast7())
        DebugPrintf(g_OutputRedirP, "%s [%lX]: %i (ConsoleInt)\n", m_NameP, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), m_Value);
}

// ---- string

CConsoleString::CConsoleString(const char* name, const char* defaultValue, const char* help, uint32_t flags)
    : CConsoleVar(name, help, flags)
{
    // Two separate copies, so SetValue can overwrite or free the value without touching the
    // default.
    m_DefaultP = CopyText(defaultValue);
    m_ValueP = CopyText(defaultValue);
    m_Length = m_ValueP ? std::strlen(m_ValueP) : 0;
    // The capacity counts the terminating zero: "abc" has length 3 and capacity 4. After a failed
    // copy it is 0, which makes the next SetValue allocate.
    m_Capacity = m_ValueP ? m_Length + 1 : 0;
}

CConsoleString::~CConsoleString()
{
    ZQFree(m_DefaultP);
    ZQFree(m_ValueP);
}

void CConsoleString::SetValue(const char* text)
{
    if (!text)
        text = "";
    if (m_ValidateFn && !m_ValidateFn(m_ValueP, text, CONSOLEVAR_STRING))
        return; // a string veto ends the assignment: no notify, no changed
    size_t length = std::strlen(text);
    // The buffer only grows; shorter texts reuse it. The new one is allocated before the old is
    // freed, so a failure keeps the old value and calls no further callback. A text inside the
    // current buffer always fits and never gets here.
    if (length + 1 > m_Capacity) {
        char* bufferP = static_cast<char*>(ZQAlloc(length + 1));
        if (!bufferP)
            return;
        ZQFree(m_ValueP);
        m_ValueP = bufferP;
        m_Capacity = length + 1;
    }
    // memmove: the new text may be part of the current buffer.
    std::memmove(m_ValueP, text, length + 1);
    m_Length = length;
    if (m_NotifyFn)
        m_NotifyFn(m_ValueP, text, CONSOLEVAR_STRING);
    if (m_ChangedFn)
        m_ChangedFn(this);
}

bool CConsoleString::SetFromString(const char* text)
{
    // Returns true even after a veto. ResetToDefault comes this way too, so the validate callback
    // can refuse the default.
    SetValue(text);
    return true;
}

int CConsoleString::ToString(char* buffer, size_t size) const
{
    if (!buffer || size < 1 || !m_ValueP)
        return 0;
    // The quotes are part of the output, and SetFromString does not strip them again.
    return ZQFormat(buffer, size, "\"%s\"", m_ValueP);
}

bool CConsoleString::IsDefault() const
{
    // Equal pointers mean both copies are null, as the two texts never share a buffer.
    if (m_ValueP == m_DefaultP)
        return true;
    if (!m_ValueP || !m_DefaultP)
        return false;
    return std::strcmp(m_ValueP, m_DefaultP) == 0;
}

void CConsoleString::Print() const
{
    if (VerboseAtLeast7())
        DebugPrintf(g_OutputRedirP, "%s [%lX]: %s (ConsoleString)\n", m_NameP, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), m_ValueP ? m_ValueP : "");
}
