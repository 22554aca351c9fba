/*
 * Drives the setup view over a fake model and a set of counting host closures, and checks what it
 * shows and what its controls set off. A test usually fills the model's fields, opens the view,
 * presses a control found by its text, then reads the model's recorded operations or the host's
 * counters. Fields changed through the model's `change` redraw the view, while a direct write to
 * `state` leaves the old screen up. A redraw may replace controls, so tests mostly look them up
 * again through the view after a change. The model and the host must be declared before the view,
 * because the view refers to both until it is destroyed.
 */
#include "app/onboarding/window/account_setup_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/window/fake_setup_window_model.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/passkey_state_card.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/setup_sidebar_view.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/shell/shell_strings.h"
#include "platform/ui/plain_text.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

using State = NativeSetupState;
using testing::FakeSetupWindowModel;

// The host's closures, counting their calls; finish answers `finishes`.
struct TestHost {
  // Finishing and opening the folder are counted apart, so a test can tell a refused finish (1
  // finish call, 0 finder calls) from a completed one (1 and 1).
  int settings = 0, finder = 0, finishCalls = 0, closes = 0, providerSettings = 0;
  bool finishes = true;
  std::vector<std::vector<std::filesystem::path>> revealed;
  std::vector<QString> alerts;  // the text of each alert run
  bool alertsPlain = true;      // every alert showed its texts as plain text
  // How an alert is answered: the text of the button to press, or empty
  // to press Return.
  QString answer;
  // What the folder chooser answers.
  std::optional<std::filesystem::path> chosenFolder;
  // Counted apart from the answer, so a cancelled chooser can be told from one that never ran.
  int chooserRuns = 0;

  // The closures capture `this`, so the TestHost must stay where it is and outlive each view that
  // got them. They read `answer`, `chosenFolder` and `finishes` when called, not when made, which
  // lets a test change an answer after the view is open.
  SetupWindowHost host() {
    SetupWindowHost host;
    host.openSettings = [this] { ++settings; };
    host.openFinder = [this] { ++finder; };
    host.finish = [this] {
      ++finishCalls;
      return finishes;
    };
    host.closeWindow = [this] { ++closes; };
    host.openProviderSettings = [this] { ++providerSettings; };
    host.usesLocalService = true;
    host.displayName = "Riduve";
    host.revealInFileManager = [this](const std::vector<std::filesystem::path>& items) { revealed.push_back(items); };
    // Answers before it returns, so a test can look at the result right after the click. An empty
    // `chosenFolder` reaches `done` as no value, which stands for a cancelled chooser.
    host.chooseFolder = [this](std::function<void(std::optional<std::filesystem::path>)> done) {
      ++chooserRuns;
      done(chosenFolder);
    };
    // Answers the alert without a nested event loop: the box is shown, not executed, so control
    // comes straight back here to press a button. The texts are recorded first, joined as
    // "text|informative text", and tests match the part up to the bar to pin the whole title.
    host.runModal = [this](QMessageBox& box) {
      alerts.push_back(box.text() + QStringLiteral("|") + box.informativeText());
      // `&=` makes the flag sticky: one label in another format lowers it for the rest of the
      // test, however many plain ones follow. Automatic format is lowered too, since a folder name
      // with tags in it could then be drawn as markup.
      for (QLabel* label : box.findChildren<QLabel*>()) alertsPlain &= label->textFormat() == Qt::PlainText;
      box.show();
      // With no answer set, Return goes to the box itself, so the test learns which button the
      // alert treats as its default.
      if (answer.isEmpty()) {
        QTest::keyClick(&box, Qt::Key_Return);
        return;
      }
      // The text must match exactly. If no button has it, nothing is pressed and the alert ends
      // without a clicked button, which a test notices by the operation that fails to appear.
      for (QAbstractButton* button : box.buttons())
        if (button->text() == answer) button->click();
    };
    // Set to do nothing, because an empty closure would mean the platform's own and a test could
    // open a browser.
    host.openLink = [](const QString&) {};
    return host;
  }
};

// Shared ground for the tests that build widgets; the title rules further down need none and use a
// plain TEST.
class SetupWindow : public ::testing::Test {
 protected:
  // Qt can't construct a widget without a QApplication, so it is asked for before each test body
  // runs.
  void SetUp() override { ui::testing::testApplication(); }

  // The window over `model`, shown (which refreshes the retained folders).
  std::unique_ptr<AccountSetupView> open(FakeSetupWindowModel& model, TestHost& host) {
    // The view keeps a reference to the model and closures that point into `host`. Callers declare
    // both before the returned pointer, so that the view is destroyed first.
    auto view = std::make_unique<AccountSetupView>(model, host.host());
    // Showing makes the view call updatePreservedFileAvailability, which lands in the model's
    // `calls`. `operations()` leaves that refresh out, which is why tests can expect it to be
    // empty right after opening.
    view->show();
    return view;
  }
};

// Finds the button afresh on each use, since a redraw may have replaced the one found before. A
// missing title throws, which fails the test with the title in the message instead of
// dereferencing null. The view must be on a scrolling screen, as `scrolling()` is null on the
// others.
QPushButton& footerButton(AccountSetupView& view, const char* title) {
  QPushButton* button = view.scrolling()->footerButton(title);
  if (!button) throw std::runtime_error(std::string("no footer button ") + title);
  return *button;
}

// Keeps the footer's order, so comparing the result checks which buttons there are and how they
// are arranged.
std::vector<std::string> footerTexts(AccountSetupView& view) {
  std::vector<std::string> texts;
  for (QPushButton* button : view.scrolling()->footerButtons()) texts.push_back(button->text().toStdString());
  return texts;
}

// One view goes through the whole series without being reopened, so each step also proves that the
// previous screen was taken down.
TEST_F(SetupWindow, FollowsTheModelFromScreenToScreenAtItsFixedSize) {
  FakeSetupWindowModel model;
  TestHost host;
  auto view = open(model, host);
  EXPECT_EQ(view->size(), QSize(760, 520));
  EXPECT_EQ(view->sidebar().width(), 180);
  ASSERT_NE(view->welcome(), nullptr);
  // Typing reaches the model, and the model's value comes back.
  view->welcome()->voucher()->codeField().setFocus();
  // The keys go to the field, not to the model, so the model's "AB" can only come from the view
  // passing each change on.
  QTest::keyClicks(&view->welcome()->voucher()->codeField(), "AB");
  EXPECT_EQ(model.state.voucherCode, "AB");
  EXPECT_TRUE(view->welcome()->continueButton().isEnabled());

  // The state alone doesn't settle the screen. `creating` appears twice: without a card it gives
  // the busy screen, with one the passkey card.
  const struct {
    State state;
    bool card;
    SetupScreen screen;
  } cases[] = {
      {State::backupRequired, false, SetupScreen::backup},
      {State::creating, false, SetupScreen::busy},
      {State::creating, true, SetupScreen::passkeyCard},
      {State::finalizing, true, SetupScreen::passkeyCard},
      {State::passkeyRequired, false, SetupScreen::passkeySetup},
      {State::recoveryRequired, false, SetupScreen::recovery},
      {State::ready, false, SetupScreen::scrolling},
      {State::welcome, false, SetupScreen::welcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    model.change([&](AccountSetupFields& f) {
      f.state = c.state;
      // The cases share one model, so the card has to be cleared each time. Otherwise the one set
      // for `finalizing` would still be there when `passkeyRequired` is drawn.
      f.passkeyFailure.reset();
      if (c.card) f.passkeyFailure = NativePasskeyCard{NativePasskeyCard::Style::failure, "Failed", "Why"};
    });
    EXPECT_EQ(view->screen(), c.screen);
    // Each accessor must be non-null exactly when its screen is on show. For `creating` with a
    // card, `passkeyCard()` is set and `busyCard()`, `passkeySetup()` and `scrolling()` are all
    // null.
    EXPECT_EQ(view->passkeyCard() != nullptr, c.screen == SetupScreen::passkeyCard);
    EXPECT_EQ(view->busyCard() != nullptr, c.screen == SetupScreen::busy);
    EXPECT_EQ(view->passkeySetup() != nullptr, c.screen == SetupScreen::passkeySetup);
    EXPECT_EQ(view->scrolling() != nullptr, c.screen == SetupScreen::scrolling);
  }
}

// Return is sent to a text field both times, not to the button. It works only if the field lets
// the key pass on to the view, which then presses the default button.
TEST_F(SetupWindow, ReturnPressesTheScreensDefaultButton) {
  FakeSetupWindowModel model;
  TestHost host;
  auto view = open(model, host);
  QLineEdit& code = view->welcome()->voucher()->codeField();
  // No voucher yet: "Continue" is disabled and Return does nothing.
  QTest::keyClick(&code, Qt::Key_Return);
  EXPECT_TRUE(model.operations().empty());
  QTest::keyClicks(&code, "ABCDE");
  QTest::keyClick(&code, Qt::Key_Return);
  // Five typed letters give five setVoucherCode calls, and the second Return gives the single
  // createAccount. The first Return, on the disabled button, must leave no trace in the list.
  EXPECT_EQ(model.operations(), (std::vector<std::string>{"setVoucherCode", "setVoucherCode", "setVoucherCode",
                                                          "setVoucherCode", "setVoucherCode", "createAccount"}));

  // The record only grows, so it is emptied before the second screen is tried; otherwise the five
  // voucher calls and createAccount would still be in it.
  model.calls.clear();
  model.change([](AccountSetupFields& f) {
    f.state = State::passkeyRequired;
    f.passkeyCreated = true;
    f.passkeyName = "Laptop";
  });
  model.passkeys = true;
  QTest::keyClick(&view->passkeySetup()->nameField(), Qt::Key_Return);
  EXPECT_EQ(model.operations(), std::vector<std::string>{"confirmPasskey"});
}

// Reads the sidebar through its accessible names, which carry each row's status in words.
TEST_F(SetupWindow, TheSidebarMarksTheModelsStep) {
  struct Case {
    const char* name;
    bool passkeys;
    std::function<void(AccountSetupFields&)> set;
    std::vector<std::string> labels;
  };
  // In the first case the third step is current, so the two before it read "completed" and the two
  // after it give their number, "step 4" and "step 5". The second case has passkeys available and
  // still expects the phrase steps.
  const std::vector<Case> cases{
      {"the word check",
       false,
       [](AccountSetupFields& f) {
         f.state = State::backupRequired;
         f.backupStep = NativeBackupStep::verifyWords;
         f.draftNeedsBackup = true;
         f.phraseChosen = true;
       },
       {"Welcome, completed", "Save phrase, completed", "Verify phrase, current step", "Volume access, step 4",
        "Ready, step 5"}},
      // The phrase shown before the refresh that follows the choice has read
      // the draft's gate.
      {"the phrase chosen instead of a passkey",
       true,
       [](AccountSetupFields& f) { f.state = State::backupRequired; },
       {"Welcome, completed", "Save phrase, current step", "Verify phrase, step 3", "Volume access, step 4",
        "Ready, step 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupWindowModel model;
    model.passkeys = c.passkeys;
    model.state.presentationProgress = RiduveSetupProgress::unfinished;
    // The fields are written directly, before the view exists, so this checks the view's first
    // drawing and not a redraw.
    c.set(model.state);
    TestHost host;
    auto view = open(model, host);
    std::vector<std::string> labels;
    for (QWidget* row : view->sidebar().rows()) labels.push_back(row->accessibleName().toStdString());
    EXPECT_EQ(labels, c.labels);
  }
}

// The first start's pictures are taken right after a change, before the
// event loop runs again: the list must be on screen by then.
TEST_F(SetupWindow, TheStepListStaysOnScreenThroughEveryRedraw) {
  // Events are processed once, after opening, to settle the first layout. None are processed after
  // the later changes: doing so would let a list that appears late pass as well.
  FakeSetupWindowModel model;
  model.state.presentationProgress = RiduveSetupProgress::newAccount;
  TestHost host;
  auto view = open(model, host);
  QCoreApplication::processEvents();
  // `all_of` is true for an empty range, so the check for no rows is needed, or a sidebar that
  // lost its list would pass. The rows are fetched on each call because a redraw may have replaced
  // them.
  const auto allShown = [&view] {
    const std::vector<QWidget*> rows = view->sidebar().rows();
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](QWidget* row) { return row->isVisible(); });
  };
  ASSERT_TRUE(allShown());
  model.setVoucherCode("ABCD");
  EXPECT_TRUE(allShown()) << "a typed voucher";
  model.change([](AccountSetupFields& f) {
    f.state = State::backupRequired;
    f.draftNeedsBackup = true;
    f.presentationProgress = RiduveSetupProgress::unfinished;
  });
  EXPECT_TRUE(allShown()) << "the next step";
}

// Goes from one busy stage to another on the same view, so the headline has to follow the model
// and the footer has to go away when its reason does.
TEST_F(SetupWindow, TheBusyCardNamesTheStageAndDisablesItsNotices) {
  FakeSetupWindowModel model;
  model.state.state = State::finalizing;
  model.state.connectionStage = RiduveSetupConnectionStage::recoveringAccount;
  model.state.busy = true;
  // A folder that can't be found is what gives the card a footer; clearing the list further down
  // takes it away again.
  model.state.unavailablePreservedFiles = {"/gone/one"};
  TestHost host;
  auto view = open(model, host);
  ASSERT_NE(view->busyCard(), nullptr);
  EXPECT_EQ(view->busyCard()->headline().text(), QStringLiteral("Saving account access…"));
  EXPECT_EQ(view->busyCard()->detail().text(), QStringLiteral("If this is interrupted, your setup is saved."));
  ASSERT_NE(view->busyCard()->footer(), nullptr);
  // The footer must be there but disabled: the notice stays readable while the model is busy, and
  // its controls can't start anything.
  EXPECT_FALSE(view->busyCard()->footer()->isEnabled());
  model.change([](AccountSetupFields& f) {
    f.state = State::creating;
    f.connectionStage = RiduveSetupConnectionStage::creatingAccount;
    f.unavailablePreservedFiles.clear();
  });
  EXPECT_EQ(view->busyCard()->headline().text(), QStringLiteral("Creating your account…"));
  EXPECT_EQ(view->busyCard()->footer(), nullptr);
}

// Both buttons ask the host to finish, so `finishCalls` is 1 in all four cases. The folder opens
// only when finish answers true, which leaves 1 finder call in one case out of four.
TEST_F(SetupWindow, TheReadyScreensFooterFinishesAndOpensTheFolderOnlyAfterFinishing) {
  const struct {
    const char* button;
    bool finishes;
    int finder;
  } cases[] = {
      {"Open Riduve folder", true, 1},
      {"Open Riduve folder", false, 0},
      {"Done", true, 0},
      {"Done", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.finishes ? " finishing" : " not finishing"));
    FakeSetupWindowModel model;
    model.state.state = State::ready;
    TestHost host;
    host.finishes = c.finishes;
    auto view = open(model, host);
    EXPECT_EQ(footerTexts(*view), (std::vector<std::string>{"Done", "Open Riduve folder"}));
    EXPECT_TRUE(footerButton(*view, "Open Riduve folder").isDefault());
    footerButton(*view, c.button).click();
    EXPECT_EQ(host.finishCalls, 1);
    EXPECT_EQ(host.finder, c.finder);
    // Finishing goes through the host's closure, so the model must record nothing.
    EXPECT_TRUE(model.operations().empty());
  }
}

TEST_F(SetupWindow, FinishLaterClosesOnlyWhileTheConnectionIsStillNeeded) {
  FakeSetupWindowModel model;
  model.state.state = State::providerDisabled;
  model.state.draftNeedsBackup = false;
  model.state.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
  // A message is set on purpose: the screen must leave it out, so `message()` has to be null even
  // though the field has text.
  model.state.message = "Hidden on this screen";
  TestHost host;
  auto view = open(model, host);
  ASSERT_NE(view->scrolling()->footerButton("Finish later"), nullptr);
  EXPECT_EQ(view->scrolling()->message(), nullptr);
  EXPECT_EQ(view->scrolling()->title()->text(), QStringLiteral("Allow Riduve to use FUSE"));
  footerButton(*view, "Finish later").click();
  EXPECT_EQ(host.closes, 1);
  // The connection came meanwhile, without a redraw.
  model.state.state = State::ready;
  footerButton(*view, "Finish later").click();
  EXPECT_EQ(host.closes, 1);
}

// The two buttons go different ways: checking again is an operation of the model, explaining the
// setup is a closure of the host. Only the first may show up in `operations()`.
TEST_F(SetupWindow, TheFileSystemScreensButtonsCheckAgainAndExplain) {
  FakeSetupWindowModel model;
  model.state.state = State::providerDisabled;
  TestHost host;
  auto view = open(model, host);
  footerButton(*view, "Check again").click();
  footerButton(*view, "Set Up FUSE…").click();
  EXPECT_EQ(model.operations(), std::vector<std::string>{"retryConnection"});
  EXPECT_EQ(host.providerSettings, 1);
  EXPECT_TRUE(footerButton(*view, "Set Up FUSE…").isDefault());
  EXPECT_TRUE(footerButton(*view, "Set Up FUSE…").toolTip().contains(QStringLiteral("Riduve")));
  // Each numbered step reads as one element: number, title, detail.
  QStringList steps;
  // Picks out the steps by the ". " between number and title in the accessible name. Any other
  // widget whose name held that sequence would raise the count above three.
  for (QWidget* widget : view->scrolling()->findChildren<QWidget*>())
    if (widget->accessibleName().contains(QStringLiteral(". "))) steps << widget->accessibleName();
  ASSERT_EQ(steps.size(), 3);
  EXPECT_TRUE(steps[1].startsWith(QStringLiteral("2. Let Riduve use FUSE. "))) << steps[1].toStdString();
  model.change([](AccountSetupFields& f) { f.busy = true; });
  // The busy flag disables the screen as a whole, and Qt then disables the children with it.
  EXPECT_FALSE(view->scrolling()->isEnabled());
}

// The group must exist when at least one of its two contents does, and not as an empty frame when
// neither is offered. The four rows are all the combinations.
TEST_F(SetupWindow, ThePreferencesGroupHoldsWhatIsOffered) {
  const struct {
    bool loginStartup;
    bool analytics;
    bool group;
  } cases[] = {
      {false, false, false},
      {true, false, true},
      {false, true, true},
      {true, true, true},
  };
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "riduve-window-analytics";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loginStartup) + std::to_string(c.analytics));
    FakeSetupWindowModel model;
    model.state.state = State::ready;
    model.state.offersLoginStartup = c.loginStartup;
    TestHost host;
    SetupWindowHost windowHost = host.host();
    windowHost.analyticsSupported = c.analytics;
    // The preference is given in each case, even when analytics isn't supported, so the controls'
    // absence can only come from `analyticsSupported`.
    windowHost.analyticsPreference = RiduveAnalyticsPreference(scratch);
    // Built without being shown: the constructor already draws the screen, so `scrolling()` can be
    // used at once.
    AccountSetupView view(model, std::move(windowHost));
    SetupScrollingScreen& screen = *view.scrolling();
    EXPECT_EQ(screen.preferences() != nullptr, c.group);
    EXPECT_EQ(screen.launchAtLogin() != nullptr, c.loginStartup);
    EXPECT_EQ(screen.analyticsControls() != nullptr, c.analytics);
  }
  // `remove_all` accepts a path that doesn't exist, so this holds whether or not the preference
  // wrote anything there.
  std::filesystem::remove_all(scratch);
}

// Every wrapped text of the ready screen gets the height its lines need at
// the window's own size: none is cut off, none is padded with a gap.
TEST_F(SetupWindow, TheReadyScreensTextsHaveTheirFullHeight) {
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "riduve-window-heights";
  // Each case adds text to the one before: first the passkey row, then the login failure. More
  // text puts more pressure on the layout, which is where lines get cut.
  const struct {
    const char* name;
    bool secondPasskey;
    std::optional<std::string> loginMessage;
  } cases[] = {
      {"plain", false, std::nullopt},
      {"second passkey", true, std::nullopt},
      {"login startup failed", true, "Couldn’t change login startup: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupWindowModel model;
    model.state.state = State::ready;
    model.state.offersLoginStartup = true;
    model.state.recommendsSecondPasskey = c.secondPasskey;
    model.state.loginStartupMessage = c.loginMessage;
    TestHost host;
    SetupWindowHost windowHost = host.host();
    windowHost.analyticsSupported = true;
    windowHost.analyticsPreference = RiduveAnalyticsPreference(scratch);
    AccountSetupView view(model, std::move(windowHost));
    view.show();
    // Label sizes are final only once the pending layout events have run, so measuring before this
    // would read provisional heights.
    QApplication::processEvents();
    ASSERT_NE(view.scrolling()->preferences(), nullptr);
    int wrapped = 0;
    for (QLabel* label : view.scrolling()->findChildren<QLabel*>()) {
      if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
      ++wrapped;
      // The height is asked for at the label's actual width, since the number of wrapped lines
      // depends on it. Up to 2 pixels more is accepted, less is not.
      const int needed = label->heightForWidth(label->width());
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_GE(label->height(), needed) << "cut off";
      EXPECT_LE(label->height(), needed + 2) << "padded";
    }
    // Guards the loop above, which would pass without checking anything if no wrapped label were
    // found.
    EXPECT_GT(wrapped, 5);
    // Each switch's explanation sits right under the switch.
    SetupScrollingScreen& screen = *view.scrolling();
    // Gives the distance from the control's bottom edge to the top of the label with this text,
    // both in the screen's coordinates. A control at y 100 that is 20 high with its label at y 123
    // gives 123 - 120 = 3. A missing label gives -1, which fails the check for at least 0 just as
    // an overlap does.
    const auto gapUnder = [&screen](QWidget* control, std::string_view explanation) {
      for (QLabel* label : screen.findChildren<QLabel*>()) {
        if (label->text() != ui::text(explanation)) continue;
        return label->mapTo(&screen, QPoint(0, 0)).y() - control->mapTo(&screen, QPoint(0, control->height())).y();
      }
      return -1;
    };
    ASSERT_NE(screen.launchAtLogin(), nullptr);
    ASSERT_NE(screen.analyticsControls(), nullptr);
    const int launchGap = gapUnder(screen.launchAtLogin(), strings::onboarding::kLaunchAtLoginDetail);
    EXPECT_GE(launchGap, 0);
    EXPECT_LE(launchGap, 8);
    const int usageGap =
        gapUnder(screen.analyticsControls()->findChild<QCheckBox*>(), strings::shell::kUsageCompactExplanation);
    EXPECT_GE(usageGap, 0);
    EXPECT_LE(usageGap, 8);
  }
  std::filesystem::remove_all(scratch);
}

// Covers both directions of the binding: the model's value sets the switch when the view opens,
// and a click on the switch changes the model.
TEST_F(SetupWindow, LoginStartupIsBoundAndItsFailureOffersTheSettings) {
  FakeSetupWindowModel model;
  model.state.state = State::ready;
  model.state.offersLoginStartup = true;
  model.state.launchAtLogin = true;
  TestHost host;
  auto view = open(model, host);
  ASSERT_NE(view->scrolling()->launchAtLogin(), nullptr);
  EXPECT_TRUE(view->scrolling()->launchAtLogin()->isChecked());
  EXPECT_EQ(view->scrolling()->loginItemsButton(), nullptr);
  view->scrolling()->launchAtLogin()->click();
  EXPECT_FALSE(model.state.launchAtLogin);
  // Asks the view for the switch again, because the click changes the model and the redraw that
  // follows may build a new one.
  EXPECT_FALSE(view->scrolling()->launchAtLogin()->isChecked());
  model.change([](AccountSetupFields& f) { f.loginStartupMessage = "Couldn’t change login startup: denied"; });
  ASSERT_NE(view->scrolling()->loginItemsButton(), nullptr);
  view->scrolling()->loginItemsButton()->click();
  EXPECT_EQ(host.settings, 1);
}

// A null title in the table means that no row is expected. The kind of the only passkey changes
// the wording, not whether the row is there.
TEST_F(SetupWindow, TheSecondPasskeyRowByTheKindOfTheOnlyPasskey) {
  const struct {
    bool recommends;
    bool securityKey;
    const char* title;
  } cases[] = {
      {false, false, nullptr},
      {true, false, "Add a second passkey"},
      {true, true, "Add a second way back"},
  };
  for (const auto& c : cases) {
    FakeSetupWindowModel model;
    model.state.state = State::ready;
    model.state.recommendsSecondPasskey = c.recommends;
    model.state.onlyPasskeyIsSecurityKey = c.securityKey;
    TestHost host;
    auto view = open(model, host);
    QWidget* row = view->scrolling()->secondPasskeyRow();
    // Compares presence first, so a row that is missing stops the test before it is used and an
    // unwanted one fails too.
    ASSERT_EQ(row != nullptr, c.title != nullptr);
    if (!row) continue;
    bool found = false;
    for (QLabel* label : row->findChildren<QLabel*>()) found |= label->text() == QString::fromUtf8(c.title);
    EXPECT_TRUE(found) << c.title;
  }
}

// Each case expects a list of exactly one call, so a button that did its work twice or set off
// something else would fail. The recovery button's caption depends on whether passkeys are
// available, but both captions lead to beginRecovery.
TEST_F(SetupWindow, FooterButtonsCallTheModel) {
  const struct {
    State state;
    bool passkeys;
    const char* button;
    const char* call;
  } cases[] = {
      {State::signedOut, true, "Create new account", "startNewAccount"},
      {State::signedOut, true, "Use recovery phrase", "beginRecovery"},
      {State::signedOut, true, "Sign in with passkey", "signInWithPasskey"},
      {State::signedOut, false, "Sign in with recovery phrase", "beginRecovery"},
      {State::unavailable, false, "Try again", "retryConnection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    FakeSetupWindowModel model;
    model.state.state = c.state;
    model.passkeys = c.passkeys;
    TestHost host;
    auto view = open(model, host);
    footerButton(*view, c.button).click();
    EXPECT_EQ(model.operations(), std::vector<std::string>{c.call});
  }
}

TEST_F(SetupWindow, ANewVoucherIsTypedOnTheAttentionScreen) {
  FakeSetupWindowModel model;
  model.state.state = State::unavailable;
  model.state.voucherNeedsReplacement = true;
  TestHost host;
  auto view = open(model, host);
  EXPECT_EQ(view->scrolling()->title()->text(), QStringLiteral("Setup needs attention"));
  ASSERT_NE(view->scrolling()->voucher(), nullptr);
  // Each keystroke reaches the model and the field stays for the next.
  QTest::keyClicks(&view->scrolling()->voucher()->codeField(), "QR");
  EXPECT_EQ(model.state.voucherCode, "QR");
  footerButton(*view, "Continue with new voucher").click();
  // Two letters give two setVoucherCode calls before replaceVoucher. A field rebuilt between the
  // letters would lose the second one.
  EXPECT_EQ(model.operations(), (std::vector<std::string>{"setVoucherCode", "setVoucherCode", "replaceVoucher"}));
  // The same title for a backup still needed, without the field.
  model.change([](AccountSetupFields& f) {
    f.voucherNeedsReplacement = false;
    f.draftNeedsBackup = true;
  });
  EXPECT_EQ(view->scrolling()->title()->text(), QStringLiteral("Setup needs attention"));
  EXPECT_EQ(view->scrolling()->voucher(), nullptr);
}

// Calls the title function directly with fields and a step, so neither a widget nor an application
// is needed.
TEST(AttentionTitle, TheFirstRuleThatHoldsNamesTheScreen) {
  using Stage = RiduveSetupConnectionStage;
  // The first three rows set two flags at once, so their order of precedence is what is tested:
  // with signing out and deleting both set, the sign-out title wins. creatingAccount appears with
  // two steps because the step changes its title: "Couldn’t continue setup" at welcome, "Couldn’t
  // confirm account creation" at ready.
  const struct {
    std::function<void(AccountSetupFields&)> set;
    RiduveSetupStep step;
    const char* title;
  } cases[] = {
      {[](auto& f) {
         f.signingOut = true;
         f.deletingAccount = true;
       },
       RiduveSetupStep::ready, "Sign-out needs attention"},
      {[](auto& f) {
         f.deletingAccount = true;
         f.removingRefusedAccount = true;
       },
       RiduveSetupStep::ready, "Sign-out needs attention"},
      {[](auto& f) {
         f.deletingAccount = true;
         f.voucherNeedsReplacement = true;
       },
       RiduveSetupStep::ready, "Account deletion needs attention"},
      {[](auto& f) { f.voucherNeedsReplacement = true; }, RiduveSetupStep::welcome, "Setup needs attention"},
      {[](auto& f) { f.draftNeedsBackup = true; }, RiduveSetupStep::welcome, "Setup needs attention"},
      {[](auto& f) { f.connectionStage = Stage::creatingAccount; }, RiduveSetupStep::welcome,
       "Couldn’t continue setup"},
      {[](auto& f) { f.connectionStage = Stage::creatingAccount; }, RiduveSetupStep::ready,
       "Couldn’t confirm account creation"},
      {[](auto& f) { f.connectionStage = Stage::confirmingCreatedAccount; }, RiduveSetupStep::ready,
       "Account setup needs attention"},
      {[](auto& f) { f.connectionStage = Stage::checkingPasskey; }, RiduveSetupStep::recoverAccount,
       "Account setup needs attention"},
      {[](auto& f) { f.connectionStage = Stage::recoveringAccount; }, RiduveSetupStep::recoverAccount,
       "Couldn’t recover your account"},
      {[](auto& f) { f.connectionStage = Stage::connectingFinder; }, RiduveSetupStep::connectFinder,
       "Couldn’t connect the volume"},
  };
  for (const auto& c : cases) {
    // Fresh fields for each case, so that a flag set by one row can't decide the title of the
    // next.
    AccountSetupFields fields;
    fields.state = NativeSetupState::unavailable;
    c.set(fields);
    EXPECT_EQ(attentionTitle(fields, c.step), c.title);
  }
}

TEST_F(SetupWindow, TheRetainedFolderIsChosenAsAFolderOrConfirmedAbsent) {
  FakeSetupWindowModel model;
  model.state.state = State::unavailable;
  model.state.signingOut = true;
  model.state.removalNeedsConfirmation = true;
  TestHost host;
  auto view = open(model, host);
  EXPECT_EQ(view->scrolling()->title()->text(), QStringLiteral("Sign-out needs attention"));
  ASSERT_NE(view->scrolling()->selectFolderButton(), nullptr);

  // A cancelled chooser records nothing.
  view->scrolling()->selectFolderButton()->click();
  EXPECT_EQ(host.chooserRuns, 1);
  EXPECT_TRUE(model.operations().empty());
  // The line break and the tag are legal in a folder name on Linux. The model must get the path
  // exactly as chosen, not a version tidied for display.
  host.chosenFolder = "/home/someone/Kept\nfiles <b>";
  view->scrolling()->selectFolderButton()->click();
  EXPECT_EQ(model.operations(), std::vector<std::string>{"confirmRetainedFolder"});
  EXPECT_EQ(model.confirmedFolder, host.chosenFolder);

  // Return in the confirmation chooses Cancel: nothing is recorded.
  model.calls.clear();
  view->scrolling()->noFolderButton()->click();
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_TRUE(host.alerts[0].startsWith(QStringLiteral("Finish sign-out without a retained folder?|")));
  EXPECT_TRUE(model.operations().empty());
  host.answer = QStringLiteral("Finish sign-out");
  view->scrolling()->noFolderButton()->click();
  EXPECT_EQ(model.operations(), std::vector<std::string>{"confirmRetainedFolder"});
  // The same operation serves both answers: a path means the folder was chosen, no value means
  // there is none. The path from the earlier choice was still stored here, so an empty value shows
  // that this call replaced it.
  EXPECT_EQ(model.confirmedFolder, std::nullopt);

  // Busy disables the question with the rest of the screen.
  model.change([](AccountSetupFields& f) { f.busy = true; });
  EXPECT_FALSE(view->scrolling()->selectFolderButton()->isEnabled());
}

// The application's own chooser: folders only, the message above the list,
// "Finish sign-out" as its confirm button; cancelling records nothing.
TEST_F(SetupWindow, TheRetainedFolderChooserAsksForAFolderWithItsMessage) {
  FakeSetupWindowModel model;
  model.state.state = State::unavailable;
  model.state.signingOut = true;
  model.state.removalNeedsConfirmation = true;
  TestHost testHost;
  SetupWindowHost host = testHost.host();
  // An empty closure makes the view use its own dialog, which is what this test examines.
  host.chooseFolder = nullptr;
  AccountSetupView view(model, std::move(host));
  view.show();
  // The click has to return while the dialog is still open, and the dialog has to be a descendant
  // of the view, or `findChild` couldn't reach it. The throw turns a missing dialog into a failure
  // before anything uses the pointer.
  const auto openChooser = [&] {
    view.scrolling()->selectFolderButton()->click();
    QFileDialog* dialog = view.findChild<QFileDialog*>();
    if (!dialog) throw std::runtime_error("no chooser");
    return dialog;
  };

  QFileDialog* dialog = openChooser();
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Finish sign-out"));
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("message"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisibleTo(dialog));
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_EQ(message->text(), QStringLiteral("Select the folder where the system kept unsynced Riduve files. Check its "
                                            "contents before finishing sign-out."));
  // Above the dialog's own rows.
  for (QWidget* other : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Hidden children and separate windows are skipped, since their geometry says nothing about
    // the visible rows.
    if (other != message && other->isVisibleTo(dialog) && !other->isWindow()) {
      EXPECT_GE(other->geometry().top(), message->geometry().top()) << other->metaObject()->className();
    }
  }
  dialog->reject();
  // Plain event processing may leave deferred deletions waiting, so they are delivered explicitly.
  // Otherwise the rejected dialog could still be a child of the view and be the one found by the
  // next `openChooser`.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(model.operations().empty());

  const std::filesystem::path kept = std::filesystem::temp_directory_path() / "riduve-window-chosen";
  // The folder has to exist on disk, because accepting the dialog checks the selected name.
  std::filesystem::create_directories(kept);
  dialog = openChooser();
  dialog->setDirectory(QString::fromStdString(kept.parent_path().string()));
  dialog->selectFile(QString::fromStdString(kept.string()));
  // `accept` is protected in QFileDialog but public in QDialog; it is virtual, so the call through
  // the base still runs the file dialog's version.
  static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept, which checks the choice
  EXPECT_EQ(model.operations(), std::vector<std::string>{"confirmRetainedFolder"});
  ASSERT_TRUE(model.confirmedFolder);
  EXPECT_EQ(std::filesystem::path(*model.confirmedFolder), kept);
  std::filesystem::remove(kept);
}

// One missing folder takes the singular heading, two the plural. The names contain a tag and a
// line break, so a label that read its text as markup would show something other than the path.
TEST_F(SetupWindow, UnavailableFoldersAreCountedAndShownAsPlainText) {
  const struct {
    std::vector<std::filesystem::path> missing;
    const char* heading;
  } cases[] = {
      {{"/gone/<b>one</b>"}, "Riduve can’t find the local folder"},
      {{"/gone/one", "/gone/two\nlines"}, "Riduve can’t find some local folders"},
  };
  for (const auto& c : cases) {
    FakeSetupWindowModel model;
    model.state.state = State::signedOut;
    model.state.unavailablePreservedFiles = c.missing;
    TestHost host;
    auto view = open(model, host);
    QWidget* notices = view->scrolling()->notices();
    ASSERT_NE(notices, nullptr);
    bool heading = false;
    bool paths = false;
    for (QLabel* label : notices->findChildren<QLabel*>()) {
      // The labels come in no promised order, so `|=` collects a match from any of them and the
      // result is checked after the loop.
      heading |= label->text() == QString::fromUtf8(c.heading);
      if (label->text().contains(QStringLiteral("/gone/"))) {
        paths = true;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
      }
    }
    EXPECT_TRUE(heading);
    EXPECT_TRUE(paths);
    // No folder to show: the notice has no "Show retained files".
    for (QPushButton* button : notices->findChildren<QPushButton*>())
      EXPECT_NE(button->text(), QStringLiteral("Show retained files"));
  }
}

TEST_F(SetupWindow, ShowRetainedFilesRevealsWhatExistsAndNamesWhatVanished) {
  const std::filesystem::path kept = std::filesystem::temp_directory_path() / "riduve-window-kept";
  std::filesystem::create_directories(kept);
  // A name that would be markup in rich text.
  const std::filesystem::path vanishing = std::filesystem::temp_directory_path() / "riduve-window-<b>vanishing";
  std::filesystem::create_directories(vanishing);

  FakeSetupWindowModel model;
  model.state.state = State::signedOut;
  // Makes the fake's refresh hand the current list to setPreservedFiles again, so folders deleted
  // since the last look are noticed.
  model.onAvailabilityUpdate = [](AccountSetupFields& f) { f.setPreservedFiles(f.preservedFiles); };
  model.state.setPreservedFiles({kept, vanishing});
  TestHost host;
  auto view = open(model, host);
  QPushButton* show = nullptr;
  for (QPushButton* button : view->scrolling()->notices()->findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("Show retained files")) show = button;
  ASSERT_NE(show, nullptr);
  // The folder goes between the listing and the reveal.
  std::filesystem::remove(vanishing);
  show->click();
  ASSERT_EQ(host.revealed.size(), 1u);
  // The two folders part ways: the one still on disk is revealed, the vanished one is named in the
  // alert. Neither may turn up in the other's place.
  EXPECT_EQ(host.revealed[0], std::vector<std::filesystem::path>{kept});
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_TRUE(host.alerts[0].contains(QString::fromStdString(vanishing.string())));
  EXPECT_TRUE(host.alerts[0].startsWith(QStringLiteral("Retained folder unavailable|")));
  EXPECT_TRUE(host.alertsPlain);
  // The list serves the alert only while it is up, so it must be empty again once the alert has
  // been answered.
  EXPECT_TRUE(view->unavailableRetainedFolders().empty());

  // With neither list nothing shows; with only vanished folders, no reveal.
  std::filesystem::remove(kept);
  // Deleting a folder doesn't notify the model, so the list is set again through `change` to make
  // the view redraw with what is left.
  model.change([](AccountSetupFields& f) { f.setPreservedFiles(f.preservedFiles); });
  for (QPushButton* button : view->scrolling()->notices()->findChildren<QPushButton*>())
    EXPECT_NE(button->text(), QStringLiteral("Show retained files"));
  model.change([](AccountSetupFields& f) { f.setPreservedFiles({}); });
  EXPECT_EQ(view->scrolling()->notices(), nullptr);
  // Still the one reveal from the first click: the redraws after it must not open the file
  // manager.
  EXPECT_EQ(host.revealed.size(), 1u);
}

// Cancel is pressed by name here, not through Return, so this covers the button itself and not
// which one is the default.
TEST_F(SetupWindow, StartOverAsksFirstAndCancelCallsNothing) {
  FakeSetupWindowModel model;
  model.state.state = State::unavailable;
  model.state.hasDiscardableRecovery = true;
  model.state.recoveringAccount = true;
  TestHost host;
  auto view = open(model, host);
  QPushButton* startOver = view->scrolling()->footerButton("Start over…");
  ASSERT_NE(startOver, nullptr);
  host.answer = QStringLiteral("Cancel");
  startOver->click();
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_TRUE(host.alerts[0].startsWith(QStringLiteral("Start over?|")));
  EXPECT_TRUE(model.operations().empty());
  host.answer = QStringLiteral("Start over");
  // The button is looked up again instead of reusing `startOver`, which a redraw since the first
  // click could have left dangling.
  view->scrolling()->footerButton("Start over…")->click();
  EXPECT_EQ(model.operations(), std::vector<std::string>{"startOver"});
}

// Builds the view itself, because `open` also shows it. The empty record before `show` proves that
// constructing the view calls no recorded operation, and `calls` is read because `operations()`
// would hide the refresh.
TEST_F(SetupWindow, ShowingTheWindowRefreshesTheRetainedFolders) {
  FakeSetupWindowModel model;
  TestHost host;
  AccountSetupView view(model, host.host());
  EXPECT_TRUE(model.calls.empty());
  view.show();
  EXPECT_EQ(model.calls, std::vector<std::string>{"updatePreservedFileAvailability"});
}

}  // namespace
}  // namespace riduve
