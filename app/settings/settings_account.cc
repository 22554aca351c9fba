/*
 * Adapts an AccountSetup to the settings window's account interface by forwarding reads,
 * observation and reconnects to it. The adapter keeps only the reference, so a getter answers from
 * the setup's state at the moment of the call.
 */
#include "app/settings/settings_account.h"

#include <utility>

#include "app/onboarding/account_setup.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {

void whenSetupIdle(AccountSetup& setup, std::function<void()> then) {
  if (setup.idle()) return then();
  // Shared so that the callback can own, and later end, the observation that keeps it registered.
  auto observation = std::make_shared<Observation>();
  *observation = setup.observeChanges([&setup, observation, then = std::move(then)]() mutable {
    if (!setup.idle() || !then) return;
    // Emptying `then` before running it makes the continuation run once, even if it changes the
    // setup and this callback is entered again.
    auto run = std::exchange(then, nullptr);
    // Dropping the observation inside its own callback is allowed; the
    // list keeps the running callback alive.
    observation->reset();
    run();
  });
}

Observation SetupSettingsAccount::observeChanges(std::function<void()> changed) {
  return setup_.observeChanges(std::move(changed));
}
bool SetupSettingsAccount::busy() const { return setup_.fields().busy; }
bool SetupSettingsAccount::canSignOut() const { return setup_.canSignOut(); }
bool SetupSettingsAccount::canRecoverAccount() const { return setup_.canRecoverAccount(); }
bool SetupSettingsAccount::hasConnectionFailure() const { return setup_.fields().finderFailure.has_value(); }
std::optional<RiduveStorageNotice> SetupSettingsAccount::setupNotice() const { return setup_.setupNotice(); }
std::optional<std::string> SetupSettingsAccount::accountID() const {
  // Without a snapshot there is no identity to read, so the result is nothing rather than an empty
  // string.
  if (!setup_.snapshot()) return std::nullopt;
  std::string hex;
  for (const auto& pair : NativeProfile::hexStrings(setup_.snapshot()->access.identity.account)) hex += pair;
  return hex;
}
std::optional<NativePasskeyActivity> SetupSettingsAccount::passkeyActivity() const {
  return setup_.fields().passkeyActivity;
}
void SetupSettingsAccount::retryConnection(std::function<void()> done) {
  setup_.retryConnection();
  whenSetupIdle(setup_, std::move(done));
}

}  // namespace riduve
