// The mount manager's hooks over an installation's keychain and journal,
// without a mounted volume: nothing here needs FUSE.
#include "app/mount/journal_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shared/account/sign_out_error.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_run_hooks.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::CredentialScratch;

nlohmann::json bundleValues() {
  auto values = CredentialScratch::bundleValues();
  values["CFBundleIdentifier"] = "app.riduve.Riduve.dev";
  values["RiduveServiceEnvironment"] = "local";
  values["RiduveNativeShortName"] = "riduvetest";
  return values;
}

// ADD_FAILURE records the failure without throwing, so a step that returns normally never reaches
// the handler. An exception of another type is not caught here and leaves the helper.
void expectPendingChanges(const std::function<void()>& step) {
  try {
    step();
    ADD_FAILURE() << "passed";
  } catch (const NativeSignOutError& error) {
    EXPECT_EQ(error.value(), NativeSignOutError::Case::pendingChanges);
  }
}

class JournalHooksTest : public ::testing::Test {
 protected:
  JournalHooksTest() {
    writer_.writeTree({}, {{riduve::testing::idOf(0xA0, 1), writer_.access().rootDirectoryID, "a.txt", 3}});
  }

  void storeDeviceAndSeedJournal() {
    account_.credentialStore(id_).installDevice(writer_.access());
    // create_directory makes a single level, so state_ must already exist.
    fs::create_directory(journal_);
    // Replacing the mode leaves exactly 0700, whatever the umask gave the new directory.
    fs::permissions(journal_, fs::perms::owner_all, fs::perm_options::replace);
    // The lease is an unnamed temporary, gone at the end of this statement, so it does not block
    // the checks that follow.
    NativeFSJournalStore::Lease{journal_, true};  // "writer.lock", as the daemon leaves it
    NativeCollectionStore pages(journal_, writer_.access());
    NativeFSJournalStore(journal_).writeSeed(writer_.read(), id_, writer_.access(), pages);
  }

  // Members are built in declaration order and each uses earlier ones: account_ needs bundle_ and
  // scratch_, run_ points at account_, id_ and state_ come from run_, and hooks_ keeps references
  // to run_ and account_. Reordering them would read members not yet built.
  CredentialScratch scratch_;
  std::shared_ptr<const Bundle> bundle_ = std::make_shared<const Bundle>(scratch_.bundle(bundleValues()));
  riduve::testing::LocalRunHooks account_{bundle_, scratch_.keychain()};
  NativeRun run_{&account_, nullptr, bundle_};
  Uuid id_ = run_.currentInstallation();
  fs::path state_ = run_.stateDirectory(id_, true);
  fs::path journal_ = state_ / NativeFSJournalStore::kDirectoryName;
  riduve::testing::CatalogWriter writer_;
  FSKitJournalHooks hooks_{run_, account_};
};

TEST_F(JournalHooksTest, BindCheckAndDeviceAccessUseTheInstallationsState) {
  EXPECT_FALSE(hooks_.hasDeviceAccess(id_));
  hooks_.requireClean(id_);  // no journal yet

  storeDeviceAndSeedJournal();
  EXPECT_TRUE(hooks_.hasDeviceAccess(id_));
  const fs::path resource = hooks_.bindResource(id_);
  EXPECT_EQ(resource, state_ / "fskit-resource.json");
  std::ifstream in(resource, std::ios::binary);
  // The whole file is compared, so even a trailing newline after the installation's text would
  // fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), id_.text());
  hooks_.requireClean(id_);

  {
    // Holding the lease is the only change since the check that just passed, so it alone makes the
    // journal count as pending. The closing brace releases it, and the same check passes again.
    NativeFSJournalStore::Lease daemon(journal_, false);
    expectPendingChanges([&] { hooks_.requireClean(id_); });
  }
  hooks_.requireClean(id_);
  expectPendingChanges([&] { hooks_.throwPendingChanges(); });
}

// The mount manager's unmount and disconnect over these hooks, with a mount
// table that shows no volume of the installation.
TEST_F(JournalHooksTest, TheMountManagerChecksTheJournalThroughThem) {
  const fs::path table = state_ / "mountinfo";
  std::ofstream(table) << "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
  FSKitMount manager(run_, hooks_, FSKitMount::Configuration{bundle_, {}, state_, table});

  manager.disconnect(id_);  // no device access: nothing to do
  storeDeviceAndSeedJournal();
  manager.unmount(id_, false);
  // Taken after unmount, which has to find the journal free, and held to the end of the test. With
  // a device now stored, disconnect no longer returns early as it did above and meets the held
  // lease.
  NativeFSJournalStore::Lease daemon(journal_, false);
  expectPendingChanges([&] { manager.disconnect(id_); });
}

}  // namespace
}  // namespace riduve
