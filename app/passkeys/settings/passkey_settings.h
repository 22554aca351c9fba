// RiduvePasskeys: the model behind the Passkeys section of the settings and
// the sheet it opens. It holds the account's passkey list, drives the add
// sheet (unlock, create, confirm, name) and the paper-backup sheet (unlock,
// show the twelve words, check three of them; or check the whole typed
// phrase when the account has no passkey), and the rename and removal of a
// listed passkey. Every piece of account work is a call into the
// PasskeyAccount; the texts of failures come from passkey_failures.h.
//
// Every property is published: each assignment reaches the observers, also
// of an equal value. Views assign a few directly: `sheet`, `renaming`,
// `removing`, `lostRemoving`, `editedName`, `phraseInput`, `answers`,
// `phraseChosen`, and `checkIndices` with `message` when going back from
// the word check to the words.
//
// Operations never throw and return nothing: outcomes reach the views only
// through the properties. `busy` is the one exclusion: load(), every sheet
// step and every row operation do nothing while it is true (dropped, not
// queued). A step ends with `busy` false and the account's passkey activity
// cleared; a failure of a step becomes the `failure` card with the step's
// `retryStep`. Closing a sheet does not stop a running step: its results
// land in the reset properties (an unlock finishing after the close keeps
// no entropy).
//
// Main actor only. Replies that arrive after the model is gone are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/recovery_phrase_input.h"
#include "app/passkeys/passkey_credential.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/settings/passkey_account.h"
#include "platform/crypto/secret.h"
#include "platform/preferences/preferences.h"
#include "platform/runtime/observable.h"
#include "shared/account/passkey_names.h"

namespace riduve {

// A date (seconds since 1970) in the user's abbreviated date style, no time.
using AbbreviatedDate = std::function<std::string(double unixSeconds)>;

namespace NativePasskey {
// The entry's name; for an entry whose name does not open here, "Passkey
// added " and its creation date.
std::string displayName(const NativePasskeyEntry& entry, const AbbreviatedDate& date);
}  // namespace NativePasskey

// Recovery words a model holds (shown or typed): their text is wiped when
// the list is replaced or released, copies included.
class RecoveryWordsHeld : public std::vector<std::string> {
 public:
  RecoveryWordsHeld() = default;
  RecoveryWordsHeld(std::vector<std::string> words) : std::vector<std::string>(std::move(words)) {}  // NOLINT
  RecoveryWordsHeld(const RecoveryWordsHeld&) = default;
  RecoveryWordsHeld& operator=(const RecoveryWordsHeld& other) {
    if (this != &other) {
      wipe();
      std::vector<std::string>::operator=(other);
    }
    return *this;
  }
  ~RecoveryWordsHeld() { wipe(); }

 private:
  void wipe() noexcept {
    for (std::string& word : *this) wipeText(word);
  }
};

class RiduvePasskeys final : public ObservableModel {
 public:
  enum class Sheet { add, paperBackup };
  enum class Step { unlock, create, confirm };
  struct RowError {
    crypto::Bytes credential;
    std::string text;
    friend bool operator==(const RowError&, const RowError&) = default;
  };
  using Entries = std::vector<NativePasskeyEntry>;
  using Date = std::chrono::system_clock::time_point;

  static constexpr const char* kWordsDoNotMatch = "These words don’t match. Check them against your paper backup.";
  static constexpr const char* kPhraseDoesNotMatch =
      "These words don’t match this account. Check all 12 words and their order.";
  static constexpr const char* kGiveAName = "Give this passkey a name.";
  static constexpr const char* kSavingName = "Saving name…";
  static constexpr const char* kRemovingPasskey = "Removing passkey…";
  static constexpr const char* kRowFailed = "Riduve couldn’t finish this. Try again.";

  // `account` and `defaults` outlive the model; `date` formats the dates of
  // unnamed entries. Reads the phrase-check date; lists nothing.
  RiduvePasskeys(PasskeyAccount& account, Preferences& defaults, AbbreviatedDate date);
  ~RiduvePasskeys();
  RiduvePasskeys(const RiduvePasskeys&) = delete;
  RiduvePasskeys& operator=(const RiduvePasskeys&) = delete;

  PasskeyAccount& account() const { return account_; }
  const AbbreviatedDate& abbreviatedDate() const { return date_; }

  // ---- Published properties, in their initial state ----
  Published<Entries> entries{*this, {}};                    // as last listed, in the service's order
  Published<bool> loaded{*this, false};                     // a list has succeeded at least once
  Published<bool> busy{*this, false};                       // a list, sheet step or row operation runs
  Published<std::optional<std::string>> message{*this, {}};  // the sheet's or rename dialog's inline message
  Published<std::optional<NativePasskeyCard>> failure{*this, {}};
  Published<std::optional<Step>> retryStep{*this, {}};      // set only with `failure`
  Published<std::optional<std::string>> loadError{*this, {}};
  Published<std::optional<crypto::Bytes>> workingRow{*this, {}};  // the row whose operation runs
  Published<std::string> workingLabel{*this, {}};           // set at a row operation's start, kept after
  Published<std::optional<RowError>> rowError{*this, {}};
  Published<std::optional<Sheet>> sheet{*this, {}};
  Published<std::optional<NativePasskeyEntry>> renaming{*this, {}};
  Published<std::optional<NativePasskeyEntry>> removing{*this, {}};
  Published<std::string> editedName{*this, {}};
  Published<RecoveryPhraseInput> phraseInput{*this, RecoveryPhraseInput()};
  Published<bool> phraseChosen{*this, false};
  // The unlocked recovery entropy, held by the add sheet until its new
  // passkey is confirmed or the sheet closes.
  Published<std::shared_ptr<const crypto::SecretBytes>> root{*this, nullptr};
  Published<std::optional<NativePasskeyCredential>> created{*this, {}};
  Published<bool> added{*this, false};
  Published<RecoveryWordsHeld> words{*this, {}};    // the twelve words shown for writing down
  Published<std::vector<int>> checkIndices{*this, {}};     // three ascending positions 0…11
  Published<RecoveryWordsHeld> answers{*this, std::vector<std::string>(3)};
  Published<bool> backupChecked{*this, false};
  Published<std::optional<Date>> phraseChecked{*this, {}};  // last passed phrase check here
  Published<std::optional<NativePasskeyEntry>> lostRemoving{*this, {}};

  // ---- Computed ----
  // The unlock step offers the phrase: no passkeys, or the user chose it.
  bool unlocksWithPhrase() const { return entries->empty() || phraseChosen; }
  // The paper-backup sheet of an account without passkeys checks the whole
  // typed phrase.
  bool checksWholePhrase() const { return sheet.get() == Sheet::paperBackup && entries->empty(); }
  // "Verify paper backup…" or "Back up recovery phrase…".
  std::string backupTitle() const;

  // ---- The list and the sheets ----
  // Reads the phrase-check date of the connected account again.
  void refreshPhraseChecked();
  void load();
  void unlockWithPasskey();
  void unlockWithPhrase();
  // Repeats `retryStep` after clearing the card; only clears it when none.
  void retry();
  void useRecoveryPhrase();
  // Resets every sheet property; reloads the list afterwards (in a job of
  // its own) when a created credential was not settled.
  void closeSheet();

  // ---- Paper backup ----
  // Three distinct positions, uniformly chosen, ascending; clears the
  // answers and the message.
  void startWordCheck();
  // Compares the answers (completed or trimmed and lower-cased) with the
  // words at the positions. Does nothing outside the check stage.
  void checkWords();
  void checkWholePhrase();

  // ---- Adding, renaming, removing ----
  void createPasskey();
  void confirmPasskey();
  void useAnotherPasskey();
  void saveAddedName();
  void saveRename();
  void remove(const NativePasskeyEntry& entry);
  void removeLost(const NativePasskeyEntry& entry);
  // False only for the one listed passkey while no paper backup passed a
  // check here.
  bool isSafeToRemove(const NativePasskeyEntry& entry) const;
  std::string removalWarning(const NativePasskeyEntry& entry) const;
  std::string displayName(const NativePasskeyEntry& entry) const { return NativePasskey::displayName(entry, date_); }

 private:
  using StepEnd = std::function<void(std::exception_ptr)>;
  using RowReply = PasskeyAccount::Reply<Entries>;

  // Wraps a reply so that it is dropped once the model is gone.
  template <class R>
  PasskeyAccount::Reply<R> guarded(std::function<void(R*, std::exception_ptr)> reply);
  void runStep(std::optional<Step> retry, std::function<void(StepEnd)> body);
  void openTypedPhrase(StepEnd end, std::function<void(crypto::SecretBytes, StepEnd)> opened);
  void finishUnlock(crypto::SecretBytes entropy, const StepEnd& end);
  void performRow(crypto::Bytes credential, std::string label, std::function<void(RowReply)> body);
  void recordPhraseCheck();
  void resetPhraseInput();

  PasskeyAccount& account_;
  Preferences& defaults_;
  AbbreviatedDate date_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace riduve
