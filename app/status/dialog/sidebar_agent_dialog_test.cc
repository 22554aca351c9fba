#include "app/status/dialog/sidebar_agent_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/status/finder_sidebar.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

class SidebarAgentDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::testApplication();
    // Each test runs in a process of its own, side by side with the others.
    char pattern[] = "/tmp/riduve-sidebar-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "system" / "autostart");
    ::setenv("XDG_CONFIG_HOME", (dir / "user").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "system").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");
    if (!dir.empty()) fs::remove_all(dir);
  }
  RiduveSidebarAgentDialog::Configuration configuration() {
    return {kName, "[Desktop Entry]\nType=Application\nExec=riduve-sidebar\n",
            [this](bool run) { runs.push_back(run); }};
  }

  static constexpr const char* kName = "app.riduve.Riduve.finder.desktop";
  fs::path dir;
  std::vector<bool> runs;
};

TEST_F(SidebarAgentDialogTest, TheSwitchShowsAndSetsTheEntryAndRunsTheHelper) {
  std::ofstream(dir / "system" / "autostart" / kName) << "[Desktop Entry]\nExec=riduve-sidebar\n";
  RiduveSidebarAgentDialog dialog(configuration());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Sidebar Helper"));
  EXPECT_EQ(dialog.agentSwitch()->text(), QStringLiteral("Show Riduve in the file manager’s sidebar"));
  EXPECT_TRUE(dialog.agentSwitch()->isChecked()) << "the system's entry is in force";

  dialog.agentSwitch()->click();
  EXPECT_FALSE(dialog.agentSwitch()->isChecked());
  EXPECT_FALSE(sidebarAgentEnabled(kName));
  dialog.agentSwitch()->click();
  EXPECT_TRUE(sidebarAgentEnabled(kName));
  EXPECT_EQ(runs, (std::vector<bool>{false, true}));
  EXPECT_TRUE(dialog.problem()->isHidden());

  // A second dialog reads what the first left.
  dialog.agentSwitch()->click();
  RiduveSidebarAgentDialog again(configuration());
  EXPECT_FALSE(again.agentSwitch()->isChecked());
}

TEST_F(SidebarAgentDialogTest, AFailedWriteLeavesTheSwitchAndTheHelperAsTheyWere) {
  // The configuration folder is a file: no autostart folder can be made.
  std::ofstream(dir / "user") << "not a folder";
  RiduveSidebarAgentDialog dialog(configuration());
  ASSERT_FALSE(dialog.agentSwitch()->isChecked());
  dialog.agentSwitch()->click();
  EXPECT_FALSE(dialog.agentSwitch()->isChecked());
  EXPECT_FALSE(dialog.problem()->isHidden());
  EXPECT_EQ(dialog.problem()->text(), QStringLiteral("Riduve couldn’t change this setting. Try again."));
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace riduve
