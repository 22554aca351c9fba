// The setup model with the application's own connection: the mount
// manager mounts the volume with the development flavour's file-system
// daemon over FUSE, against the development service on the "local"
// environment's fixed port (each ctest batch's own; by hand, run
// the program itself: the service fixture waits for /tmp/riduve-8793.lock
// on its own, and under `flock` of that file it would wait for itself).
// Finishing the setup writes the login item; another computer (a data
// directory and home of its own) recovers the account and reads its files;
// a deletion unmounts the volume. Skipped, with the reason, where FUSE is
// unusable.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/mount/testing/development_mount.h"
#include "app/onboarding/account_setup.h"
#include "app/onboarding/backup_steps.h"
#include "app/onboarding/deletion_steps.h"
#include "app/onboarding/local_service/mounted_installation.h"
#include "app/onboarding/setup_hooks.h"
#include "app/onboarding/setup_model_harness.h"
#include "app/shell/login_startup.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;
using riduve::testing::DevelopmentMount;
using riduve::testing::SetupModelHarness;

constexpr const char* kMountVoucher = "MNTDSETVPMNTDSETVP26";

// The delegate's report on login startup when setup completes.
std::optional<std::string> loginStartupMessage(LoginStartup& startup, bool enable) {
  if (!enable && !startup.isEnabled()) return std::nullopt;
  startup.setEnabled(enable);
  if (startup.isEnabled() == enable && !startup.errorMessage.get()) return std::nullopt;
  return startup.errorMessage.get().value_or("Login startup did not change.");
}

class MountedSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    char pattern[] = "/tmp/riduve-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    config_ = pattern;
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) savedConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ConnectedAccount::Options options;
    options.voucher = kMountVoucher;
    options.create = false;
    account_.emplace(options);
    installation_ = account_->newInstallation();
    mounted_.emplace(installation_->installationID(), account_->container());
  }
  void TearDown() override {
    harness_.reset();
    mounted_.reset();
    installation_.reset();
    account_.reset();
    if (config_.empty()) return;
    if (savedConfig_) ::setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    fs::remove_all(config_, ignored);
  }

  const Uuid& id() const { return installation_->installationID(); }
  FSKitMount& mount() { return mounted_->mount(); }
  // The mount manager refuses the main actor, which the test thread is
  // while the harness lives.
  std::optional<fs::path> mountedVolume() {
    return SetupModelHarness::offMain([&] { return mount().mountedVolume(id()); });
  }

  // The setup with the application's hooks over the real run and mount.
  SetupModelHarness& harness() {
    if (!harness_) {
      harness_ = std::make_unique<SetupModelHarness>(
          *installation_, Clock::system(), "", nullptr,
          [this](AccountSetupHooks& hooks) { riduve::testing::useMount(hooks, *mounted_); });
    }
    return *harness_;
  }

  void createWithVoucher() {
    SetupModelHarness& h = harness();
    h.run([](AccountSetup& setup) { setup.setVoucherCode(kMountVoucher); });
    h.run([](AccountSetup& setup) { setup.createAccount(); });
    ASSERT_EQ(h.fields().state, NativeSetupState::backupRequired) << h.fields().message.value_or("");
    words_ = confirmShownWords(h);
    ASSERT_EQ(h.fields().state, NativeSetupState::ready) << h.fields().message.value_or("");
  }

  // Passes the word check of the phrase on screen; returns its words.
  static std::vector<std::string> confirmShownWords(SetupModelHarness& h) {
    const std::vector<std::string> words = h.fields().words;
    h.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
    std::vector<std::string> answers;
    for (int position : h.fields().backupIndices) answers.push_back(words.at(static_cast<std::size_t>(position)));
    h.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
    return words;
  }

  // The twelve words the creation showed, as one phrase.
  std::string phrase() const {
    std::string text;
    for (const std::string& word : words_) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  // The mount table names the volume, and a file written there reads back.
  void expectServingVolume() {
    EXPECT_EQ(mountedVolume(), mounted_->volume());
    const fs::path file = mounted_->volume() / "hello.txt";
    std::ofstream(file) << "hello";
    EXPECT_EQ(riduve::testing::readText(file), "hello");
  }

  fs::path config_;
  std::optional<std::string> savedConfig_;
  std::optional<ConnectedAccount> account_;
  std::unique_ptr<ConnectedInstallation> installation_;
  std::optional<DevelopmentMount> mounted_;
  std::unique_ptr<SetupModelHarness> harness_;
  std::vector<std::string> words_;
};

TEST_F(MountedSetupTest, AVoucherCreationMountsTheVolumeAndFinishingWritesTheLoginItem) {
  createWithVoucher();
  expectServingVolume();
  SetupModelHarness& h = harness();
  EXPECT_EQ(h.fields().presentationProgress, RiduveSetupProgress::ordinaryCredentials);
  ASSERT_TRUE(h.fields().offersLoginStartup);

  const std::optional<fs::path> entry = AutostartLoginItem::entryFor("app.riduve.Riduve.dev");
  ASSERT_EQ(entry, config_ / "autostart" / "app.riduve.Riduve.dev.desktop");
  const fs::path program = fs::read_symlink("/proc/self/exe");
  AutostartLoginItem item(*entry, program, "Riduve Dev");
  LoginStartup startup(item);
  h.run([](AccountSetup& setup) { setup.setLaunchAtLogin(true); });
  EXPECT_TRUE(h.setup().completeSetup([&](bool enable) { return loginStartupMessage(startup, enable); }));
  EXPECT_FALSE(h.fields().loginStartupMessage);
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  std::ifstream in(*entry);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), AutostartLoginItem::entryText(program, "Riduve Dev"));
  EXPECT_EQ(h.offMainActorViolations(), 0);
}

TEST_F(MountedSetupTest, ARetriedConnectionMountsTheVolumeAgain) {
  // As at the next launch: the volume was unmounted, the account stays.
  createWithVoucher();
  SetupModelHarness::offMain([&] { mount().unmount(id(), false); });
  ASSERT_FALSE(mountedVolume());
  harness().run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness().fields().state, NativeSetupState::ready) << harness().fields().message.value_or("");
  expectServingVolume();
}

TEST_F(MountedSetupTest, SigningOutWaitsForTheVolumesChangesThenUnmountsIt) {
  createWithVoucher();
  expectServingVolume();  // leaves a file waiting for its upload
  harness().run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness().fields().state, NativeSetupState::ready);
  EXPECT_EQ(harness().fields().message,
            "Finish syncing your pending changes before signing out. Your files and keys are kept.");
  EXPECT_EQ(mountedVolume(), mounted_->volume());

  SetupModelHarness::offMain([&] { mount().sync(id()); });
  harness().run([](AccountSetup& setup) { setup.signOut(); });
  EXPECT_EQ(harness().fields().state, NativeSetupState::signedOut) << harness().fields().message.value_or("");
  EXPECT_FALSE(mountedVolume());
  EXPECT_EQ(harness().offMainActorViolations(), 0);
}

TEST_F(MountedSetupTest, AnotherComputerRecoversTheAccountAndSeesItsFiles) {
  createWithVoucher();
  expectServingVolume();
  SetupModelHarness::offMain([&] { mount().sync(id()); });
  // This computer stops; the other computer's data directory is the
  // current one from here on.
  harness_.reset();
  mounted_.reset();

  auto other = std::make_unique<riduve::testing::OtherComputer>(*account_);
  {
    SetupModelHarness h(other->installation(), Clock::system(), "", nullptr,
                        [&](AccountSetupHooks& hooks) { riduve::testing::useMount(hooks, other->mounted()); });
    h.run([](AccountSetup& setup) { setup.beginRecovery(); });
    h.run([&](AccountSetup& setup) { setup.recover(phrase()); });
    EXPECT_EQ(h.fields().state, NativeSetupState::ready) << h.fields().message.value_or("");
    EXPECT_EQ(h.offMainActorViolations(), 0);
  }
  EXPECT_EQ(other->mountedVolume(), other->mounted().volume());
  EXPECT_EQ(riduve::testing::readText(other->mounted().volume() / "hello.txt"), "hello");
  const nlohmann::json state = account_->control(
      "/dev/state", {{"account", NativeProfile::hex(other->installation().device().identity.account)}});
  EXPECT_EQ(state["state"]["roster"].size(), 2u);
  const fs::path volume = other->mounted().volume();
  other.reset();
  EXPECT_FALSE(riduve::testing::mountedAt(volume));
}

TEST_F(MountedSetupTest, DeletingTheAccountUnmountsTheVolumeAndLeavesNothingHereNorAtTheService) {
  createWithVoucher();
  expectServingVolume();  // a change still waiting for its upload
  SetupModelHarness& h = harness();
  const std::string account =
      SetupModelHarness::offMain([&] { return NativeProfile::hex(installation_->device().identity.account); });
  std::optional<crypto::SecretBytes> entropy;
  h.run([&](AccountSetup& setup) {
    setup.unlockKeys(phrase(), [&](crypto::SecretBytes* unlocked, std::exception_ptr) {
      if (unlocked) entropy.emplace(std::move(*unlocked));
    });
  });
  ASSERT_TRUE(entropy);
  std::optional<AccountDeletionOutcome> outcome;
  h.run([&](AccountSetup& setup) {
    setup.deleteAccount(std::move(*entropy), [&](AccountDeletionOutcome result) { outcome = result; });
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, AccountDeletionOutcome::Case::deleted);
  EXPECT_EQ(h.fields().state, NativeSetupState::welcome);
  EXPECT_EQ(h.fields().message, "Your Riduve account and everything Riduve kept on this computer are deleted.");
  EXPECT_FALSE(mountedVolume());
  EXPECT_FALSE(riduve::testing::mountedAt(mounted_->volume()));
  EXPECT_FALSE(SetupModelHarness::offMain([&] { return installation_->store().loadDevice(); }));
  EXPECT_FALSE(fs::exists(installation_->stateDirectory() / "checkpoint.json"));
  EXPECT_TRUE(account_->control("/dev/state", {{"account", account}})["state"]["deleted"].get<bool>());
  harness_.reset();

  // The phrase no longer opens anything at the service.
  auto elsewhere = account_->newInstallation();
  SetupModelHarness again(*elsewhere);
  again.run([](AccountSetup& setup) { setup.beginRecovery(); });
  again.run([&](AccountSetup& setup) { setup.recover(phrase()); });
  EXPECT_NE(again.fields().state, NativeSetupState::ready);
  EXPECT_EQ(again.fields().message, "Riduve couldn’t verify account access. Try again with your recovery phrase.");
  EXPECT_TRUE(again.fields().messageIsError);
  EXPECT_FALSE(SetupModelHarness::offMain([&] { return elsewhere->store().loadDevice(); }));
}

// A setup killed after each durable step (draft saved, backup confirmed,
// create answered), each on a computer of its own, converges when started
// again: the same twelve words, one account at the service and its volume
// mounted.
TEST_F(MountedSetupTest, ASetupKilledAfterEachDurableStepConvergesWhenStartedAgain) {
  const std::pair<std::string, std::string> runs[] = {{"draftSaved", "23456789ABCDEFGHJKMA"},
                                                      {"backupConfirmed", "23456789ABCDEFGHJKMB"},
                                                      {"createAnswered", "23456789ABCDEFGHJKMC"}};
  for (const auto& run : runs) {
    const std::string& stop = run.first;
    const std::string& voucher = run.second;
    SCOPED_TRACE(stop);
    account_->control("/dev/voucher", {{"code", voucher}, {"bytes", 1000000000}, {"days", 30}});
    auto computer = std::make_unique<riduve::testing::OtherComputer>(*account_);
    const auto application = [&](AccountSetupHooks& hooks) {
      riduve::testing::useMount(hooks, computer->mounted());
    };
    SetupModelHarness::inChild([&] {
      SetupModelHarness h(computer->installation(), Clock::system(), stop, nullptr, application);
      h.run([&](AccountSetup& setup) { setup.setVoucherCode(voucher); });
      h.run([](AccountSetup& setup) { setup.createAccount(); });
      if (stop != "draftSaved") confirmShownWords(h);
    });
    const std::optional<NativeSetupDraft> draft = computer->installation().store().loadDraft();
    ASSERT_TRUE(draft);
    const std::vector<std::string> words = SetupBackup::phraseOf(*draft, riduve::testing::setupWordList());
    {
      SetupModelHarness h(computer->installation(), Clock::system(), "", nullptr, application);
      h.run([](AccountSetup& setup) { setup.retryConnection(); });
      if (!draft->backupConfirmed) {
        EXPECT_EQ(h.fields().words, words);
        confirmShownWords(h);
      }
      EXPECT_EQ(h.fields().state, NativeSetupState::ready) << h.fields().message.value_or("");
    }
    EXPECT_EQ(computer->mountedVolume(), computer->mounted().volume());
    const nlohmann::json state =
        account_->control("/dev/state", {{"account", NativeProfile::hex(draft->access.identity.account)}});
    EXPECT_TRUE(state["state"]["exists"].get<bool>());
    EXPECT_EQ(state["state"]["roster"].size(), 1u);
    const fs::path volume = computer->mounted().volume();
    computer.reset();
    EXPECT_FALSE(riduve::testing::mountedAt(volume));
  }
}

}  // namespace
}  // namespace riduve
