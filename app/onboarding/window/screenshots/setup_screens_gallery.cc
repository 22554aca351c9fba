// The welcome and save-phrase screens in the setup window's frame,
// photographed under Xvfb; the pictures stay in the screenshot folder for
// people to look at. The phrase is the published test phrase of sixteen
// zero bytes, never a live account's words. Checked: the 760 by 520
// content, text in the text areas, the accent colour in the primary
// button, and the accent-filled marker of the current step.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <set>

#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/setup_sidebar_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

const RecoveryWordList& wordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

// The window's two columns: the sidebar, a divider, and `content` inset by 28.
struct Frame {
  QWidget window;
  SetupSidebarView* sidebar;

  Frame(QWidget* content, RiduveSetupStep step) {
    window.setFixedSize(760, 520);
    auto* columns = new QHBoxLayout(&window);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    sidebar = new SetupSidebarView(true);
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
    centred->addWidget(content, 100);
    centred->addStretch(1);
    area->addLayout(centred);
    columns->addLayout(area, 1);
  }
};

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

void checkShot(Frame& frame, const QImage& shot, QPushButton& primary, const std::vector<QWidget*>& texts,
               std::size_t currentRow) {
  ASSERT_EQ(shot.size(), QSize(760, 520));
  auto areaOf = [&](QWidget& widget) {
    return QRect(widget.mapTo(&frame.window, QPoint(0, 0)), widget.size()) & shot.rect();
  };
  for (QWidget* text : texts) EXPECT_GT(colours(shot, areaOf(*text)), 2u);
  const QColor accent = ui::assetColour(ui::asset::kAccentColor);
  const QRect button = areaOf(primary);
  EXPECT_GT(pixelsOf(shot, button, accent), button.width() * button.height() / 3);
  // The current step's marker: the 26-point circle at the start of its row.
  const QRect row = areaOf(*frame.sidebar->rows().at(currentRow));
  const QRect marker(row.left(), row.top() + (row.height() - 26) / 2, 26, 26);
  EXPECT_GT(pixelsOf(shot, marker, accent), 26 * 26 / 3);
}

TEST(SetupScreensGallery, WelcomeAndSavePhrase) {
  ui::testing::XvfbServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  ui::testing::testApplication();
  const std::string test = "setup_screens_gallery";
  std::printf("screenshots: %s\n", ui::testing::screenshotFolder(test).c_str());
  ui::testing::useScheme(false);

  {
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
    checkShot(frame, shot, backup->verifyButton(), {}, 1);
    frame.window.close();
  }
}

}  // namespace
}  // namespace riduve
