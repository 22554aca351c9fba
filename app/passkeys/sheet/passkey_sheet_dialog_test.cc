/*
 * Drives the passkey window with the test's own thread as the main actor and std::async threads as
 * the ceremony's worker. Work the dialog queues runs only while events are pumped, so a check that
 * follows sheetOpened, sheetClosed or askPin first goes through runUntil. The fixture's cancel
 * callback only counts. The last two tests go through the sheets themselves: one with a security
 * key provider that finds no device, one with the providers chosen for each application flavour.
 */
#include "app/passkeys/sheet/passkey_sheet_dialog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <future>

#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/sheet/application_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "app/passkeys/user_handle.h"
#include "platform/crypto/random.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/account/testing/local_installation.h"

namespace riduve {
namespace {

// Runs the main actor's jobs until `done` holds; fails after a minute of
// real time instead of hanging.
template <class Done>
bool runUntil(Done done) {
  QElapsedTimer patience;
  patience.start();
  // The condition is tested before any event is handled, so one that already holds returns true
  // without running queued jobs.
  while (!done()) {
    if (patience.elapsed() > 60000) return false;
    // Handles events for at most 10 ms at a time, so the condition and the time limit are looked
    // at again even while events keep arriving.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class PasskeySheetDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because Qt needs its application object before a widget is made.
    ui::testing::testApplication();
    dialog = std::make_unique<PasskeySheetDialog>();
    dialog->setCancel([this] { ++cancels; });
  }
  // isVisibleTo tells whether the field would show if the window did, so the answer does not
  // depend on the window being on screen.
  bool pinShown() { return dialog->pinField().isVisibleTo(&dialog->window()); }
  QString message() { return dialog->message().text(); }

  std::unique_ptr<PasskeySheetDialog> dialog;
  int cancels = 0;
};

TEST_F(PasskeySheetDialogTest, OpensModalForTheCeremonyAndClosesAfterIt) {
  // get() waits for the worker while no events run here, so a sheetOpened that waited for the main
  // actor would hang the test.
  std::async(std::launch::async, [&] { dialog->sheetOpened(true); }).get();
  ASSERT_TRUE(runUntil([&] { return dialog->window().isVisible(); }));
  EXPECT_EQ(dialog->window().windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(message(), QStringLiteral("Insert your security key and touch it."));
  EXPECT_FALSE(pinShown());
  std::async(std::launch::async, [&] { dialog->sheetClosed(); }).get();
  ASSERT_TRUE(runUntil([&] { return !dialog->window().isVisible(); }));
  EXPECT_EQ(cancels, 0);

  dialog->sheetOpened(false);
  ASSERT_TRUE(runUntil([&] { return dialog->window().isVisible(); }));
  EXPECT_EQ(message(), QStringLiteral("Confirm with your passkey."));
}

TEST_F(PasskeySheetDialogTest, CancelCancelsTheCeremonyAndHides) {
  dialog->sheetOpened(true);
  ASSERT_TRUE(runUntil([&] { return dialog->window().isVisible(); }));
  // No events are pumped between the click and the checks: the callback and the hiding must be
  // done when click() returns.
  dialog->cancelButton().click();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(dialog->window().isVisible());
}

TEST_F(PasskeySheetDialogTest, ThePinTypedIsHandedToTheWaitingCeremony) {
  dialog->sheetOpened(true);
  for (const bool again : {false, true}) {
    // askPin blocks until it is answered, hence the extra thread. An empty stop token can never be
    // stopped, so only the click ends this wait.
    auto asked = std::async(std::launch::async, [&] { return dialog->askPin(again, {}); });
    ASSERT_TRUE(runUntil([&] { return pinShown(); }));
    EXPECT_EQ(message(), again ? QStringLiteral("That PIN didn’t work. Enter the PIN of your security key.")
                               : QStringLiteral("Enter the PIN of your security key."));
    EXPECT_EQ(dialog->pinField().echoMode(), QLineEdit::Password);
    dialog->pinField().setText(QStringLiteral("1234"));
    dialog->continueButton().click();
    // get() runs no events, so the click itself must have handed over the PIN, hidden the field
    // and emptied it for the next round.
    EXPECT_EQ(asked.get(), "1234");
    EXPECT_FALSE(pinShown());
    EXPECT_TRUE(dialog->pinField().text().isEmpty());
  }
  EXPECT_EQ(cancels, 0);
}

TEST_F(PasskeySheetDialogTest, ACancelledOrStoppedPinPromptAnswersNothing) {
  dialog->sheetOpened(true);
  auto cancelled = std::async(std::launch::async, [&] { return dialog->askPin(false, {}); });
  ASSERT_TRUE(runUntil([&] { return pinShown(); }));
  // A half-typed PIN must not come back as the answer when Cancel is pressed.
  dialog->pinField().setText(QStringLiteral("12"));
  dialog->cancelButton().click();
  EXPECT_EQ(cancelled.get(), std::nullopt);
  EXPECT_EQ(cancels, 1);

  // Asking again after a cancelled prompt also shows that the earlier answer is not left over for
  // the new one.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return dialog->askPin(false, stop.get_token()); });
  ASSERT_TRUE(runUntil([&] { return pinShown(); }));
  stop.request_stop();
  EXPECT_EQ(stopped.get(), std::nullopt);
}

// The whole path: a sheet waiting for a security key that is never
// inserted ends, cancelled, when the user presses Cancel.
TEST_F(PasskeySheetDialogTest, WithNoKeyTheSheetWaitsUntilCancel) {
  struct NoDevices final : SecurityKeyDevices {
    std::vector<std::string> present() override { return {}; }
    std::unique_ptr<SecurityKeyDevice> open(const std::string&) override { return nullptr; }
  };
  ManualClock clock(ManualClock::Mode::block);
  RiduvePasskeySheets sheets(nullptr, std::make_unique<SecurityKeyProvider>(std::make_unique<NoDevices>(), *dialog, clock),
                             clock);
  sheets.setPresenter(dialog.get());
  // Replaces the counting callback, so that the button reaches the running ceremony through the
  // sheets.
  dialog->setCancel([&] { sheets.cancel(); });
  const NativePasskeyRegistration request{crypto::random_bytes(32),
                                          NativePasskey::newUserHandle(crypto::random_bytes(32)),
                                          "Riduve account 0a1b2c3d"};
  auto running = std::async(std::launch::async, [&] { return sheets.registerPasskey(request); });
  ASSERT_TRUE(runUntil([&] { return dialog->window().isVisible(); }));
  // Cancel is pressed only once a thread sleeps on the clock, so it has to interrupt a wait
  // already under way.
  clock.waitForSleepers(1);
  dialog->cancelButton().click();
  EXPECT_THROW(running.get(), NativePasskeyCancelled);
  ASSERT_TRUE(runUntil([&] { return !dialog->window().isVisible(); }));
}

// The production flavour has no platform provider, whatever the
// environment says; the development flavour has the software
// authenticator the environment names.
TEST_F(PasskeySheetDialogTest, OnlyTheDevelopmentApplicationGetsTheSoftwareAuthenticator) {
  testing::ScratchDirectory directory;
  const auto file = (directory.path() / "passkeys").string();
  ::setenv(SoftwareAuthenticator::kFileVariable, file.c_str(), 1);
  const NativePasskeyAssertion platformOnly{crypto::random_bytes(32), crypto::random_bytes(32), {}, false};
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development);
    auto sheets = makeApplicationPasskeySheets(development, *dialog);
    try {
      sheets->assertPasskey(platformOnly);
      ADD_FAILURE();
    } catch (const NativePasskeySheetFailed& failure) {
      // Without a provider the sheet is not handled; the development one
      // has no passkey yet.
      EXPECT_EQ(failure.code, NativePasskeySheetFailed::kNotHandled);
    }
    // Looking for a passkey must not create the file; only a registration writes it.
    EXPECT_EQ(std::filesystem::exists(file), false);
  }
  auto sheets = makeApplicationPasskeySheets(true, *dialog);
  const NativePasskeyRegistration request{crypto::random_bytes(32),
                                          NativePasskey::newUserHandle(crypto::random_bytes(32)),
                                          "Riduve account 0a1b2c3d"};
  EXPECT_FALSE(sheets->registerPasskey(request).securityKey);
  EXPECT_TRUE(std::filesystem::exists(file));
  ::unsetenv(SoftwareAuthenticator::kFileVariable);
}

}  // namespace
}  // namespace riduve
