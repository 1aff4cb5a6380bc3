// Registrations and holders made by static initialisers, with their search markers.
#include "libzqbase/interfacedb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct IZQGreeter
{
    virtual ~IZQGreeter() = default;
    virtual const char* Greet() const = 0;
};

struct CZQGreeter : IZQGreeter
{
    const char* Greet() const override { return "hello"; }
};

// The holder comes before the implementation in this unit's initialisation order.
IZQGreeter* g_greeterP = nullptr;
// The macro joins the interface and instance names with a dot, so this holder and the registration
// below share the entry "IZQGreeter.Default". Both ask for version 3.
ZQ_INTERFACE_HOLDER(IZQGreeter, "Default", 3, g_greeterP);

CZQGreeter s_greeter;
ZQ_REGISTER_INTERFACE(IZQGreeter, CZQGreeter, "Default", 3, s_greeter);

// On Linux /proc/self/exe leads to the running executable. Binary mode keeps the bytes exact; if
// the file cannot be opened the vector is empty, which the caller asserts against.
std::vector<char> ReadSelf()
{
    std::ifstream in("/proc/self/exe", std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Works on lengths rather than terminators, so needles with embedded zero bytes match in full.
size_t Find(const std::vector<char>& data, const std::string& what)
{
    auto it = std::search(data.begin(), data.end(), what.begin(), what.end());
    return it == data.end() ? std::string::npos : static_cast<size_t>(it - data.begin());
}

} // namespace

TEST(InterfaceDbStatic, HolderFilledDuringStaticInitialisation)
{
    ASSERT_NE(g_greeterP, nullptr);
    EXPECT_STREQ(g_greeterP->Greet(), "hello");
    CZQInterfaceDatabase* dbP = GetCurrentInterfaceDatabase();
    ASSERT_NE(dbP, nullptr);
    ASSERT_NE(dbP->FindEntry("IZQGreeter.Default"), nullptr);
    EXPECT_EQ(dbP->FindEntry("IZQGreeter.Default")->GetVersion(), 3u);
}

TEST(InterfaceDbStatic, MarkersAreInTheProgramFile)
{
    std::vector<char> self = ReadSelf();
    ASSERT_FALSE(self.empty());

    // Needles are put together at run time so that they do not occur in the program themselves.
    const std::string magic("\xCE\xFA\xCE\xFA");
    // The marker text has 27 characters; 5 zero bytes pad it to 32 and the 4 magic bytes follow,
    // so the interface name starts at offset 36.
    std::string iface = std::string("__search_marker_interface__") + std::string(5, '\0') + magic + "IZQGreeter";
    size_t at = Find(self, iface);
    ASSERT_NE(at, std::string::npos);
    // Name fields are 64 bytes apart: 36 + 64 is the implementation, 36 + 128 the instance, and 36
    // + 192 = 228 the version. Each string is read up to its first zero byte.
    EXPECT_EQ(std::string(&self[at + 36 + 64]), "CZQGreeter");
    EXPECT_EQ(std::string(&self[at + 36 + 128]), "Default");
    EXPECT_EQ(static_cast<unsigned char>(self[at + 228]), 3);

    // This text has 24 characters, so 8 zero bytes are needed to reach 32. A holder record has no
    // implementation name, which puts the version at 36 + 128 = 164.
    std::string holder = std::string("__search_marker_holder__") + std::string(8, '\0') + magic + "IZQGreeter";
    at = Find(self, holder);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::string(&self[at + 36 + 64]), "Default");
    EXPECT_EQ(static_cast<unsigned char>(self[at + 164]), 3);
}
