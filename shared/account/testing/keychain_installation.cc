#include "shared/account/testing/keychain_installation.h"

#include <fstream>

#include "shared/account/keychain_credentials.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

void StoppingBackend::deleteItem(std::string_view item) {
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
                                           NativeAccountClient::Options options)
    : bundle_(std::make_shared<const Bundle>(scratch_.bundle())), hooks_(bundle_, scratch_.keychain(), options) {
  client_ = hooks_.openAccountClient({*Url::parse(endpoint), installationID(), directory_.path(), environment});
}

std::shared_ptr<NativeCredentialBackend> KeychainInstallation::backend() const {
  return std::make_shared<NativeKeychainCredentials>(installationID(), *bundle_, scratch_.keychain());
}

CreatedAccount KeychainInstallation::signIn() {
  CreatedAccount account = createAccount(client());
  store().installDevice(account.access());
  return account;
}

}  // namespace riduve::testing
