// The Passkeys section of an account with two passkeys and the passkey
// sheet's words screen, photographed under Xvfb; the pictures stay in the
// screenshot folder for people to look at. The words are the published test
// phrase of sixteen zero bytes, never a live account's. Checked: every
// text of the section and every word cell is drawn (more than two colours
// in its area), and the sheet's primary button carries the accent colour.
// A third picture: the section whose list could not be loaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <set>

#include "app/passkeys/passkey_preferences.h"
#include "app/passkeys/section/passkey_sheet.h"
#include "app/passkeys/section/passkeys_section.h"
#include "app/passkeys/settings/scripted_passkey_account.h"
#include "app/status/formatting.h"
#include "shared/foundation/native_failure.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

std::size_t colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

int pixelsOf(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      count += (image.pixel(x, y) & 0xffffff) == (colour.rgb() & 0xffffff);
  return count;
}

QRect areaIn(QWidget& window, QWidget& widget, const QImage& shot) {
  return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size()) & shot.rect();
}

void settle() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The section alone in a 640-wide window of `height`, shown and settled.
struct SectionWindow {
  QWidget window;
  RiduvePasskeysSection* section;

  SectionWindow(int height, std::unique_ptr<RiduvePasskeys> model, Preferences& defaults) {
    window.setFixedSize(640, height);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(20, 20, 20, 20);
    section = new RiduvePasskeysSection(std::move(model), defaults);
    layout->addWidget(section);
    layout->addStretch(1);
    window.show();
    settle();
  }
};

TEST(PasskeysGallery, AccountWithTwoPasskeysAndTheWordsScreen) {
  ui::testing::XvfbServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  ui::testing::testApplication();
  const std::string test = "passkeys_gallery";
  std::printf("screenshots: %s\n", ui::testing::screenshotFolder(test).c_str());
  ui::testing::useScheme(false);

  char pattern[] = "/tmp/riduve-passkeys-gallery-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  Preferences defaults(root / "preferences.json");
  testing::ScriptedAccount account;
  const RiduveTextLocale locale{"en_US", "UTC"};
  auto date = [locale](double seconds) { return formatAbbreviatedDate(seconds, locale); };
  {
    SectionWindow shown(300, std::make_unique<RiduvePasskeys>(account, defaults, date), defaults);
    QWidget& window = shown.window;
    RiduvePasskeysSection* section = shown.section;
    testing::ScriptedAccount::answer(account.lists, RiduvePasskeys::Entries{testing::entry(1, "Work laptop"),
                                                                           testing::entry(2, "YubiKey 5C", 1'760'000'000)});
    NativePasskey::recordPhraseChecked(*account.account, defaults,
                                       std::chrono::system_clock::time_point(std::chrono::seconds(1'765'584'000)));
    section->model().refreshPhraseChecked();
    settle();
    const QImage shot = ui::testing::screenshotOf(window);
    ui::testing::saveScreenshot(test, "account-two-passkeys", shot);
    ASSERT_EQ(shot.size(), QSize(640, 300));
    for (QLabel* label : section->findChildren<QLabel*>()) {
      if (!label->text().isEmpty() && label->isVisible()) {
        EXPECT_GT(colours(shot, areaIn(window, *label, shot)), 2u) << label->text().toStdString();
      }
    }
    window.close();
  }
  {
    RiduvePasskeys model(account, defaults, date);
    model.entries = RiduvePasskeys::Entries{testing::entry(1, "Work laptop")};
    model.sheet = RiduvePasskeys::Sheet::paperBackup;
    std::vector<std::string> words(11, "abandon");
    words.push_back("about");
    model.words = words;
    RiduvePasskeySheet sheet(model, RiduvePasskeys::Sheet::paperBackup);
    sheet.resize(RiduvePasskeySheet::kWidth, 360);
    const QImage shot = ui::testing::screenshotOf(sheet);
    ui::testing::saveScreenshot(test, "sheet-words", shot);
    ASSERT_EQ(sheet.screen(), PasskeySheetScreens::Screen::words);
    ASSERT_EQ(sheet.wordCells().size(), 12u);
    for (QLabel* cell : sheet.wordCells()) EXPECT_GT(colours(shot, areaIn(sheet, *cell, shot)), 2u);
    QPushButton* verify = sheet.button("Verify these words");
    ASSERT_NE(verify, nullptr);
    const QRect button = areaIn(sheet, *verify, shot);
    EXPECT_GT(pixelsOf(shot, button, ui::assetColour(ui::asset::kAccentColor)), button.width() * button.height() / 3);
    sheet.close();
  }
  {
    // A list that could not be loaded: the error mark, the text and "Try again".
    testing::ScriptedAccount failing;
    Preferences freshDefaults(root / "failing-preferences.json");
    SectionWindow shown(170, std::make_unique<RiduvePasskeys>(failing, freshDefaults, date), freshDefaults);
    QWidget& window = shown.window;
    RiduvePasskeysSection* section = shown.section;
    testing::ScriptedAccount::fail<RiduvePasskeys::Entries>(failing.lists, NativeFailure::unavailable());
    settle();
    const QImage shot = ui::testing::screenshotOf(window);
    ui::testing::saveScreenshot(test, "load-error", shot);
    ASSERT_TRUE(section->model().loadError->has_value());
    for (QLabel* label : section->findChildren<QLabel*>()) {
      if (label->isVisible() && (!label->text().isEmpty() || !label->pixmap().isNull())) {
        EXPECT_GT(colours(shot, areaIn(window, *label, shot)), 2u) << label->text().toStdString();
      }
    }
    window.close();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace riduve
