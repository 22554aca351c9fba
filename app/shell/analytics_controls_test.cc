/*
 * Checks the sharing controls against real files in a temporary folder made for each test. The
 * cases build the controls in full or compact form, some click the toggle or call save(), and they
 * compare the box, the visible texts, the file or the last attention value reported. The widgets
 * are never shown on screen, so visibility is asked relative to the controls under test. The
 * constructor already reloads, so the attention list has an entry before anything is clicked.
 */
#include "app/shell/analytics_controls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <fstream>

#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

class AnalyticsControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::testApplication();
    // mkdtemp() overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/riduve-usage-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Each call makes a separate object for the same folder, so two controls built from it have the
  // file in common and not the object.
  RiduveAnalyticsPreference preference() const { return RiduveAnalyticsPreference(root_); }
  static std::vector<QString> visibleTexts(QWidget& widget) {
    std::vector<QString> texts;
    for (QLabel* label : widget.findChildren<QLabel*>()) {
      // isVisibleTo() tells whether the label would appear if the widget were shown; isVisible()
      // would be false for every label here.
      if (label->isVisibleTo(&widget) && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts;
  }
  static bool shows(QWidget& widget, const char* text) {
    for (const QString& shown : visibleTexts(widget)) {
      // Compares the whole label, not a part of it. The expected text is decoded as UTF-8 because
      // some of the texts contain curly apostrophes.
      if (shown == QString::fromUtf8(text)) return true;
    }
    return false;
  }
  static int visibleNotices(QWidget& widget) {
    int count = 0;
    // The notice has no meta-object of its own: findChildren would take
    // every widget for one.
    for (QWidget* child : widget.findChildren<QWidget*>()) {
      // Adds 1 for a notice that would be visible and 0 for a hidden one, since the full form
      // creates its save notice up front and hides it.
      if (dynamic_cast<RiduvePanelNotice*>(child) != nullptr) count += child->isVisibleTo(&widget);
    }
    return count;
  }

  std::filesystem::path root_;
};

TEST_F(AnalyticsControlsTest, WithoutASettingsFileSharingShowsOn) {
  std::vector<bool> attention;
  RiduveAnalyticsControls controls(false, preference(), true, [&](bool needed) { attention.push_back(needed); });
  EXPECT_TRUE(controls.toggle().isChecked());
  EXPECT_TRUE(controls.toggle().isEnabled());
  EXPECT_EQ(controls.toggle().text(), QStringLiteral("Share usage data"));
  EXPECT_EQ(controls.toggle().accessibleDescription(),
            QStringLiteral("Controls new usage events from Riduve and its sidebar helper."));
  EXPECT_FALSE(attention.empty());
  EXPECT_FALSE(attention.back());
  EXPECT_EQ(visibleNotices(controls), 0);
}

TEST_F(AnalyticsControlsTest, TurningOffWritesTheFileAndEveryViewOfItReloads) {
  // Two views of one file, one in each form, and a third view of a file in another folder, which
  // does not exist yet when that view is built.
  RiduveAnalyticsControls first(false, preference(), true, nullptr);
  RiduveAnalyticsControls second(true, preference(), true, nullptr);
  RiduveAnalyticsControls elsewhere(true, RiduveAnalyticsPreference(root_ / "other"), true, nullptr);
  std::filesystem::create_directories(root_ / "other");
  std::ofstream(root_ / "other" / "analytics-settings.json") << R"({"enabled":true})";
  // click() runs the save before it returns, and no event loop runs before the checks, so the
  // second view must have been reloaded during the click.
  first.toggle().click();
  std::ifstream in(root_ / "analytics-settings.json");
  // Compares the exact bytes, so a change in the spacing of the written JSON fails here too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"enabled":false})");
  EXPECT_FALSE(first.toggle().isChecked());
  EXPECT_FALSE(second.toggle().isChecked());
  // A notice about another file leaves that view as it was.
  std::ofstream(root_ / "other" / "analytics-settings.json", std::ios::trunc) << R"({"enabled":false})";
  // The file was written directly and not through a preference. It now says false, while the box
  // keeps the value of its last reload.
  EXPECT_TRUE(elsewhere.toggle().isChecked());
}

TEST_F(AnalyticsControlsTest, AFailedSaveShowsWhyAndTheToggleFlipsBack) {
  // A container that cannot take the file.
  std::filesystem::create_directories(root_ / "analytics-settings.json" / "inside");
  // A directory with something in it stands where the file belongs, so it can neither be opened
  // for writing nor replaced by renaming a file over it.
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "full");
    std::vector<bool> attention;
    RiduveAnalyticsControls controls(compact, preference(), true, [&](bool needed) { attention.push_back(needed); });
    // An unreadable file reads as off.
    EXPECT_FALSE(controls.toggle().isChecked());
    // The click turns the box from off to on; the save fails, and the reload reads off again.
    controls.toggle().click();
    EXPECT_FALSE(controls.toggle().isChecked());
    ASSERT_TRUE(controls.message().has_value());
    EXPECT_EQ(*controls.message(),
              QStringLiteral("Riduve couldn’t save this preference. The previous setting remains in effect."));
    EXPECT_TRUE(shows(controls, "Riduve couldn’t save this preference. The previous setting remains in effect."));
    // The full form reports the failure in a notice panel, the compact form in a plain label,
    // which does not count as a notice.
    EXPECT_EQ(visibleNotices(controls), compact ? 0 : 1);
    if (!compact) {
      EXPECT_TRUE(shows(controls, "Couldn’t save usage preference"));
    }
    EXPECT_TRUE(attention.back());
  }
}

TEST_F(AnalyticsControlsTest, ADevelopmentBuildExplainsWhyTheToggleIsOff) {
  for (const bool compact : {false, true}) {
    std::vector<bool> attention;
    RiduveAnalyticsControls controls(compact, preference(), false, [&](bool needed) { attention.push_back(needed); });
    EXPECT_FALSE(controls.toggle().isEnabled());
    EXPECT_FALSE(controls.toggle().isChecked());
    EXPECT_TRUE(shows(controls, "Analytics is inactive in this build. Only the production Release app shares usage data."));
    EXPECT_FALSE(shows(controls, "Help improve Riduve with usage data. Details in Settings."));
    // An inactive build is explained but leaves the user nothing to act on, so no attention is
    // asked for.
    EXPECT_FALSE(attention.back());
    // Called directly because a click on the disabled toggle would do nothing. save() must return
    // before it creates the file.
    controls.save(false);
    EXPECT_FALSE(std::filesystem::exists(root_ / "analytics-settings.json"));
  }
}

TEST_F(AnalyticsControlsTest, NoSharedPreferenceNeedsAttention) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "full");
    std::vector<bool> attention;
    // nullopt stands for a preference that could not be reached, in a build that would otherwise
    // share data.
    RiduveAnalyticsControls controls(compact, std::nullopt, true, [&](bool needed) { attention.push_back(needed); });
    EXPECT_FALSE(controls.toggle().isEnabled());
    EXPECT_TRUE(attention.back());
    EXPECT_TRUE(shows(controls, "Riduve couldn’t access the shared analytics preference."));
    EXPECT_EQ(visibleNotices(controls), compact ? 0 : 1);
    // In the compact form the usual explanation stays, and the reason is added below it.
    if (compact) {
      EXPECT_TRUE(shows(controls, "Help improve Riduve with usage data. Details in Settings."));
    }
  }
}

}  // namespace
}  // namespace riduve
