// ZQRESULT: the outcome of every runtime, networking and login operation, and
// the process-wide tables that turn a value into its printable name.
#pragma once

#include <cstdint>

#include "libzqbase/zqresultcodes.h"

typedef int32_t ZQRESULT;

// Success is "value < 1": module successes carry bit 31 and are negative.
#define ZQ_SUCCEEDED(r) (static_cast<ZQRESULT>(r) < 1)
#define ZQ_FAILED(r) (static_cast<ZQRESULT>(r) > 0)

constexpr ZQRESULT ZQMakeResult(int module, bool success, int code)
{
    uint32_t value = (static_cast<uint32_t>(module & 0x7f) << 24) | (static_cast<uint32_t>(code) & 0xffffffu);
    if (success && (module || code))
        value |= 0x80000000u;
    return static_cast<ZQRESULT>(value);
}

#define ZQ_DECLARE_RESULT_CONSTANT(module, success, code, name) \
    constexpr ZQRESULT name = ZQMakeResult(module, success != 0, code);
ZQ_RESULT_CODE_LIST(ZQ_DECLARE_RESULT_CONSTANT)
#undef ZQ_DECLARE_RESULT_CONSTANT

// Enters one name in the tables during static initialisation. The name must
// be a string literal (or otherwise outlive the process): it is not copied.
class ResultNameRegistrar
{
public:
    ResultNameRegistrar(int module, int successFlag, int code, const char* name);
};

class CResultNameArrayItem
{
public:
    // The registered name without its "ZQ_" or "ZQ" prefix, or
    // "UNKNOWN ZQRESULT" (logged) for a value nobody registered.
    static const char* GetResultName(ZQRESULT value);
    static void Register(int module, int successFlag, int code, const char* name);
};

// Shorthand for log lines: the printable name of a result.
inline const char* ZQResultName(ZQRESULT value) { return CResultNameArrayItem::GetResultName(value); }
