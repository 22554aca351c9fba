// The settings window's pages photographed under Xvfb; the pictures stay in
// the screenshot folder for people to look at. Checked: the window's size
// and that text was drawn where each photographed part stands.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QGroupBox>
#include <set>

#include <unicode/locid.h>

#include "app/settings/window/deletion_views.h"
#include "app/settings/window/settings_window.h"
#include "app/settings/window/storage_sections.h"
#include "app/settings/window/testing/settings_fakes.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve {
namespace {

// Decimal gigabytes, so 100 * kGB is 100,000,000,000 bytes.
constexpr std::uint64_t kGB = 1'000'000'000;
// A fixed time in seconds, returned by the redemption and resize clocks below, so their dates do
// not depend on the day of the run.
constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86'400.0;

// Counts the distinct pixel values in `area`. QRect's bottom() and right() are the last row and
// column inside it, hence `<=`. An empty area gives 0.
std::size_t colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

// Text was drawn inside `widget` as it shows in `shot` of `window`.
void expectDrawn(const QImage& shot, QWidget& window, QWidget& widget) {
  // Clipping keeps image.pixel() within the picture. A widget scrolled wholly out of view leaves
  // an empty area, counts 0 colours and fails the check.
  const QRect area = QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size()) & shot.rect();
  // Two flat colours, such as a background and a plain border, are not enough; smoothed glyph
  // edges add shades in between.
  EXPECT_GT(colours(shot, area), 2u) << widget.metaObject()->className();
}

// A settings window on fake models whose services answer only when the test says so: each request
// parks its reply in a field, and the test calls it later. The factories capture `this`, so a
// Scene must stay where it was built. `window` is declared last and so destroyed first, while the
// fields its callbacks write to still exist.
struct Scene : testing::SettingsModels {
  SettingsReply<std::optional<NativeVoucherOffer>> voucherReply;
  SettingsReply<NativeResizeOffer> resizeReply;
  SettingsReply<AccountPasskeys::DeletionFacts> factsReply;
  SettingsReply<crypto::SecretBytes> phraseReply;
  // Shared with the window so that a test can drive the deletion steps directly. Null until
  // makeDeletion has run.
  std::shared_ptr<RiduveAccountDeletion> deletion;
  std::unique_ptr<RiduveSettingsWindow> window;

  Scene() {
    RiduveStorageObservation observation;
    observation.remoteSize = 41'250'000'000;
    observation.allowance = 100 * kGB;
    observation.reserved = 1'500'000'000;
    observation.lastRefreshSucceeded = true;
    observation.lastSuccessfulRefresh = kNow;
    model->observation = observation;
    model->nativeStaging = 12'400'000;
    model->nativePendingText = std::string("None");
    model->root = std::filesystem::path("/home/user/Riduve");
    account.id = "3f9a61c04be2d7185a0c93e4f6b27d18c5e09a3b7f41d62e8c05b9a1e7d34f20";

    // The base class is named because the new variable already hides configuration() inside its
    // own initializer.
    RiduveSettingsConfiguration configuration = testing::SettingsModels::configuration();
    configuration.makeUsageControls = [](std::function<void(bool)>) {
      return new QLabel(QStringLiteral("Share anonymous usage data"));
    };
    // The first service parks its reply for the test; the second drops its reply, so that request
    // is never answered.
    configuration.makeRedemption = [this] {
      return RiduveRedemption::create([this](std::string, auto reply) { voucherReply = std::move(reply); },
                                      [](std::string, auto) {}, [] {}, [] { return kNow; });
    };
    configuration.makeResize = [this] {
      return RiduveResize::create([this](std::uint64_t, auto reply) { resizeReply = std::move(reply); },
                                  [](std::uint64_t, double, auto) {}, [] {}, [] { return kNow; });
    };
    // The word list is the real bundled one. unlockWithPhrase ignores the phrase it gets, so the
    // outcome is whatever the test passes to phraseReply.
    configuration.makeDeletion = [this] {
      RiduveAccountDeletion::Services services;
      services.words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
      services.deletionFacts = [this](auto reply) { factsReply = std::move(reply); };
      services.unlockWithPhrase = [this](std::string, auto reply) { phraseReply = std::move(reply); };
      deletion = RiduveAccountDeletion::create(std::move(services));
      return deletion;
    };
    // The passkey section is drawn by its own library; two rows stand in.
    configuration.makePasskeysSection = [] {
      auto* section = new QGroupBox(QStringLiteral("Passkeys"));
      auto* rows = new QVBoxLayout(section);
      rows->addWidget(new QLabel(QStringLiteral("Security key · Added Dec 1, 2026")));
      rows->addWidget(new QLabel(QStringLiteral("Laptop passkey · Added Dec 5, 2026")));
      return section;
    };
    // The configuration is moved into the window, so each factory has to be set before this.
    window = std::make_unique<RiduveSettingsWindow>(std::move(configuration));
    window->configureWindow(kNoScreenFrame, 0);
  }
};

class SettingsGallery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One X server serves the whole suite. The Qt application needs a display, so it is created
    // only once the server has started.
    server_ = new ui::testing::XvfbServer;
    if (!server_->failure()) ui::testing::testApplication();
    UErrorCode status = U_ZERO_ERROR;
    // Keeps ICU's number and date formats from following the host's locale.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so a machine without Xvfb
    // reports skips, not failures.
    if (server_->failure()) GTEST_SKIP() << *server_->failure();
    ui::testing::useScheme(false);
  }
  QImage photograph(QWidget& window, const std::string& name) {
    const QImage shot = ui::testing::screenshotOf(window);
    const auto path = ui::testing::saveScreenshot("settings_window", name, shot);
    std::printf("screenshot: %s\n", path.c_str());
    return shot;
  }
  static ui::testing::XvfbServer* server_;
};
ui::testing::XvfbServer* SettingsGallery::server_ = nullptr;

TEST_F(SettingsGallery, General) {
  Scene scene;
  const QImage shot = photograph(*scene.window, "general");
  EXPECT_EQ(shot.size(), QSize(760, 620));
  expectDrawn(shot, *scene.window, *scene.window->startupLine());
  expectDrawn(shot, *scene.window, *scene.window->versionLabel());
}

TEST_F(SettingsGallery, StorageWithAnOfferAndTheResizeEditor) {
  Scene scene;
  // `kept` has to be set first, since showKeptPage() picks the page from it.
  scene.kept = "storage";
  scene.window->showKeptPage();
  RiduveRedeemSection& redeem = *scene.window->redeemSection();
  redeem.redemption().code = std::string("ABCD-EFGH-JKMN-PQRS-TV12");
  redeem.redemption().check();
  NativeVoucherOffer offer;
  offer.allowance = 200 * kGB;
  offer.days = 365;
  offer.current = {100 * kGB, kNow + 30 * kDay};
  // The 380 days fit the other numbers: 30 days left at 100 GB are worth 15 at 200 GB, and 365 +
  // 15 = 380.
  offer.after = {200 * kGB, kNow + 380 * kDay};
  std::optional<NativeVoucherOffer> answer = offer;
  // check() must come first, as it leads to the request that fills voucherReply. The exchange
  // empties the field before the call, so a reply is used once and a new request made during the
  // call is not overwritten.
  std::exchange(scene.voucherReply, nullptr)(&answer, nullptr);
  RiduveResizeSection& resize = *scene.window->resizeSection();
  resize.resize().check();
  NativeResizeOffer resizeOffer;
  resizeOffer.minimum = 42 * kGB;
  resizeOffer.maximum = 3000 * kGB;
  resizeOffer.current = {100 * kGB, kNow + 30 * kDay};
  resizeOffer.after = resizeOffer.current;
  std::exchange(scene.resizeReply, nullptr)(&resizeOffer, nullptr);
  // Set after the offer has arrived; 50 lies within its 42 to 3000 GB and differs from the current
  // 100.
  resize.resize().gigabytes = 50;
  scene.window->refreshNow();

  auto* scroll = scene.window->pageWidget(RiduveSettingsPage::storage)->findChild<QScrollArea*>();
  // Shown before scrolling, because ensureWidgetVisible() works from positions that the layout
  // settles on show.
  scene.window->show();
  scroll->ensureWidgetVisible(&redeem, 0, 0);
  QImage shot = photograph(*scene.window, "storage-offer");
  expectDrawn(shot, *scene.window, *redeem.comparison());
  // The same window is scrolled on for a second picture; the margin keeps 40 pixels around the
  // comparison in view where the page allows.
  scroll->ensureWidgetVisible(resize.comparison(), 0, 40);
  shot = photograph(*scene.window, "storage-resize");
  expectDrawn(shot, *scene.window, *resize.comparison());
}

TEST_F(SettingsGallery, AccountAndTheDeletionConfirmStep) {
  Scene scene;
  scene.kept = "account";
  scene.window->showKeptPage();
  const QImage shot = photograph(*scene.window, "account");
  expectDrawn(shot, *scene.window, *scene.window->copyButton());

  RiduveDeleteAccountSheet& sheet = *scene.window->deletionSection()->sheet();
  // The steps depend on each other: begin() asks for the facts, their reply allows
  // continueToUnlock(), and the phrase reply leads to the confirm step.
  scene.deletion->begin();
  AccountPasskeys::DeletionFacts facts{NativeStorageGrant{100 * kGB, kNow + 30 * kDay}, 1,
                                       std::vector<crypto::Bytes>{}};
  std::exchange(scene.factsReply, nullptr)(&facts, nullptr);
  const QImage loss = photograph(sheet, "deletion-loss");
  EXPECT_GT(colours(loss, loss.rect()), 2u);
  scene.deletion->continueToUnlock();
  RecoveryPhraseInput words(12);
  // Twelve words of 11 bits give 132 bits: 128 of entropy, matching the 16 bytes answered below,
  // and 4 of checksum, which the last word makes fit.
  words.words = {"abandon", "abandon", "abandon", "abandon", "abandon", "abandon",
                 "abandon", "abandon", "abandon", "abandon", "abandon", "about"};
  scene.deletion->phraseInput = words;
  scene.deletion->unlockWithPhrase();
  crypto::SecretBytes entropy(16);
  std::exchange(scene.phraseReply, nullptr)(&entropy, nullptr);
  // Typed as key events, so the field reacts as it would to a user; the delete button is expected
  // to be enabled afterwards.
  QTest::keyClicks(sheet.confirmationField(), "DELETE");
  const QImage confirm = photograph(sheet, "deletion-confirm");
  expectDrawn(confirm, sheet, *sheet.confirmationField());
  EXPECT_TRUE(sheet.buttonNamed("Delete account")->isEnabled());
}

}  // namespace
}  // namespace riduve
