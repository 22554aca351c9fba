// What the setup window reads of the setup model and the operations its
// controls start. The window only reads the fields and calls these; the
// derived gates come from the same pure functions the model uses. The
// application's window runs over the live AccountSetup; tests run the
// window over fields of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/setup_fields.h"
#include "platform/runtime/observable.h"
#include "shared/account/recovery_words.h"
#include "shared/foundation/service_environment.h"

namespace riduve {

class AccountSetup;

class SetupWindowModel {
 public:
  virtual ~SetupWindowModel() = default;

  virtual const AccountSetupFields& fields() const = 0;
  // A passkey ceremony is present.
  virtual bool hasPasskeys() const = 0;
  virtual NativeServiceEnvironment environment() const = 0;
  virtual const RecoveryWordList& wordList() const = 0;
  // Called after each change of the fields.
  virtual Observation observeChanges(std::function<void()> changed) = 0;

  // Edits.
  virtual void setVoucherCode(std::string text) = 0;
  virtual void setPasskeyName(std::string text) = 0;
  virtual void setLaunchAtLogin(bool value) = 0;
  virtual void updatePreservedFileAvailability() = 0;

  // Welcome, creation and backup.
  virtual void createAccount() = 0;
  virtual void returnToWelcome() = 0;
  virtual void replacePhrase() = 0;
  virtual void beginBackupCheck() = 0;
  virtual void showPhraseAgain() = 0;
  virtual void clearBackupMismatch(int position) = 0;
  virtual void verifyBackup(std::vector<std::string> answers) = 0;

  // The setup passkey.
  virtual void createPasskey() = 0;
  virtual void confirmPasskey() = 0;
  virtual void signInWithPasskey() = 0;
  virtual void retryPasskey() = 0;
  virtual void dismissPasskeyFailure() = 0;
  virtual void replaceSetupPasskey() = 0;
  virtual void usePhraseInstead() = 0;
  // Ends the running passkey request as if its sheet was closed; nothing
  // without a ceremony or a running request.
  virtual void cancelPasskeyRequest() = 0;
  virtual void replaceVoucher() = 0;

  // Connection, recovery, sign-out and start over.
  virtual void retryConnection() = 0;
  virtual void beginRecovery() = 0;
  virtual void cancelRecovery() = 0;
  virtual void recover(std::string phrase) = 0;
  virtual void startNewAccount() = 0;
  virtual void confirmRetainedFolder(std::optional<std::filesystem::path> folder) = 0;
  virtual void startOver() = 0;
};

// The window's model over the application's AccountSetup, which outlives it.
class AccountSetupWindowModel final : public SetupWindowModel {
 public:
  explicit AccountSetupWindowModel(AccountSetup& setup) : setup_(setup) {}

  const AccountSetupFields& fields() const override;
  bool hasPasskeys() const override;
  NativeServiceEnvironment environment() const override;
  const RecoveryWordList& wordList() const override;
  Observation observeChanges(std::function<void()> changed) override;
  void setVoucherCode(std::string text) override;
  void setPasskeyName(std::string text) override;
  void setLaunchAtLogin(bool value) override;
  void updatePreservedFileAvailability() override;
  void createAccount() override;
  void returnToWelcome() override;
  void replacePhrase() override;
  void beginBackupCheck() override;
  void showPhraseAgain() override;
  void clearBackupMismatch(int position) override;
  void verifyBackup(std::vector<std::string> answers) override;
  void createPasskey() override;
  void confirmPasskey() override;
  void signInWithPasskey() override;
  void retryPasskey() override;
  void dismissPasskeyFailure() override;
  void replaceSetupPasskey() override;
  void usePhraseInstead() override;
  void cancelPasskeyRequest() override;
  void replaceVoucher() override;
  void retryConnection() override;
  void beginRecovery() override;
  void cancelRecovery() override;
  void recover(std::string phrase) override;
  void startNewAccount() override;
  void confirmRetainedFolder(std::optional<std::filesystem::path> folder) override;
  void startOver() override;

 private:
  AccountSetup& setup_;
};

}  // namespace riduve
