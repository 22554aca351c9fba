/*
 * Assembles an installation on a file keychain and opens its client through the run hooks, with
 * helpers to stop deletions and inspect directories. The constructor settles the state directory
 * before opening the client, and signIn then uses that client and a store over the same keychain.
 */
#include "shared/account/testing/keychain_installation.h"

#include <fstream>

#include "shared/account/keychain_credentials.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

void StoppingBackend::deleteItem(std::string_view item) {
  // Throws before reaching the inner backend, so the item is still there afterwards.
  if (failDeletes) throw Stopped();
  inner_->deleteItem(item);
}

std::set<std::string> entryNames(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

const NativeDeviceAccess& SnapshotFreeRunHooks::snapshotAccess(const NativeAccountSnapshot&) const {
  throw NativeFailure::unavailable();
}

KeychainInstallation::KeychainInstallation(const std::string& endpoint, NativeServiceEnvironment environment,
                                           NativeAccountClient::Options options, bool inAppGroup)
    : bundle_(std::make_shared<const Bundle>(scratch_.bundle())),
      directory_(scratchDirectory_.path()),
      hooks_(bundle_, scratch_.keychain(), options) {
  if (inAppGroup) {
    directory_ = scratch_.container() / "NativeAccount" / installationID().text();
    std::filesystem::create_directories(directory_);
    // Walks from the installation's directory up to and including the container, three levels in
    // all, and leaves each open to its owner only. create_directories alone would leave the modes
    // to the process umask.
    for (auto path = directory_; path != scratch_.container().parent_path(); path = path.parent_path()) {
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
  }
  client_ = hooks_.openAccountClient({*Url::parse(endpoint), installationID(), directory_, environment});
}

std::shared_ptr<NativeCredentialBackend> KeychainInstallation::backend() const {
  return std::make_shared<NativeKeychainCredentials>(installationID(), *bundle_, scratch_.keychain());
}

CreatedAccount KeychainInstallation::signIn() {
  CreatedAccount account = createAccount(client());
  // Runs only once the service has accepted the account, so a failed creation leaves no device in
  // the keychain.
  store().installDevice(account.access());
  return account;
}

}  // namespace riduve::testing
