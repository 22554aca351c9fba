/*
 * Turns the stored setup records into the fields of the setup screen, and those fields into what
 * the screen shows and allows. deriveRefresh reads the records and collects changes, and
 * SetupRefresh::applyTo writes them into AccountSetupFields. The remaining functions on those
 * fields are pure questions: the current step, the step list, which actions are open, and the
 * notice. They change nothing, so their answers are as fresh as the last applied refresh and the
 * flow's own edits.
 */
#include "app/onboarding/setup_derivation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

using Progress = RiduveSetupProgress;
using State = NativeSetupState;
using Step = RiduveSetupStep;
using Action = RiduveStorageNotice::Action;

}  // namespace

// The state decides on its own wherever it names a screen. For `unavailable` the screen is worked
// out from the derived fields instead: first a draft that needs its backup, then any progress
// beyond a new account, then the choice between recovery and welcome.
RiduveSetupStep setupStep(const AccountSetupFields& fields, bool hasPasskeys) {
  switch (fields.state) {
    case State::welcome: return Step::welcome;
    case State::backupRequired:
      return fields.backupStep == NativeBackupStep::verifyWords ? Step::verifyBackup : Step::savePhrase;
    case State::passkeyRequired: return Step::createPasskey;
    case State::recoveryRequired: return Step::recoverAccount;
    case State::creating:
    case State::finalizing:
    case State::providerDisabled: return Step::connectFinder;
    case State::ready: return Step::ready;
    case State::signedOut: return Step::recoverAccount;
    case State::unavailable: break;
  }
  if (fields.draftNeedsBackup) {
    return !hasPasskeys || fields.phraseChosen ? Step::savePhrase : Step::createPasskey;
  }
  if (fields.presentationProgress != Progress::newAccount) return Step::connectFinder;
  return fields.recoveringAccount ? Step::recoverAccount : Step::welcome;
}

std::vector<RiduveSetupStep> setupSteps(const AccountSetupFields& fields, bool hasPasskeys) {
  struct Road {
    bool chosen;
    std::vector<Step> steps;
  };
  // In order of priority: recovery, phrase, passkey. The last is marked chosen unconditionally, so
  // it serves when neither of the others applies.
  const Road roads[] = {
      {fields.recoveringAccount, {Step::recoverAccount, Step::connectFinder, Step::ready}},
      {!hasPasskeys || fields.phraseChosen,
       {Step::welcome, Step::savePhrase, Step::verifyBackup, Step::connectFinder, Step::ready}},
      {true, {Step::welcome, Step::createPasskey, Step::connectFinder, Step::ready}},
  };
  // The road the stored records chose, as long as the screen shown lies on
  // it. A flow shows the first screen of another road (the phrase chosen
  // instead of a passkey) before the refresh that follows it has read the
  // records again; until then the list follows the screen, so that it
  // always marks the step the person is on.
  const Step shown = setupStep(fields, hasPasskeys);
  const auto onRoad = [shown](const Road& road) {
    return std::find(road.steps.begin(), road.steps.end(), shown) != road.steps.end();
  };
  for (const Road& road : roads) {
    if (road.chosen && onRoad(road)) return road.steps;
  }
  // Takes the first road that holds the screen, chosen or not. With passkeys available,
  // phraseChosen false and savePhrase shown, the chosen passkey road lacks that step, so the
  // phrase road is returned.
  for (const Road& road : roads) {
    if (onRoad(road)) return road.steps;
  }
  return roads[2].steps;
}

bool canSignOut(const AccountSetupFields& fields) {
  return !fields.busy && !fields.signingOut && fields.presentationProgress == Progress::ordinaryCredentials;
}

// Offered just in the `unavailable` state; in other states a discardable recovery stays stored
// without the offer.
bool canDiscardRecovery(const AccountSetupFields& fields) {
  return !fields.busy && !fields.signingOut && fields.state == State::unavailable && fields.hasDiscardableRecovery;
}

// Of the progress values used here, newAccount and unfinished do not pass. Unfinished means a
// draft or a recovery attempt is already stored.
bool canRecoverAccount(const AccountSetupFields& fields) {
  const Progress progress = fields.presentationProgress;
  return !fields.busy && !fields.signingOut && !fields.deletingAccount &&
         (progress == Progress::ordinaryCredentials || progress == Progress::unknown ||
          progress == Progress::signedOut);
}

// `words` must be empty as well, so setup does not count as settled while phrase words are still
// held.
bool isSettled(const AccountSetupFields& fields) {
  return !fields.busy && !fields.signingOut && !fields.offersLoginStartup && fields.state == State::ready &&
         fields.presentationProgress == Progress::ordinaryCredentials && fields.words.empty();
}

// The draft check is needed beside the step: in providerDisabled, setupStep answers connectFinder
// even for a draft that still needs its backup.
bool needsFinderConnection(const AccountSetupFields& fields, bool hasPasskeys) {
  return !fields.busy && !fields.signingOut && !fields.draftNeedsBackup &&
         setupStep(fields, hasPasskeys) == Step::connectFinder &&
         (fields.state == State::providerDisabled || fields.state == State::unavailable) &&
         (fields.presentationProgress == Progress::unfinished ||
          fields.presentationProgress == Progress::ordinaryCredentials);
}

// The order of the cases matters. A disabled provider wins over any Finder failure, and a denied
// one is told apart before the general connection notice. A message without a Finder failure is
// treated as an account matter and offers recovery.
std::optional<RiduveStorageNotice> setupNotice(const AccountSetupFields& fields) {
  using Kind = RiduveStorageNotice::Kind;
  if (!fields.message) return std::nullopt;
  const std::string& explanation = *fields.message;
  if (fields.state == State::providerDisabled) {
    return RiduveStorageNotice{Kind::provider, "Enable FUSE for Riduve", explanation, {Action::enableProvider}};
  }
  if (fields.finderFailure == RiduveSetupFinderFailure::denied) {
    return RiduveStorageNotice{Kind::account, "Account needs attention", explanation,
                               {Action::retryConnection, Action::signOut, Action::recoverAccount}};
  }
  if (!fields.finderFailure) {
    return RiduveStorageNotice{Kind::account, "Account needs attention", explanation, {Action::recoverAccount}};
  }
  return RiduveStorageNotice{Kind::connection, "Connection needs attention", explanation, {Action::retryConnection}};
}

bool stateItemExists(const std::filesystem::path& path) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  if (::lstat(path.c_str(), &status) == 0) return true;
  // ENOENT alone means absent. Other errors throw, so a directory that cannot be searched is not
  // mistaken for one without account files; deriveRefresh turns that into unknown progress, while
  // findWork lets it pass.
  if (errno == ENOENT) return false;
  throw PosixError(errno, "lstat");
}

// Wider than the check in findWork, which looks for "checkpoint.json" alone: here a journal folder
// also keeps the progress from being newAccount.
bool SetupRecords::hasAccountLeftovers() const {
  return stateItemExists(directory_ / "checkpoint.json") || stateItemExists(directory_ / "fskit-journal");
}

// An empty optional means the value was not derived, and the field keeps what it had. Progress has
// no such case and is written on each call.
void SetupRefresh::applyTo(AccountSetupFields& fields) const {
  if (hasDiscardableRecovery) fields.hasDiscardableRecovery = *hasDiscardableRecovery;
  if (deletingAccount) fields.deletingAccount = *deletingAccount;
  if (removingRefusedAccount) fields.removingRefusedAccount = *removingRefusedAccount;
  if (signingOut) fields.signingOut = *signingOut;
  if (preservedFiles) fields.setPreservedFiles(*preservedFiles);
  if (draftNeedsBackup) fields.draftNeedsBackup = *draftNeedsBackup;
  if (recoveringAccount) fields.recoveringAccount = *recoveringAccount;
  if (phraseChosen) fields.phraseChosen = *phraseChosen;
  if (draftCommitted) fields.draftCommitted = *draftCommitted;
  fields.presentationProgress = presentationProgress;
}

SetupRefresh deriveRefresh(const SetupRecords& records) {
  SetupRefresh refresh;
  // Has its own try so that a failure here just withdraws the offer to discard, and the other
  // records are still read.
  try {
    refresh.hasDiscardableRecovery = records.hasDiscardableRecovery();
  } catch (...) {
    refresh.hasDiscardableRecovery = false;
  }
  // Any failed read from here on gives up: progress unknown, the fields
  // derived so far kept.
  try {
    const std::optional<NativeDeletionRecord> deletion = records.deletionRecord();
    refresh.deletingAccount = deletion.has_value();
    refresh.removingRefusedAccount = deletion && deletion->refused == true;
    // Unknown while a deletion is under way.
    if (deletion) return refresh;

    // Read ahead of the sign-out record, because a complete sign-out counts as the current state
    // only when no draft was started after it.
    const std::optional<NativeSetupDraft> draft = records.draft();
    if (const std::optional<NativeSignOutRecord> signOut = records.signOutRecord()) {
      refresh.signingOut = signOut->phase != NativeSignOutRecord::Phase::complete;
      refresh.preservedFiles = signOut->preservedLocations;
      // As with a deletion, a sign-out under way ends the derivation with the progress at its
      // starting value.
      if (*refresh.signingOut) return refresh;
      if (!records.hasDevice() && !draft && !records.hasRecoveryAttempt()) {
        refresh.recoveringAccount = true;
        refresh.presentationProgress = Progress::signedOut;
        return refresh;
      }
    }

    // False without a draft. A confirmed draft that still has a gate counts as needing backup, in
    // line with findWork, which shows such a draft instead of creating the account.
    refresh.draftNeedsBackup = draft && (!draft->backupConfirmed || draft->gate.has_value());
    if (draft) {
      refresh.recoveringAccount = false;
      refresh.presentationProgress = Progress::unfinished;
      // The phrase's road: the gate is the phrase, or the phrase's check
      // already passed it (confirming clears the gate; a passkey's road
      // leaves its passkey on the draft). Reading the gate alone would switch
      // the step list to the passkey's road while the account is created.
      refresh.phraseChosen = draft->gate == NativeSetupGate::phrase ||
                             (!draft->gate && draft->backupConfirmed && !draft->passkey);
      refresh.draftCommitted = draft->creationFrame.has_value();
      return refresh;
    }
    if (records.hasRecoveryAttempt()) {
      refresh.recoveringAccount = true;
      refresh.presentationProgress = Progress::unfinished;
      return refresh;
    }
    if (records.hasDevice()) {
      refresh.presentationProgress = Progress::ordinaryCredentials;
    } else {
      // Leftover files without a device show that an account was here, so the progress becomes
      // unknown and phraseChosen is left as it was.
      refresh.presentationProgress = records.hasAccountLeftovers() ? Progress::unknown : Progress::newAccount;
      // A new account has chosen no road yet.
      if (refresh.presentationProgress == Progress::newAccount) refresh.phraseChosen = false;
    }
  } catch (...) {
    refresh.presentationProgress = Progress::unknown;
  }
  return refresh;
}

// Says whether to offer starting at login, during a new or unfinished setup with no device
// installed. After a sign-out a stored draft is required, so a recovery attempt alone gives false.
// A failed read also counts as no offer.
bool deriveOffersLoginStartup(RiduveSetupProgress progress, const SetupRecords& records) {
  if (progress != Progress::newAccount && progress != Progress::unfinished) return false;
  try {
    if (records.hasDevice()) return false;
    if (!records.signOutRecord()) return true;
    return records.draft().has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace riduve
