// String tables: resources of type 22, shared by reference count and handed back to the resource
// manager when the last user lets go. The text format belongs to the type-22 handler of the
// module that registers one.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>

class CZQRezNode;

constexpr uint32_t ZQREZ_TYPE_STRINGTABLE = 22;

// Held by modules through the interface database as "IZQStringTable.Default", version 0: the
// order of its operations is fixed.
class IZQStringTable
{
public:
    virtual const char* GetName() = 0;
    virtual ~IZQStringTable() = default;
    virtual bool Init() = 0;
    virtual bool Term() = 0;
    virtual CZQRezNode* GetStringTable(uint32_t id) = 0;
    virtual void ReleaseStringTable(CZQRezNode* nodeP) = 0;
    virtual void ReleaseLoadedStringTable(uint32_t id) = 0;
};

class CZQStringTableMgr : public IZQStringTable
{
public:
    const char* GetName() override { return "CZQStringTableMgr"; }
    ~CZQStringTableMgr() override = default;
    bool Init() override;
    bool Term() override;
    CZQRezNode* GetStringTable(uint32_t id) override;
    void ReleaseStringTable(CZQRezNode* nodeP) override;
    void ReleaseLoadedStringTable(uint32_t id) override;

    bool IsInitialised() const { return m_Initialised; }
    // The table a user holds under an id, or null.
    CZQRezNode* FindHeld(uint32_t id) const;
    size_t GetHeldCount() const { return m_Tables.size(); }

private:
    bool m_Initialised = false;
    std::map<uint32_t, CZQRezNode*> m_Tables;
};

// The process's instance, the one registered as "IZQStringTable.Default".
CZQStringTableMgr& GetStringTableMgr();

// True when the text's last "/" is followed by exactly six decimal digits and nothing else.
bool EndsWithSlashAndSixDigits(const char* textP);
