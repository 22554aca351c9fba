// The blocking steps of the paper backup: checking the typed words against
// the saved draft's phrase and committing the draft when they match, and
// replacing the draft's phrase while nothing binds it yet.
//
// The phrase is never stored: it is recomputed from the draft's entropy
// each time. Run off the main actor; failures pass unchanged unless said
// otherwise.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/onboarding/setup_derivation.h"
#include "platform/runtime/clock.h"
#include "shared/account/credential_store.h"
#include "shared/account/recovery_words.h"
#include "shared/account/setup_draft.h"

namespace riduve::SetupBackup {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kReplaceLeftovers = 667;  // a new phrase while leftovers of an account exist

// What a word check came to.
struct CheckOutcome {
  // Not exactly three positions and three answers: the user is asked for
  // all three words.
  bool missingWords = false;
  // The asked positions whose answers did not match.
  std::set<int> mismatches;
  // All three matched: the draft as committed and saved (creation frame
  // attached, backup confirmed, no gate).
  std::optional<NativeSetupDraft> committed;
};

// Reads the saved draft (none: NativeFailure unavailable), recomputes its
// twelve words and compares the typed answers (backupMismatches). When all
// three match, commits the draft under the credentials lock.
CheckOutcome checkAndCommit(const NativeCredentialStore& store, const std::vector<int>& positions,
                            const std::vector<std::string>& typed, const RecoveryWordList& list, const Clock& clock);

// The saved draft's twelve words.
std::vector<std::string> phraseOf(const NativeSetupDraft& draft, const RecoveryWordList& list);

// Replaces the saved draft (none: unavailable; leftovers of an account:
// validation kReplaceLeftovers) by a new one with fresh entropy and keys
// and the old voucher code, no passkey and no gate, through the store's
// compare-and-swap under the credentials lock. Returns the new words.
std::vector<std::string> replacePhrase(const NativeCredentialStore& store, const SetupRecords& records,
                                       const RecoveryWordList& list);

}  // namespace riduve::SetupBackup
