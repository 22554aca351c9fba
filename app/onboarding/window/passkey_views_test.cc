/*
 * Drives PasskeySetupView, SetupPasskeyCard and PasskeyStateCard with hand-made fields and cards,
 * then checks what they show and which callbacks fire. Calls supplies the callbacks and records
 * each one by name in a list, so a test can compare which ran, how often and in what order. No
 * model answers the callbacks here, so a test has to draw again to see changed fields. Where a
 * table lists the cases, each row gets its own Calls and widget, and nothing carries over.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/passkey_state_card.h"
#include "app/shell/shared_views.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// Qt requires a QApplication before any widget is constructed, so this runs ahead of each test
// body.
class PasskeyViews : public ::testing::Test {
 protected:
  void SetUp() override { ui::testing::testApplication(); }
};

// The callbacks capture this object by address, so it has to stay where it is and outlive the
// widget; the tests declare it first, which means the widget is destroyed before it.
struct Calls {
  std::vector<std::string> names;
  PasskeySetupView::Actions setupActions() {
    return {.returnToWelcome = [this] { names.push_back("returnToWelcome"); },
            .replaceSetupPasskey = [this] { names.push_back("replaceSetupPasskey"); },
            .usePhraseInstead = [this] { names.push_back("usePhraseInstead"); },
            .createPasskey = [this] { names.push_back("createPasskey"); },
            .confirmPasskey = [this] { names.push_back("confirmPasskey"); },
            .setPasskeyName = [this](std::string name) { names.push_back("name:" + name); }};
  }
  SetupPasskeyCard::Actions cardActions() {
    return {.cancelRequest = [this] { names.push_back("cancelRequest"); },
            .retryPasskey = [this] { names.push_back("retryPasskey"); },
            .dismissFailure = [this] { names.push_back("dismissFailure"); },
            .beginRecovery = [this] { names.push_back("beginRecovery"); },
            .usePhraseInstead = [this] { names.push_back("usePhraseInstead"); },
            .replaceSetupPasskey = [this] { names.push_back("replaceSetupPasskey"); }};
  }
};

// Covers both sides of two rules in draw(): the lock changes the label only after creation, and a
// usable name is required only in step 2.
TEST_F(PasskeyViews, TheTwoStepsShowTheirPartsAndPrimaryButton) {
  const struct {
    bool created;
    bool locked;
    std::string name;
    const char* title;
    bool nameSection;
    const char* primary;
    bool enabled;
    const char* call;
  } cases[] = {
      {false, false, "", "Step 1 of 2: Create a passkey", false, "Create passkey", true, "createPasskey"},
      {false, true, "", "Step 1 of 2: Create a passkey", false, "Create passkey", true, "createPasskey"},
      {true, false, "Passkey", "Step 2 of 2: Confirm it works", true, "Continue", true, "confirmPasskey"},
      {true, false, "  Key  ", "Step 2 of 2: Confirm it works", true, "Continue", true, "confirmPasskey"},
      {true, false, " \t\n ", "Step 2 of 2: Confirm it works", true, "Continue", false, nullptr},
      {true, true, "Security key", "Step 2 of 2: Confirm it works", false, "Confirm passkey", true,
       "confirmPasskey"},
      // A resumed lock whose stored name cleans to nothing.
      {true, true, std::string("\0\0", 2), "Step 2 of 2: Confirm it works", false, "Confirm passkey",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + std::string(" ") + c.primary);
    Calls calls;
    PasskeySetupView view(calls.setupActions());
    AccountSetupFields fields;
    fields.state = NativeSetupState::passkeyRequired;
    fields.passkeyCreated = c.created;
    fields.passkeyLocked = c.locked;
    fields.passkeyName = c.name;
    view.draw(fields);
    EXPECT_EQ(view.title().text(), QString::fromUtf8(c.title));
    // The view is never shown, so isVisible() would be false for every part; isHidden() tells what
    // setVisible() asked for.
    EXPECT_EQ(!view.nameSection().isHidden(), c.nameSection);
    EXPECT_FALSE(view.warning().isHidden());
    EXPECT_EQ(view.primaryButton().text(), QString::fromUtf8(c.primary));
    EXPECT_TRUE(view.primaryButton().isDefault());
    EXPECT_EQ(view.primaryButton().isEnabled(), c.enabled);
    EXPECT_EQ(!view.anotherButton().isHidden(), c.created);
    // click() does nothing on a disabled button, so the rows with no usable name expect an empty
    // list.
    view.primaryButton().click();
    EXPECT_EQ(calls.names, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
}

// Whether Back is shown depends on draftCommitted alone: it is hidden after the commit, but shown
// and disabled while busy.
TEST_F(PasskeyViews, BackGoesOnceTheDraftIsCommittedAndBusyDisablesEverything) {
  Calls calls;
  PasskeySetupView view(calls.setupActions());
  AccountSetupFields fields;
  fields.passkeyCreated = true;
  fields.passkeyName = "Passkey";
  view.draw(fields);
  EXPECT_FALSE(view.backButton().isHidden());
  view.backButton().click();
  view.anotherButton().click();
  view.phraseButton().click();
  EXPECT_EQ(calls.names, (std::vector<std::string>{"returnToWelcome", "replaceSetupPasskey", "usePhraseInstead"}));
  fields.draftCommitted = true;
  view.draw(fields);
  EXPECT_TRUE(view.backButton().isHidden());
  fields.busy = true;
  fields.draftCommitted = false;
  view.draw(fields);
  // isEnabled() takes in the ancestors, so disabling the button row and the content holder shows
  // up on each child.
  EXPECT_FALSE(view.backButton().isEnabled());
  EXPECT_FALSE(view.nameField().isEnabled());
  EXPECT_FALSE(view.primaryButton().isEnabled());
}

TEST_F(PasskeyViews, TheNameFieldPassesEditsAndShowsTheModelsMessage) {
  Calls calls;
  PasskeySetupView view(calls.setupActions());
  // Shown so that focus and key presses reach the field as they would in the window.
  view.show();
  AccountSetupFields fields;
  fields.passkeyCreated = true;
  fields.passkeyName = "Passkey";
  view.draw(fields);
  EXPECT_EQ(view.nameField().text(), QStringLiteral("Passkey"));
  EXPECT_EQ(view.nameField().accessibleName(), QStringLiteral("Passkey name"));
  view.nameField().setFocus();
  // end(false) moves the cursor behind the text without selecting, so the key gives "Passkey!"
  // whatever the focus did to the cursor.
  view.nameField().end(false);
  QTest::keyClicks(&view.nameField(), "!");
  // One entry only: the setText() in draw() has not been reported as an edit.
  EXPECT_EQ(calls.names, std::vector<std::string>{"name:Passkey!"});
  EXPECT_EQ(view.message(), nullptr);
  fields.message = "Give this passkey a name.";
  fields.messageIsError = true;
  view.draw(fields);
  ASSERT_NE(view.message(), nullptr);
  EXPECT_TRUE(view.message()->isError());
}

// The footer's button texts, left to right.
std::vector<std::string> texts(const SetupPasskeyCard& card) {
  std::vector<std::string> found;
  for (QPushButton* button : card.buttons())
    if (!button->isHidden()) found.push_back(button->text().toStdString());
  return found;
}

// The buttons depend on the activity while one is running and on the failed step otherwise; a
// missing retry step gives the same footer as create.
TEST_F(PasskeyViews, TheSetupCardsFooterByActivityAndRetryStep) {
  using Kind = NativePasskeyActivity::Kind;
  using Step = RiduveSetupPasskeyStep;
  const struct {
    std::optional<Kind> activity;  // set: a progress card
    std::optional<Step> retry;
    std::vector<std::string> buttons;
  } cases[] = {
      {Kind::waiting, std::nullopt, {"Cancel"}},
      {Kind::unlocking, std::nullopt, {}},
      {Kind::testing, std::nullopt, {}},
      {Kind::saving, std::nullopt, {}},
      {std::nullopt, std::nullopt, {"Use recovery phrase", "Try again"}},
      {std::nullopt, Step::create, {"Use recovery phrase", "Try again"}},
      {std::nullopt, Step::confirm, {"Use recovery phrase", "Use another passkey", "Try again"}},
      {std::nullopt, Step::signIn, {"Back", "Use recovery phrase", "Try again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons.size());
    Calls calls;
    SetupPasskeyCard card(calls.cardActions());
    AccountSetupFields fields;
    // Each row sets an activity or a failure, not both, and passkeyCard() has to yield a card from
    // it because the result is dereferenced.
    if (c.activity) fields.passkeyActivity = NativePasskeyActivity{*c.activity, std::nullopt};
    else fields.passkeyFailure = NativePasskeyCard{NativePasskeyCard::Style::failure, "Failed", "Why"};
    fields.passkeyRetry = c.retry;
    card.draw(fields, *fields.passkeyCard());
    EXPECT_EQ(texts(card), c.buttons);
    if (!c.buttons.empty()) {
      // The last button is the default on a failure card, where it is Try again; a lone Cancel
      // must not be.
      EXPECT_EQ(card.buttons().back()->isDefault(), !c.activity);
    }
  }
}

// Each row clicks one button and compares the whole list, so an extra call or the wrong order
// fails: a failed sign-in must be dismissed before recovery begins.
TEST_F(PasskeyViews, TheSetupCardsButtonsLeaveOrRepeatTheStep) {
  using Step = RiduveSetupPasskeyStep;
  const struct {
    std::optional<Step> retry;
    const char* button;
    std::vector<std::string> calls;
  } cases[] = {
      {Step::signIn, "Back", {"dismissFailure"}},
      {Step::signIn, "Use recovery phrase", {"dismissFailure", "beginRecovery"}},
      {Step::create, "Use recovery phrase", {"usePhraseInstead"}},
      {Step::confirm, "Use another passkey", {"replaceSetupPasskey"}},
      {std::nullopt, "Try again", {"retryPasskey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    Calls calls;
    SetupPasskeyCard card(calls.cardActions());
    AccountSetupFields fields;
    fields.passkeyFailure = NativePasskeyCard{NativePasskeyCard::Style::failure, "Failed", "Why"};
    fields.passkeyRetry = c.retry;
    card.draw(fields, *fields.passkeyCard());
    for (QPushButton* button : card.buttons())
      if (button->text() == QString::fromUtf8(c.button)) button->click();
    EXPECT_EQ(calls.names, c.calls);
  }
  Calls calls;
  SetupPasskeyCard card(calls.cardActions());
  AccountSetupFields waiting;
  waiting.passkeyActivity = NativePasskeyActivity::waiting("Passwords");
  card.draw(waiting, *waiting.passkeyCard());
  card.buttons().at(0)->click();
  EXPECT_EQ(calls.names, std::vector<std::string>{"cancelRequest"});
}

// The baseline has an empty detail and no button. One line with a button must match it exactly;
// five lines have to grow the detail, since three is a minimum and not a limit.
TEST_F(PasskeyViews, CardsKeepTheirPlaceWhateverTheDetailAndButtons) {
  PasskeyStateCard card;
  card.resize(440, 400);
  card.show();
  // Where the icon sits and how tall the detail is.
  auto placed = [&] {
    // Applies any pending layout now; otherwise the positions read below could be those from
    // before the draw.
    card.layout()->activate();
    return std::pair(card.icon().y(), card.detail().height());
  };
  card.draw({NativePasskeyCard::Style::progress, "Waiting", ""}, nullptr);
  const auto empty = placed();
  card.draw({NativePasskeyCard::Style::failure, "Failed", "One line."}, new QPushButton(QStringLiteral("Try again")));
  EXPECT_EQ(placed(), empty);
  card.draw({NativePasskeyCard::Style::quiet, "Long", "One\nTwo\nThree\nFour\nFive lines need more room."}, nullptr);
  EXPECT_GT(placed().second, empty.second);
}

}  // namespace
}  // namespace riduve
