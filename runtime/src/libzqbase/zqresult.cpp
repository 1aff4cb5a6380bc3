/*
 * Keeps the names of result codes in two tables, one for successes and one for errors, with a row
 * per module and a column per code. Registering and looking up both call CreateTables first, which
 * builds the tables once and enters the built-in codes. A lookup splits the value into sign,
 * module and code to find its cell.
 */
#include "libzqbase/zqresult.h"

#include <cstring>
#include <vector>

#include "libzqbase/outputredir.h"
#include "libzqutil/zqalloc.h"

namespace {

const char s_UnknownName[] = "UNKNOWN ZQRESULT";

struct ResultNameTable
{
    std::vector<std::vector<const char*>> m_Rows;
};

// Constant-initialised, so registrars of any translation unit may run first.
ResultNameTable* s_SuccessTableP = nullptr;
ResultNameTable* s_ErrorTableP = nullptr;

void StoreName(int module, int successFlag, int code, const char* name)
{
    if (module < 0 || module > 0x7f || code < 0 || code > 0xffffff || !name)
        return;
    // Value 0 is looked up among the successes, so module 0, code 0 is stored there whatever the
    // flag says.
    ResultNameTable* tableP = (successFlag || (module == 0 && code == 0)) ? s_SuccessTableP : s_ErrorTableP;
    if (static_cast<size_t>(module) >= tableP->m_Rows.size())
        tableP->m_Rows.resize(module + 1);
    std::vector<const char*>& row = tableP->m_Rows[module];
    // Gaps get the placeholder: code 5 in an empty row fills columns 0 to 4 with s_UnknownName.
    if (static_cast<size_t>(code) >= row.size())
        row.resize(code + 1, s_UnknownName);
    row[code] = name;
}

void CreateTables()
{
    if (s_SuccessTableP)
        return;
    s_SuccessTableP = ZQNew<ResultNameTable>();
    s_ErrorTableP = ZQNew<ResultNameTable>();
    s_SuccessTableP->m_Rows.resize(28);
    s_ErrorTableP->m_Rows.resize(28);
    // The system's own codes are always known, whichever unit asks first.
#define ZQ_REGISTER_BUILTIN(module, success, code, name) StoreName(module, success, code, #name);
    ZQ_RESULT_CODE_LIST(ZQ_REGISTER_BUILTIN)
#undef ZQ_REGISTER_BUILTIN
}

const char* StripPrefix(const char* name)
{
    if (name[0] != 'Z' || name[1] != 'Q')
        return name;
    return name[2] == '_' ? name + 3 : name + 2;
}

} // namespace

ResultNameRegistrar::ResultNameRegistrar(int module, int successFlag, int code, const char* name)
{
    CResultNameArrayItem::Register(module, successFlag, code, name);
}

void CResultNameArrayItem::Register(int module, int successFlag, int code, const char* name)
{
    CreateTables();
    StoreName(module, successFlag, code, name);
}

const char* CResultNameArrayItem::GetResultName(ZQRESULT value)
{
    CreateTables();
    // 0x83000005 is negative, so it is a success: row 3, column 5.
    const ResultNameTable* tableP = value < 1 ? s_SuccessTableP : s_ErrorTableP;
    uint32_t row = (static_cast<uint32_t>(value) >> 24) & 0x7f;
    uint32_t column = static_cast<uint32_t>(value) & 0xffffff;
    if (row < tableP->m_Rows.size()) {
        const std::vector<const char*>& names = tableP->m_Rows[row];
        // Compares pointers, not text: a gap holds the address of s_UnknownName itself.
        if (column < names.size() && names[column] != s_UnknownName)
            return StripPrefix(names[column]);
    }
    ZQ_LOG(1, 6, "CResultNameArrayItem::GetResultName(): ZQRESULT 0x%x is unknown!\n", static_cast<unsigned>(value));
    return s_UnknownName;
}
