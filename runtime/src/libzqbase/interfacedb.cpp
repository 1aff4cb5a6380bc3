/*
 * Matches interface implementations to the holders that want them, by name and version. Each
 * database keeps entries sorted by name; an entry lists its implementations, holders and selectors
 * and passes its current implementation to the holders. The last selector added is told of
 * changes, and without one the newest implementation becomes current. The free functions work on
 * one current database per module, either a local one made on demand or an attached master. They
 * also record what the module registered, so it can be withdrawn from the master. Registering has
 * no effect until AddRefInterfaceDatabase or SetMasterDatabase has created the root.
 */
#include "libzqbase/interfacedb.h"

#include "libzqutil/zqalloc.h"

#include <algorithm>
#include <cstring>

namespace {

// Returns a copy to be freed with ZQFree, or null if the allocation fails. The text itself must
// not be null.
char* CopyText(const char* textP)
{
    size_t n = strlen(textP) + 1;
    char* copyP = static_cast<char*>(ZQAlloc(n));
    if (copyP)
        memcpy(copyP, textP, n);
    return copyP;
}

// Removes one occurrence, so an item added twice has to be removed twice. Order is kept because
// callers give meaning to the front and back of these lists.
template <class T>
bool EraseKeepingOrder(std::vector<T>& items, T item)
{
    auto it = std::find(items.begin(), items.end(), item);
    if (it == items.end())
        return false;
    items.erase(it);
    return true;
}

} // namespace

// ---- Entries -----------------------------------------------------------------------------------

CZQInterfaceEntry::CZQInterfaceEntry(const char* nameP, uint32_t version) : m_nameP(CopyText(nameP)), m_version(version)
{
}

// The entry owns its name copy. Implementations, holders and selectors belong to whoever
// registered them.
CZQInterfaceEntry::~CZQInterfaceEntry()
{
    ZQFree(m_nameP);
}

void CZQInterfaceEntry::MakeCurrent(void* implementationP)
{
    // Holders are not told again about an implementation they already have.
    if (m_currentP == implementationP)
        return;
    m_currentP = implementationP;
    // Visits the holders from newest to oldest. The test comes before the decrement, so with three
    // holders i is 2, 1, 0 and the unsigned index does not wrap inside the body.
    for (size_t i = m_holders.size(); i-- > 0;)
        m_holders[i]->SetInterface(implementationP);
}

// For an entry whose last implementation has gone: holders get Clear rather than a null
// SetInterface.
void CZQInterfaceEntry::ClearHolders()
{
    m_currentP = nullptr;
    for (size_t i = m_holders.size(); i-- > 0;)
        m_holders[i]->Clear();
}

// ---- Database ----------------------------------------------------------------------------------

CZQInterfaceDatabase* CZQInterfaceDatabase::Create()
{
    // The object is built in memory from ZQAlloc, so it has to be released through Delete, not
    // with a delete expression.
    void* memP = ZQAlloc(sizeof(CZQInterfaceDatabase));
    return memP ? new (memP) CZQInterfaceDatabase() : nullptr;
}

CZQInterfaceDatabase::~CZQInterfaceDatabase()
{
    for (CZQInterfaceEntry* entryP : m_entries)
        ZQDelete(entryP);
    ZQFree(m_conflictNameP);
}

void CZQInterfaceDatabase::Delete()
{
    // Destructor and ZQFree mirror the two steps in Create. The object is gone afterwards, so
    // callers drop their pointers beforehand or straight after.
    this->~CZQInterfaceDatabase();
    ZQFree(this);
}

// Gives the index of the first entry whose name is not less than nameP, which is also where a new
// entry belongs. Needs m_entries sorted by strcmp.
size_t CZQInterfaceDatabase::LowerBound(const char* nameP) const
{
    size_t lo = 0, hi = m_entries.size();
    // Halve the range while it is large, then walk it.
    while (hi - lo > 6)
    {
        // With 10 entries mid is 5, which leaves either 6 to 10 or 0 to 5; both are short enough
        // for the walk below.
        size_t mid = lo + (hi - lo) / 2;
        if (strcmp(m_entries[mid]->GetName(), nameP) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    while (lo < hi && strcmp(m_entries[lo]->GetName(), nameP) < 0)
        ++lo;
    return lo;
}

CZQInterfaceEntry* CZQInterfaceDatabase::FindEntry(const char* nameP) const
{
    if (!nameP)
        return nullptr;
    size_t at = LowerBound(nameP);
    if (at < m_entries.size() && strcmp(m_entries[at]->GetName(), nameP) == 0)
        return m_entries[at];
    return nullptr;
}

void CZQInterfaceDatabase::NoteConflict(const char* nameP)
{
    // The first conflict is kept and later ones are dropped, so the name is allocated once.
    if (m_versionConflict)
        return;
    m_versionConflict = true;
    m_conflictNameP = CopyText(nameP);
}

// Null means a null name, a version conflict or a failed allocation; callers then drop the
// request. The first registration of a name fixes its version.
CZQInterfaceEntry* CZQInterfaceDatabase::FindOrCreateEntry(const char* nameP, uint32_t version)
{
    if (!nameP)
        return nullptr;
    size_t at = LowerBound(nameP);
    if (at < m_entries.size() && strcmp(m_entries[at]->GetName(), nameP) == 0)
    {
        CZQInterfaceEntry* entryP = m_entries[at];
        if (entryP->GetVersion() != version)
        {
            NoteConflict(nameP);
            return nullptr;
        }
        return entryP;
    }
    CZQInterfaceEntry* entryP = ZQNew<CZQInterfaceEntry>(nameP, version);
    // An entry without a name must not get into the list, since the searches pass every name they
    // meet to strcmp.
    if (!entryP || !entryP->m_nameP)
    {
        ZQDelete(entryP);
        return nullptr;
    }
    // Inserting at the lower bound keeps the list sorted, which later searches rely on.
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(at), entryP);
    return entryP;
}

// The entry may be deleted here, so callers must not touch it after this call.
void CZQInterfaceDatabase::RemoveEntryIfUnused(CZQInterfaceEntry* entryP)
{
    if (!entryP->IsUnused())
        return;
    EraseKeepingOrder(m_entries, entryP);
    ZQDelete(entryP);
}

void CZQInterfaceDatabase::AddImplementation(void* implementationP, const char* nameP, uint32_t version)
{
    if (!implementationP)
        return;
    CZQInterfaceEntry* entryP = FindOrCreateEntry(nameP, version);
    if (!entryP)
        return;
    // The first implementation becomes current even when a selector exists, and before the
    // selector is told. Later ones are left to the selector, or replace the current one if there
    // is none.
    if (entryP->m_implementations.empty())
        entryP->MakeCurrent(implementationP);
    entryP->m_implementations.push_back(implementationP);
    if (!entryP->m_selectors.empty())
        entryP->m_selectors.back()->OnImplementationAdded(implementationP, entryP);
    else
        entryP->MakeCurrent(implementationP);
}

void CZQInterfaceDatabase::AddHolder(CZQInterfaceHolderBase* holderP)
{
    if (!holderP)
        return;
    CZQInterfaceEntry* entryP = FindOrCreateEntry(holderP->GetName(), holderP->GetVersion());
    if (!entryP)
        return;
    // The holder is filled before it joins the list. If nothing is current yet, a later
    // MakeCurrent will reach it.
    if (entryP->m_currentP)
        holderP->SetInterface(entryP->m_currentP);
    entryP->m_holders.push_back(holderP);
}

void CZQInterfaceDatabase::AddSelector(CZQInterfaceSelector* selectorP)
{
    if (!selectorP)
        return;
    CZQInterfaceEntry* entryP = FindOrCreateEntry(selectorP->GetName(), selectorP->GetVersion());
    if (!entryP)
        return;
    // Being last in the list makes this the selector that is told of changes, so it is added
    // before OnAttached runs.
    entryP->m_selectors.push_back(selectorP);
    selectorP->OnAttached(entryP);
}

void CZQInterfaceDatabase::RemoveImplementation(void* implementationP, const char* nameP)
{
    CZQInterfaceEntry* entryP = FindEntry(nameP);
    if (!entryP || !EraseKeepingOrder(entryP->m_implementations, implementationP))
        return;
    // The implementation has already left the list, so the selector cannot pick it from there
    // again, though it may still be current at this point.
    if (!entryP->m_selectors.empty())
        entryP->m_selectors.back()->OnImplementationRemoved(implementationP, entryP);
    if (entryP->m_currentP == implementationP)
    {
        // Reached if the selector did not choose another. The oldest remaining one takes over:
        // with A, B and C added and no selector, removing C makes A current, not B.
        if (!entryP->m_implementations.empty())
            entryP->MakeCurrent(entryP->m_implementations.front());
        else
            entryP->ClearHolders();
    }
    RemoveEntryIfUnused(entryP);
}

void CZQInterfaceDatabase::RemoveHolder(CZQInterfaceHolderBase* holderP)
{
    if (!holderP)
        return;
    CZQInterfaceEntry* entryP = FindEntry(holderP->GetName());
    if (!entryP)
        return;
    auto& holders = entryP->m_holders;
    auto it = std::find(holders.begin(), holders.end(), holderP);
    if (it == holders.end())
        return;
    // The last holder moves into the gap.
    *it = holders.back();
    // Holder order is therefore not preserved, unlike that of implementations and selectors. If
    // the holder was itself the last, it is copied onto itself and dropped.
    holders.pop_back();
    RemoveEntryIfUnused(entryP);
}

void CZQInterfaceDatabase::RemoveSelector(CZQInterfaceSelector* selectorP)
{
    if (!selectorP)
        return;
    CZQInterfaceEntry* entryP = FindEntry(selectorP->GetName());
    if (!entryP || !EraseKeepingOrder(entryP->m_selectors, selectorP))
        return;
    // The current implementation stays as it was, and the selector before this one, if there is
    // one, becomes the last.
    RemoveEntryIfUnused(entryP);
}

int CZQInterfaceDatabase::QuerySelector(CZQInterfaceSelector* selectorP)
{
    CZQInterfaceEntry* entryP = selectorP ? FindEntry(selectorP->GetName()) : nullptr;
    if (!entryP)
        return ZQIDB_QUERY_NOENTRY;
    if (entryP->m_selectors.empty())
        return ZQIDB_QUERY_NOSELECTOR;
    // Just the last selector has a say, so an earlier one is told so and not asked. Otherwise
    // OnAttached runs again and its result is returned.
    if (entryP->m_selectors.back() != selectorP)
        return ZQIDB_QUERY_NOTLAST;
    return selectorP->OnAttached(entryP);
}

bool CZQInterfaceDatabase::IsEmpty()
{
    return m_entries.empty();
}

void CZQInterfaceDatabase::MergeFrom(CZQInterfaceDatabase* otherP)
{
    if (!otherP || otherP == this)
        return;
    // Going backwards matters because RemoveEntryIfUnused may erase entry i, which shifts only
    // entries that have already been visited.
    for (size_t i = otherP->m_entries.size(); i-- > 0;)
    {
        CZQInterfaceEntry* fromP = otherP->m_entries[i];
        CZQInterfaceEntry* toP = FindOrCreateEntry(fromP->GetName(), fromP->GetVersion());
        if (!toP)
            continue;  // a version conflict, noted
        // Selectors, holders, implementations, in this order, each taken out of the other entry and
        // added here by the ordinary rules, so the moved holders are filled from this database.
        while (!fromP->m_selectors.empty())
        {
            // Taking from the front keeps the original order, so the last selector moved is also
            // the last one here.
            CZQInterfaceSelector* selectorP = fromP->m_selectors.front();
            fromP->m_selectors.erase(fromP->m_selectors.begin());
            AddSelector(selectorP);
        }
        while (!fromP->m_holders.empty())
        {
            CZQInterfaceHolderBase* holderP = fromP->m_holders.front();
            fromP->m_holders.erase(fromP->m_holders.begin());
            AddHolder(holderP);
        }
        // The old entry must not go on naming an implementation that is about to move.
        fromP->m_currentP = nullptr;
        while (!fromP->m_implementations.empty())
        {
            void* implementationP = fromP->m_implementations.front();
            fromP->m_implementations.erase(fromP->m_implementations.begin());
            // Without a selector each moved implementation becomes current in turn: if this
            // database has A, and B and C move in, its holders end up with C.
            AddImplementation(implementationP, fromP->GetName(), fromP->GetVersion());
        }
        otherP->RemoveEntryIfUnused(fromP);
    }
}

// ---- Process-wide root -------------------------------------------------------------------------

namespace {

// The current pointer is null or equals the local or the master one. Registrations go to whatever
// it points at.
struct InterfaceDatabaseRoot
{
    CZQInterfaceDatabase* m_localP = nullptr;
    CZQInterfaceDatabase* m_masterP = nullptr;
    CZQInterfaceDatabase* m_currentP = nullptr;
};

// Plain pointers and counts: usable from any static initialiser, whatever the order.
InterfaceDatabaseRoot* s_rootP = nullptr;
int s_rootRefCount = 0;

// What this module registered, so it can be taken back out of a master database.
struct SOwnRegistration
{
    void* m_implementationP;
    // The pointer is kept, not a copy, so the caller's string must outlive the registration.
    const char* m_nameP;
    uint32_t m_version;
};
struct SOwnRegistrations
{
    std::vector<SOwnRegistration> m_implementations;
    std::vector<CZQInterfaceHolderBase*> m_holders;
};
SOwnRegistrations* s_ownP = nullptr;

InterfaceDatabaseRoot* EnsureRoot()
{
    if (!s_rootP)
        s_rootP = ZQNew<InterfaceDatabaseRoot>();
    return s_rootP;
}

SOwnRegistrations* Own()
{
    if (!s_ownP)
        s_ownP = ZQNew<SOwnRegistrations>();
    return s_ownP;
}

void ForgetOwnIfEmpty()
{
    if (s_ownP && s_ownP->m_implementations.empty() && s_ownP->m_holders.empty())
    {
        ZQDelete(s_ownP);
        s_ownP = nullptr;
    }
}

// Creates a local database when none is current, but not the root, so it returns null before the
// root exists.
CZQInterfaceDatabase* EnsureCurrent()
{
    if (!s_rootP)
        return nullptr;
    if (!s_rootP->m_currentP)
    {
        CZQInterfaceDatabase* dbP = CZQInterfaceDatabase::Create();
        s_rootP->m_localP = dbP;
        s_rootP->m_currentP = dbP;
    }
    return s_rootP->m_currentP;
}

// Needs an existing root, which the callers check. Pointers to the database are cleared before it
// is deleted, so none is left dangling.
void DeleteCurrentIfEmpty()
{
    CZQInterfaceDatabase* dbP = s_rootP->m_currentP;
    if (!dbP || !dbP->IsEmpty())
        return;
    if (s_rootP->m_localP == dbP)
        s_rootP->m_localP = nullptr;
    if (s_rootP->m_masterP == dbP)
        s_rootP->m_masterP = nullptr;
    s_rootP->m_currentP = nullptr;
    dbP->Delete();
}

} // namespace

void AddRefInterfaceDatabase()
{
    EnsureRoot();
    ++s_rootRefCount;
}

void ReleaseInterfaceDatabase()
{
    // Holds the count before the decrement, so 1 marks the last release. A release without a
    // matching add ends up here as well, and the count returns to 0 instead of going negative.
    int before = s_rootRefCount--;
    if (before <= 1)
    {
        s_rootRefCount = 0;
        if (s_rootP)
        {
            s_rootP->m_localP = s_rootP->m_masterP = s_rootP->m_currentP = nullptr;
            ZQDelete(s_rootP);
            s_rootP = nullptr;
        }
    }
}

void RegisterInterface(void* implementationP, const char* nameP, uint32_t version)
{
    if (!implementationP || !nameP || !s_rootP)
        return;
    CZQInterfaceDatabase* dbP = EnsureCurrent();
    if (!dbP)
        return;
    // If the record cannot be allocated, the interface is still registered, but
    // DetachMasterDatabase will not know of it.
    if (SOwnRegistrations* ownP = Own())
        ownP->m_implementations.push_back({implementationP, nameP, version});
    dbP->AddImplementation(implementationP, nameP, version);
}

void RegisterInterfaceHolder(CZQInterfaceHolderBase* holderP)
{
    if (!holderP || !s_rootP)
        return;
    CZQInterfaceDatabase* dbP = EnsureCurrent();
    if (!dbP)
        return;
    if (SOwnRegistrations* ownP = Own())
        ownP->m_holders.push_back(holderP);
    dbP->AddHolder(holderP);
}

void UnregisterInterface(void* implementationP, const char* nameP)
{
    if (s_ownP)
    {
        auto& list = s_ownP->m_implementations;
        // Pointer and name must both match, since one object may be registered under several
        // names. One record goes per call, as in the database.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].m_implementationP == implementationP && nameP && strcmp(list[i].m_nameP, nameP) == 0)
            {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        // Done before the root is checked, so the records are released even when the root is
        // already gone.
        ForgetOwnIfEmpty();
    }
    if (!s_rootP || !s_rootP->m_currentP)
        return;
    s_rootP->m_currentP->RemoveImplementation(implementationP, nameP);
    DeleteCurrentIfEmpty();
}

void UnregisterInterfaceHolder(CZQInterfaceHolderBase* holderP)
{
    if (s_ownP)
    {
        EraseKeepingOrder(s_ownP->m_holders, holderP);
        ForgetOwnIfEmpty();
    }
    if (!s_rootP || !s_rootP->m_currentP)
        return;
    s_rootP->m_currentP->RemoveHolder(holderP);
    DeleteCurrentIfEmpty();
}

CZQInterfaceDatabase* GetCurrentInterfaceDatabase()
{
    // Unlike EnsureCurrent this creates nothing, so null is a normal result before the first
    // registration.
    return s_rootP ? s_rootP->m_currentP : nullptr;
}

extern "C" void SetMasterDatabase(CZQInterfaceDatabase* databaseP)
{
    if (!databaseP)
        return;
    InterfaceDatabaseRoot* rootP = EnsureRoot();
    // A second master is ignored until DetachMasterDatabase has run, and a module cannot become
    // the master of its own local database.
    if (!rootP || databaseP == rootP->m_localP || rootP->m_masterP)
        return;
    rootP->m_masterP = databaseP;
    if (rootP->m_localP)
    {
        // Registrations made before the master was known move over first, and the local database
        // is deleted afterwards.
        databaseP->MergeFrom(rootP->m_localP);
        rootP->m_localP->Delete();
        rootP->m_localP = nullptr;
    }
    rootP->m_currentP = databaseP;
}

void DetachMasterDatabase()
{
    if (!s_rootP || !s_rootP->m_masterP)
        return;
    CZQInterfaceDatabase* masterP = s_rootP->m_masterP;
    if (s_ownP)
    {
        // Holders leave before implementations, so the removals below no longer reach them. Each
        // is cleared because it may point at an implementation from another module.
        for (size_t i = s_ownP->m_holders.size(); i-- > 0;)
        {
            masterP->RemoveHolder(s_ownP->m_holders[i]);
            s_ownP->m_holders[i]->Clear();
        }
        for (size_t i = s_ownP->m_implementations.size(); i-- > 0;)
            masterP->RemoveImplementation(s_ownP->m_implementations[i].m_implementationP,
                                          s_ownP->m_implementations[i].m_nameP);
    }
    // The master stays its module's to delete.
    s_rootP->m_masterP = nullptr;
    s_rootP->m_currentP = nullptr;
    s_rootP->m_localP = nullptr;
    // With nothing of its own to move back, the module gets a local database at its next
    // registration.
    if (!s_ownP)
        return;
    // All three pointers are null now, so this makes a fresh local database.
    CZQInterfaceDatabase* dbP = EnsureCurrent();
    if (!dbP)
        return;
    // Implementations go in before holders, so each holder is filled once with the final choice
    // instead of following every change.
    for (const SOwnRegistration& r : s_ownP->m_implementations)
        dbP->AddImplementation(r.m_implementationP, r.m_nameP, r.m_version);
    for (CZQInterfaceHolderBase* holderP : s_ownP->m_holders)
        dbP->AddHolder(holderP);
}
