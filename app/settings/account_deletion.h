// The model of the account deletion: what the deletion loses, one more
// unlock (the twelve recovery words or a passkey), the typed confirmation
// word, then the deletion itself with its four outcomes, each of which can
// be retried or closed where that makes sense.
//
// Main actor only; every reply must come on the main actor. The model does
// not reach the service, the keychain or the files itself: it goes through
// the closures of `Services`. Re-entry is stopped by state: a second
// passkey unlock by `unlocking`, a second deletion by the step, which turns
// to `running` before the first wait.
//
// The recovery entropy of the last unlock is kept in a wiping buffer only
// while the sheet is shown; dismiss() and a completed deletion drop it, and
// an unlock that ends after the sheet closed keeps nothing. Made with
// create(); replies after the model is gone are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/onboarding/account_passkeys.h"
#include "app/onboarding/deletion_steps.h"
#include "app/onboarding/recovery_phrase_input.h"
#include "app/passkeys/passkey_failures.h"
#include "app/settings/settings_reply.h"
#include "app/status/formatting.h"
#include "platform/crypto/secret.h"
#include "platform/runtime/observable.h"
#include "shared/account/entitlement_documents.h"
#include "shared/account/recovery_words.h"

namespace riduve {

struct RiduveDeletionFlow {
  enum class Step { loss, unlock, confirm, running, deleted, unconfirmed, cleanupFailed, kept };

  Step step = Step::loss;
  std::string keptText;  // why nothing was deleted (step kept)
  std::string typed;     // the confirmation field as typed

  friend bool operator==(const RiduveDeletionFlow&, const RiduveDeletionFlow&) = default;
};

struct RiduveDeletionFacts {
  std::optional<NativeStorageGrant> grant;  // none: could not be read
  std::int64_t pendingChanges = 0;
  std::int64_t otherMacs = 0;  // never below 0

  // The lines under "You’ll lose:", in order.
  std::vector<std::string> losses(const RiduveTextLocale& locale = {}) const;
  // The storage line, or nothing for an account without storage.
  std::optional<std::string> grantLoss(const RiduveTextLocale& locale = {}) const;

  friend bool operator==(const RiduveDeletionFacts&, const RiduveDeletionFacts&) = default;
};

class RiduveAccountDeletion final : public ObservableModel,
                                    public std::enable_shared_from_this<RiduveAccountDeletion> {
 public:
  using OutcomeReply = std::function<void(AccountDeletionOutcome)>;

  struct Services {
    // This computer can use passkeys at all.
    bool passkeysAvailable = false;
    // The word list the typed words complete against.
    RecoveryWordList words;
    std::function<void(SettingsReply<AccountPasskeys::DeletionFacts>)> deletionFacts;
    // Takes the normalised phrase; gives this account's recovery entropy.
    std::function<void(std::string phrase, SettingsReply<crypto::SecretBytes>)> unlockWithPhrase;
    std::function<void(SettingsReply<crypto::SecretBytes>)> unlockWithPasskey;
    // Ends the passkey activity the setup shows.
    std::function<void()> clearPasskeyActivity;
    // Closes a showing passkey sheet; nothing when none shows.
    std::function<void()> cancelPasskeySheet;
    std::function<void(crypto::SecretBytes entropy, OutcomeReply)> deleteAccount;
    std::function<void(OutcomeReply)> finishDeletion;
    // Reconnects; `ready` tells whether this computer is connected again.
    std::function<void(std::function<void(bool ready)>)> reconnect;
    // Tells the system's credential store the passkeys are gone.
    std::function<void(std::vector<crypto::Bytes>)> reportRemoved;
    // Stops the storage status and calls back once its refresh ended.
    std::function<void(std::function<void()>)> stopService;
    std::function<void()> startService;
    std::function<void()> leaveAccount;
    std::function<std::int64_t()> pendingChanges;
  };

  static std::shared_ptr<RiduveAccountDeletion> create(Services services);
  RiduveAccountDeletion(const RiduveAccountDeletion&) = delete;
  RiduveAccountDeletion& operator=(const RiduveAccountDeletion&) = delete;

  Published<RiduveDeletionFlow> flow{*this, {}};
  Published<bool> presented{*this, false};
  Published<std::optional<RiduveDeletionFacts>> facts{*this, std::nullopt};
  Published<std::optional<NativePasskeyCard>> failure{*this, std::nullopt};
  Published<RecoveryPhraseInput> phraseInput{*this, RecoveryPhraseInput(12)};
  Published<bool> phraseChosen{*this, false};
  Published<std::optional<std::string>> message{*this, std::nullopt};
  Published<bool> unlocking{*this, false};

  // The passkey credentials of the account: none while unknown, empty for
  // an account without passkeys.
  const std::optional<std::vector<crypto::Bytes>>& credentials() const { return credentials_; }
  bool holdsEntropy() const { return root_.has_value(); }
  // The word list the typed words complete against.
  const RecoveryWordList& words() const { return services_.words; }
  // A passkey is offered: this computer can use passkeys and the account
  // is not known to have none.
  bool passkeysOffered() const;
  // The words are asked for: chosen, or no passkey is offered.
  bool phraseMode() const { return phraseChosen.get() || !passkeysOffered(); }
  // "Delete account" may be pressed.
  bool canConfirm() const;

  // Opens the sheet at the loss step and reads the facts.
  void begin();
  // Closes the sheet and drops the entropy and the typed words.
  void dismiss();
  // Cancel or Escape: only on the loss, unlock and confirm steps.
  void cancel();
  // Closes a showing passkey sheet only; the deletion sheet stays.
  void cancelPasskeySheet();
  void unlockWithPhrase();
  void unlockWithPasskey();
  void confirmDeletion();
  void finish(const AccountDeletionOutcome& outcome);
  // "Try again" and "Close" of the result steps.
  void retry();
  void close();
  // "Done" after the deletion: closes the sheet and leaves the account.
  void done();
  // The sheet's own moves: Continue (loss to unlock), "Use recovery
  // phrase" (drops the failure card) and "Use a passkey instead".
  void continueToUnlock();
  void choosePhrase();
  void choosePasskey();
  // The typed confirmation word, kept exactly as typed.
  void setTyped(std::string text);

 private:
  explicit RiduveAccountDeletion(Services services);
  void loadFacts();

  Services services_;
  std::optional<crypto::SecretBytes> root_;
  std::optional<std::vector<crypto::Bytes>> credentials_;
};

}  // namespace riduve
