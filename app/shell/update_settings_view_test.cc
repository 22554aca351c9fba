/*
 * Checks the settings section against a real updater, once without updates and once on a fake
 * framework. The second test follows values both ways: clicks must reach the framework, and
 * changes made in the framework must reach the controls. The order matters there, because start()
 * copies the framework's settings into the updater and begins observing them.
 */
#include "app/shell/update_settings_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "app/shell/fake_update_framework.h"
#include "app/shell/updater.h"
#include "platform/bundle/bundle.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// isVisibleTo() asks whether a label would show if the section were shown, so the section never
// has to appear on screen.
std::vector<QString> shownLabels(QWidget& widget) {
  std::vector<QString> texts;
  for (QLabel* label : widget.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&widget)) texts.push_back(label->text());
  }
  return texts;
}

TEST(RiduveUpdateSettings, WithoutUpdatesOnlyTheTextThatSaysSo) {
  ui::testing::testApplication();
  RiduveUpdater updates(std::nullopt, [] { return true; });
  RiduveUpdateSettings section(updates);
  EXPECT_EQ(section.title(), QStringLiteral("Updates"));
  EXPECT_EQ(shownLabels(section), std::vector<QString>{QStringLiteral("Updates are unavailable in this build.")});
  EXPECT_TRUE(section.findChildren<QCheckBox*>().isEmpty());
  EXPECT_TRUE(section.findChildren<QPushButton*>().isEmpty());
}

TEST(RiduveUpdateSettings, TheTogglesAndTheButtonFollowTheUpdater) {
  ui::testing::testApplication();
  // Supplies the version that the section's label reads.
  Bundle::setMain(std::make_shared<Bundle>(nlohmann::json{{"CFBundleShortVersionString", "0.1.0"}}, "/"));
  testing::FakeUpdateFramework* framework = nullptr;
  bool settled = true;
  RiduveUpdater updates(std::nullopt, [&] { return settled; }, testing::FakeUpdateFramework::factory(framework));
  // Set before start() copies it, so that the first click on the toggle below turns checks on.
  framework->automaticallyChecks = false;
  RiduveUpdateSettings section(updates);
  // The label took its text in the constructor, so the replaced bundle has served its purpose.
  Bundle::setMain(nullptr);
  const auto labels = shownLabels(section);
  EXPECT_NE(std::find(labels.begin(), labels.end(), QStringLiteral("Version 0.1.0")), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(),
                      QStringLiteral("Installation waits until setup is finished, pending changes are saved, and "
                                     "files in Riduve are closed.")),
            labels.end());
  EXPECT_EQ(section.automaticallyChecks()->text(), QStringLiteral("Automatically check for updates"));
  EXPECT_EQ(section.automaticallyDownloads()->text(), QStringLiteral("Automatically download and install updates"));
  EXPECT_EQ(section.checkButton()->text(), QStringLiteral("Check for updates…"));
  // Before the updater starts, nothing may be used but the first toggle.
  EXPECT_FALSE(section.checkButton()->isEnabled());
  // Disabled because automatic checks are still off in the updater.
  EXPECT_FALSE(section.automaticallyDownloads()->isEnabled());

  updates.start();
  // start() computes the field before it marks the updater as started, which gives false; the
  // button is enabled by the observer that start() registers.
  EXPECT_TRUE(section.checkButton()->isEnabled());
  // The click runs through the updater's setter to the framework, and the changed field calls
  // refresh(), which enables the second toggle.
  section.automaticallyChecks()->click();
  EXPECT_TRUE(framework->automaticallyChecks);
  EXPECT_TRUE(section.automaticallyDownloads()->isEnabled());
  section.automaticallyDownloads()->click();
  EXPECT_TRUE(framework->automaticallyDownloads);
  // A change in the framework's own window shows here too.
  framework->changeAutomaticallyChecks(false);
  EXPECT_FALSE(section.automaticallyChecks()->isChecked());
  EXPECT_FALSE(section.automaticallyDownloads()->isEnabled());

  section.checkButton()->click();
  EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{UpdateCheck::userInitiated});
  // This reaches the button through the updater's observer, which sets its published field to
  // false.
  framework->setCanCheck(false);
  EXPECT_FALSE(section.checkButton()->isEnabled());
}

}  // namespace
}  // namespace riduve
