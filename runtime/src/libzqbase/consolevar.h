// Console variables: the system's typed global settings, registered by name
// at construction and assigned from the command line and configuration files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CConsoleVar;

// (pointer to the current value, pointer to the new value, type id). For a
// string variable both pointers are the texts themselves. A validate
// callback vetoes by returning false; a notify callback's result is ignored.
typedef bool (*ConsoleVarCallback)(const void* currentValueP, const void* newValueP, int typeId);
typedef void (*ConsoleVarChangedCallback)(CConsoleVar* varP);

enum EConsoleVarType
{
    CONSOLEVAR_INT = 0,
    CONSOLEVAR_FLOAT = 1,
    CONSOLEVAR_STRING = 2,
    CONSOLEVAR_BOOL = 4,
};

class CConsoleVar
{
public:
    CConsoleVar(const char* name, const char* help, uint32_t flags);
    virtual ~CConsoleVar();
    CConsoleVar(const CConsoleVar&) = delete;
    CConsoleVar& operator=(const CConsoleVar&) = delete;

    virtual int GetType() const = 0;
    virtual bool IsFixedSize() const = 0;
    virtual size_t GetValueSize() const = 0;
    virtual const void* GetValuePtr() const = 0;
    virtual void SetValueFromPtr(const void* valueP) = 0;
    virtual bool SetFromString(const char* text) = 0;
    // Writes at most size - 1 characters and a terminating zero; returns the
    // number of characters written (0 for no buffer).
    virtual int ToString(char* buffer, size_t size) const = 0;
    virtual bool IsDefault() const = 0;
    virtual void Print() const = 0;
    virtual void ResetToDefault() = 0;

    const char* GetName() const { return m_NameP; }
    const char* GetHelp() const { return m_HelpP; }
    uint32_t GetFlags() const { return m_Flags; }
    // True once the command line or a configuration file assigned the
    // variable; assignments by code leave it alone.
    bool IsSet() const { return m_IsSet; }
    // True when this object is the one the registry holds for its name.
    bool IsRegistered() const;

    // The registered variable of that name (case ignored), or null.
    static CConsoleVar* Find(const char* name);

    // Command line, then the configuration file. errorText, when given and
    // empty, receives the first error's text (without its newline).
    static bool InitFromCommandLine(int argc, const char* const* argv, std::string* errorText = nullptr);
    static bool ParseCommandLine(int argc, const char* const* argv, std::string* errorText = nullptr);
    static bool ParseConfigFile(std::string* errorText = nullptr);
    // Back to the parser's start-up settings: "autoexec.cfg", no sections,
    // unknown variables ignored, nothing remembered from earlier parses (the
    // variables those parses set count as unset again).
    static void ResetParserSettings();

    ConsoleVarCallback m_ValidateFn = nullptr;
    ConsoleVarCallback m_NotifyFn = nullptr;
    ConsoleVarChangedCallback m_ChangedFn = nullptr;
    // A variable with this set is deleted when the registry is torn down.
    bool m_OwnedByRegistry = false;

protected:
    char* m_NameP;
    char* m_HelpP;
    uint32_t m_Flags;
    bool m_IsSet = false;

    friend class CConsoleVarParser;
};

class CConsoleInt : public CConsoleVar
{
public:
    CConsoleInt(const char* name, int32_t defaultValue, const char* help = "", uint32_t flags = 0);

    int GetType() const override { return CONSOLEVAR_INT; }
    bool IsFixedSize() const override { return true; }
    size_t GetValueSize() const override { return sizeof(int32_t); }
    const void* GetValuePtr() const override { return &m_Value; }
    void SetValueFromPtr(const void* valueP) override;
    bool SetFromString(const char* text) override;
    int ToString(char* buffer, size_t size) const override;
    bool IsDefault() const override { return m_Value == m_Default; }
    void Print() const override;
    void ResetToDefault() override { m_Value = m_Default; }

    void SetValue(int32_t value);
    int32_t GetValue() const { return m_Value; }
    int32_t GetDefault() const { return m_Default; }
    operator int32_t() const { return m_Value; }
    bool GetShowAsHex() const { return m_ShowAsHex; }

private:
    int32_t m_Default;
    int32_t m_Value;
    bool m_ShowAsHex = false;
};

class CConsoleFloat : public CConsoleVar
{
public:
    CConsoleFloat(const char* name, float defaultValue, const char* help = "", uint32_t flags = 0);

    int GetType() const override { return CONSOLEVAR_FLOAT; }
    bool IsFixedSize() const override { return true; }
    size_t GetValueSize() const override { return sizeof(float); }
    const void* GetValuePtr() const override { return &m_Value; }
    void SetValueFromPtr(const void* valueP) override;
    bool SetFromString(const char* text) override;
    int ToString(char* buffer, size_t size) const override;
    bool IsDefault() const override { return m_Value == m_Default; }
    void Print() const override;
    void ResetToDefault() override { m_Value = m_Default; }

    void SetValue(float value);
    float GetValue() const { return m_Value; }
    float GetDefault() const { return m_Default; }
    operator float() const { return m_Value; }

private:
    float m_Default;
    float m_Value;
};

class CConsoleBool : public CConsoleVar
{
public:
    CConsoleBool(const char* name, bool defaultValue, const char* help = "", uint32_t flags = 0);

    int GetType() const override { return CONSOLEVAR_BOOL; }
    bool IsFixedSize() const override { return true; }
    size_t GetValueSize() const override { return 1; }
    const void* GetValuePtr() const override { return &m_Value; }
    void SetValueFromPtr(const void* valueP) override;
    bool SetFromString(const char* text) override;
    int ToString(char* buffer, size_t size) const override;
    bool IsDefault() const override { return m_Value == m_Default; }
    void Print() const override;
    void ResetToDefault() override { m_Value = m_Default; }

    void SetValue(bool value);
    bool GetValue() const { return m_Value != 0; }
    bool GetDefault() const { return m_Default != 0; }
    operator bool() const { return m_Value != 0; }

private:
    uint8_t m_Default;
    uint8_t m_Value;
};

class CConsoleString : public CConsoleVar
{
public:
    CConsoleString(const char* name, const char* defaultValue, const char* help = "", uint32_t flags = 0);
    ~CConsoleString() override;

    int GetType() const override { return CONSOLEVAR_STRING; }
    bool IsFixedSize() const override { return false; }
    size_t GetValueSize() const override { return m_Length ? m_Length + 1 : 0; }
    const void* GetValuePtr() const override { return m_ValueP; }
    void SetValueFromPtr(const void* valueP) override { SetValue(static_cast<const char*>(valueP)); }
    bool SetFromString(const char* text) override;
    int ToString(char* buffer, size_t size) const override;
    bool IsDefault() const override;
    void Print() const override;
    void ResetToDefault() override { SetFromString(m_DefaultP); }

    virtual void SetValue(const char* text);
    const char* GetValue() const { return m_ValueP; }
    const char* GetDefault() const { return m_DefaultP; }
    operator const char*() const { return m_ValueP; }
    size_t GetLength() const { return m_Length; }
    size_t GetCapacity() const { return m_Capacity; }

private:
    char* m_DefaultP;
    char* m_ValueP;
    size_t m_Capacity;
    size_t m_Length;
};
