/*
 * Draws WelcomeView from hand-made fields and checks which controls exist, are hidden or are
 * enabled. The first test covers the rule for the Continue button, the second the screen for a
 * draft that still needs its backup. Neither shows the view, so the tests ask isHidden, which
 * reports a widget's own flag; isVisible would be false throughout.
 */
#include "app/onboarding/window/welcome_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

class Welcome : public ::testing::Test {
 protected:
  void SetUp() override { ui::testing::testApplication(); }
};

// A code of only spaces, tabs and line breaks counts as missing. In localProof an empty code is
// enough, and the voucher block is not made at all.
TEST_F(Welcome, ContinueNeedsAVoucherExceptWithoutOne) {
  const struct {
    NativeServiceEnvironment environment;
    const char* voucher;
    bool enabled;
  } cases[] = {
      {NativeServiceEnvironment::local, "", false},
      {NativeServiceEnvironment::local, " \n\t ", false},
      {NativeServiceEnvironment::production, "ABCDE-FGHIJ-KLMNO-PQRST", true},
      {NativeServiceEnvironment::localProof, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voucher);
    WelcomeView view(c.environment, {});
    AccountSetupFields fields;
    fields.voucherCode = c.voucher;
    view.draw(fields);
    EXPECT_EQ(view.voucher() == nullptr, c.environment == NativeServiceEnvironment::localProof);
    EXPECT_EQ(view.continueButton().isEnabled(), c.enabled);
    // Being busy disables Continue even in the cases where it was enabled before.
    fields.busy = true;
    view.draw(fields);
    EXPECT_FALSE(view.continueButton().isEnabled());
    EXPECT_EQ(view.continueButton().text(), QStringLiteral("Checking…"));
  }
}

// The note leaves out the phrase only in the first case, with passkeys present and no phrase
// chosen.
TEST_F(Welcome, AnUnfinishedDraftHidesTheOtherWaysAndShowsItsResumeNote) {
  const struct {
    bool passkeys;
    bool phraseChosen;
    const char* note;
  } cases[] = {
      {true, false, "Your voucher is saved. Continue to resume setup."},
      {true, true, "Your phrase and voucher are saved. Continue to resume setup."},
      {false, false, "Your phrase and voucher are saved. Continue to resume setup."},
  };
  for (const auto& c : cases) {
    WelcomeView::Actions actions;
    // An action that does nothing is enough, since the view only tests whether one is set.
    if (c.passkeys) actions.signInWithPasskey = [] {};
    WelcomeView view(NativeServiceEnvironment::local, std::move(actions));
    AccountSetupFields fields;
    fields.voucherCode = "ABCDE-FGHIJ-KLMNO-PQRST";
    view.draw(fields);
    EXPECT_EQ(view.passkeyButton() != nullptr, c.passkeys);
    // The first draw has no draft, which shows that the note appears because of the draft flag
    // alone.
    EXPECT_TRUE(view.resumeNote().isHidden());
    fields.draftNeedsBackup = true;
    fields.phraseChosen = c.phraseChosen;
    view.draw(fields);
    EXPECT_EQ(view.resumeNote().text(), QString::fromUtf8(c.note));
    EXPECT_FALSE(view.resumeNote().isHidden());
    EXPECT_TRUE(view.recoverButton().isHidden());
    if (view.passkeyButton()) {
      EXPECT_TRUE(view.passkeyButton()->isHidden());
    }
    EXPECT_FALSE(view.voucher()->isEnabled());
    // Continue stays enabled, being the way to resume the draft.
    EXPECT_TRUE(view.continueButton().isEnabled());
  }
}

}  // namespace
}  // namespace riduve
