// A module the way a game library would be one: it has its own interface database with its own
// implementation, hands it to the program through SetMasterDatabase, and deletes it when it goes.
#include "libzqbase/interfacedb.h"

#include <dlfcn.h>

namespace {

struct CModuleThing
{
    int m_value = 77;
};

CModuleThing s_thing;
CZQInterfaceDatabase* s_databaseP = nullptr;

} // namespace

extern "C" __attribute__((visibility("default"))) int* ModuleValue()
{
    return &s_thing.m_value;
}

extern "C" __attribute__((visibility("default"))) bool ModuleInit()
{
    // The program's SetMasterDatabase (looked up in the program, as by its module handle), not this
    // module's own copy of the code.
    void* programP = dlopen(nullptr, RTLD_NOW);
    auto setMasterP =
        programP ? reinterpret_cast<void (*)(CZQInterfaceDatabase*)>(dlsym(programP, "SetMasterDatabase")) : nullptr;
    if (!setMasterP)
        return false;
    s_databaseP = CZQInterfaceDatabase::Create();
    s_databaseP->AddImplementation(&s_thing, "IZQModuleThing.Default", 1);
    setMasterP(s_databaseP);
    return true;
}

extern "C" __attribute__((visibility("default"))) bool ModuleTerm()
{
    s_databaseP->RemoveImplementation(&s_thing, "IZQModuleThing.Default");
    // Whatever the program left in here would now lose its database.
    bool empty = s_databaseP->IsEmpty();
    s_databaseP->Delete();
    s_databaseP = nullptr;
    return empty;
}
