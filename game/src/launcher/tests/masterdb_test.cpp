// A loaded module's database as the master: the program's holders are filled from it, and after
// the detach before unloading, nothing of the program refers to the module's code any more, at
// exit least of all (a call into the unloaded module would crash this test).
#include "libzqbase/interfacedb.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

struct CModuleThing
{
    int m_value;
};

struct COurThing
{
    int m_value = 5;
};

COurThing s_ours;
COurThing* g_oursP = nullptr;
CModuleThing* g_moduleThingP = nullptr;

// Static, like the launcher's own: destroyed at exit, after the module is gone.
CZQInterfaceRegistration s_ourRegistration(&s_ours, "IZQOurThing.Default", 1);
CZQInterfaceHolder<COurThing> s_ourHolder("IZQOurThing.Default", &g_oursP, 1);
CZQInterfaceHolder<CModuleThing> s_moduleHolder("IZQModuleThing.Default", &g_moduleThingP, 1);

} // namespace

TEST(MasterDatabase, ModuleDatabaseServesUsUntilWeDetachAndItUnloads)
{
    ASSERT_EQ(g_oursP, &s_ours);
    ASSERT_EQ(g_moduleThingP, nullptr);
    CZQInterfaceDatabase* localP = GetCurrentInterfaceDatabase();

    void* moduleP = dlopen(ZQ_MASTERDB_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(moduleP, nullptr) << dlerror();
    auto initP = reinterpret_cast<bool (*)()>(dlsym(moduleP, "ModuleInit"));
    auto termP = reinterpret_cast<bool (*)()>(dlsym(moduleP, "ModuleTerm"));
    auto valueP = reinterpret_cast<int* (*)()>(dlsym(moduleP, "ModuleValue"));
    ASSERT_TRUE(initP && termP && valueP);

    ASSERT_TRUE(initP());
    CZQInterfaceDatabase* masterP = GetCurrentInterfaceDatabase();
    EXPECT_NE(masterP, localP);
    ASSERT_NE(g_moduleThingP, nullptr);
    EXPECT_EQ(&g_moduleThingP->m_value, valueP());
    EXPECT_EQ(g_moduleThingP->m_value, 77);
    EXPECT_EQ(g_oursP, &s_ours);

    DetachMasterDatabase();
    EXPECT_EQ(g_moduleThingP, nullptr);
    EXPECT_EQ(g_oursP, &s_ours);
    EXPECT_NE(GetCurrentInterfaceDatabase(), masterP);

    // The module's database holds nothing of ours: it empties and goes with the module.
    EXPECT_TRUE(termP());
    EXPECT_EQ(dlclose(moduleP), 0);
}
