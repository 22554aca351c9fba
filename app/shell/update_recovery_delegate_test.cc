/*
 * Drives the recovery delegate through launch, refused and accepted updates, reopening and
 * quitting. The fixture wires a delegate to a fake framework, or to none, and replaces its alert
 * and termination hooks with recorders, so no dialog blocks and the test process keeps running.
 * Each test calls make() first, since the other helpers and the teardown work on the delegate it
 * stores. The last test needs no fixture and checks the termination rule as a plain table.
 */
#include "app/shell/update_recovery_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "app/shell/fake_update_framework.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using testing::FakeUpdateFramework;
using Cycle = FakeUpdateFramework::Cycle;
using Reply = RiduveUpdateRecoveryDelegate::TerminateReply;

// A recovery delegate aimed at build 200, with or without a framework,
// holding a real replacement lock in a folder of its own.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::testApplication();
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/riduve-recovery-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    // The delegate holds the replacement access opened on root_, so it goes before the folder is
    // removed.
    delegate_.reset();
    std::filesystem::remove_all(root_);
  }

  // Passes "200" straight to the updater instead of reading it from the lock, so the minimum build
  // is the same whatever the new folder holds. The hooks are replaced before the delegate is
  // returned, hence before a test can launch it.
  RiduveUpdateRecoveryDelegate& make(bool withFramework) {
    auto updates = std::make_unique<RiduveUpdater>(
        "200", [] { return true; },
        withFramework ? FakeUpdateFramework::factory(framework)
                      : UpdateFrameworkFactory([](UpdateFrameworkDelegate&) { return nullptr; }));
    delegate_ = std::make_unique<RiduveUpdateRecoveryDelegate>(NativeReplacementAccess(root_, false),
                                                               std::move(updates));
    // Each alert adds two entries, its title text and then its informative text.
    delegate_->runAlert = [this](QMessageBox& box) {
      alerts.push_back(box.text());
      alerts.push_back(box.informativeText());
    };
    delegate_->terminate = [this] { ++terminations; };
    return *delegate_;
  }

  QMenu& applicationMenu() {
    EXPECT_EQ(delegate_->mainMenu().actions().size(), 1);
    QAction* top = delegate_->mainMenu().actions().first();
    EXPECT_TRUE(top->text().isEmpty());
    return *top->menu();
  }

  std::filesystem::path root_;
  // Set by the fake's factory while make(true) constructs the updater; stays null after
  // make(false).
  FakeUpdateFramework* framework = nullptr;
  std::vector<QString> alerts;
  int terminations = 0;
  std::unique_ptr<RiduveUpdateRecoveryDelegate> delegate_;
};

TEST_F(RecoveryTest, ABuildWithoutUpdatesSaysSoAndKeepsOnlyItsMenu) {
  RiduveUpdateRecoveryDelegate& delegate = make(false);
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(alerts, (std::vector<QString>{
                        QStringLiteral("Riduve needs its update to finish"),
                        QStringLiteral("Files and account access stay paused. Updates are unavailable in this build; "
                                       "obtain the approved newer build before continuing. Saved files and keys are "
                                       "kept."),
                    }));
  const auto items = applicationMenu().actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Check for Updates…"));
  EXPECT_FALSE(items[0]->isEnabled());
  EXPECT_EQ(items[0]->toolTip(), QStringLiteral("Updates are unavailable in this build."));
  EXPECT_EQ(items[1]->text(), QStringLiteral("Quit Riduve"));
  EXPECT_EQ(items[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_FALSE(delegate.updates().started());
  // Quitting is always allowed: no update is being installed.
  items[1]->trigger();
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
}

TEST_F(RecoveryTest, OnlyTheRequiredBuildOrANewerOneProceeds) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, which
  // does not depend on forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RiduveUpdateRecoveryDelegate& delegate = make(true);
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(framework->starts, 1);
  // The required build is looked for at once, with the framework's windows.
  EXPECT_EQ(framework->requestedChecks, std::vector<UpdateCheck>{UpdateCheck::userInitiated});
  QAction* item = applicationMenu().actions().first();
  // Emitted by hand in place of opening the menu; the updater revalidates its item on this signal.
  Q_EMIT applicationMenu().aboutToShow();
  EXPECT_TRUE(item->isEnabled());

  // Build 199 is refused each time, and nothing else happens.
  for (const UpdateCheck kind : {UpdateCheck::scheduled, UpdateCheck::userInitiated}) {
    // 199 is below the minimum of 200, and having a minimum rules out starting a preparation, so
    // the refusal leaves no target build and nothing armed.
    ASSERT_EQ(framework->runCycle(kind, "199"), Cycle::declined);
    framework->endCycle();
  }
  EXPECT_FALSE(delegate.updates().hasPreparationTask());
  EXPECT_FALSE(delegate.updates().targetBuild());
  EXPECT_FALSE(delegate.updates().safety().armed);
  EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::now);
  // The exit happens in the child process. This process keeps its state, so the checks below go on
  // with the same delegate.
  EXPECT_EXIT(delegate.updates().willExtractUpdate({"199"}), ::testing::ExitedWithCode(1), "");

  // Reopening looks again each time.
  EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
  EXPECT_FALSE(delegate.applicationShouldHandleReopen(true));
  // One check from launch and one from each of the two reopenings make three.
  EXPECT_EQ(framework->requestedChecks.size(), 3U);

  ASSERT_EQ(framework->runCycle(UpdateCheck::scheduled, "200"), Cycle::proceeding);
  framework->endCycle();
  ASSERT_EQ(framework->runCycle(UpdateCheck::userInitiated, "250"), Cycle::proceeding);
  delegate.updates().willInstallUpdate({"250"});
  EXPECT_EQ(delegate.updates().targetBuild(), "250");
  // With a minimum build set, the end of a cycle returns before the restore step.
  framework->endCycle();
  // Recovery mode never restores.
  EXPECT_FALSE(delegate.updates().restoring());
  // A target is now set, but 250 is at least 200, so quitting is still allowed.
  EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::now);
  applicationMenu().actions().last()->trigger();
  EXPECT_EQ(terminations, 1);
}

TEST(RiduveUpdateRecoveryDelegate, AQuitWaitsForAnUpdateBelowTheMinimum) {
  // An absent target means that no update is being installed and gives now, while an empty text is
  // a target that cannot be parsed and gives cancel. The minimum "0" shows that zero does not
  // count as a build number: 250 is larger, yet the reply is cancel.
  const struct {
    std::optional<std::string> target;
    std::optional<std::string> minimum;
    Reply reply;
  } cases[] = {
      {std::nullopt, "200", Reply::now},  {"250", "200", Reply::now},   {"200", "200", Reply::now},
      {"199", "200", Reply::cancel},      {"2x0", "200", Reply::cancel}, {"250", std::nullopt, Reply::cancel},
      {"250", "0", Reply::cancel},        {"", "200", Reply::cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RiduveUpdateRecoveryDelegate::terminationFor(c.target, c.minimum), c.reply)
        << c.target.value_or("(none)") << " vs " << c.minimum.value_or("(none)");
  }
}

}  // namespace
}  // namespace riduve
