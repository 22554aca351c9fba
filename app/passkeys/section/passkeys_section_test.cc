/*
 * Drives the section and its sheet by clicking their buttons and typing into their fields, against
 * a scripted account whose requests wait in queues until a test answers or fails them. A test
 * typically shows the section, answers the list request, acts, calls settle() so that queued work
 * and the redraw run, and then checks what is drawn or what the account was asked. One fixture
 * holds the account, the preferences and the section; the sheet tests extend it and open a sheet
 * through the model. The section's own buttons are looked up afresh after a settle, because a
 * redraw replaces them.
 */
#include "app/passkeys/section/passkeys_section.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "app/onboarding/window/word_field.h"
#include "app/passkeys/passkey_preferences.h"
#include "app/passkeys/section/passkey_sheet.h"
#include "app/passkeys/settings/scripted_passkey_account.h"
#include "platform/ui/plain_text.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using testing::credential;
using testing::entry;
using testing::ScriptedAccount;
using Entries = RiduvePasskeys::Entries;
using Sheet = RiduvePasskeys::Sheet;

// Runs posted jobs and the redraws they schedule.
void settle() {
  // One round is not enough, as handling an event can queue the next: an answer changes the model,
  // the change starts a zero timer, the timer redraws, and the redraw defers deletion of a dialog.
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents();
    // processEvents() alone does not carry out deleteLater() here, so deferred deletions are sent
    // explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Sorted, so that comparisons do not depend on the order in which the box returns its buttons.
// Expected lists must be written in sorted order too.
QStringList buttonTitles(QMessageBox& box) {
  QStringList titles;
  for (QAbstractButton* button : box.buttons()) titles << button->text();
  titles.sort();
  return titles;
}

// Member order matters: the preferences file lies under root_, and the model inside section_ uses
// both the preferences and the account, so section_ is declared last.
class PasskeysSectionTest : public ::testing::Test {
 protected:
  static std::filesystem::path scratch() {
    // A writable array, because mkdtemp replaces the X characters in place. The returned pointer
    // refers to this array and is turned into a path before the array goes out of scope.
    char pattern[] = "/tmp/riduve-passkey-section-XXXXXX";
    return ::mkdtemp(pattern);
  }
  PasskeysSectionTest() {
    // Widgets need an application object, so the section is created in the constructor's body
    // after this call and not in a member initialiser.
    ui::testing::testApplication();
    // The formatter ignores its argument, so each date reads "Dec 13, 2026" whatever the clock or
    // time zone.
    section_ = std::make_unique<RiduvePasskeysSection>(
        std::make_unique<RiduvePasskeys>(account_, defaults_, [](double) { return std::string("Dec 13, 2026"); }),
        defaults_);
    section_->resize(640, 400);
  }
  ~PasskeysSectionTest() override {
    // The section goes first, then settle() runs the deletions it left behind, and the directory
    // is removed last.
    section_.reset();
    settle();
    std::filesystem::remove_all(root_);
  }
  RiduvePasskeys& model() { return section_->model(); }
  // The section shown with its list loaded.
  void showWith(Entries listed) {
    // Relies on the first show putting one list request in the queue, which the answer then takes.
    // A second call for the same account would find no request to answer, since showing again does
    // not load.
    section_->show();
    settle();
    ScriptedAccount::answer(account_.lists, std::move(listed));
    settle();
  }
  bool shows(const QString& text) const {
    const std::vector<QString> texts = section_->texts();
    // Compares whole label texts; a part of a label does not match.
    return std::ranges::find(texts, text) != texts.end();
  }

  std::filesystem::path root_ = scratch();
  Preferences defaults_{root_ / "preferences.json"};
  ScriptedAccount account_;
  std::unique_ptr<RiduvePasskeysSection> section_;
};

TEST_F(PasskeysSectionTest, TheFirstDisplayLoadsWhileTheBottomButtonsWait) {
  section_->show();
  settle();
  // The request is left waiting here, so the checks below see the section before any list has
  // arrived.
  ASSERT_EQ(account_.lists.size(), 1u);
  EXPECT_TRUE(shows("Loading passkeys…"));
  EXPECT_FALSE(section_->button("Add a passkey…")->isEnabled());
  EXPECT_FALSE(section_->button("Back up recovery phrase…")->isEnabled());
  ScriptedAccount::answer(account_.lists, Entries{entry(1, "Laptop"), entry(2, std::nullopt)});
  settle();
  EXPECT_FALSE(shows("Loading passkeys…"));
  EXPECT_TRUE(shows("Laptop"));
  // The name drawn for the entry without one. The next check is for the line below the name, which
  // begins with "Added" in both rows.
  EXPECT_TRUE(shows("Passkey added Dec 13, 2026"));
  EXPECT_TRUE(shows("Added Dec 13, 2026"));
  EXPECT_TRUE(section_->button("Add a passkey…")->isEnabled());
  // The helper's entry number fills the 16-byte credential, so entry 1 is found under sixteen
  // bytes of value 1.
  EXPECT_TRUE(section_->rowButton(crypto::Bytes(16, 1), "Rename…")->isEnabled());
  // Showing the section again asks nothing more for the same account.
  section_->hide();
  section_->show();
  settle();
  // The first request was taken by the answer above, so an empty queue means that the second show
  // added none.
  EXPECT_TRUE(account_.lists.empty());
}

TEST_F(PasskeysSectionTest, WithoutAnAccountNothingIsListedUntilOneConnects) {
  // Removed before the show, so the load task records that it ran without an account.
  account_.account.reset();
  section_->show();
  settle();
  EXPECT_TRUE(account_.lists.empty());
  EXPECT_TRUE(shows("Loading passkeys…"));
  // The new identifier differs from the recorded empty key, which is what makes the next notice
  // load.
  account_.account = crypto::Bytes(32, 0xcd);
  account_.changes.notify();
  settle();
  EXPECT_EQ(account_.lists.size(), 1u);
  // The same account notifies again. The key is unchanged, so the count stays at one although the
  // first request is still unanswered.
  account_.changes.notify();
  EXPECT_EQ(account_.lists.size(), 1u);
}

TEST_F(PasskeysSectionTest, AFailedFirstListOffersTryAgainAndShowsTheNewText) {
  section_->show();
  settle();
  ScriptedAccount::fail<Entries>(account_.lists, NativeFailure::unavailable());
  settle();
  // The expected text is taken from the same function that words failures for the user, so the
  // test does not depend on the wording.
  const QString text =
      ui::text(*NativePasskey::failureText(std::make_exception_ptr(NativeFailure::unavailable())));
  EXPECT_TRUE(shows(text));
  // Must not be used after the settle that follows the click, as the redraw deletes this button.
  QPushButton* again = section_->button("Try again");
  ASSERT_NE(again, nullptr);
  again->click();
  settle();
  EXPECT_TRUE(shows("Loading passkeys…"));
  EXPECT_EQ(section_->button("Try again"), nullptr);
  // A different failure from the first, so a stale error text would be noticed.
  ScriptedAccount::fail<Entries>(account_.lists, NativePasskeyRefused("unknown"));
  settle();
  EXPECT_TRUE(shows(ui::text(*NativePasskey::failureText(std::make_exception_ptr(NativePasskeyRefused("unknown"))))));
  // A failure after a list arrived leaves the rows and shows nothing.
  section_->button("Try again")->click();
  ScriptedAccount::answer(account_.lists, Entries{entry(1, "Laptop")});
  // Loaded by hand, since showing the section again would ask nothing. Once a list has arrived,
  // the section no longer draws the load error.
  model().load();
  ScriptedAccount::fail<Entries>(account_.lists, NativeFailure::unavailable());
  settle();
  EXPECT_TRUE(shows("Laptop"));
  EXPECT_EQ(section_->button("Try again"), nullptr);
}

TEST_F(PasskeysSectionTest, TheNoteFitsTheListAndWhatThisComputerKnows) {
  // Marks the credential of entry 3, so in the table below that entry is a security key and entry
  // 1 is not.
  NativePasskey::markSecurityKey(crypto::Bytes(16, 3), defaults_);
  struct Row {
    const char* name;
    Entries listed;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  };
  using S = RiduvePasskeysSection;
  // Each row names the texts that must be absent as well, because at most one of the three may
  // show. The last row has a security key among two passkeys and expects none of them.
  const Row rows[] = {
      {"none", {}, {S::kNoPasskeys}, {S::kOnePasskeyNote, S::kSecurityKeyNote}},
      {"one passkey", {entry(1, "Laptop")}, {S::kOnePasskeyNote}, {S::kNoPasskeys, S::kSecurityKeyNote}},
      {"one security key of this computer", {entry(3, "Key")}, {S::kSecurityKeyNote},
       {S::kNoPasskeys, S::kOnePasskeyNote}},
      {"two", {entry(1, "Laptop"), entry(3, "Key")}, {}, {S::kNoPasskeys, S::kOnePasskeyNote, S::kSecurityKeyNote}},
  };
  showWith({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written straight to the model, so no request needs answering; the model stays loaded from
    // the empty list above.
    model().entries = row.listed;
    settle();
    for (const char* text : row.shown) EXPECT_TRUE(shows(text)) << text;
    for (const char* text : row.absent) EXPECT_FALSE(shows(text)) << text;
  }
  EXPECT_FALSE(shows("Backup check passed on this computer on Dec 13, 2026."));
  // Any moment will do, as the fixture's formatter returns a fixed date.
  model().phraseChecked = std::chrono::system_clock::now();
  settle();
  EXPECT_TRUE(shows("Backup check passed on this computer on Dec 13, 2026."));
  EXPECT_NE(section_->button("Verify paper backup…"), nullptr);
}

TEST_F(PasskeysSectionTest, RenamingShowsSavingNameUntilTheListReturns) {
  showWith({entry(1, "Laptop"), entry(2, std::nullopt)});
  section_->rowButton(crypto::Bytes(16, 2), "Rename…")->click();
  settle();
  ASSERT_NE(section_->renameDialog(), nullptr);
  // The row shows a substitute text for this passkey, but the field starts empty, so there is
  // nothing to save yet.
  EXPECT_TRUE(section_->renameField()->text().isEmpty());
  EXPECT_FALSE(section_->renameButton()->isEnabled());
  // Three spaces are text in the field, yet the cleaned name is empty and the button stays
  // disabled.
  QTest::keyClicks(section_->renameField(), "   ");
  settle();
  EXPECT_FALSE(section_->renameButton()->isEnabled());
  // clear() raises no textEdited, so the model still holds the spaces. The typing follows without
  // a settle, because a redraw in between would put them back into the field.
  section_->renameField()->clear();
  QTest::keyClicks(section_->renameField(), "Desk");
  settle();
  ASSERT_TRUE(section_->renameButton()->isEnabled());
  section_->renameButton()->click();
  settle();
  // The dialog closes once the request is sent, without waiting for the answer.
  EXPECT_EQ(section_->renameDialog(), nullptr);
  ASSERT_EQ(account_.renames.size(), 1u);
  EXPECT_EQ(account_.renames[0].second, "Desk");
  EXPECT_TRUE(shows("Saving name…"));
  // The row at work has no buttons at all, while the other row keeps its buttons but disabled.
  EXPECT_EQ(section_->rowButton(crypto::Bytes(16, 2), "Rename…"), nullptr);
  EXPECT_FALSE(section_->rowButton(crypto::Bytes(16, 1), "Remove…")->isEnabled());
  // The queue changes_ holds the pending rename or removal, and the answer is the new list. It is
  // not the notifier changes, which reports account changes.
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop"), entry(2, "Desk")});
  settle();
  EXPECT_FALSE(shows("Saving name…"));
  EXPECT_TRUE(shows("Desk"));
}

TEST_F(PasskeysSectionTest, NamesAreShownAndSentAsPlainText) {
  struct Row {
    const char* name;
    std::string listed;  // as the service's list gives it
    std::string typed;   // as typed into the rename field
    std::optional<std::string> sent;  // none: "Rename" stays disabled
  };
  // One byte over what is sent: the table expects the 65 letters to be cut to 64.
  const std::string sixtyFive(65, 'a');
  // The zero-byte row passes its length of 7, since a string built from the bare literal would end
  // at the zero. It is expected to be sent without the zero, as "Laptop". Markup and direction
  // characters are expected to be sent unchanged.
  const Row rows[] = {
      {"markup", "<b>Bold</b> &amp; <img src=x>", "<i>Mine</i>", "<i>Mine</i>"},
      {"bidi controls", "\u202eevil\u202c name", "\u2067key\u2069", "\u2067key\u2069"},
      {"a zero byte", std::string("Lap\0top", 7), std::string("Lap\0top", 7), "Laptop"},
      {"65 bytes", sixtyFive, sixtyFive, std::string(64, 'a')},
      {"only spaces", "   ", "    ", std::nullopt},
  };
  showWith({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model().entries = Entries{entry(1, row.listed), entry(2, "Other")};
    settle();
    QList<QLabel*> labels = section_->findChildren<QLabel*>();
    // The label is found by its unaltered text, so markup has to be there character by character.
    // The format check then makes sure Qt does not interpret it.
    const auto shown = std::ranges::find_if(labels, [&](QLabel* label) { return label->text() == ui::text(row.listed); });
    ASSERT_NE(shown, labels.end());
    EXPECT_EQ((*shown)->textFormat(), Qt::PlainText);

    section_->rowButton(crypto::Bytes(16, 1), "Rename…")->click();
    settle();
    ASSERT_NE(section_->renameField(), nullptr);
    section_->renameField()->setText(ui::text(row.typed));
    // setText() does not raise textEdited, so the signal that carries the text to the model is
    // sent by hand.
    Q_EMIT section_->renameField()->textEdited(section_->renameField()->text());
    settle();
    EXPECT_EQ(section_->renameButton()->isEnabled(), row.sent.has_value());
    if (row.sent) {
      // Emptied in each round, so the count and the first element belong to this row of the table.
      account_.renames.clear();
      section_->renameButton()->click();
      settle();
      ASSERT_EQ(account_.renames.size(), 1u);
      EXPECT_EQ(account_.renames[0].second, *row.sent);
      // Ends the running rename; until then the model is busy and the buttons for the next row
      // would be disabled or gone.
      ScriptedAccount::answer(account_.changes_, Entries{entry(1, *row.sent), entry(2, "Other")});
    } else {
      model().saveRename();  // Return would do the same: the model refuses it
      EXPECT_EQ(model().message.get(), RiduvePasskeys::kGiveAName);
      // Closes the dialog and clears the message, so the next round starts clean.
      model().renaming = std::nullopt;
      model().message = std::nullopt;
    }
    settle();
  }
}

TEST_F(PasskeysSectionTest, TheOnlyUncheckedPasskeyIsRemovedOnlyThroughTheLostPath) {
  showWith({entry(1, "Laptop")});
  section_->rowButton(crypto::Bytes(16, 1), "Remove…")->click();
  settle();
  QMessageBox* alert = section_->removalAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), "Remove this passkey?");
  EXPECT_EQ(alert->informativeText().toStdString(), model().removalWarning(entry(1, "Laptop")));
  // There is no plain "Remove": with a single passkey and no passed backup check, the model does
  // not call the removal safe.
  EXPECT_EQ(buttonTitles(*alert),
            (QStringList{"Back up recovery phrase", "Cancel", "This passkey is lost or stolen…"}));
  for (QAbstractButton* button : alert->buttons()) {
    if (button->text() == "This passkey is lost or stolen…") button->click();
  }
  settle();
  // A single settle both takes down the first alert and opens the second, since the click's
  // handler clears one property and sets the other before any redraw.
  EXPECT_EQ(section_->removalAlert(), nullptr);
  QMessageBox* lost = section_->lostAlert();
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->text(), "Remove your only passkey?");
  EXPECT_EQ(buttonTitles(*lost), (QStringList{"Cancel", "Remove passkey"}));
  for (QAbstractButton* button : lost->buttons()) {
    if (button->text() == "Remove passkey") button->click();
  }
  settle();
  EXPECT_EQ(section_->lostAlert(), nullptr);
  // The request exists only now, after the second confirmation. The row stays with its progress
  // text until the answer below brings the empty list.
  ASSERT_EQ(account_.removals.size(), 1u);
  EXPECT_TRUE(shows("Removing passkey…"));
  ScriptedAccount::answer(account_.changes_, Entries{});
  settle();
  EXPECT_TRUE(shows(RiduvePasskeysSection::kNoPasskeys));
}

TEST_F(PasskeysSectionTest, ASafeRemovalOffersRemoveAndTheUnsafeOneTheBackupSheet) {
  showWith({entry(1, "Laptop"), entry(2, "Desk")});
  section_->rowButton(crypto::Bytes(16, 2), "Remove…")->click();
  settle();
  ASSERT_NE(section_->removalAlert(), nullptr);
  // With another passkey left, the removal counts as safe, so one confirmation is enough and the
  // lost path is not offered.
  EXPECT_EQ(buttonTitles(*section_->removalAlert()), (QStringList{"Cancel", "Remove"}));
  for (QAbstractButton* button : section_->removalAlert()->buttons()) {
    if (button->text() == "Remove") button->click();
  }
  settle();
  ASSERT_EQ(account_.removals.size(), 1u);
  // Leaves one passkey, so the same button on the remaining row now leads to the unsafe alert.
  ScriptedAccount::answer(account_.changes_, Entries{entry(1, "Laptop")});
  settle();

  section_->rowButton(crypto::Bytes(16, 1), "Remove…")->click();
  settle();
  model().phraseInput = RecoveryPhraseInput();
  for (QAbstractButton* button : section_->removalAlert()->buttons()) {
    if (button->text() == "Back up recovery phrase") button->click();
  }
  settle();
  // The alert's choice opens the sheet through the model, in the same way as the section's bottom
  // button.
  ASSERT_NE(section_->sheet(), nullptr);
  EXPECT_EQ(section_->sheet()->kind(), Sheet::paperBackup);
  EXPECT_EQ(section_->sheet()->title()->text(), "Back up your recovery phrase");
}

TEST_F(PasskeysSectionTest, ClosingTheAddSheetAfterACreatedCredentialReloads) {
  showWith({entry(1, "Laptop")});
  section_->button("Add a passkey…")->click();
  settle();
  ASSERT_NE(section_->sheet(), nullptr);
  EXPECT_EQ(section_->sheet()->kind(), Sheet::add);
  section_->sheet()->button("Unlock with a passkey")->click();
  // Each answer moves the sheet on by one screen: the unlock leads to create, the registration to
  // confirm.
  ScriptedAccount::answer(account_.unlocks, testing::testEntropy());
  settle();
  EXPECT_EQ(section_->sheet()->screen(), PasskeySheetScreens::Screen::create);
  section_->sheet()->button("Create passkey")->click();
  ScriptedAccount::answer(account_.registrations, credential(2));
  settle();
  EXPECT_EQ(section_->sheet()->screen(), PasskeySheetScreens::Screen::confirm);
  section_->sheet()->button("Cancel")->click();
  settle();
  EXPECT_EQ(section_->sheet(), nullptr);
  EXPECT_EQ(account_.cancels, 1);
  // The first list request was already answered by showWith(), so this one is new. It was made on
  // closing, because a credential had been created although the flow was not finished.
  EXPECT_EQ(account_.lists.size(), 1u);
}

TEST_F(PasskeysSectionTest, EveryButtonIsNamedByItsTextForAssistiveTechnologies) {
  showWith({entry(1, "Laptop"), entry(2, std::nullopt)});
  section_->rowButton(crypto::Bytes(16, 1), "Rename…")->click();
  settle();
  // An assertion that fails inside this lambda leaves only the lambda, so the windows after it are
  // still checked.
  const auto expectNamed = [](QWidget* window) {
    ASSERT_NE(window, nullptr);
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
      // Buttons without text and hidden ones are skipped, as this rule covers only what is drawn
      // with a title.
      if (button->text().isEmpty() || !button->isVisibleTo(window)) continue;
      EXPECT_EQ(button->accessibleName(), button->text()) << button->text().toStdString();
    }
  };
  expectNamed(section_.get());
  expectNamed(section_->renameDialog());
  // Goes through the model instead of a click; the redraw takes the rename dialog down and opens
  // the sheet in one pass.
  model().renaming = std::nullopt;
  model().sheet = Sheet::add;
  settle();
  expectNamed(section_->sheet());
}

// ---- The sheet ----

class PasskeySheetTest : public PasskeysSectionTest {
 protected:
  // The first call shows the section and answers its request. Later calls in the same test only
  // replace the list, as no request is waiting then. The returned reference ends with its sheet,
  // so it must be fetched again after a call with another kind.
  RiduvePasskeySheet& open(Sheet kind, Entries listed) {
    if (model().loaded) {
      model().entries = std::move(listed);
    } else {
      showWith(std::move(listed));
    }
    // Closing and reopening both come before the redraw, so the section compares only the final
    // kind with the sheet it has.
    model().closeSheet();
    model().sheet = kind;
    settle();
    return *section_->sheet();
  }
};

TEST_F(PasskeySheetTest, TheFirstPasskeyIsAddedWithThePhraseAlone) {
  RiduvePasskeySheet& sheet = open(Sheet::add, {});
  EXPECT_EQ(sheet.screen(), PasskeySheetScreens::Screen::unlock);
  ASSERT_NE(sheet.phraseGrid(), nullptr);
  // With an empty list there is no passkey to switch to, so the phrase is the only way in and
  // neither switch is offered.
  EXPECT_EQ(sheet.button("Use a passkey instead"), nullptr);
  EXPECT_EQ(sheet.button("Use recovery phrase"), nullptr);
  const QList<QLabel*> labels = sheet.findChildren<QLabel*>();
  EXPECT_TRUE(std::ranges::none_of(labels, [](QLabel* l) { return l->text() == "Your recovery phrase"; }));
  QPushButton* unlock = sheet.button("Unlock with these words");
  ASSERT_NE(unlock, nullptr);
  EXPECT_FALSE(unlock->isEnabled());
  RecoveryPhraseInput input;
  // Eleven words and a twelfth make the phrase complete, which enables the button. The grid counts
  // from zero, so field 11 is the last word.
  input.words = std::vector<std::string>(11, "abandon");
  input.words.push_back("about");
  model().phraseInput = input;
  settle();
  // The pointer taken before the settle is still good, as the sheet keeps this button, unlike the
  // section's list.
  EXPECT_TRUE(unlock->isEnabled());
  EXPECT_EQ(sheet.phraseGrid()->field(11).text(), "about");
}

TEST_F(PasskeySheetTest, AFailedUnlockOffersThePhraseOnlyInTheAddSheet) {
  for (Sheet kind : {Sheet::add, Sheet::paperBackup}) {
    SCOPED_TRACE(kind == Sheet::add ? "add" : "paper backup");
    // Taken anew in each round, because the second kind replaces the first sheet.
    RiduvePasskeySheet& sheet = open(kind, {entry(1, "Laptop")});
    sheet.button("Unlock with a passkey")->click();
    ScriptedAccount::fail<crypto::SecretBytes>(account_.unlocks, NativePasskeyCancelled());
    settle();
    ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::card);
    EXPECT_NE(sheet.button("Try again"), nullptr);
    EXPECT_EQ(sheet.button("Use another passkey"), nullptr);
    QPushButton* phrase = sheet.button("Use recovery phrase");
    // The button must be there for the add sheet and missing for the paper backup, so one
    // comparison covers both rounds.
    EXPECT_EQ(phrase != nullptr, kind == Sheet::add);
    if (phrase) {
      phrase->click();
      settle();
      EXPECT_EQ(sheet.screen(), PasskeySheetScreens::Screen::unlock);
      EXPECT_NE(sheet.phraseGrid(), nullptr);
      EXPECT_NE(sheet.button("Use a passkey instead"), nullptr);
    }
  }
}

TEST_F(PasskeySheetTest, TheProgressCardHidesTheFailureAndItsCancelOnlyStopsTheRequest) {
  RiduvePasskeySheet& sheet = open(Sheet::add, {entry(1, "Laptop")});
  // The failure is set while an activity is also running. The sheet shows the activity, and the
  // failure stays in the model underneath.
  model().failure = NativePasskeyCard{NativePasskeyCard::Style::failure, "Failed", "x"};
  account_.activity = NativePasskeyActivity::waiting();
  // The activity is set before the notice, so that whoever reads it on the notice finds the new
  // value.
  account_.changes.notify();
  settle();
  ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::card);
  EXPECT_EQ(sheet.button("Try again"), nullptr);
  sheet.button("Cancel")->click();
  settle();
  EXPECT_EQ(account_.cancels, 1);
  // One cancel was sent and the sheet is still open; this button ends the request, not the sheet.
  EXPECT_NE(section_->sheet(), nullptr);
  account_.activity.reset();
  account_.changes.notify();
  settle();
  // With the activity gone, the kept failure is drawn again along with its retry.
  EXPECT_NE(sheet.button("Try again"), nullptr);
}

TEST_F(PasskeySheetTest, TheWordCheckMovesDownOnReturnAndChecksFromTheThirdRow) {
  RiduvePasskeySheet& sheet = open(Sheet::paperBackup, {entry(1, "Laptop")});
  // Given to the model directly, which takes the sheet to the words without an unlock.
  model().words = std::vector<std::string>{"abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
                                           "abandon", "abandon", "abandon", "abandon", "abandon", "about"};
  settle();
  ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::words);
  ASSERT_EQ(sheet.wordCells().size(), 12u);
  EXPECT_EQ(sheet.wordCells()[11]->text(), "about");
  sheet.button("Verify these words")->click();
  settle();
  ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::wordCheck);
  // Fixed so the right answers are known: positions 0 and 5 are "abandon" and position 11 is
  // "about".
  model().checkIndices = std::vector<int>{0, 5, 11};
  settle();
  ASSERT_EQ(sheet.checkFields().size(), 3u);
  QPushButton* verify = sheet.button("Verify");
  EXPECT_FALSE(verify->isEnabled());
  sheet.activateWindow();
  // Focus moves only in an active window, so the test waits for that before it sends keys.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
  sheet.checkFields()[0]->edit().setFocus();
  QTest::keyClicks(&sheet.checkFields()[0]->edit(), "abandon");
  QTest::keyClick(&sheet.checkFields()[0]->edit(), Qt::Key_Return);
  settle();
  // Return in row 0 moved the focus to row 1, the second field.
  EXPECT_EQ(sheet.focusedRow(), 1);
  // Spaces do not count as an answer, so the button stays disabled.
  QTest::keyClicks(&sheet.checkFields()[1]->edit(), "  ");
  settle();
  EXPECT_FALSE(verify->isEnabled());
  // Three answers enable the button even though the middle one is wrong: "ability" where "abandon"
  // is due. Only verifying finds the mismatch.
  model().answers = std::vector<std::string>{"abandon", "ability", "about"};
  settle();
  EXPECT_TRUE(verify->isEnabled());
  sheet.checkFields()[2]->edit().setFocus();
  // In the last row Return starts the check instead of moving on, and it fails because of the
  // middle answer.
  QTest::keyClick(&sheet.checkFields()[2]->edit(), Qt::Key_Return);
  settle();
  EXPECT_EQ(model().message.get(), RiduvePasskeys::kWordsDoNotMatch);
  ASSERT_NE(sheet.message(), nullptr);
  // Back to the words without unlocking again; the message goes.
  sheet.button("Show the words")->click();
  settle();
  EXPECT_EQ(sheet.screen(), PasskeySheetScreens::Screen::words);
  EXPECT_FALSE(model().message->has_value());
  // No unlock was asked for, since the model still holds the words.
  EXPECT_TRUE(account_.unlocks.empty());
}

TEST_F(PasskeySheetTest, DoneOnTheAddedPasskeyWaitsForANonBlankName) {
  RiduvePasskeySheet& sheet = open(Sheet::add, {entry(1, "Laptop")});
  // Puts the model straight into the state after a finished registration, without going through
  // unlock, create and confirm.
  model().created = credential(2);
  model().added = true;
  model().editedName = std::string("Passkey");
  settle();
  ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::added);
  EXPECT_EQ(sheet.nameField()->text(), "Passkey");
  QPushButton* done = sheet.button("Done");
  EXPECT_TRUE(done->isEnabled());
  sheet.nameField()->setText("   ");
  // Sent by hand, as setText() alone would leave the old name in the model and the button enabled.
  Q_EMIT sheet.nameField()->textEdited("   ");
  settle();
  EXPECT_FALSE(done->isEnabled());
}

TEST_F(PasskeySheetTest, EscapeCancelsTheRunningRequestAndClosesTheSheet) {
  RiduvePasskeySheet& sheet = open(Sheet::add, {entry(1, "Laptop")});
  sheet.button("Unlock with a passkey")->click();
  // The unlock has not been answered at this point, so Escape has a running request to cancel.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  settle();
  EXPECT_EQ(account_.cancels, 1);
  EXPECT_EQ(section_->sheet(), nullptr);
  EXPECT_FALSE(model().sheet->has_value());
  // The unlock that answers after the close keeps no entropy.
  ScriptedAccount::answer(account_.unlocks, testing::testEntropy());
  // The late answer is delivered but must not be stored, so the root stays null after the sheet
  // has closed.
  EXPECT_FALSE((model().root.get() != nullptr));
}

}  // namespace
}  // namespace riduve
