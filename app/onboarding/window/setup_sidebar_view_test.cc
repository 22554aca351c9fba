/*
 * Checks what the sidebar and the busy screen say for given model values. One test draws a
 * four-step flow into a SetupSidebarView and reads back each row's accessible name, and the other
 * calls setupBusyHeadline directly. Both are tables of cases, so a new rule is tested by adding a
 * row to the table.
 */
#include "app/onboarding/window/setup_sidebar_view.h"

#include <gtest/gtest.h>

#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using Step = RiduveSetupStep;
using Stage = RiduveSetupConnectionStage;

class SetupSidebar : public ::testing::Test {
 protected:
  void SetUp() override { ui::testing::testApplication(); }
};

// With savePhrase current at position 2 and the progress known, position 1 reads as completed and
// positions 3 and 4 show their numbers. When the progress is unknown, the rows before the current
// one show numbers too.
TEST_F(SetupSidebar, StepRowsAndTheirAccessibleLabels) {
  const std::vector<Step> phraseFlow = {Step::welcome, Step::savePhrase, Step::verifyBackup, Step::ready};
  const struct {
    const char* name;
    Step current;
    RiduveSetupProgress progress;
    std::vector<const char*> labels;
  } cases[] = {
      {"second step",
       Step::savePhrase,
       RiduveSetupProgress::unfinished,
       {"Welcome, completed", "Save phrase, current step", "Verify phrase, step 3", "Ready, step 4"}},
      {"progress unknown: nothing completed",
       Step::verifyBackup,
       RiduveSetupProgress::unknown,
       {"Welcome, step 1", "Save phrase, step 2", "Verify phrase, current step", "Ready, step 4"}},
      {"current step outside the flow",
       Step::connectFinder,
       RiduveSetupProgress::unfinished,
       {"Welcome, step 1", "Save phrase, step 2", "Verify phrase, step 3", "Ready, step 4"}},
  };
  // Each case gets a new sidebar, so rows kept from an earlier draw cannot affect the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupSidebarView sidebar(false);
    sidebar.draw(phraseFlow, c.current, c.progress);
    // An ASSERT rather than an EXPECT, because the loop below indexes rows() by the label count.
    ASSERT_EQ(sidebar.rows().size(), c.labels.size());
    for (std::size_t i = 0; i < c.labels.size(); ++i)
      EXPECT_EQ(sidebar.rows()[i]->accessibleName(), QString::fromUtf8(c.labels[i]));
  }
}

// While finalizing, the connection stage has its own headline and the two account stages listed
// share one. While creating, each of the five stages listed has a different headline.
TEST_F(SetupSidebar, TheBusyHeadlineFollowsStateAndStage) {
  const struct {
    NativeSetupState state;
    Stage stage;
    const char* headline;
  } cases[] = {
      {NativeSetupState::finalizing, Stage::connectingFinder, "Connecting the volume…"},
      {NativeSetupState::finalizing, Stage::creatingAccount, "Saving account access…"},
      {NativeSetupState::finalizing, Stage::recoveringAccount, "Saving account access…"},
      {NativeSetupState::creating, Stage::creatingAccount, "Creating your account…"},
      {NativeSetupState::creating, Stage::confirmingCreatedAccount, "Verifying account access…"},
      {NativeSetupState::creating, Stage::checkingPasskey, "Checking your passkey…"},
      {NativeSetupState::creating, Stage::recoveringAccount, "Recovering your account…"},
      {NativeSetupState::creating, Stage::connectingFinder, "Connecting the volume…"},
  };
  for (const auto& c : cases) EXPECT_EQ(setupBusyHeadline(c.state, c.stage), QString::fromUtf8(c.headline));
}

}  // namespace
}  // namespace riduve
