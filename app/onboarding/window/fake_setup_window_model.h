// Test support: the setup window over fields a test sets, recording every
// operation the window calls by name (with its argument where it has one).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/window/setup_window_model.h"
#include "platform/runtime/observable.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve::testing {

// The window reaches this object through the SetupWindowModel overrides. Each operation appends
// its name to calls; the setters, dismissPasskeyFailure and an availability update with a handler
// also edit the state and notify. The other operations leave the state as it is, so a test that
// wants the next screen must move there itself through change().
class FakeSetupWindowModel final : public SetupWindowModel {
 public:
  // Writing to it directly tells no observer; use change() when the window should redraw.
  AccountSetupFields state;
  bool passkeys = false;
  NativeServiceEnvironment serviceEnvironment = NativeServiceEnvironment::local;
  std::vector<std::string> calls;
  // The folder given to the last confirmRetainedFolder, or nothing.
  std::optional<std::filesystem::path> confirmedFolder;
  // Run by updatePreservedFileAvailability (it announces a change after).
  std::function<void(AccountSetupFields&)> onAvailabilityUpdate;

  // Applies `change` to the fields and tells the observers, as the model does.
  void change(const std::function<void(AccountSetupFields&)>& edit) {
    // The edit comes before the notification, so an observer that reads fields() finds the new
    // values.
    edit(state);
    observers_.notify();
  }
  // The calls other than the availability updates that showing and
  // activating the window make.
  std::vector<std::string> operations() const {
    // Keeps the order of the calls and any repeats, so a test can compare the whole sequence.
    std::vector<std::string> found;
    for (const auto& call : calls)
      if (call != "updatePreservedFileAvailability") found.push_back(call);
    return found;
  }

  // A reference to the live state, not a snapshot: later edits show through it.
  const AccountSetupFields& fields() const override { return state; }
  bool hasPasskeys() const override { return passkeys; }
  NativeServiceEnvironment environment() const override { return serviceEnvironment; }
  const RecoveryWordList& wordList() const override {
    // Loaded once and shared by all instances, so the reference outlives the fake it came from.
    static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
    return list;
  }
  Observation observeChanges(std::function<void()> changed) override { return observers_.add(std::move(changed)); }

  void setVoucherCode(std::string text) override {
    // Recorded before the change, so an observer run by the notification already finds the call in
    // the list. Only the name is kept here; the text itself is in state.voucherCode.
    calls.push_back("setVoucherCode");
    change([&](AccountSetupFields& f) { f.voucherCode = std::move(text); });
  }
  void setPasskeyName(std::string text) override {
    calls.push_back("setPasskeyName");
    change([&](AccountSetupFields& f) { f.passkeyName = std::move(text); });
  }
  void setLaunchAtLogin(bool value) override {
    calls.push_back(value ? "setLaunchAtLogin(true)" : "setLaunchAtLogin(false)");
    change([&](AccountSetupFields& f) { f.setLaunchAtLogin(value); });
  }
  void updatePreservedFileAvailability() override {
    calls.push_back("updatePreservedFileAvailability");
    // With no handler set, the call is recorded but no change is announced.
    if (onAvailabilityUpdate) change(onAvailabilityUpdate);
  }
  void createAccount() override { calls.push_back("createAccount"); }
  void returnToWelcome() override { calls.push_back("returnToWelcome"); }
  void replacePhrase() override { calls.push_back("replacePhrase"); }
  void beginBackupCheck() override { calls.push_back("beginBackupCheck"); }
  void showPhraseAgain() override { calls.push_back("showPhraseAgain"); }
  void clearBackupMismatch(int) override { calls.push_back("clearBackupMismatch"); }
  // The answers are dropped: a test can see that the check was asked for, but not with which
  // words. The same goes for the index of clearBackupMismatch and the phrase of recover.
  void verifyBackup(std::vector<std::string>) override { calls.push_back("verifyBackup"); }
  void createPasskey() override { calls.push_back("createPasskey"); }
  void confirmPasskey() override { calls.push_back("confirmPasskey"); }
  void signInWithPasskey() override { calls.push_back("signInWithPasskey"); }
  void retryPasskey() override { calls.push_back("retryPasskey"); }
  void dismissPasskeyFailure() override {
    calls.push_back("dismissPasskeyFailure");
    // Both fields are reset in one edit, so observers are notified once and do not see a retry
    // step without its failure.
    change([](AccountSetupFields& f) {
      f.passkeyFailure.reset();
      f.passkeyRetry.reset();
    });
  }
  void replaceSetupPasskey() override { calls.push_back("replaceSetupPasskey"); }
  void usePhraseInstead() override { calls.push_back("usePhraseInstead"); }
  void cancelPasskeyRequest() override { calls.push_back("cancelPasskeyRequest"); }
  void replaceVoucher() override { calls.push_back("replaceVoucher"); }
  void retryConnection() override { calls.push_back("retryConnection"); }
  void beginRecovery() override { calls.push_back("beginRecovery"); }
  void cancelRecovery() override { calls.push_back("cancelRecovery"); }
  void recover(std::string) override { calls.push_back("recover"); }
  void startNewAccount() override { calls.push_back("startNewAccount"); }
  void confirmRetainedFolder(std::optional<std::filesystem::path> folder) override {
    calls.push_back("confirmRetainedFolder");
    // Empty both before the first call and after a call that gave no folder; the entry in calls
    // tells the two apart.
    confirmedFolder = std::move(folder);
  }
  void startOver() override { calls.push_back("startOver"); }

 private:
  ObserverList<> observers_;
};

}  // namespace riduve::testing
