// Where this computer stands with its account, as the account setup model
// publishes it: the enumerations the setup window, the status menu, the
// settings and the application read, and the model's value fields with
// their initial values.
//
// AccountSetupFields is a plain value: the setup model keeps one and
// announces every assignment; the derivations (setup_derivation.h) and the
// failure presentation (setup_failure.h) read and write it as a value, so
// they are tested without a model, a loop or a display.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/passkeys/passkey_failures.h"
#include "shared/account/setup_draft.h"

namespace riduve {

// The onboarding screen.
enum class RiduveSetupStep { welcome, createPasskey, savePhrase, verifyBackup, connectFinder, ready, recoverAccount };

// How far this computer's account got.
enum class RiduveSetupProgress {
  newAccount,           // nothing of an account here
  unfinished,           // a setup draft or an interrupted recovery exists
  ordinaryCredentials,  // device credentials are installed
  signedOut,            // signed out; no device, draft or recovery attempt
  unknown,              // a read failed, leftovers without credentials, or a
                        // sign-out or deletion under way
};

// Which busy title the setup window shows.
enum class RiduveSetupConnectionStage {
  creatingAccount,
  confirmingCreatedAccount,
  checkingPasskey,
  recoveringAccount,
  connectingFinder,
};

// Why connecting failed: for another reason than a refusal, or because the
// service refused this computer's access.
enum class RiduveSetupFinderFailure { connection, denied };

// Which passkey ceremony a retry runs again.
enum class RiduveSetupPasskeyStep { create, confirm, signIn };

struct AccountSetupFields {
  bool offersLoginStartup = false;
  bool launchAtLogin = true;
  std::optional<std::string> loginStartupMessage;
  bool recoveringAccount = false;
  bool draftNeedsBackup = false;  // a draft still needs its backup confirmed or its gate passed
  bool phraseChosen = false;      // the draft is gated, or was confirmed, by the recovery phrase
  bool draftCommitted = false;    // the draft holds its account-creation frame
  std::string passkeyName;
  std::optional<NativePasskeyActivity> passkeyActivity;
  std::optional<NativePasskeyCard> passkeyFailure;
  std::optional<RiduveSetupPasskeyStep> passkeyRetry;
  bool passkeyCreated = false;
  bool passkeyLocked = false;
  bool recommendsSecondPasskey = false;
  bool onlyPasskeyIsSecurityKey = false;
  bool voucherNeedsReplacement = false;
  std::string voucherCode;
  std::vector<int> backupIndices;
  std::set<int> backupMismatchIndices;
  NativeSetupState state = NativeSetupState::welcome;
  RiduveSetupProgress presentationProgress = RiduveSetupProgress::unknown;
  NativeBackupStep backupStep = NativeBackupStep::savePhrase;
  std::vector<std::string> words;  // recovery words on screen; empty when none
  bool busy = false;
  RiduveSetupConnectionStage connectionStage = RiduveSetupConnectionStage::connectingFinder;
  std::optional<std::string> message;
  bool messageIsError = false;
  std::optional<RiduveSetupFinderFailure> finderFailure;
  bool signingOut = false;  // an unfinished sign-out record exists
  std::vector<std::filesystem::path> preservedFiles;
  std::vector<std::filesystem::path> availablePreservedFiles;
  std::vector<std::filesystem::path> unavailablePreservedFiles;
  bool removalNeedsConfirmation = false;
  bool hasDiscardableRecovery = false;
  bool deletingAccount = false;
  bool removingRefusedAccount = false;
  bool signOutCanDiscard = false;
  std::optional<RiduveSetupProgress> quitProgress;

  // Assignments with the effects the model runs after them.
  // `message` = text; then finderFailure nothing and messageIsError false.
  void setMessage(std::optional<std::string> text);
  // An error message: setMessage, then messageIsError true.
  void setErrorMessage(std::string text);
  // `preservedFiles` = locations; the available list gets the folders that
  // exist (followed through links), the unavailable list the rest, both in
  // the given order.
  void setPreservedFiles(std::vector<std::filesystem::path> locations);
  // `launchAtLogin` = value; then loginStartupMessage nothing.
  void setLaunchAtLogin(bool value);

  // Empties `words`, wiping each word first.
  void clearWords();

  // The card the passkey screens show: the running ceremony's progress
  // card, otherwise the last failure card.
  std::optional<NativePasskeyCard> passkeyCard() const;
  // passkeyFailure = card; passkeyRetry = step with a card, nothing without.
  void showPasskeyFailure(std::optional<NativePasskeyCard> card, RiduveSetupPasskeyStep retry);

  // Puts the setup on the passkey step for `draft`: words and voucher code
  // cleared, the draft passkey's name, created and locked flags, state
  // passkeyRequired, and the saved-setup message when the passkey already
  // locks the recovery material (information style).
  void resumePasskeyStep(const NativeSetupDraft& draft);
};

}  // namespace riduve
