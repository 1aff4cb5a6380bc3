// A resource handler for tests: nodes keep the bytes they were loaded from; loads, unloads and
// prefetch completions are counted.
#pragma once

#include "libzqbase/consolevar.h"
#include "libzqbase/zqstream.h"
#include "libzqresource/rezmgr.h"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class CTestRezNode : public CZQRezNode
{
public:
    std::vector<uint8_t> m_Data;
    std::string AsText() const { return std::string(m_Data.begin(), m_Data.end()); }
};

class CTestRezHandler : public IZQRezHandler
{
public:
    CZQRezNode* CreateNode() override
    {
        ++m_Created;
        CZQRezNode* nodeP = new CTestRezNode();
        m_Live.insert(nodeP);
        return nodeP;
    }
    void UnloadNode(CZQRezNode* nodeP) override
    {
        ++m_Unloaded;
        m_Live.erase(nodeP);
        m_UnloadedIds.push_back(nodeP->m_Id);
        if (nodeP->m_OwnedByMgr)
            delete nodeP;
    }
    bool LoadNode(CZQRezNode* nodeP, IZQStream* streamP, uint32_t size) override
    {
        ++m_Loads;
        if (m_OnLoad && !m_OnLoad(nodeP))
            return false;
        auto* testP = static_cast<CTestRezNode*>(nodeP);
        testP->m_Data.resize(size);
        return size == 0 || streamP->Read(testP->m_Data.data(), size) == size;
    }
    void OnPrefetchComplete(uint32_t id, int32_t subOffset, void* userP) override
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Prefetched.emplace_back(id, subOffset, userP);
    }

    int m_Created = 0;
    int m_Unloaded = 0;
    int m_Loads = 0;
    std::vector<uint32_t> m_UnloadedIds;
    std::set<CZQRezNode*> m_Live;  // created and not yet unloaded
    // Runs before the bytes are read; false fails the load.
    std::function<bool(CZQRezNode*)> m_OnLoad;
    std::mutex m_Mutex;
    std::vector<std::tuple<uint32_t, int32_t, void*>> m_Prefetched;
};

// Registers a handler for one type for the lifetime of the object and keeps one test's resources
// apart from the next: at the end the nodes still loaded are unloaded and the manager terminated.
class CScopedRezHandler
{
public:
    CScopedRezHandler(uint32_t type, CTestRezHandler* handlerP) : m_Type(type), m_HandlerP(handlerP)
    {
        g_RezMgr.RegisterHandler(type, handlerP);
    }
    ~CScopedRezHandler()
    {
        while (!m_HandlerP->m_Live.empty())
        {
            CZQRezNode* nodeP = *m_HandlerP->m_Live.begin();
            if (g_RezMgr.FindLoadedResource(nodeP->m_Id) == nodeP)
                g_RezMgr.ReleaseResource(nodeP->m_Id, true);
            else
                m_HandlerP->UnloadNode(nodeP);
        }
        g_RezMgr.Term();
        g_RezMgr.RegisterHandler(m_Type, nullptr);
    }

private:
    uint32_t m_Type;
    CTestRezHandler* m_HandlerP;
};

// Sets an int console variable for the lifetime of the object.
class CScopedCVar
{
public:
    CScopedCVar(const char* name, int32_t value)
    {
        m_VarP = static_cast<CConsoleInt*>(CConsoleVar::Find(name));
        if (m_VarP)
        {
            m_Old = m_VarP->GetValue();
            m_VarP->SetValue(value);
        }
    }
    ~CScopedCVar()
    {
        if (m_VarP)
            m_VarP->SetValue(m_Old);
    }

private:
    CConsoleInt* m_VarP = nullptr;
    int32_t m_Old = 0;
};
