// The interface database: binds named singletons ("<interface>.<instance>", with a version) to the
// code that needs them without link-time references. Implementations register under a name;
// holders (typed pointer slots) register for the same name and version and are filled as soon as
// both exist, in whichever order static initialisation runs them. A module loaded later can hand
// its own database over with SetMasterDatabase; ours is merged into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CZQInterfaceEntry;

class CZQInterfaceHolderBase
{
public:
    CZQInterfaceHolderBase(const char* nameP, uint32_t version) : m_nameP(nameP), m_version(version) {}
    virtual ~CZQInterfaceHolderBase() = default;
    virtual void Clear() = 0;
    virtual void SetInterface(void* implementationP) = 0;
    virtual void* GetInterface() = 0;

    const char* GetName() const { return m_nameP; }
    uint32_t GetVersion() const { return m_version; }

protected:
    const char* m_nameP;  // not copied: a literal
    uint32_t m_version;
};

// Decides which of several implementations of one name is current.
class CZQInterfaceSelector
{
public:
    CZQInterfaceSelector(const char* nameP, uint32_t version) : m_nameP(nameP), m_version(version) {}
    virtual ~CZQInterfaceSelector() = default;
    virtual void OnImplementationAdded(void* implementationP, CZQInterfaceEntry* entryP) = 0;
    virtual void OnImplementationRemoved(void* implementationP, CZQInterfaceEntry* entryP) = 0;
    virtual int OnAttached(CZQInterfaceEntry* entryP) = 0;

    const char* GetName() const { return m_nameP; }
    uint32_t GetVersion() const { return m_version; }

protected:
    const char* m_nameP;
    uint32_t m_version;
};

class CZQInterfaceEntry
{
public:
    CZQInterfaceEntry(const char* nameP, uint32_t version);
    ~CZQInterfaceEntry();
    CZQInterfaceEntry(const CZQInterfaceEntry&) = delete;
    CZQInterfaceEntry& operator=(const CZQInterfaceEntry&) = delete;

    const char* GetName() const { return m_nameP; }
    uint32_t GetVersion() const { return m_version; }
    void* GetCurrent() const { return m_currentP; }
    const std::vector<void*>& GetImplementations() const { return m_implementations; }
    const std::vector<CZQInterfaceHolderBase*>& GetHolders() const { return m_holders; }
    const std::vector<CZQInterfaceSelector*>& GetSelectors() const { return m_selectors; }

    // Makes an implementation current and fills every holder, last-added first. Selectors call it.
    void MakeCurrent(void* implementationP);
    bool IsUnused() const { return m_implementations.empty() && m_holders.empty() && m_selectors.empty(); }

private:
    friend class CZQInterfaceDatabase;
    void ClearHolders();

    char* m_nameP;  // own copy
    uint32_t m_version;
    std::vector<void*> m_implementations;
    std::vector<CZQInterfaceHolderBase*> m_holders;
    void* m_currentP = nullptr;
    std::vector<CZQInterfaceSelector*> m_selectors;
};

// QuerySelector answers besides the selector's own.
enum
{
    ZQIDB_QUERY_NOENTRY = 2,
    ZQIDB_QUERY_NOSELECTOR = 3,
    ZQIDB_QUERY_NOTLAST = 4,
};

class CZQInterfaceDatabase
{
public:
    // A new empty database in counted memory; null when there is none.
    static CZQInterfaceDatabase* Create();

    virtual void MergeFrom(CZQInterfaceDatabase* otherP);
    virtual void Delete();
    virtual void AddSelector(CZQInterfaceSelector* selectorP);
    virtual void AddHolder(CZQInterfaceHolderBase* holderP);
    virtual void AddImplementation(void* implementationP, const char* nameP, uint32_t version);
    virtual void RemoveSelector(CZQInterfaceSelector* selectorP);
    virtual void RemoveHolder(CZQInterfaceHolderBase* holderP);
    virtual void RemoveImplementation(void* implementationP, const char* nameP);
    virtual int QuerySelector(CZQInterfaceSelector* selectorP);
    virtual bool IsEmpty();

    // The entry of a name (byte-wise, case-sensitive), or null.
    CZQInterfaceEntry* FindEntry(const char* nameP) const;
    size_t GetEntryCount() const { return m_entries.size(); }
    CZQInterfaceEntry* GetEntry(size_t index) const { return m_entries[index]; }
    bool HasVersionConflict() const { return m_versionConflict; }
    // The first name that was registered with a second version, or null.
    const char* GetConflictName() const { return m_conflictNameP; }

protected:
    CZQInterfaceDatabase() = default;
    virtual ~CZQInterfaceDatabase();

private:
    // Finds the entry or creates it with this version; sets the conflict and returns null when the
    // versions differ. Null too when there is no memory.
    CZQInterfaceEntry* FindOrCreateEntry(const char* nameP, uint32_t version);
    size_t LowerBound(const char* nameP) const;
    void NoteConflict(const char* nameP);
    void RemoveEntryIfUnused(CZQInterfaceEntry* entryP);

    std::vector<CZQInterfaceEntry*> m_entries;  // sorted by name
    bool m_versionConflict = false;
    char* m_conflictNameP = nullptr;
};

// ---- Process-wide registration ---------------------------------------------------------------

void AddRefInterfaceDatabase();
void ReleaseInterfaceDatabase();

void RegisterInterface(void* implementationP, const char* nameP, uint32_t version);
void UnregisterInterface(void* implementationP, const char* nameP);
void RegisterInterfaceHolder(CZQInterfaceHolderBase* holderP);
void UnregisterInterfaceHolder(CZQInterfaceHolderBase* holderP);

// The database registrations go to now (the master once set, else our own), or null.
CZQInterfaceDatabase* GetCurrentInterfaceDatabase();

// Takes a loading module's database as the master: our registrations and holders are merged into
// it and ours is deleted. Null, our own database, or a second master are ignored.
extern "C" __attribute__((visibility("default"))) void SetMasterDatabase(CZQInterfaceDatabase* databaseP);

// Before the module that owns the master database is unloaded: takes our registrations and
// holders back out of it (our holders are cleared first) into a database of our own again, so
// nothing of ours refers to that module's code afterwards, at exit least of all.
void DetachMasterDatabase();

// ---- Typed holders and registrations -----------------------------------------------------------

template <class T>
class CZQInterfaceHolder : public CZQInterfaceHolderBase
{
public:
    CZQInterfaceHolder(const char* nameP, T** variablePP, uint32_t version)
        : CZQInterfaceHolderBase(nameP, version), m_variablePP(variablePP)
    {
        AddRefInterfaceDatabase();
        *m_variablePP = nullptr;
        RegisterInterfaceHolder(this);
    }
    ~CZQInterfaceHolder() override
    {
        *m_variablePP = nullptr;
        UnregisterInterfaceHolder(this);
        ReleaseInterfaceDatabase();
    }
    void Clear() override { *m_variablePP = nullptr; }
    void SetInterface(void* implementationP) override { *m_variablePP = static_cast<T*>(implementationP); }
    void* GetInterface() override { return *m_variablePP; }

private:
    T** m_variablePP;
};

// Registers an implementation for the lifetime of the object (a static object of the
// implementation's translation unit).
class CZQInterfaceRegistration
{
public:
    CZQInterfaceRegistration(void* implementationP, const char* nameP, uint32_t version)
        : m_implementationP(implementationP), m_nameP(nameP)
    {
        AddRefInterfaceDatabase();
        RegisterInterface(implementationP, nameP, version);
    }
    ~CZQInterfaceRegistration()
    {
        UnregisterInterface(m_implementationP, m_nameP);
        ReleaseInterfaceDatabase();
    }
    CZQInterfaceRegistration(const CZQInterfaceRegistration&) = delete;
    CZQInterfaceRegistration& operator=(const CZQInterfaceRegistration&) = delete;

private:
    void* m_implementationP;
    const char* m_nameP;
};

// ---- Search markers ----------------------------------------------------------------------------
// Constant records in the initialised data for tools that inspect the program file; nothing in
// the program reads them. All values little-endian, texts zero-padded.

struct ZQInterfaceSearchMarker
{
    char m_tag[32];             // "__search_marker_interface__"
    uint32_t m_magic;           // 0xFACEFACE
    char m_interfaceName[64];
    char m_className[64];
    char m_instanceName[64];
    uint32_t m_version;
};
static_assert(sizeof(ZQInterfaceSearchMarker) == 232, "interface marker layout");

struct ZQHolderSearchMarker
{
    char m_tag[32];             // "__search_marker_holder__"
    uint32_t m_magic;
    char m_interfaceName[64];
    char m_instanceName[64];
    uint32_t m_version;
};
static_assert(sizeof(ZQHolderSearchMarker) == 168, "holder marker layout");

#define ZQ_INTERFACE_MARKER_CAT2(a, b) a##b
#define ZQ_INTERFACE_MARKER_CAT(a, b) ZQ_INTERFACE_MARKER_CAT2(a, b)

// Registers `object` (of class `cls`) as "<iface>.<instance>" and places its marker.
#define ZQ_REGISTER_INTERFACE(iface, cls, instance, version, object)                                       \
    __attribute__((used)) static const ZQInterfaceSearchMarker ZQ_INTERFACE_MARKER_CAT(s_zqIfMarker_, __LINE__) = \
        {"__search_marker_interface__", 0xFACEFACEu, #iface, #cls, instance, (version)};                   \
    static CZQInterfaceRegistration ZQ_INTERFACE_MARKER_CAT(s_zqIfRegistration_, __LINE__)(                \
        static_cast<iface*>(&(object)), #iface "." instance, (version))

// A holder that fills `variable` (an iface*) with "<iface>.<instance>", with its marker.
#define ZQ_INTERFACE_HOLDER(iface, instance, version, variable)                                            \
    __attribute__((used)) static const ZQHolderSearchMarker ZQ_INTERFACE_MARKER_CAT(s_zqHolderMarker_, __LINE__) = \
        {"__search_marker_holder__", 0xFACEFACEu, #iface, instance, (version)};                            \
    static CZQInterfaceHolder<iface> ZQ_INTERFACE_MARKER_CAT(s_zqHolder_, __LINE__)(#iface "." instance,   \
                                                                                    &(variable), (version))
