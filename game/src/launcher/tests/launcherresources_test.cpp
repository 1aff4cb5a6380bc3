/*
 * Checks that the resource ids listed here resolve to built-in data that loads, and that string
 * ids give the expected world list texts. The first test puts FindLauncherResource in place as the
 * provider and then works through the general loaders, while the second asks LoadLauncherString
 * directly and needs no provider. Ids are counted separately for each kind: 138 is a sound in the
 * first test and the text "Down" in the second.
 */
#include "launcher/launcherresources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "launcher/launcherstrings.h"
#include "platform/ui/dialog.h"

using namespace zqplatform;

TEST(LauncherResources, EveryQuotedBitmapSoundIconAndLayoutIsBuiltIn)
{
    // The loaders below take only an id, so this must come before them. It needs a name, since an
    // unnamed temporary would be destroyed at the end of the statement.
    CZQScopedResourceProvider scope(FindLauncherResource);
    // The window, its controls in every state, the fade and the world list's marker.
    const uint32_t bitmaps[] = {185, 186, 188, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204,
                                205, 206, 207, 208, 209, 210, 211, 215, 216, 217, 218, 219, 220, 221, 222, 224,
                                225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240,
                                241, 242, 245, 247, 248, 249, 250, 251, 252, 253, 254, 257, 258, 259, 260, 261,
                                262, 265, 266, 267, 271};
    for (uint32_t id : bitmaps) {
        CZQImage image;
        EXPECT_TRUE(LoadBitmapResource(id, image)) << id;
    }
    // The window-driving test computes the window's corner from the size of 186, so another size
    // would move its clicks.
    for (uint32_t id : {185u, 186u, 188u}) {
        CZQImage image;
        ASSERT_TRUE(LoadBitmapResource(id, image));
        EXPECT_EQ(image.Width(), 500) << id;
        EXPECT_EQ(image.Height(), 420) << id;
    }
    // A button's pictures share one size, so a turned button keeps its rectangle.
    for (auto set : {std::set<uint32_t>{198, 199, 200, 251, 229, 230, 257, 258, 234, 235, 236, 252, 237, 238, 239, 253,
                                        260, 261, 262, 259, 228},
                     std::set<uint32_t>{201, 202, 197, 232, 231, 240, 241, 233, 227}}) {
        // A std::set is sorted, so the reference is the lowest id: 198 for the first group, 197
        // for the second.
        CZQImage first;
        ASSERT_TRUE(LoadBitmapResource(*set.begin(), first));
        for (uint32_t id : set) {
            CZQImage image;
            ASSERT_TRUE(LoadBitmapResource(id, image));
            EXPECT_EQ(image.Width(), first.Width()) << id;
            EXPECT_EQ(image.Height(), first.Height()) << id;
        }
    }
    for (uint32_t id : {243u, 244u, 245u, 138u, 134u, 136u, 137u, 140u, 148u, 189u}) {
        ZQResourceData wave = FindResourceData(EZQResourceKind::Wave, id);
        // A plain PCM header takes 44 bytes, so more means samples follow. Stopping here also
        // keeps the memcmp calls from reading null or short data.
        ASSERT_GT(wave.m_size, 44u) << id;
        EXPECT_EQ(std::memcmp(wave.m_dataP, "RIFF", 4), 0) << id;
        EXPECT_EQ(std::memcmp(wave.m_dataP + 8, "WAVE", 4), 0) << id;
    }
    EXPECT_NE(FindResourceData(EZQResourceKind::Icon, 131).m_dataP, nullptr);
    for (uint32_t id : {263u, 264u, 133u}) {
        ZQDialogLayout layout;
        EXPECT_TRUE(LoadDialogLayout(id, layout)) << id;
    }
    ZQDialogLayout helper;
    ASSERT_TRUE(LoadDialogLayout(264, helper));
    EXPECT_EQ(helper.m_title, "Quellmark: Info Mesage...");
    ZQDialogLayout autoset;
    ASSERT_TRUE(LoadDialogLayout(133, autoset));
    EXPECT_EQ(autoset.m_title, "Quellmark: AutoSet Detail");
    ZQDialogLayout popup;
    ASSERT_TRUE(LoadDialogLayout(263, popup));
    EXPECT_TRUE(popup.m_popup);
    // 131 exists as an icon, so this shows that a lookup does not cross kinds.
    EXPECT_EQ(FindResourceData(EZQResourceKind::Bitmap, 131).m_dataP, nullptr);
}

TEST(LauncherStrings, WorldListTextsAreInTheTable)
{
    // EXPECT_STREQ compares contents and counts a null result as a mismatch.
    struct Case { uint32_t id; const char* text; };
    for (Case c : {Case{135, "Open"}, Case{136, "Admins Only"}, Case{137, "Closed"}, Case{138, "Down"},
                   Case{141, "Char In Transit"}, Case{142, "Banned"}, Case{143, "Char Incomplete"},
                   Case{144, "Char Unknown"}, Case{148, "Server Name"}, Case{183, "Character"}, Case{184, "Load"},
                   Case{185, "Status"}, Case{188, "Full"}, Case{189, "High"}, Case{190, "Medium"}, Case{191, "Low"}})
        EXPECT_STREQ(LoadLauncherString(c.id), c.text) << c.id;
    EXPECT_STREQ(LoadLauncherString(186), "");
}
