/*
 * Checks the page, attention, geometry and version functions with fixed inputs. They are pure, so
 * the tests need no window, screen or stored settings.
 */
#include "app/settings/settings_navigation.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

using Page = RiduveSettingsPage;
using Kind = RiduveStorageNotice::Kind;

// Only the kind matters to the attention rules; the texts are filler.
RiduveStorageNotice noticeOf(Kind kind) { return {kind, "title", "explanation", {}}; }

TEST(SettingsPages, SavedValuesSelectAPage) {
  struct Case {
    const char* raw;
    Page page;
  };
  // Matching is exact: a capital letter, a trailing space, an unknown word and an empty string all
  // fall back to general.
  for (const auto& c : {Case{"general", Page::general}, Case{"storage", Page::storage}, Case{"account", Page::account},
                        Case{"Storage", Page::general}, Case{"foo", Page::general}, Case{"", Page::general},
                        Case{"storage ", Page::general}}) {
    EXPECT_EQ(settingsPageFromRaw(c.raw), c.page) << c.raw;
  }
}

TEST(SettingsPages, TitlesAndDescriptions) {
  EXPECT_EQ(pageTitle(Page::general), "General");
  EXPECT_EQ(pageTitle(Page::storage), "Storage");
  EXPECT_EQ(pageTitle(Page::account), "Account");
  EXPECT_EQ(pageDescription(Page::storage), "What’s in your Riduve and how to add more.");
}

// Both ends of the list return nothing, while steps inside it move by one page.
TEST(SettingsPages, ArrowKeysMoveWithoutWrapping) {
  EXPECT_EQ(movedSelection(Page::general, -1), std::nullopt);
  EXPECT_EQ(movedSelection(Page::general, 1), Page::storage);
  EXPECT_EQ(movedSelection(Page::storage, 1), Page::account);
  EXPECT_EQ(movedSelection(Page::account, 1), std::nullopt);
  EXPECT_EQ(movedSelection(Page::account, -1), Page::storage);
}

TEST(SettingsAttention, MarksByNoticesAndStartup) {
  struct Case {
    const char* name;
    RiduveAttentionInputs inputs;
    // general, storage, account: 0 none, 1 orange, 2 error colour
    int general, storage, account;
  };
  // The inputs are filled by position: notices, usage attention, startup status, startup error.
  // The "enabled" row is the control for "startup error", which differs from it only in the last
  // flag.
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0},
      {"capacity alone", {{noticeOf(Kind::capacity)}}, 0, 1, 0},
      {"capacity and connection", {{noticeOf(Kind::capacity), noticeOf(Kind::connection)}}, 0, 2, 0},
      {"account", {{noticeOf(Kind::account)}}, 0, 2, 2},
      {"over limit", {{noticeOf(Kind::overLimit)}}, 0, 2, 0},
      {"requires approval", {{}, false, LoginItemStatus::requiresApproval}, 1, 0, 0},
      {"not found", {{}, false, LoginItemStatus::notFound}, 1, 0, 0},
      {"enabled", {{}, false, LoginItemStatus::enabled}, 0, 0, 0},
      {"startup error", {{}, false, LoginItemStatus::enabled, true}, 1, 0, 0},
      {"usage data", {{}, true}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    // Folds the two questions into one number, asking needsAttention first because the error
    // answer only matters for a row that has a mark.
    auto mark = [&](Page page) {
      if (!needsAttention(page, c.inputs)) return 0;
      return hasErrorAttention(page, c.inputs) ? 2 : 1;
    };
    EXPECT_EQ(mark(Page::general), c.general) << c.name;
    EXPECT_EQ(mark(Page::storage), c.storage) << c.name;
    EXPECT_EQ(mark(Page::account), c.account) << c.name;
  }
}

TEST(SettingsGeometry, FitsTheVisibleArea) {
  // The frame leaves 500 - 28 = 472, which is below both the preferred 620 and the minimum 500, so
  // the two heights coincide.
  const auto small = settingsGeometry({0, 0, 700, 500}, 28);
  EXPECT_EQ(small.width, 700);
  EXPECT_EQ(small.height, 472);
  EXPECT_EQ(small.minimumWidth, 680);
  EXPECT_EQ(small.minimumHeight, 472);

  // Here 650 - 28 = 622 remains, so the 620 cap decides the height.
  const auto none = settingsGeometry(kNoScreenFrame, 28);
  EXPECT_EQ(none.width, 760);
  EXPECT_EQ(none.height, 620);
  EXPECT_EQ(none.minimumHeight, 500);

  // The area's own origin counts. Half of the 760 width is 380, and half of the frame's height is
  // (620 + 28) / 2 = 324.
  const auto large = settingsGeometry({100, 50, 1920, 1080}, 28);
  EXPECT_EQ(large.x, 100 + 960 - 380);
  EXPECT_EQ(large.y, 50 + 540 - 324);

  // The frame is taller than the area, 20 - 28 = -8, so the height is raised to 1.
  EXPECT_EQ(settingsGeometry({0, 0, 300, 20}, 28).height, 1);
}

// Version and build are inserted as given, so a dash standing in for the build number appears
// unchanged.
TEST(SettingsVersion, Line) {
  EXPECT_EQ(versionLine("0.1.0", "1", false), "Riduve 0.1.0 (1)");
  EXPECT_EQ(versionLine("0.1.0", "1", true), "Riduve 0.1.0 (1) · Dev");
  EXPECT_EQ(versionLine("1.4", "—", false), "Riduve 1.4 (—)");
}

}  // namespace
}  // namespace riduve
