// The setup window driven as a new user drives it, against the development
// service in the "local" environment (its fixed port, each ctest batch's
// own; by hand, run the program itself:
// the service fixture waits for /tmp/riduve-8793.lock on its own, and under
// `flock` of that file it would wait for itself). The window runs over the
// live setup model on the Qt main actor; keys and clicks go through Qt's
// test functions. The application's connect hook (the mount) is a recording
// stand-in, except in the flows over the real mount (skipped, with the
// reason, where FUSE is unusable).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QMessageBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/local_service/mounted_installation.h"
#include "app/onboarding/setup_hooks.h"
#include "app/onboarding/setup_model_harness.h"
#include "app/onboarding/window/local_service/setup_window_session.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/passkey_state_card.h"
#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/onboarding/window/word_field.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/account/testing/connected_account.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/account/sign_out_error.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;

// Registered with the account in the fixture and typed into the window by the tests, so the two
// uses must stay the same.
constexpr const char* kVoucher = "SETVPCHERSETVPCHER26";

QLineEdit& recoveryField(RecoveryEntryView& view, int index) { return view.grid().field(index).edit(); }

using riduve::testing::SetupModelHarness;


using riduve::testing::Session;

// Each test gets its own account object and one installation of it, and opens one or more Sessions
// over them. Anything that touches the stores goes through offMain, while the windows and their
// clicks stay on the main thread.
class SetupWindowLocal : public ::testing::Test {
 protected:
  SetupWindowLocal() {
    // Made off the main actor: the stores refuse it.
    SetupModelHarness::offMain([this] {
      ConnectedAccount::Options options;
      options.voucher = kVoucher;
      // The account is not created here; the tests create it through the window, with the voucher
      // given above.
      options.create = false;
      account_ = std::make_unique<ConnectedAccount>(options);
      installation_ = account_->newInstallation();
      return 0;
    });
    // Must exist before a test opens a Session, since the session's window consists of widgets.
    ui::testing::testApplication();
  }
  // The members are reset by hand because their own destruction would run on the main thread,
  // which the stores refuse. The installation goes first, as it was made from the account.
  ~SetupWindowLocal() override {
    SetupModelHarness::offMain([this] {
      installation_.reset();
      account_.reset();
      return 0;
    });
  }

  // Reads the account from the device saved in the store. The result of loadDevice() is used
  // unchecked, so call this only after setup has saved a device in that installation.
  std::string accountHexOf(ConnectedInstallation& installation) {
    return SetupModelHarness::offMain([&] { return NativeProfile::hex(installation.store().loadDevice()->identity.account); });
  }

  // Welcome → voucher → the twelve words → the check, with the first asked
  // word wrong and then corrected; returns the words shown.
  std::vector<std::string> createThroughTheWindow(Session& session) {
    AccountSetupView& view = session.view();
    // The session must be on the welcome screen, otherwise there is no voucher field to type into.
    QLineEdit& code = view.welcome()->voucher()->codeField();
    code.setFocus();
    QTest::keyClicks(&code, kVoucher);
    // Return in the code field goes on to the next screen, as the Continue button does in other
    // tests.
    QTest::keyClick(&code, Qt::Key_Return);
    EXPECT_TRUE(session.settle());
    EXPECT_EQ(session.fields().state, NativeSetupState::backupRequired) << session.fields().message.value_or("");
    // The ASSERT macros cannot be used in a function that returns a value, so a missing backup
    // screen ends the helper with an empty list. Callers that need the words check the size or the
    // final state.
    if (!view.backup()) return {};
    std::vector<std::string> words;
    // Copied before the verify button is clicked, because the next screen asks for these words.
    for (const QString& word : view.backup()->shownWords()) words.push_back(word.toStdString());
    EXPECT_EQ(words.size(), 12u);
    view.backup()->verifyButton().click();
    EXPECT_TRUE(session.settle());
    // Three zero-based positions in words, copied because the fields change as setup goes on. With
    // asked = {2, 5, 9}, rows 0, 1 and 2 expect words[2], words[5] and words[9].
    const std::vector<int> asked = session.fields().backupIndices;
    EXPECT_EQ(asked.size(), 3u);
    for (std::size_t row = 0; row < asked.size(); ++row) {
      const std::string right = words.at(static_cast<std::size_t>(asked[row]));
      // Only row 0 is answered wrongly. It gets "zoo", or "zone" when "zoo" happens to be the
      // right word, so the answer is wrong for every phrase.
      const std::string typed = row == 0 ? (right == "zoo" ? "zone" : "zoo") : right;
      QLineEdit& field = view.backup()->answerField(static_cast<int>(row)).edit();
      field.setFocus();
      QTest::keyClicks(&field, QString::fromStdString(typed));
    }
    view.backup()->createButton().click();
    EXPECT_TRUE(session.settle());
    // The rejected check must show the error in the first row and put the focus there, ready for
    // the correction.
    EXPECT_FALSE(view.backup()->answerError(0).isHidden());
    EXPECT_TRUE(view.backup()->answerField(0).edit().hasFocus());
    QLineEdit& wrong = view.backup()->answerField(0).edit();
    // Selecting the text lets the typing replace it; otherwise the right word would be added to
    // the wrong one.
    wrong.selectAll();
    QTest::keyClicks(&wrong, QString::fromStdString(words.at(static_cast<std::size_t>(asked[0]))));
    view.backup()->createButton().click();
    // The final state is left to the caller, because a test that has set up a fault ends somewhere
    // other than ready.
    EXPECT_TRUE(session.settle());
    return words;
  }

  std::unique_ptr<ConnectedAccount> account_;
  std::unique_ptr<ConnectedInstallation> installation_;
};

TEST_F(SetupWindowLocal, ANewUserCreatesAnAccountAndOpensTheFolder) {
  Session session(*installation_);
  ASSERT_NE(session.view().welcome(), nullptr);
  const std::vector<std::string> words = createThroughTheWindow(session);
  ASSERT_EQ(words.size(), 12u);
  // Busy is over by the time the session has settled, so this asks the session's record of screens
  // instead of the current one.
  EXPECT_TRUE(session.saw(SetupScreen::busy));
  ASSERT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
  // The create button was clicked twice, but the first click failed the word check: only the
  // finished setup may connect.
  EXPECT_EQ(session.connects(), 1);
  QPushButton* open = session.view().scrolling()->footerButton("Open Riduve folder");
  ASSERT_NE(open, nullptr);
  open->click();
  EXPECT_TRUE(session.finderOpenedAfterFinish());
  // Asks the service itself, so the result does not rest on what the window claims. The roster has
  // one entry, for the one installation.
  const nlohmann::json state = account_->control("/dev/state", {{"account", accountHexOf(*installation_)}});
  EXPECT_TRUE(state["state"]["exists"].get<bool>());
  EXPECT_EQ(state["state"]["roster"].size(), 1u);
}

TEST_F(SetupWindowLocal, APastedPhraseRecoversTheAccountOnASecondInstallation) {
  // Declared outside the block because it must outlive the first session, which is closed before
  // the second installation starts.
  std::string phrase;
  {
    Session first(*installation_);
    const std::vector<std::string> words = createThroughTheWindow(first);
    ASSERT_EQ(first.fields().state, NativeSetupState::ready);
    // Joins the words with single spaces; the test for an empty phrase keeps a space from going
    // before the first word.
    for (const std::string& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  }
  auto second = SetupModelHarness::offMain([this] { return account_->newInstallation(); });
  {
    Session session(*second);
    session.view().welcome()->recoverButton().click();
    ASSERT_TRUE(session.settle());
    ASSERT_NE(session.view().recovery(), nullptr);
    RecoveryEntryView& recovery = *session.view().recovery();
    QLineEdit& first = recoveryField(recovery, 0);
    first.setFocus();
    QApplication::clipboard()->setText(QString::fromStdString(phrase));
    QTest::keyClick(&first, Qt::Key_V, Qt::ControlModifier);
    // One paste into the first field must have filled all twelve.
    for (int i = 0; i < 12; ++i) EXPECT_FALSE(recoveryField(recovery, i).text().isEmpty()) << i;
    recovery.recoverButton().click();
    // Checked before settle(), so the fields must be emptied by the click itself and not once the
    // recovery has finished.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(recoveryField(recovery, i).text().isEmpty()) << i;
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
  }
  const nlohmann::json state = account_->control("/dev/state", {{"account", accountHexOf(*installation_)}});
  // The installation that created the account and the one that recovered it.
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
  // Reset here and off the main thread; left to the end of the scope, it would be destroyed on the
  // main thread.
  SetupModelHarness::offMain([&] {
    second.reset();
    return 0;
  });
}

// Both flows with the application's own connection: the development
// flavour's file-system daemon mounts the volume, the second time on
// another computer that recovers the account.
TEST_F(SetupWindowLocal, ACreatedAccountAndItsRecoveryOnAnotherComputerEachMountTheVolume) {
  // Comes first, so that a machine without a usable FUSE skips before a mount is prepared.
  RIDUVE_SKIP_WITHOUT_FUSE();
  using riduve::testing::DevelopmentMount;
  using riduve::testing::OtherComputer;
  auto here = SetupModelHarness::offMain(
      [this] { return std::make_unique<DevelopmentMount>(installation_->installationID(), account_->container()); });
  std::string phrase;
  {
    // No passkey sheets are given, so setup takes the phrase path. useMount changes the hooks so
    // that connecting reaches the mount in here.
    Session session(*installation_, nullptr, [&](AccountSetupHooks& hooks) { useMount(hooks, *here); });
    const std::vector<std::string> words = createThroughTheWindow(session);
    ASSERT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
    // The mount is asked which volume it holds for this installation, which proves more than the
    // ready state alone.
    EXPECT_EQ(SetupModelHarness::offMain([&] { return here->mount().mountedVolume(installation_->installationID()); }),
              here->volume());
    session.view().scrolling()->footerButton("Open Riduve folder")->click();
    EXPECT_TRUE(session.finderOpenedAfterFinish());
    for (const std::string& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  }
  // Copied now, because here is destroyed in the next step while the path is still needed for the
  // last checks.
  const std::filesystem::path first = here->volume();
  // The other computer's data directory is the current one from here on.
  SetupModelHarness::offMain([&] { here.reset(); });

  auto other = SetupModelHarness::offMain([this] { return std::make_unique<OtherComputer>(*account_); });
  {
    Session session(other->installation(), nullptr,
                    [&](AccountSetupHooks& hooks) { useMount(hooks, other->mounted()); });
    // From here the steps are those of a new computer: only the phrase in the clipboard comes from
    // the first one.
    session.view().welcome()->recoverButton().click();
    ASSERT_TRUE(session.settle());
    ASSERT_NE(session.view().recovery(), nullptr);
    QLineEdit& field = recoveryField(*session.view().recovery(), 0);
    field.setFocus();
    QApplication::clipboard()->setText(QString::fromStdString(phrase));
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    session.view().recovery()->recoverButton().click();
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
  }
  const std::filesystem::path second = other->mounted().volume();
  EXPECT_EQ(SetupModelHarness::offMain([&] { return other->mountedVolume(); }), second);
  // Both mounts must be gone before the next two checks, which show that neither volume stays
  // mounted after its owner is destroyed.
  SetupModelHarness::offMain([&] { other.reset(); });
  EXPECT_FALSE(riduve::testing::mountedAt(first));
  EXPECT_FALSE(riduve::testing::mountedAt(second));
  const nlohmann::json state = account_->control("/dev/state", {{"account", accountHexOf(*installation_)}});
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
}

TEST_F(SetupWindowLocal, ALostCreateAnswerIsConfirmedByTryAgain) {
  // The client sends a create again once when its connection drops: both
  // answers are lost.
  account_->control("/dev/fault", {{"match", {{"kind", "create"}}}, {"count", 2}, {"action", {{"applyThen", "drop"}}}});
  Session session(*installation_);
  // The words are not needed. The helper ends with the window settled after the create whose
  // answers were dropped.
  createThroughTheWindow(session);
  // The service applied the create before it dropped the answers, so the window cannot know the
  // outcome and must not report success or a plain refusal.
  ASSERT_EQ(session.fields().state, NativeSetupState::unavailable);
  ASSERT_NE(session.view().scrolling(), nullptr);
  EXPECT_EQ(session.view().scrolling()->title()->text(), QStringLiteral("Couldn’t confirm account creation"));
  // The account already exists on the service by now, so trying again has to end in ready instead
  // of failing on what the first attempt did.
  session.view().scrolling()->footerButton("Try again")->click();
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
}

TEST_F(SetupWindowLocal, ADisabledVoucherIsReplacedOnTheAttentionScreen) {
  Session session(*installation_);
  AccountSetupView& view = session.view();
  QLineEdit& code = view.welcome()->voucher()->codeField();
  QTest::keyClicks(&code, kVoucher);
  view.welcome()->continueButton().click();
  ASSERT_TRUE(session.settle());
  ASSERT_NE(view.backup(), nullptr);
  // The order matters: the voucher was accepted on the welcome screen and is disabled only now,
  // before the account is created, so the create is what runs into it.
  account_->control("/dev/voucher", {{"code", kVoucher}, {"bytes", 1000000000}, {"days", 30}, {"state", "disabled"}});
  std::vector<std::string> words;
  for (const QString& word : view.backup()->shownWords()) words.push_back(word.toStdString());
  view.backup()->verifyButton().click();
  ASSERT_TRUE(session.settle());
  const std::vector<int> asked = session.fields().backupIndices;
  // All the answers are right this time, so the attention screen below can come only from the
  // voucher.
  for (std::size_t row = 0; row < asked.size(); ++row)
    QTest::keyClicks(&view.backup()->answerField(static_cast<int>(row)).edit(),
                     QString::fromStdString(words.at(static_cast<std::size_t>(asked[row]))));
  view.backup()->createButton().click();
  ASSERT_TRUE(session.settle());
  ASSERT_NE(view.scrolling(), nullptr) << static_cast<int>(session.fields().state);
  EXPECT_EQ(view.scrolling()->title()->text(), QStringLiteral("Setup needs attention"));
  ASSERT_NE(view.scrolling()->voucher(), nullptr);
  const std::string fresh = "1025ABCDEF1025ABCDEF";
  // The new code must be known to the service before the window sends it.
  account_->control("/dev/voucher", {{"code", fresh}, {"bytes", 1000000000}, {"days", 30}, {"state", "fresh"}});
  QTest::keyClicks(&view.scrolling()->voucher()->codeField(), QString::fromStdString(fresh));
  view.scrolling()->footerButton("Continue with new voucher")->click();
  ASSERT_TRUE(session.settle());
  // Setup goes on from where it stopped: the new voucher leads straight to ready, with no second
  // check of the words.
  EXPECT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
}

// The software authenticator as the only passkey provider, over a file
// that several installations share as one person's passkey app.
struct Authenticator {
  explicit Authenticator(const std::filesystem::path& file)
      : sheets(std::make_unique<SoftwareAuthenticator>(file), nullptr) {}
  RiduvePasskeySheets sheets;
};

TEST_F(SetupWindowLocal, APasskeyMadeAtSetupSignsInAnotherInstallation) {
  // Declared first, so the directory outlives the authenticators and sessions that use the file in
  // it.
  riduve::testing::ScratchDirectory directory;
  const std::filesystem::path file = directory.path() / "authenticator";
  {
    Authenticator authenticator(file);
    // The session is given a pointer to the sheets, so the authenticator has to be declared before
    // it and destroyed after it.
    Session session(*installation_, &authenticator.sheets);
    AccountSetupView& view = session.view();
    QTest::keyClicks(&view.welcome()->voucher()->codeField(), kVoucher);
    view.welcome()->continueButton().click();
    ASSERT_TRUE(session.settle());
    ASSERT_NE(view.passkeySetup(), nullptr) << session.fields().message.value_or("");
    EXPECT_EQ(view.passkeySetup()->primaryButton().text(), QStringLiteral("Create passkey"));
    // The first click makes the passkey. The same view stays up afterwards, now to ask for a name.
    view.passkeySetup()->primaryButton().click();
    ASSERT_TRUE(session.settle());
    ASSERT_NE(view.passkeySetup(), nullptr) << session.fields().message.value_or("");
    QLineEdit& name = view.passkeySetup()->nameField();
    // Replaces any name already in the field instead of adding to it.
    name.selectAll();
    QTest::keyClicks(&name, "Laptop");
    QTest::keyClick(&name, Qt::Key_Return);
    ASSERT_TRUE(session.settle());
    ASSERT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
    ASSERT_NE(view.scrolling(), nullptr);
    EXPECT_NE(view.scrolling()->secondPasskeyRow(), nullptr);
  }
  auto third = SetupModelHarness::offMain([this] { return account_->newInstallation(); });
  {
    // A new authenticator object over the same file: the file alone carries the passkey from the
    // first block to this installation.
    Authenticator authenticator(file);
    Session session(*third, &authenticator.sheets);
    ASSERT_NE(session.view().welcome()->passkeyButton(), nullptr);
    session.view().welcome()->passkeyButton()->click();
    ASSERT_TRUE(session.settle());
    EXPECT_EQ(session.fields().state, NativeSetupState::ready) << session.fields().message.value_or("");
  }
  const nlohmann::json state = account_->control("/dev/state", {{"account", accountHexOf(*installation_)}});
  // The installation that made the passkey and the one that signed in with it.
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
  SetupModelHarness::offMain([&] { third.reset(); });
}

TEST_F(SetupWindowLocal, AFailedPasskeySignInCardGoesBackWithoutStartingAnything) {
  riduve::testing::ScratchDirectory directory;
  // An authenticator that knows no passkey of the account.
  Authenticator authenticator(directory.path() / "empty");
  // The account has not been created either, so the sign-in below has nothing to find.
  Session session(*installation_, &authenticator.sheets);
  session.view().welcome()->passkeyButton()->click();
  ASSERT_TRUE(session.settle());
  ASSERT_NE(session.view().passkeyCard(), nullptr) << session.fields().message.value_or("");
  // The step to repeat is kept beside the failure, so that the card can offer the same sign-in
  // again.
  EXPECT_EQ(session.fields().passkeyRetry, RiduveSetupPasskeyStep::signIn);
  QPushButton* back = nullptr;
  // Looks for the button by its label, so the number and order of the card's buttons do not matter
  // here.
  for (QPushButton* button : session.view().passkeyCard()->buttons())
    if (button->text() == QStringLiteral("Back")) back = button;
  ASSERT_NE(back, nullptr);
  // Discards what the failed sign-in left in the log. After the click an empty log then proves
  // that Back sent the service nothing.
  account_->takeLog();
  back->click();
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(session.view().passkeyCard(), nullptr);
  EXPECT_NE(session.view().welcome(), nullptr);
  EXPECT_TRUE(account_->takeLog().empty());
}

TEST_F(SetupWindowLocal, AnUncertainRemovalAsksForTheRetainedFolderUntilAFolderIsChosen) {
  Session session(*installation_);
  createThroughTheWindow(session);
  ASSERT_EQ(session.fields().state, NativeSetupState::ready);
  // Set before signOut(), so that the removal during the sign-out counts as uncertain and setup
  // has to ask for the folder.
  session.removalUncertain = true;
  session.setup().signOut();
  ASSERT_TRUE(session.settle());
  AccountSetupView& view = session.view();
  ASSERT_NE(view.scrolling(), nullptr) << static_cast<int>(session.fields().state);
  EXPECT_EQ(view.scrolling()->title()->text(), QStringLiteral("Sign-out needs attention"));
  ASSERT_NE(view.scrolling()->selectFolderButton(), nullptr);
  ASSERT_NE(view.scrolling()->noFolderButton(), nullptr);

  // A file is no folder: refused, and both buttons stay.
  const std::filesystem::path retained = account_->dataDirectory() / "Retained";
  // Prepares a real directory with a file in it: first the file is offered as the folder, then the
  // directory itself.
  SetupModelHarness::offMain([&] {
    std::filesystem::create_directory(retained);
    std::ofstream(retained / "file") << "x";
  });
  // The session hands this path to the window as the user's choice when the select button is
  // clicked.
  session.chosenFolder = retained / "file";
  view.scrolling()->selectFolderButton()->click();
  ASSERT_TRUE(session.settle());
  EXPECT_TRUE(session.fields().removalNeedsConfirmation);
  // The buttons are fetched again after each settle, since the screen may have been rebuilt and an
  // earlier pointer may no longer be valid.
  ASSERT_NE(view.scrolling()->selectFolderButton(), nullptr);
  EXPECT_NE(view.scrolling()->noFolderButton(), nullptr);

  // Both conditions change for the second try: the removal is no longer uncertain and the choice
  // is a real directory. Only then does the sign-out complete.
  session.removalUncertain = false;
  session.chosenFolder = retained;
  view.scrolling()->selectFolderButton()->click();
  ASSERT_TRUE(session.settle());
  EXPECT_EQ(session.fields().state, NativeSetupState::signedOut) << session.fields().message.value_or("");
  EXPECT_EQ(view.scrolling()->title()->text(), QStringLiteral("You’re signed out"));
  EXPECT_NE(view.scrolling()->notices(), nullptr);
}

}  // namespace
}  // namespace riduve
