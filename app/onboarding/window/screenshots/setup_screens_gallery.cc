// The welcome and save-phrase screens in the setup window's frame,
// photographed under Xvfb; the pictures stay in the screenshot folder for
// people to look at. The phrase is the published test phrase of sixteen
// zero bytes, never a live account's words. Checked: the 760 by 520
// content, text in the text areas, the accent colour in the primary
// button, and the accent-filled marker of the current step.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDir>
#include <QTemporaryDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <optional>
#include <set>

#include "app/onboarding/window/account_setup_view.h"
#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/fake_setup_window_model.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/passkey_state_card.h"
#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/setup_sidebar_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/onboarding/window/word_field.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// The list is built on the first call and kept until the program ends, so a view that holds the
// reference cannot outlive it.
const RecoveryWordList& wordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The window's two columns: the sidebar, a divider, and `content` inset by 28.
struct Frame {
  // Held by value. The layouts make the sidebar, the divider and `content` its children, so they
  // are deleted with the frame: callers pass a view made with `new` and do not delete it.
  QWidget window;
  SetupSidebarView* sidebar;

  // `step` only marks the sidebar. The caller draws `content` with matching fields itself.
  Frame(QWidget* content, RiduveSetupStep step) {
    window.setFixedSize(760, 520);
    auto* columns = new QHBoxLayout(&window);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    sidebar = new SetupSidebarView(true);
    // The order fixes the row numbers passed to checkShot: welcome is row 0 and savePhrase row 1.
    sidebar->draw({RiduveSetupStep::welcome, RiduveSetupStep::savePhrase, RiduveSetupStep::verifyBackup,
                   RiduveSetupStep::ready},
                  step, RiduveSetupProgress::unfinished);
    columns->addWidget(sidebar);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    columns->addWidget(divider);
    auto* area = new QVBoxLayout;
    area->setContentsMargins(28, 28, 28, 28);
    // The welcome screen, at most 440 wide, is centred; the others fill the area.
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    // Stretches of 1, 100 and 1 leave the content about 98 percent of the width. When a maximum
    // width caps it, the two sides share what remains equally, which is what centres it.
    centred->addWidget(content, 100);
    centred->addStretch(1);
    area->addLayout(centred);
    columns->addLayout(area, 1);
  }
};

// Counts the distinct pixel values in `area`, which has to lie inside the image. QRect's bottom()
// and right() are the last row and column, hence `<=`. A plain fill gives 1 and an empty rectangle
// 0, so neither passes a "more than 2" check.
std::size_t colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

// Compares red, green and blue exactly and masks out the alpha byte. Blended edge pixels do not
// count, which is why callers ask for a share of the area and not for all of it.
int pixelsOf(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      count += (image.pixel(x, y) & 0xffffff) == (colour.rgb() & 0xffffff);
  return count;
}

// Returns void because the ASSERT macros need it; a failed ASSERT leaves this helper only, and the
// test that called it carries on.
void checkShot(Frame& frame, const QImage& shot, QPushButton& primary, const std::vector<QWidget*>& texts,
               std::size_t currentRow) {
  // Comes first because the rectangles below are in widget units: they pick the right pixels only
  // if the picture has one pixel per unit.
  ASSERT_EQ(shot.size(), QSize(760, 520));
  auto areaOf = [&](QWidget& widget) {
    // Clipped to the picture, because a widget may reach past the window's edge and QImage::pixel
    // must not be asked for a point outside the image.
    return QRect(widget.mapTo(&frame.window, QPoint(0, 0)), widget.size()) & shot.rect();
  };
  // A fill gives one colour and flat text on it a second; the smoothed edges of real glyphs add
  // the shades that take the count above two.
  for (QWidget* text : texts) EXPECT_GT(colours(shot, areaOf(*text)), 2u);
  const QColor accent = ui::assetColour(ui::asset::kAccentColor);
  const QRect button = areaOf(primary);
  // A third leaves room for the label and the corners. A button of 150 by 30 has 4500 pixels, of
  // which more than 1500 must be the accent colour.
  EXPECT_GT(pixelsOf(shot, button, accent), button.width() * button.height() / 3);
  // The current step's marker: the 26-point circle at the start of its row.
  const QRect row = areaOf(*frame.sidebar->rows().at(currentRow));
  // Centred vertically in the row: in a row 40 high the square starts (40 - 26) / 2 = 7 below the
  // top.
  const QRect marker(row.left(), row.top() + (row.height() - 26) / 2, 26, 26);
  // The threshold is 676 / 3 = 225 pixels. A filled circle of that diameter covers about 531, so a
  // number or symbol drawn on it does not fail the check.
  EXPECT_GT(pixelsOf(shot, marker, accent), 26 * 26 / 3);
}

// One X server for the whole program: the application stays connected to
// the display it was made on.
class SetupScreensGallery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ui::testing::XvfbServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test reaches
    // testApplication() without a display.
    if (server_->failure()) GTEST_SKIP() << *server_->failure();
  }

  // Static because googletest makes a new fixture object for each test, while the server has to
  // last for the whole suite.
  static ui::testing::XvfbServer* server_;
};

ui::testing::XvfbServer* SetupScreensGallery::server_ = nullptr;

// Draws the two views directly from hand-made fields, with no model and no AccountSetupView; Frame
// supplies the sidebar around them.
TEST_F(SetupScreensGallery, WelcomeAndSavePhrase) {
  ui::testing::testApplication();
  const std::string test = "setup_screens_gallery";
  std::printf("screenshots: %s\n", ui::testing::screenshotFolder(test).c_str());
  ui::testing::useScheme(false);

  {
    // Each screen has a block of its own, so the first frame and its view are gone before the
    // second is built.
    AccountSetupFields fields;
    fields.voucherCode = "ABCDE-FGHIJ-KLMNO-PQRST";
    auto* welcome = new WelcomeView(NativeServiceEnvironment::local, {});
    welcome->draw(fields);
    Frame frame(welcome, RiduveSetupStep::welcome);
    const QImage shot = ui::testing::screenshotOf(frame.window);
    ui::testing::saveScreenshot(test, "welcome", shot);
    checkShot(frame, shot, welcome->continueButton(), {&welcome->voucher()->codeField()}, 0);
    frame.window.close();
  }
  {
    AccountSetupFields fields;
    fields.state = NativeSetupState::backupRequired;
    fields.words.assign(11, "abandon");
    fields.words.push_back("about");
    auto* backup = new BackupConfirmationView(wordList(), NativeServiceEnvironment::local, {});
    backup->draw(fields);
    Frame frame(backup, RiduveSetupStep::savePhrase);
    const QImage shot = ui::testing::screenshotOf(frame.window);
    ui::testing::saveScreenshot(test, "save-phrase", shot);
    // No text areas are listed, so this picture is checked for its size, the button and the marker
    // only.
    checkShot(frame, shot, backup->verifyButton(), {}, 1);
    frame.window.close();
  }
}

// A screen of the whole window: the model's fields, the step whose marker
// is the accent one, and where the primary button and the text areas are.
struct WindowShot {
  // Also the picture's name and the trace label of a failure, so each entry needs its own.
  const char* name;
  // Runs on a new model before the view is built, so the view's first drawing already shows these
  // fields.
  std::function<void(testing::FakeSetupWindowModel&)> set;
  std::optional<std::size_t> currentRow;  // nothing: the step is not in the list
  std::function<QPushButton*(AccountSetupView&)> primary;  // null: no button to check
  // Called after the picture is taken; it must return widgets of the view that are still alive
  // then.
  std::function<std::vector<QWidget*>(AccountSetupView&)> texts;
  // Runs on the finished view, just before the picture. Entries without typing leave it null, and
  // the loop tests for that.
  std::function<void(AccountSetupView&)> type = nullptr;  // what the user typed before the picture
};

// Unlike checkShot, this measures from the setup view itself, accepts a missing primary button,
// and looks at every sidebar row instead of the current one alone.
void checkWindowShot(AccountSetupView& view, const QImage& shot, QPushButton* primary,
                     const std::vector<QWidget*>& texts, std::optional<std::size_t> currentRow) {
  ASSERT_EQ(shot.size(), QSize(760, 520));
  auto areaOf = [&](QWidget& widget) { return QRect(widget.mapTo(&view, QPoint(0, 0)), widget.size()) & shot.rect(); };
  for (QWidget* text : texts) {
    // Some accessors return pointers, such as secondPasskeyRow() and message(). A null one must
    // stop the helper here, before it is dereferenced on the next line.
    ASSERT_NE(text, nullptr);
    EXPECT_GT(colours(shot, areaOf(*text)), 2u) << text->metaObject()->className();
  }
  const QColor accent = ui::assetColour(ui::asset::kAccentColor);
  if (primary) {
    const QRect button = areaOf(*primary);
    EXPECT_GT(pixelsOf(shot, button, accent), button.width() * button.height() / 3) << primary->text().toStdString();
  }
  for (std::size_t r = 0; r < view.sidebar().rows().size(); ++r) {
    const QRect row = areaOf(*view.sidebar().rows()[r]);
    const QRect marker(row.left(), row.top() + (row.height() - 26) / 2, 26, 26);
    // An empty optional equals no index, so with `currentRow` unset each row takes the else branch
    // and none may be marked.
    if (r == currentRow) {
      EXPECT_GT(pixelsOf(shot, marker, accent), 26 * 26 / 3);
    } else {
      // Steps already done and steps still to come must have no accent pixel at all in their
      // marker square: with row 1 current, row 0 is held to this too.
      EXPECT_EQ(pixelsOf(shot, marker, accent), 0) << "row " << r;
    }
  }
}

// The published test phrase typed into the recovery grid, its last word
// `last` ("about" makes it valid, "abandon" breaks its checksum).
void typePhrase(AccountSetupView& view, const char* last) {
  // The model has to be in recoveryRequired, as both entries that use this set it: that is the
  // state for which the recovery screen is chosen.
  RecoveryPhraseGrid& grid = view.recovery()->grid();
  // Real key events go through the fields' own input handling, so the validity line appears as it
  // does for a user, once the twelfth field holds text. The last word carries the checksum bits,
  // which is why changing it alone makes the phrase invalid.
  for (int i = 0; i < 12; ++i) QTest::keyClicks(&grid.field(i).edit(), i < 11 ? "abandon" : last);
}

// Fills in the words and nothing else; each entry sets the state that shows them.
void testPhrase(AccountSetupFields& f) {
  f.words.assign(11, "abandon");
  f.words.push_back("about");
}

TEST_F(SetupScreensGallery, TheWindowsScreens) {
  ui::testing::testApplication();
  const std::string test = "setup_window_gallery";
  std::printf("screenshots: %s\n", ui::testing::screenshotFolder(test).c_str());
  ui::testing::useScheme(false);
  using State = NativeSetupState;
  // Declared ahead of the loops so that it outlives every view whose preference points into it;
  // the folder is deleted when the test ends.
  const QTemporaryDir analytics;
  ASSERT_TRUE(analytics.isValid());
  const WindowShot shots[] = {
      {"welcome",
       [](auto& m) { m.state.voucherCode = "ABCDE-FGHIJ-KLMNO-PQRST"; },
       0,
       [](AccountSetupView& v) { return &v.welcome()->continueButton(); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.welcome()->voucher()->codeField()}; }},
      {"save-phrase",
       [](auto& m) {
         // `backupStep` keeps its default, which shows the words and the verify button; the entry
         // for checking the words sets verifyWords.
         m.state.state = State::backupRequired;
         m.state.phraseChosen = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         testPhrase(m.state);
       },
       1,
       [](AccountSetupView& v) { return &v.backup()->verifyButton(); },
       [](AccountSetupView&) { return std::vector<QWidget*>{}; }},
      // The phrase chosen instead of a passkey, as the screen is first drawn:
      // the phrase's steps, "Save phrase" current and "Welcome" done.
      {"save-phrase-chosen-instead-of-passkey",
       [](auto& m) {
         // `phraseChosen` is deliberately not set here, unlike in the entry above, and row 1 must
         // be current all the same.
         m.passkeys = true;
         m.state.state = State::backupRequired;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         testPhrase(m.state);
       },
       1,
       [](AccountSetupView& v) { return &v.backup()->verifyButton(); },
       [](AccountSetupView&) { return std::vector<QWidget*>{}; }},
      {"verify-phrase-marked",
       [](auto& m) {
         m.state.state = State::backupRequired;
         m.state.backupStep = NativeBackupStep::verifyWords;
         m.state.phraseChosen = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         // Indices count from zero: 2, 6 and 11 are words 3, 7 and 12. The mismatch at 6 belongs
         // to the second answer, hence answerError(1) below. It is set by hand; nothing is
         // compared here.
         m.state.backupIndices = {2, 6, 11};
         m.state.backupMismatchIndices = {6};
       },
       2,
       [](AccountSetupView& v) { return &v.backup()->createButton(); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.backup()->answerError(1)}; },
       [](AccountSetupView& v) {
         // Words 3 and 12 right, word 7 wrong.
         const char* typed[] = {"abandon", "absurd", "about"};
         for (int row = 0; row < 3; ++row) QTest::keyClicks(&v.backup()->answerField(row).edit(), typed[row]);
       }},
      {"passkey-step-1",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::passkeyRequired;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
       },
       1,
       [](AccountSetupView& v) { return &v.passkeySetup()->primaryButton(); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.passkeySetup()->title(), &v.passkeySetup()->warning()}; }},
      {"passkey-step-2",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::passkeyRequired;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         // State and row are those of the first passkey step; the created passkey and its name are
         // what bring up the name field.
         m.state.passkeyCreated = true;
         m.state.passkeyName = "Security key";
       },
       1,
       [](AccountSetupView& v) { return &v.passkeySetup()->primaryButton(); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.passkeySetup()->nameField()}; }},
      {"passkey-progress-card",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::passkeyRequired;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         // The activity gives the model a passkey card, and chooseSetupScreen puts a card before
         // the state; passkeyRequired alone would show the passkey setup.
         m.state.passkeyActivity = NativePasskeyActivity::waiting("your security key");
       },
       1,
       [](AccountSetupView&) { return nullptr; },
       [](AccountSetupView& v) {
         return std::vector<QWidget*>{&v.passkeyCard()->stateCard().headline(), &v.passkeyCard()->stateCard().icon()};
       }},
      {"busy-creating",
       [](auto& m) {
         // `creating` leads to the busy card, which offers no button to measure, so `primary`
         // returns null.
         m.state.state = State::creating;
         m.state.busy = true;
         m.state.phraseChosen = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         m.state.connectionStage = RiduveSetupConnectionStage::creatingAccount;
       },
       3,
       [](AccountSetupView&) { return nullptr; },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.busyCard()->headline(), &v.busyCard()->detail()}; }},
      {"ready-second-passkey",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::ready;
         m.state.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
         // Needed for the row that `texts` asks for; if the row did not appear, the null check in
         // checkWindowShot would fail.
         m.state.recommendsSecondPasskey = true;
         m.state.offersLoginStartup = true;
       },
       3,
       [](AccountSetupView& v) { return v.scrolling()->footerButton("Open Riduve folder"); },
       [](AccountSetupView& v) {
         return std::vector<QWidget*>{v.scrolling()->title(), v.scrolling()->secondPasskeyRow(), v.scrolling()->mark()};
       }},
      {"ready-after-phrase",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::ready;
         // With the phrase chosen, the ready step sits one row lower than in the entry above: row
         // 4 instead of 3.
         m.state.phraseChosen = true;
         m.state.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
         m.state.offersLoginStartup = true;
       },
       4,
       [](AccountSetupView& v) { return v.scrolling()->footerButton("Open Riduve folder"); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{v.scrolling()->title()}; }},
      {"file-system",
       [](auto& m) {
         // setupFooter gives this state two buttons; the one looked up below is the default, and
         // so the one expected in the accent colour.
         m.state.state = State::providerDisabled;
         m.state.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
       },
       3,
       [](AccountSetupView& v) { return v.scrolling()->footerButton(strings::onboarding::kOpenFileSystemExtensions); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{v.scrolling()->title()}; }},
      {"signed-out",
       [](auto& m) {
         // Without passkeys the default button would read "Sign in with recovery phrase", and the
         // lookup below would not find its button.
         m.passkeys = true;
         m.state.state = State::signedOut;
         m.state.recoveringAccount = true;
         m.state.presentationProgress = RiduveSetupProgress::signedOut;
       },
       0,
       [](AccountSetupView& v) { return v.scrolling()->footerButton("Sign in with passkey"); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{v.scrolling()->title()}; }},
      {"could-not-confirm-creation",
       [](auto& m) {
         m.state.state = State::unavailable;
         m.state.phraseChosen = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
         // The stage decides the title: past the welcome step, attentionTitle answers
         // creatingAccount with the text about unconfirmed creation.
         m.state.connectionStage = RiduveSetupConnectionStage::creatingAccount;
         m.state.setErrorMessage(
             "Riduve couldn’t confirm account creation. Your setup is saved. Try again to continue the same account.");
       },
       3,
       [](AccountSetupView& v) { return v.scrolling()->footerButton("Try again"); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{v.scrolling()->title(), v.scrolling()->message()}; }},
      {"recover-account-valid",
       [](auto& m) {
         m.passkeys = true;
         m.state.state = State::recoveryRequired;
         m.state.recoveringAccount = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
       },
       0,
       [](AccountSetupView& v) { return &v.recovery()->recoverButton(); },
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.recovery()->validityLine()}; },
       [](AccountSetupView& v) { typePhrase(v, "about"); }},
      {"recover-account-invalid",
       [](auto& m) {
         // An invalid phrase cannot be submitted, so this entry gives no primary button and only
         // the validity line is measured besides the size and the markers.
         m.state.state = State::recoveryRequired;
         m.state.recoveringAccount = true;
         m.state.presentationProgress = RiduveSetupProgress::unfinished;
       },
       0,
       nullptr,
       [](AccountSetupView& v) { return std::vector<QWidget*>{&v.recovery()->validityLine()}; },
       [](AccountSetupView& v) { typePhrase(v, "abandon"); }},
  };
  // Every screen in both schemes: the dark pictures carry a "dark-" prefix.
  for (const bool dark : {false, true}) {
    // Set before any view of this pass is built, so that each one is created in the scheme it is
    // photographed in.
    ui::testing::useScheme(dark);
    for (const WindowShot& s : shots) {
      const std::string name = (dark ? "dark-" : "") + std::string(s.name);
      SCOPED_TRACE(name);
      // A new model for each entry keeps one entry's fields out of the next. It is declared before
      // the view, which refers to it, and so is destroyed after it.
      testing::FakeSetupWindowModel model;
      s.set(model);
      SetupWindowHost host;
      host.usesLocalService = true;
      host.displayName = "Riduve";
      // As the application has it: the sharing switch on the ready screen,
      // its settings file never written here.
      host.analyticsPreference = RiduveAnalyticsPreference(analytics.path().toStdString());
      host.analyticsSupported = true;
      AccountSetupView view(model, std::move(host));
      // Calling an empty std::function throws, hence the test.
      if (s.type) s.type(view);
      const QImage shot = ui::testing::screenshotOf(view);
      ui::testing::saveScreenshot(test, name, shot);
      checkWindowShot(view, shot, s.primary ? s.primary(view) : nullptr, s.texts(view), s.currentRow);
      view.close();
    }
  }
  // Undoes the dark pass, so a test that runs later does not start in the dark scheme.
  ui::testing::useScheme(false);
}

// The chooser of the folder where unsynced files were kept, as the window
// opens it: its message above the folder list.
TEST_F(SetupScreensGallery, RetainedFolderChooser) {
  ui::testing::testApplication();
  const std::string test = "setup_window_gallery";
  ui::testing::useScheme(false);
  testing::FakeSetupWindowModel model;
  // The unavailable state gives the attention screen; the two flags below describe a sign-out
  // waiting for confirmation, the case in which the folder button is pressed.
  model.state.state = NativeSetupState::unavailable;
  model.state.signingOut = true;
  model.state.removalNeedsConfirmation = true;
  SetupWindowHost host;
  host.usesLocalService = true;
  host.displayName = "Riduve";
  AccountSetupView view(model, std::move(host));
  view.show();
  // The click must return with the dialog still open: a chooser running its own event loop would
  // hold the test on this line.
  view.scrolling()->selectFolderButton()->click();
  auto* dialog = view.findChild<QFileDialog*>();
  ASSERT_NE(dialog, nullptr);
  // A folder of the picture's own, so it shows nothing of this machine.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  for (const char* folder : {"Documents", "Recovered files", "Riduve (unsynced)"}) QDir(home.path()).mkdir(folder);
  dialog->setDirectory(home.path());
  // The dialog lists a folder in the background: the picture waits for it.
  auto* files = dialog->findChild<QFileSystemModel*>();
  ASSERT_NE(files, nullptr);
  // QFileSystemModel reads folders on another thread, so the count starts at 0. The wait keeps
  // events running, ends as soon as the three folders made above are listed, and gives up after 60
  // seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return files->rowCount(files->index(home.path())) == 3; }, 60'000));
  dialog->resize(640, 420);
  const QImage shot = ui::testing::screenshotOf(*dialog);
  ui::testing::saveScreenshot(test, "retained-folder-chooser", shot);
  // Found by object name, so the window has to keep giving the label the name "message".
  auto* message = dialog->findChild<QLabel*>(QStringLiteral("message"));
  ASSERT_NE(message, nullptr);
  // Measured from the dialog and not from the view, because the picture is of the dialog alone.
  const QRect area = QRect(message->mapTo(dialog, QPoint(0, 0)), message->size()) & shot.rect();
  EXPECT_GT(colours(shot, area), 2u);
  // Closed while its folder still exists: `home` is declared after `view` and is therefore deleted
  // first.
  dialog->reject();
}

}  // namespace
}  // namespace riduve
