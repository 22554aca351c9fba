// The status popup in four states (up to date, uploading, frozen, signed
// out) and the icon's five badges, photographed under Xvfb, where there is
// no tray and the popup is a window. The pictures stay in the screenshot
// folder for people to look at. Checked: each popup is drawn at its own
// size, the frozen one shows the red of its notice, the others do not, and
// the uploading one shows the accent colour of its bar.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>

#include "app/status/menu/menu_test_support.h"
#include "app/status/tray/status_item.h"
#include "platform/ui/assets.h"
#include "platform/ui/testing/ui_test.h"

namespace riduve {
namespace {

// The folder name under which saveScreenshot files every picture of this gallery.
constexpr const char* kGallery = "status_popup_gallery";

// Counts the pixels whose red, green and blue each differ from `colour` by less than 30: a
// difference of 29 counts, 30 does not. The slack admits slightly blended edges of text and
// shapes.
int pixelsNear(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      count += std::abs(pixel.red() - colour.red()) < 30 && std::abs(pixel.green() - colour.green()) < 30 &&
               std::abs(pixel.blue() - colour.blue()) < 30;
    }
  }
  return count;
}

RiduveActivity entry(std::string id, std::string name, RiduveActivity::Kind kind, double date,
                     std::optional<std::int64_t> size = std::nullopt) {
  RiduveActivity activity;
  activity.id = std::move(id);
  activity.name = std::move(name);
  activity.kind = kind;
  activity.date = date;
  activity.size = size;
  return activity;
}

// A successful measurement with 2.48 of 10 billion bytes used, a share of 24.8 %, and nothing
// reserved or pending. The idle picture relies on it raising no red notice.
RiduveStorageObservation measured() {
  RiduveStorageObservation observation;
  observation.lastRefreshSucceeded = true;
  observation.attemptedRefresh = true;
  observation.pending = false;
  observation.remoteSize = 2'480'000'000;
  observation.reserved = 0;
  observation.allowance = 10'000'000'000;
  return observation;
}

TEST(StatusPopupGallery, FiveStatesAndTheIconStrip) {
  // The server has to run before the application object is made, since that connects to the
  // display. Where it cannot start, the test is skipped with the reason.
  ui::testing::XvfbServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  ui::testing::testApplication();
  ui::testing::useScheme(false);

  ManualClock clock;
  testing::FakeSetup setup;
  setup.values.state = NativeSetupState::ready;
  setup.values.presentationProgress = RiduveSetupProgress::ordinaryCredentials;
  setup.signOutPossible = true;
  testing::AbsentServices services;
  // The two last options turn off the tray and the network reports, so the popup is a window and
  // the pictures do not vary with the machine's connection.
  RiduveStatusItem item({false, &clock, false, false});
  RiduveStatusController::Actions actions{[] {}, [] {}, [] {}, [] {}, [] {}, [] {}};
  RiduveStatusController::Environment environment;
  environment.clock = &clock;
  environment.locale = {"en_US", "UTC"};
  // Puts the badge callback into the environment, so it must come before the controller is built
  // from it. The popup exists only after connect.
  item.configure(environment);
  RiduveStatusController controller(setup, actions, environment);
  item.connect(controller);
  auto* popup = item.popup();
  ASSERT_NE(popup, nullptr);

  auto model = testing::makeIdleModel(services, clock);
  model->ejected = false;
  model->root = std::filesystem::path("/home/u/Riduve");
  RiduveActivityLog log;
  // The second name is long and holds an ampersand, to show shortening and literal drawing in the
  // picture.
  log.entries = {entry("1", "Quarterly report.pdf", RiduveActivity::Kind::confirmed, 818'600'000, 1'250'000),
                 entry("2", "Holiday photos & notes — a very long folder of pictures from the coast.zip",
                       RiduveActivity::Kind::available, 818'650'000, 482'000'000),
                 entry("3", "old draft.txt", RiduveActivity::Kind::trashed, 818'660'000)};
  model->activity = log;
  model->observation = measured();
  controller.attach(model);

  const QColor red = ui::assetColour(ui::asset::kErrorColor);
  const QColor accent = ui::assetColour(ui::asset::kAccentTextColor);
  // Closes and reopens the popup before the shot. The signed-out and file-system states below are
  // set without a refresh, so the popup has to pick them up on reopening.
  const auto photograph = [&](const char* name) {
    popup->close();
    item.showPopup();
    QImage shot = ui::testing::screenshotOf(*popup);
    ui::testing::saveScreenshot(kGallery, name, shot);
    EXPECT_EQ(shot.size(), popup->size()) << name;
    return shot;
  };

  const QImage idle = photograph("popup_idle");
  EXPECT_EQ(pixelsNear(idle, red), 0);

  // Uploading: the controller's menu with a pending file at 42 %.
  item.showPopup();
  auto upload = entry("4", "Screen recording.mov", RiduveActivity::Kind::pending, 818'700'000);
  // The identity links the entry to its progress: admittedShare below holds 0.42 under the same
  // key.
  upload.fileIdentity = "fskit/9";
  RiduveConnectedMenu connected;
  connected.observation = measured();
  connected.observation.pending = true;
  connected.activity = {upload, log.entries[0], log.entries[1]};
  connected.canOpenFinder = true;
  connected.admittedShare = {{"fskit/9", 0.42}};
  connected.locale = environment.locale;
  auto sections = connected.sections();
  sections.push_back({RiduveMenuItem::action("Settings…", std::string("gearshape"), [] {}, ","),
                      RiduveMenuItem::action("Quit Riduve", std::string("power"), [] {}, "q")});
  // Replaces the menu while the popup is open. The shot is then taken directly, because photograph
  // would close and reopen the popup, and this menu was put together by hand rather than from the
  // controller's state.
  controller.menu().replace(joinSections(std::move(sections)));
  QImage uploading = ui::testing::screenshotOf(*popup);
  ui::testing::saveScreenshot(kGallery, "popup_uploading", uploading);
  EXPECT_GT(pixelsNear(uploading, accent), 20) << "the upload's bar";

  auto frozen = measured();
  frozen.timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::frozen, 0, 1'790'000'000, 1'795'000'000,
                                          1'802'000'000};
  model->observation = frozen;
  // The badge is checked before the popup is reopened, so the controller has to take in the
  // changed observation here.
  controller.refresh();
  EXPECT_EQ(controller.badge(), RiduveMenuBadge::critical);
  const QImage frozenShot = photograph("popup_frozen");
  EXPECT_GT(pixelsNear(frozenShot, red), 20) << "the notice's red title";

  controller.detachModel();
  setup.values.state = NativeSetupState::signedOut;
  setup.signOutPossible = false;
  const QImage signedOut = photograph("popup_signed_out");
  // With the model detached, the red of the frozen notice must be gone too.
  EXPECT_EQ(pixelsNear(signedOut, red), 0);
  // The file system unusable: its notice in red, and what to do about it.
  setup.values.state = NativeSetupState::providerDisabled;
  setup.signOutPossible = true;
  const QImage fileSystemOff = photograph("popup_file_system_off");
  EXPECT_GT(pixelsNear(fileSystemOff, red), 20) << "the notice's red title";
  popup->close();

  // The five badges side by side, four times their size, on a light and a dark panel.
  const std::vector<RiduveMenuBadge> badges = {RiduveMenuBadge::idle, RiduveMenuBadge::syncing,
                                               RiduveMenuBadge::warning, RiduveMenuBadge::error,
                                               RiduveMenuBadge::critical};
  // Each badge has a cell of 26 by 22 units drawn at scale 4, so the strip is 520 by 176 pixels.
  // The lower 88 rows are the dark panel.
  QImage strip(QSize(5 * 26 * 4, 2 * 22 * 4), QImage::Format_ARGB32_Premultiplied);
  strip.fill(Qt::white);
  QPainter painter(&strip);
  painter.fillRect(QRect(0, 22 * 4, strip.width(), 22 * 4), QColor(40, 40, 40));
  for (int row = 0; row < 2; ++row) {
    const QColor ink = row == 0 ? Qt::black : Qt::white;
    // The mark is made again for each row, black for the white panel and white for the dark one.
    const QImage mark = ui::markImage(ui::asset::kMenuMark, ink, 4.0);
    for (std::size_t i = 0; i < badges.size(); ++i) {
      QImage image = RiduveMenuIcon::image(mark, ink, 0, true, badges[i], 4.0);
      // At ratio 1 each image pixel covers one pixel of the strip. A ratio of 4 would draw the
      // badge at a quarter of its width and height.
      image.setDevicePixelRatio(1);
      // The third badge (i = 2) in the dark row lands at x = 2 * 104 + 8 = 216 and y = 88 + 4 =
      // 92.
      painter.drawImage(QPointF(static_cast<double>(i) * 26 * 4 + 8, row * 22 * 4 + 4), image);
    }
  }
  // Painting has to end before the strip is turned into a pixmap.
  painter.end();
  QLabel label;
  label.setPixmap(QPixmap::fromImage(strip));
  label.setFixedSize(strip.size());
  const QImage stripShot = ui::testing::screenshotOf(label);
  ui::testing::saveScreenshot(kGallery, "icon_strip", stripShot);
  EXPECT_GT(pixelsNear(stripShot, red), 20) << "the critical badge";
}

}  // namespace
}  // namespace riduve
