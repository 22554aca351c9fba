#include "shared/account/testing/keychain_installation.h"

#include "shared/account/keychain_credentials.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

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
