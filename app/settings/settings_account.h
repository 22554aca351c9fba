// What the settings window reads of the account setup and asks of it, so
// that the window's widgets depend on this small surface only (the
// application binds it to AccountSetup, tests to a stand-in). Main actor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/notice/storage_notice.h"
#include "app/passkeys/passkey_failures.h"
#include "platform/runtime/observable.h"

namespace riduve {

class AccountSetup;

class RiduveSettingsAccount {
 public:
  virtual ~RiduveSettingsAccount() = default;
  // Called after each change of what the getters read.
  virtual Observation observeChanges(std::function<void()> changed) = 0;
  virtual bool busy() const = 0;
  virtual bool canSignOut() const = 0;
  virtual bool canRecoverAccount() const = 0;
  // The setup holds a connection or access failure of its own.
  virtual bool hasConnectionFailure() const = 0;
  virtual std::optional<RiduveStorageNotice> setupNotice() const = 0;
  // The connected account's identifier in lower-case hexadecimal.
  virtual std::optional<std::string> accountID() const = 0;
  virtual std::optional<NativePasskeyActivity> passkeyActivity() const = 0;
  // Reconnects; `done` runs once the setup is idle again.
  virtual void retryConnection(std::function<void()> done) = 0;
};

// The window's view of `setup`, which must outlive it.
class SetupSettingsAccount final : public RiduveSettingsAccount {
 public:
  explicit SetupSettingsAccount(AccountSetup& setup) : setup_(setup) {}
  Observation observeChanges(std::function<void()> changed) override;
  bool busy() const override;
  bool canSignOut() const override;
  bool canRecoverAccount() const override;
  bool hasConnectionFailure() const override;
  std::optional<RiduveStorageNotice> setupNotice() const override;
  std::optional<std::string> accountID() const override;
  std::optional<NativePasskeyActivity> passkeyActivity() const override;
  void retryConnection(std::function<void()> done) override;

 private:
  AccountSetup& setup_;
};

// Runs `then` once `setup` has no operation in flight (at once when idle).
void whenSetupIdle(AccountSetup& setup, std::function<void()> then);

}  // namespace riduve
