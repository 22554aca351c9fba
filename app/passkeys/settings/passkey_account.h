// What the passkey settings ask of the setup model: the account's passkey
// and phrase operations, the connected account, the word list and the
// published passkey activity. The settings model does no account work of
// its own; it reaches the service and the passkey sheet only through this.
//
// `SetupPasskeyAccount` is the application's, over its one AccountSetup.
// Every operation replies once, on the main actor, with the result or the
// failure (AccountSetup's ServiceReply). Main actor only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/passkeys/passkey_credential.h"
#include "app/passkeys/passkey_failures.h"
#include "platform/crypto/secret.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/observable.h"
#include "shared/account/passkey_names.h"
#include "shared/account/recovery_words.h"

namespace riduve {

class PasskeyAccount {
 public:
  template <class R>
  using Reply = AccountSetup::ServiceReply<R>;
  using Entries = std::vector<NativePasskeyEntry>;

  virtual ~PasskeyAccount() = default;

  // The identifier of the account this computer is connected to; none
  // while no account is connected.
  virtual std::optional<crypto::Bytes> accountID() const = 0;
  // The sorted 2048-word recovery word list.
  virtual const RecoveryWordList& wordList() const = 0;
  // What a running passkey ceremony is doing, as the sheet shows it.
  virtual std::optional<NativePasskeyActivity> passkeyActivity() const = 0;
  virtual void setPasskeyActivity(std::optional<NativePasskeyActivity> activity) = 0;
  // Ends a running passkey sheet as closed by the user.
  virtual void cancelPasskeySheet() = 0;
  // Called after every change of the account or of the activity.
  virtual Observation observeChanges(std::function<void()> changed) = 0;

  virtual void fetchPasskeys(Reply<Entries> done) = 0;
  virtual void unlockKeysWithPasskey(Reply<crypto::SecretBytes> done) = 0;
  // `phrase` is wiped by the callee.
  virtual void unlockKeys(std::string phrase, Reply<crypto::SecretBytes> done) = 0;
  virtual void registerPasskey(Entries existing, Reply<NativePasskeyCredential> done) = 0;
  virtual void addPasskey(NativePasskeyCredential credential, std::string name, crypto::SecretBytes entropy,
                          Reply<Entries> done) = 0;
  virtual void renamePasskey(NativePasskeyEntry entry, std::string name, Reply<Entries> done) = 0;
  virtual void removePasskey(NativePasskeyEntry entry, Reply<Entries> done) = 0;
};

class SetupPasskeyAccount final : public PasskeyAccount {
 public:
  // `setup` outlives this object.
  explicit SetupPasskeyAccount(AccountSetup& setup) : setup_(setup) {}

  std::optional<crypto::Bytes> accountID() const override;
  const RecoveryWordList& wordList() const override { return setup_.wordList(); }
  std::optional<NativePasskeyActivity> passkeyActivity() const override { return setup_.fields().passkeyActivity; }
  void setPasskeyActivity(std::optional<NativePasskeyActivity> activity) override {
    setup_.setPasskeyActivity(std::move(activity));
  }
  void cancelPasskeySheet() override { setup_.cancelPasskeySheet(); }
  Observation observeChanges(std::function<void()> changed) override {
    return setup_.observeChanges(std::move(changed));
  }

  void fetchPasskeys(Reply<Entries> done) override { setup_.fetchPasskeys(std::move(done)); }
  void unlockKeysWithPasskey(Reply<crypto::SecretBytes> done) override {
    setup_.unlockKeysWithPasskey(std::move(done));
  }
  void unlockKeys(std::string phrase, Reply<crypto::SecretBytes> done) override {
    setup_.unlockKeys(std::move(phrase), std::move(done));
  }
  void registerPasskey(Entries existing, Reply<NativePasskeyCredential> done) override {
    setup_.registerPasskey(std::move(existing), std::move(done));
  }
  void addPasskey(NativePasskeyCredential credential, std::string name, crypto::SecretBytes entropy,
                  Reply<Entries> done) override {
    setup_.addPasskey(std::move(credential), std::move(name), std::move(entropy), std::move(done));
  }
  void renamePasskey(NativePasskeyEntry entry, std::string name, Reply<Entries> done) override {
    setup_.renamePasskey(std::move(entry), std::move(name), std::move(done));
  }
  void removePasskey(NativePasskeyEntry entry, Reply<Entries> done) override {
    setup_.removePasskey(std::move(entry), std::move(done));
  }

 private:
  AccountSetup& setup_;
};

// Points the setup model's three preference hooks at `defaults`: a proved
// paper backup records its date, a security key added and read back is
// marked, and the sign-out question asks for the recorded date. `defaults`
// outlives the hooks.
void usePasskeyPreferences(AccountSetupHooks& hooks, Preferences& defaults);

}  // namespace riduve
