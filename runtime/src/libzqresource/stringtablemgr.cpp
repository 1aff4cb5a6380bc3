#include "libzqresource/stringtablemgr.h"

#include "libzqbase/interfacedb.h"
#include "libzqresource/rezmgr.h"

#include <cstring>

namespace {

CZQStringTableMgr s_stringTableMgr;
ZQ_REGISTER_INTERFACE(IZQStringTable, CZQStringTableMgr, "Default", 0, s_stringTableMgr);

} // namespace

CZQStringTableMgr& GetStringTableMgr()
{
    return s_stringTableMgr;
}

bool CZQStringTableMgr::Init()
{
    m_Initialised = true;
    return true;
}

bool CZQStringTableMgr::Term()
{
    // Each table leaves the map before its releases, so the walk never holds a stale position,
    // and the node is not touched after the release that may free it.
    while (!m_Tables.empty())
    {
        auto it = m_Tables.begin();
        CZQRezNode* nodeP = it->second;
        m_Tables.erase(it);
        int32_t count = nodeP ? nodeP->m_RefCount : 0;
        for (int32_t i = 0; i < count; ++i)
            ReleaseStringTable(nodeP);
    }
    m_Initialised = false;
    return true;
}

CZQRezNode* CZQStringTableMgr::GetStringTable(uint32_t id)
{
    CZQRezNode* nodeP = g_RezMgr.GetResource(id, ZQREZ_TYPE_STRINGTABLE, nullptr);
    if (!nodeP)
        return nullptr;
    ++nodeP->m_RefCount;
    m_Tables[id] = nodeP;
    return nodeP;
}

void CZQStringTableMgr::ReleaseStringTable(CZQRezNode* nodeP)
{
    // A release past the last one would hand the node back twice.
    if (!nodeP || nodeP->m_RefCount <= 0)
        return;
    if (--nodeP->m_RefCount > 0)
        return;
    auto it = m_Tables.find(nodeP->m_Id);
    if (it != m_Tables.end() && it->second == nodeP)
        m_Tables.erase(it);
    if (nodeP->m_OwnedByMgr)
        g_RezMgr.ReleaseResource(nodeP->m_Id, false);
    else
        delete nodeP;
}

void CZQStringTableMgr::ReleaseLoadedStringTable(uint32_t id)
{
    if (CZQRezNode* nodeP = g_RezMgr.FindLoadedResource(id))
        ReleaseStringTable(nodeP);
}

CZQRezNode* CZQStringTableMgr::FindHeld(uint32_t id) const
{
    auto it = m_Tables.find(id);
    return it == m_Tables.end() ? nullptr : it->second;
}

bool EndsWithSlashAndSixDigits(const char* textP)
{
    if (!textP)
        return false;
    const char* slashP = std::strrchr(textP, '/');
    if (!slashP || std::strlen(slashP + 1) != 6)
        return false;
    for (const char* p = slashP + 1; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}
