/*
 * Checks typed backup words against the saved draft and replaces the draft's phrase. Both steps
 * start from the draft in the store and change only local values until everything that can fail
 * beforehand has succeeded; the one write then goes through writeDraftLocked.
 */
#include "app/onboarding/backup_steps.h"

#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/backup_check.h"
#include "app/onboarding/draft_writes.h"
#include "app/onboarding/recovery_phrase_input.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve::SetupBackup {
namespace {

NativeSetupDraft savedDraft(const NativeCredentialStore& store) {
  std::optional<NativeSetupDraft> draft = store.loadDraft();
  if (!draft) throw NativeFailure::unavailable();
  return std::move(*draft);
}

}  // namespace

std::vector<std::string> phraseOf(const NativeSetupDraft& draft, const RecoveryWordList& list) {
  return NativeMnemonic(draft.entropy.view(), list).words();
}

CheckOutcome checkAndCommit(const NativeCredentialStore& store, const std::vector<int>& positions,
                            const std::vector<std::string>& typed, const RecoveryWordList& list, const Clock& clock) {
  NativeSetupDraft draft = savedDraft(store);
  std::vector<std::string> phrase = phraseOf(draft, list);
  const std::optional<std::set<int>> mismatches = backupMismatches(positions, typed, phrase, list);
  // The recomputed words are overwritten before each of the returns below; the comparison result
  // holds positions only.
  for (std::string& word : phrase) wipeText(word);
  CheckOutcome outcome;
  if (!mismatches) {
    outcome.missingWords = true;
    return outcome;
  }
  outcome.mismatches = *mismatches;
  if (!outcome.mismatches.empty()) return outcome;
  // Works on the local copy: if making the frame throws, the stored draft is still the unconfirmed
  // one.
  attachCreationFrame(draft, clock);
  draft.backupConfirmed = true;
  draft.gate.reset();
  writeDraftLocked(store, [&] { store.saveDraft(draft); });
  // Filled only after the save returned, so a committed draft in the outcome is also the stored
  // one.
  outcome.committed = std::move(draft);
  return outcome;
}

std::vector<std::string> replacePhrase(const NativeCredentialStore& store, const SetupRecords& records,
                                       const RecoveryWordList& list) {
  const NativeSetupDraft old = savedDraft(store);
  if (records.hasAccountLeftovers()) throw NativeFailure::validation(kUnit, kReplaceLeftovers);
  const NativeSetupDraft replacement = SetupCreation::newDraft(store.installationID(), old.voucherCode);
  // Derived before the swap, so a failure here leaves the old phrase in place.
  std::vector<std::string> words = phraseOf(replacement, list);
  // `old` was read before the lock was taken; passing it along lets the store compare it with what
  // is stored now.
  writeDraftLocked(store, [&] { store.replaceDraft(old, replacement); });
  return words;
}

}  // namespace riduve::SetupBackup
