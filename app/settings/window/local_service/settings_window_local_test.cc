// The settings window over the application's live models, against the
// development service in the "local" environment, whose fixed port ctest
// gives each batch to itself; the service's fixture takes
// /tmp/riduve-8793.lock itself, so a run by hand needs no `flock` around it
// (that would wait on itself). The installation is connected through the
// setup with the application's own hooks, so its volume is a real FUSE
// mount of the development flavour's daemon, and the storage status reads
// it as the application does. Clicks and keys go through Qt's test
// functions on the offscreen platform. Skipped, with the reason, where FUSE
// is unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mount/testing/development_mount.h"
#include "app/onboarding/account_setup.h"
#include "app/onboarding/local_service/mounted_installation.h"
#include "app/onboarding/setup_hooks.h"
#include "app/onboarding/setup_model_harness.h"
#include "app/onboarding/window/local_service/setup_window_session.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "app/settings/settings_account.h"
#include "app/settings/settings_bindings.h"
#include "app/settings/window/deletion_views.h"
#include "app/settings/window/settings_window.h"
#include "app/settings/window/storage_sections.h"
#include "app/settings/window/testing/settings_fakes.h"
#include "app/status/storage_model.h"
#include "app/status/testing/mounted_storage_services.h"
#include "platform/notice/notice_centre.h"
#include "platform/ui/testing/ui_test.h"
#include "shared/account/testing/connected_account.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/account_operations.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;
using riduve::testing::DevelopmentMount;
using riduve::testing::SetupModelHarness;
using riduve::testing::waitUntil;
using ::testing::ElementsAre;
using Step = RiduveDeletionFlow::Step;

constexpr const char* kCreationVoucher = "STNGSWNDSTNGSWND2345";
constexpr std::uint64_t kGB = 1'000'000'000;
constexpr std::int64_t kDay = 86'400;

using MountedServices = riduve::testing::MountedStorageServices;

// The application's passkey sheets, which also keep the credentials the
// deletion reports as removed (the sheets themselves only log them).
class RecordingCeremony final : public NativePasskeyCeremony {
 public:
  explicit RecordingCeremony(NativePasskeyCeremony& sheets) : sheets_(sheets) {}

  NativePasskeyCredential registerPasskey(const NativePasskeyRegistration& request) override {
    return sheets_.registerPasskey(request);
  }
  NativePasskeySignIn assertPasskey(const NativePasskeyAssertion& request) override {
    return sheets_.assertPasskey(request);
  }
  void cancel() override { sheets_.cancel(); }
  void reportRemoved(const std::vector<crypto::Bytes>& credentials) override {
    sheets_.reportRemoved(credentials);
    std::lock_guard lock(mutex_);
    reports_.push_back(credentials);
  }
  std::vector<std::vector<crypto::Bytes>> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  NativePasskeyCeremony& sheets_;
  mutable std::mutex mutex_;
  std::vector<std::vector<crypto::Bytes>> reports_;
};

class SettingsWindowLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    // Made off the main actor: the stores and the mount manager refuse it.
    SetupModelHarness::offMain([this] {
      ConnectedAccount::Options options;
      options.voucher = kCreationVoucher;
      account_.emplace(options);
      ConnectedInstallation& first = account_->first();
      NativeFSJournalStore(first.stateDirectory() / NativeFSJournalStore::kDirectoryName)
          .seed(first.snapshot().checkpoint, first.snapshot().access, first.snapshot().collection, first.client());
      mounted_.emplace(first.installationID(), account_->container());
      services_.emplace(first, mounted_->mount());
      centre_.emplace(NoticeCentre::inContainer(account_->container()));
    });
    ui::testing::testApplication();
  }
  void TearDown() override {
    window_.reset();
    if (model_) model_->stopService();
    model_.reset();
    settingsAccount_.reset();
    if (setup_) waitUntil([this] { return setup_->idle(); });
    setup_.reset();
    SetupModelHarness::offMain([this] {
      services_.reset();
      mounted_.reset();
      account_.reset();
    });
  }

  ConnectedInstallation& installation() { return account_->first(); }
  const Uuid& id() { return installation().installationID(); }
  std::string accountHex() { return account_->accountHex(); }
  std::optional<fs::path> mountedVolume() {
    return SetupModelHarness::offMain([&] { return mounted_->mount().mountedVolume(id()); });
  }
  nlohmann::json serviceState() { return account_->control("/dev/state", {{"account", accountHex()}})["state"]; }
  // The names of the requests the service saw since the last call.
  std::vector<std::string> requests() { return ConnectedAccount::requestNames(account_->takeLog()); }

  // The setup with the application's hooks over the real run and mount,
  // connected (the volume mounted), the storage status started over it and
  // the window over both, with the page models bound as the application
  // binds them.
  void openWindow(NativePasskeyCeremony* passkeys = nullptr) {
    AccountSetupHooks hooks;
    riduve::testing::useMount(hooks, *mounted_);
    hooks.signOutCheckpoint = [](NativeAccountClient& client, const NativeDeviceAccess& access) {
      return SetupHooks::journalCheckpoint(client, access);
    };
    hooks.seedJournal = [](NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
      SetupHooks::seedJournal(client, snapshot);
    };
    hooks.requireCleanJournal = [](NativeAccountClient& client, const NativeDeviceAccess& access) {
      SetupHooks::requireCleanJournal(client, access);
    };
    hooks.analytics = [](const RiduveAnalyticsEvent&) {};
    setup_ = std::make_unique<AccountSetup>(installation().store(), installation().client(),
                                            riduve::testing::setupWordList(), passkeys, std::move(hooks),
                                            Clock::system());
    setup_->retryConnection();
    ASSERT_TRUE(waitUntil([this] { return setup_->idle(); }));
    ASSERT_EQ(setup_->fields().state, NativeSetupState::ready) << setup_->fields().message.value_or("");
    ASSERT_EQ(mountedVolume(), mounted_->volume());

    StorageModel::Configuration configuration;
    configuration.services = borrowedServices(*services_);
    configuration.notices = &*centre_;
    configuration.changedNotificationName = mounted_->mount().changedNotificationName(id());
    model_ = StorageModel::create(id(), std::nullopt, false, configuration);
    model_->startService();
    ASSERT_TRUE(settleModel());

    settingsAccount_ = std::make_unique<SetupSettingsAccount>(*setup_);
    RiduveSettingsConfiguration window =
        riduve::testing::inertConfiguration(*model_, *settingsAccount_, startup_, keptPage_);
    window.makeRedemption = [this] { return makeRedemption(*setup_, *model_, Clock::system()); };
    window.makeResize = [this] { return makeResize(*setup_, *model_, Clock::system()); };
    window.makeDeletion = [this, passkeys] {
      return makeDeletion(*setup_, *model_, passkeys, riduve::testing::setupWordList(), [this] { ++leaves_; },
                          [this] { setup_->setPasskeyActivity(std::nullopt); });
    };
    window.signOut = [this] { ++signOuts_; };
    window_ = std::make_unique<RiduveSettingsWindow>(std::move(window));
    window_->show();
    window_->refreshNow();
  }

  // Turns the event loop until the storage status has no pass running;
  // settle() also until the setup and the section (`busy`) are idle.
  bool settleModel() {
    return waitUntil([this] { return !model_->refreshEvents().hasTask() && !model_->busy.get(); });
  }
  bool settle(const std::function<bool()>& busy) {
    return waitUntil([&] { return !busy() && setup_->idle() && !model_->refreshEvents().hasTask(); });
  }

  // Runs one request of the setup and turns the event loop until it
  // answers; the result, or nothing after a failure.
  template <class R, class Start>
  std::optional<R> answer(Start&& start) {
    std::optional<R> result;
    bool answered = false;
    start([&](R* value, std::exception_ptr) {
      if (value != nullptr) result.emplace(std::move(*value));
      answered = true;
    });
    EXPECT_TRUE(waitUntil([&] { return answered && setup_->idle(); }));
    return result;
  }
  // Adds a passkey as the passkey settings do: the words unlock the keys,
  // the authenticator registers, and the service records it under `name`.
  std::optional<NativePasskeyCredential> addPasskey(const std::string& name) {
    std::optional<crypto::SecretBytes> entropy =
        answer<crypto::SecretBytes>([&](auto reply) { setup_->unlockKeys(account_->phrase(), std::move(reply)); });
    std::optional<std::vector<NativePasskeyEntry>> existing = answer<std::vector<NativePasskeyEntry>>(
        [&](auto reply) { setup_->fetchPasskeys(std::move(reply)); });
    if (!entropy || !existing) return std::nullopt;
    std::optional<NativePasskeyCredential> credential = answer<NativePasskeyCredential>(
        [&](auto reply) { setup_->registerPasskey(*existing, std::move(reply)); });
    if (!credential) return std::nullopt;
    std::optional<std::vector<NativePasskeyEntry>> added =
        answer<std::vector<NativePasskeyEntry>>([&](auto reply) {
          setup_->addPasskey(*credential, name, std::move(*entropy), std::move(reply));
        });
    setup_->setPasskeyActivity(std::nullopt);
    if (!added) return std::nullopt;
    return credential;
  }

  std::optional<ConnectedAccount> account_;
  std::optional<DevelopmentMount> mounted_;
  std::optional<MountedServices> services_;
  std::optional<NoticeCentre> centre_;
  // The software authenticator behind the application's passkey sheets.
  std::unique_ptr<RiduvePasskeySheets> sheets_;
  std::unique_ptr<RecordingCeremony> ceremony_;
  std::unique_ptr<AccountSetup> setup_;
  std::shared_ptr<StorageModel> model_;
  std::unique_ptr<SetupSettingsAccount> settingsAccount_;
  riduve::testing::FakeLoginItem loginItem_;
  LoginStartup startup_{loginItem_};
  std::string keptPage_ = "storage";
  std::unique_ptr<RiduveSettingsWindow> window_;
  int leaves_ = 0;
  int signOuts_ = 0;
};

// The requests of one operation of a settings section, among those the
// storage status sends beside it: one access refresh (a discovery, then at
// least six reads of the account's state), then `request` once, and with
// `timelineAfter` the storage status reading the timeline again after it.
// (Alone, an operation is exactly the discovery, six reads and `request`.)
void expectOneOperation(const std::vector<std::string>& names, const std::string& request,
                        bool timelineAfter = false) {
  std::string joined;
  for (const std::string& name : names) joined += name + " ";
  SCOPED_TRACE(joined);
  EXPECT_EQ(std::count(names.begin(), names.end(), "discover"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), request), 1);
  const auto discovery = std::find(names.begin(), names.end(), "discover");
  const auto sent = std::find(names.begin(), names.end(), request);
  ASSERT_LT(discovery, sent);
  EXPECT_GE(std::count(discovery, sent, "read-state"), 6);
  if (timelineAfter) {
    EXPECT_NE(std::find(sent, names.end(), "riduve-entitlement-v1/timeline"), names.end());
  }
}
bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(SettingsWindowLocal, VouchersAndResizingChangeTheGrantAtTheService) {
  openWindow();
  if (HasFatalFailure()) return;
  const nlohmann::json created = serviceState();
  ASSERT_EQ(created["allowance"].get<std::uint64_t>(), 1 * kGB);
  const std::int64_t firstEnd = created["end"].get<std::int64_t>();

  RiduveRedeemSection& redeem = *window_->redeemSection();
  auto check = [&](const char* code) {
    redeem.codeField()->clear();
    QTest::keyClicks(redeem.codeField(), code);
    redeem.checkButton()->click();
    return settle([&] { return redeem.redemption().busy.get(); });
  };
  auto problemTitle = [&] {
    const std::optional<RiduveProblem>& problem = redeem.redemption().message.get();
    return problem ? problem->title : std::string("(none)");
  };

  // A larger voucher: the offer and its comparison, then the redemption.
  account_->control("/dev/voucher", {{"code", "MRSTRGMRSTRGMRSTRG26"}, {"bytes", 2 * kGB}, {"days", 30}});
  requests();
  ASSERT_TRUE(check("MRSTR-GMRST-RGMRS-TRG26"));
  ASSERT_NE(redeem.redemption().offer(), nullptr) << problemTitle();
  const NativeVoucherOffer offer = *redeem.redemption().offer();
  EXPECT_EQ(offer.current.allowance, 1 * kGB);
  EXPECT_EQ(offer.after.allowance, 2 * kGB);
  ASSERT_NE(redeem.comparison(), nullptr);
  EXPECT_EQ(redeem.comparison()->cell(1, 1), "1 GB");
  EXPECT_EQ(redeem.comparison()->cell(1, 2), "2 GB");
  EXPECT_EQ(redeem.summary()->text(), "This voucher adds 2 GB for 30 days.");
  expectOneOperation(requests(), "riduve-entitlement-v1/preview");

  ASSERT_NE(redeem.redeemButton(), nullptr);
  redeem.redeemButton()->click();
  ASSERT_TRUE(settle([&] { return redeem.redemption().busy.get(); }));
  ASSERT_TRUE(std::holds_alternative<RiduveRedemption::Redeemed>(redeem.redemption().stage.get())) << problemTitle();
  const NativeStorageGrant redeemed = std::get<RiduveRedemption::Redeemed>(redeem.redemption().stage.get()).redemption.storage;
  EXPECT_EQ(redeemed.allowance, 2 * kGB);
  const nlohmann::json grown = serviceState();
  EXPECT_EQ(grown["allowance"].get<std::uint64_t>(), 2 * kGB);
  EXPECT_EQ(grown["end"].get<double>(), redeemed.endsAt);
  EXPECT_GT(grown["end"].get<std::int64_t>(), firstEnd);
  // One redemption: the access refresh, the redemption, then the storage
  // status reads the timeline again.
  expectOneOperation(requests(), "riduve-entitlement-v1/redeem", true);

  // An unknown code; one that would add less than a day.
  redeem.anotherButton()->click();
  ASSERT_TRUE(check("NKNWNCDNKNWNCDNKNW26"));
  EXPECT_EQ(problemTitle(), "Code can’t be redeemed");
  account_->control("/dev/voucher", {{"code", "SMXXVCHRSMXXVCHRSM26"}, {"bytes", 1 * kGB}, {"days", 1}});
  ASSERT_TRUE(check("SMXXVCHRSMXXVCHRSM26"));
  EXPECT_EQ(problemTitle(), "Voucher not used");

  // The redemption's answer is lost after it took effect, on every send:
  // the outcome is unknown, and the code, checked again, reads as used. (A
  // single lost answer is recovered by the resend, which the service
  // answers from its replay cache.)
  account_->control("/dev/voucher", {{"code", "DRPPDNSWRDRPPDNSWR26"}, {"bytes", 4 * kGB}, {"days", 30}});
  ASSERT_TRUE(check("DRPPDNSWRDRPPDNSWR26"));
  ASSERT_NE(redeem.redeemButton(), nullptr) << problemTitle();
  account_->control("/dev/fault", {{"match", {{"label", "riduve-entitlement-v1"}, {"purpose", "redeem"}}},
                                   {"count", 5},
                                   {"action", {{"applyThen", "drop"}}}});
  redeem.redeemButton()->click();
  ASSERT_TRUE(settle([&] { return redeem.redemption().busy.get(); }));
  EXPECT_EQ(problemTitle(), "Couldn’t confirm the redemption");
  account_->control("/dev/faults/clear", nlohmann::json::object());
  EXPECT_EQ(serviceState()["allowance"].get<std::uint64_t>(), 4 * kGB);
  ASSERT_NE(redeem.cancelButton(), nullptr);
  redeem.cancelButton()->click();
  ASSERT_TRUE(check("DRPPDNSWRDRPPDNSWR26"));
  EXPECT_EQ(problemTitle(), "Code already used");

  // Resizing: the editor opens at the current size, a smaller one lasts
  // longer, and the service applies the proposed grant.
  const nlohmann::json before = serviceState();
  const std::uint64_t allowance = before["allowance"].get<std::uint64_t>();
  RiduveResizeSection* resize = window_->resizeSection();
  ASSERT_NE(resize, nullptr);
  ASSERT_NE(resize->openButton(), nullptr);
  requests();
  resize->openButton()->click();
  ASSERT_TRUE(settle([&] { return resize->resize().busy.get(); }));
  ASSERT_NE(resize->sizeField(), nullptr);
  expectOneOperation(requests(), "riduve-entitlement-v1/resize-preview");
  EXPECT_EQ(resize->resize().gigabytes.get(), static_cast<std::int64_t>(allowance / kGB));
  resize->sizeField()->setText("1");
  Q_EMIT resize->sizeField()->editingFinished();
  ASSERT_TRUE(resize->changeButton()->isEnabled());
  EXPECT_EQ(resize->comparison()->cell(1, 2), "1 GB");
  const NativeStorageGrant proposed = resize->resize().offer()->after;
  requests();
  resize->changeButton()->click();
  ASSERT_TRUE(settle([&] { return resize->resize().busy.get(); }));
  ASSERT_TRUE(std::holds_alternative<RiduveResize::Resized>(resize->resize().stage.get()));
  const nlohmann::json resized = serviceState();
  EXPECT_EQ(resized["allowance"].get<std::uint64_t>(), 1 * kGB);
  EXPECT_EQ(resized["end"].get<double>(), proposed.endsAt);
  EXPECT_GT(resized["end"].get<std::int64_t>(), before["end"].get<std::int64_t>());
  expectOneOperation(requests(), "riduve-entitlement-v1/resize", true);
  ASSERT_NE(resize->doneButton(), nullptr);
  resize->doneButton()->click();

  // The grant changes at the service while the editor is open: the change
  // is refused with the fresh offer.
  resize = window_->resizeSection();
  resize->openButton()->click();
  ASSERT_TRUE(settle([&] { return resize->resize().busy.get(); }));
  resize->sizeField()->setText("2");
  Q_EMIT resize->sizeField()->editingFinished();
  ASSERT_TRUE(resize->changeButton()->isEnabled());
  const std::int64_t changedEnd = resized["end"].get<std::int64_t>() - 20 * kDay;
  account_->control("/dev/grant", {{"account", accountHex()}, {"allowance", 1 * kGB}, {"end", changedEnd}});
  resize->changeButton()->click();
  ASSERT_TRUE(settle([&] { return resize->resize().busy.get(); }));
  ASSERT_TRUE(resize->resize().message.get().has_value());
  EXPECT_EQ(resize->resize().message.get()->title, "The end date changed");
  ASSERT_NE(resize->resize().offer(), nullptr);
  EXPECT_EQ(resize->resize().offer()->current.endsAt, static_cast<double>(changedEnd));
  EXPECT_EQ(serviceState()["end"].get<std::int64_t>(), changedEnd);

  // "Sign out…" hands over to the application's sign-out.
  ASSERT_NE(window_->signOutButton(), nullptr);
  window_->signOutButton()->click();
  EXPECT_EQ(signOuts_, 1);
}

// Types `phrase` into the deletion sheet's words and unlocks with them.
void unlockWithWords(RiduveDeleteAccountSheet& sheet, RiduveAccountDeletion& deletion, std::string phrase) {
  RecoveryPhraseInput input;
  input.setWord(phrase, 0);
  wipeText(phrase);
  deletion.phraseInput = input;
  ASSERT_NE(sheet.buttonNamed("Unlock with these words"), nullptr);
  sheet.buttonNamed("Unlock with these words")->click();
}

TEST_F(SettingsWindowLocal, DeletionWithTheWordsIsKeptWhileAFileIsOpenAndAnUnconfirmedOneEndsAtTheReconnection) {
  openWindow();
  if (HasFatalFailure()) return;
  RiduveDeleteAccountSection& section = *window_->deletionSection();
  RiduveAccountDeletion& deletion = section.deletion();
  RiduveDeleteAccountSheet& sheet = *section.sheet();
  auto pressed = [&](const char* title) {
    QPushButton* button = sheet.buttonNamed(title);
    EXPECT_NE(button, nullptr) << title;
    if (button != nullptr) button->click();
    return button != nullptr;
  };
  auto confirm = [&] {
    QTest::keyClicks(sheet.confirmationField(), "DELETE");
    requests();
    ASSERT_TRUE(pressed("Delete account"));
    ASSERT_TRUE(waitUntil([&] { return deletion.flow->step != Step::running && setup_->idle(); }));
  };

  section.deleteButton()->click();
  ASSERT_TRUE(waitUntil([&] { return deletion.facts->has_value(); }));
  EXPECT_EQ(deletion.facts->value().grant->allowance, 1 * kGB);
  ASSERT_TRUE(pressed("Continue"));
  ASSERT_TRUE(deletion.phraseMode());
  unlockWithWords(sheet, deletion, account_->phrase());
  ASSERT_TRUE(waitUntil([&] { return deletion.flow->step != Step::unlock || deletion.message->has_value(); }));
  ASSERT_EQ(deletion.flow->step, Step::confirm) << deletion.message->value_or("");

  // A file held open on the volume keeps the volume mounted: nothing is
  // deleted and the storage status runs again.
  const fs::path held = mounted_->volume() / "held.txt";
  const int fd = ::open(held.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  confirm();
  ::close(fd);
  ASSERT_EQ(deletion.flow->step, Step::kept);
  EXPECT_EQ(deletion.flow->keptText,
            "Close files open from Riduve, then try again. Your files on this computer are kept.");
  EXPECT_TRUE(sheet.shownTexts().contains(
      "Close files open from Riduve, then try again. Your files on this computer are kept."));
  EXPECT_FALSE(holds(requests(), "riduve-deletion-v1/delete"));
  EXPECT_TRUE(serviceState()["exists"].get<bool>());
  EXPECT_FALSE(serviceState()["deleted"].get<bool>());
  EXPECT_EQ(mountedVolume(), mounted_->volume());
  EXPECT_TRUE(model_->serviceStarted());

  // The deletion's answer is lost on every send and the account cannot be
  // probed: whether it is gone is not known.
  ASSERT_TRUE(pressed("Try again"));
  ASSERT_EQ(deletion.flow->step, Step::confirm);
  account_->control("/dev/fault", {{"match", {{"label", "riduve-deletion-v1"}}},
                                   {"count", 10},
                                   {"action", {{"applyThen", "drop"}}}});
  account_->control("/dev/fault", {{"match", {{"kind", "discover"}}},
                                   {"skip", 1},
                                   {"count", 10},
                                   {"action", {{"status", 503}}}});
  confirm();
  account_->control("/dev/faults/clear", nlohmann::json::object());
  ASSERT_EQ(deletion.flow->step, Step::unconfirmed);
  const std::vector<std::string> unconfirmed = requests();
  EXPECT_TRUE(holds(unconfirmed, "riduve-deletion-v1/delete"));
  EXPECT_EQ(unconfirmed.back(), "discover");
  EXPECT_TRUE(serviceState()["deleted"].get<bool>());
  EXPECT_FALSE(mountedVolume());
  EXPECT_TRUE(SetupModelHarness::offMain([&] { return installation().store().loadDevice().has_value(); }));
  EXPECT_TRUE(fs::exists(installation().stateDirectory() / "delete-account.json"));

  // Close reconnects: the account answers discovery no more, so this
  // computer's account goes too and the application leaves it.
  ASSERT_TRUE(pressed("Close"));
  EXPECT_FALSE(deletion.presented.get());
  ASSERT_TRUE(waitUntil([&] { return leaves_ > 0 && setup_->idle(); }));
  EXPECT_THAT(requests(), ElementsAre("discover"));
  EXPECT_EQ(leaves_, 1);
  EXPECT_FALSE(mountedVolume());
  EXPECT_FALSE(SetupModelHarness::offMain([&] { return installation().store().loadDevice().has_value(); }));
  EXPECT_FALSE(fs::exists(installation().stateDirectory() / "delete-account.json"));
  EXPECT_FALSE(deletion.presented.get());
}

TEST_F(SettingsWindowLocal, DeletionWithAPasskeyRemovesTheAccountAndReportsItsPasskeysInOrder) {
  sheets_ = std::make_unique<RiduvePasskeySheets>(
      std::make_unique<SoftwareAuthenticator>(account_->dataDirectory() / "authenticator"), nullptr);
  ceremony_ = std::make_unique<RecordingCeremony>(*sheets_);
  openWindow(ceremony_.get());
  if (HasFatalFailure()) return;
  const std::optional<NativePasskeyCredential> laptop = addPasskey("Laptop");
  const std::optional<NativePasskeyCredential> desk = addPasskey("Desk");
  ASSERT_TRUE(laptop && desk);
  ASSERT_EQ(serviceState()["passkeys"].size(), 2u);

  RiduveDeleteAccountSection& section = *window_->deletionSection();
  RiduveAccountDeletion& deletion = section.deletion();
  RiduveDeleteAccountSheet& sheet = *section.sheet();
  // The storage status answered for another account: the grant is left
  // out and the storage line says only what any grant would lose.
  account_->control("/dev/fault", {{"match", {{"label", "riduve-entitlement-v1"}, {"purpose", "status"}}},
                                   {"count", 1},
                                   {"action", {{"applyThen", "replace"},
                                               {"element", 3},
                                               {"value", std::string(accountHex().size(), '0')}}}});
  section.deleteButton()->click();
  ASSERT_TRUE(waitUntil([&] { return deletion.facts->has_value() && setup_->idle(); }));
  EXPECT_FALSE(deletion.facts->value().grant.has_value());
  EXPECT_TRUE(sheet.shownTexts().contains("Your storage and any time left on it, with no refund"));
  ASSERT_TRUE(deletion.credentials().has_value());
  EXPECT_EQ(*deletion.credentials(), (std::vector<crypto::Bytes>{laptop->id, desk->id}));
  sheet.buttonNamed("Continue")->click();
  ASSERT_FALSE(deletion.phraseMode());
  ASSERT_NE(sheet.buttonNamed("Unlock with a passkey"), nullptr);
  sheet.buttonNamed("Unlock with a passkey")->click();
  ASSERT_TRUE(waitUntil([&] { return !deletion.unlocking.get() && setup_->idle(); }));
  ASSERT_EQ(deletion.flow->step, Step::confirm)
      << (deletion.failure->has_value() ? deletion.failure->value().headline : "");
  EXPECT_FALSE(setup_->fields().passkeyActivity);

  QTest::keyClicks(sheet.confirmationField(), "DELETE");
  requests();
  sheet.buttonNamed("Delete account")->click();
  ASSERT_TRUE(waitUntil([&] { return deletion.flow->step != Step::running && setup_->idle(); }));
  ASSERT_EQ(deletion.flow->step, Step::deleted);
  EXPECT_EQ(requests().back(), "riduve-deletion-v1/delete");
  EXPECT_TRUE(serviceState()["deleted"].get<bool>());
  EXPECT_FALSE(mountedVolume());
  EXPECT_FALSE(SetupModelHarness::offMain([&] { return installation().store().loadDevice().has_value(); }));
  EXPECT_FALSE(deletion.holdsEntropy());
  // Both passkeys are reported gone, once, in the account's order.
  ASSERT_TRUE(waitUntil([&] { return !ceremony_->reports().empty(); }));
  EXPECT_EQ(ceremony_->reports(), (std::vector<std::vector<crypto::Bytes>>{{laptop->id, desk->id}}));

  EXPECT_EQ(leaves_, 0);
  sheet.buttonNamed("Done")->click();
  EXPECT_EQ(leaves_, 1);
  EXPECT_FALSE(deletion.presented.get());
}

}  // namespace
}  // namespace riduve
