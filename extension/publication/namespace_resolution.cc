/*
 * Settles a prepared mutation by comparing the journal's state with a fresh account snapshot. The
 * snapshot must first pass verification, the check for temporary folders, the journal and epoch
 * checks, and the proof that its histories continue the adopted frames. Only then is the attempt
 * judged as in flight, committed or passed over. A commit moves a copy of the state onto the
 * expected collection, while passing over only clears the attempt from a copy.
 */
#include "extension/publication/namespace_resolution.h"

#include <algorithm>
#include <vector>

#include "extension/publication/collection_file.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/native_name.h"

namespace riduve {

namespace {

using State = NativeFSJournalRecords::State;
using Frames = std::vector<crypto::Bytes>;

// The empty list is static so that the returned reference stays valid when there is no history.
// Otherwise the reference points into `frames`, which must outlive its use.
const Frames& orEmpty(const std::optional<Frames>& frames) {
  static const Frames kEmpty;
  return frames ? *frames : kEmpty;
}

// The first position of `frame` in `frames`, or none.
std::optional<std::size_t> positionOf(const Frames& frames, const crypto::Bytes& frame) {
  auto it = std::find(frames.begin(), frames.end(), frame);
  if (it == frames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - frames.begin());
}

bool holds(const Frames& frames, const crypto::Bytes& frame) { return positionOf(frames, frame).has_value(); }

// The platform's folders for items being saved, which no published root
// may hold: their presence means another writer's half-finished save.
bool showsTemporaryItems(const NativeCollection& collection, const crypto::Bytes& rootDirectoryID) {
  for (const auto& item : collection.entries) {
    if (item.parentID() != rootDirectoryID) continue;
    const std::string& name = item.name();
    if (NativeName::equal(name, ".TemporaryItems")) return true;
    if (NativeName::hasPrefix(name, "(A Document Being Saved By ") && NativeName::hasSuffix(name, ")")) return true;
  }
  return false;
}

// Builds on the collection the mutation was prepared to produce, not on the snapshot's, which may
// already be further along.
State committedState(const State& state, const NativePreparedMutation& prepared) {
  State next = state;
  next.collection = NativeCollection::fromJson(prepared.expectedCollection);
  const NativeCollectionFiles::Index files(next.collection);
  for (auto& entry : next.entries) {
    // Rereads each published file by its id; one that the expected collection no longer holds
    // loses its published version.
    if (entry.file) entry.file = files.file(entry.file->version.fileID);
  }
  if (next.upload && prepared.expected) {
    // The upload's owner may have had no file id for the loop above to look up, so its file is
    // found by the id the mutation expected.
    for (auto& entry : next.entries) {
      if (entry.id != next.upload->owner) continue;
      entry.file = files.file(prepared.expected->fileID);
      break;
    }
  }
  next.prepared.reset();
  next.upload.reset();
  return next;
}

}  // namespace

std::optional<State> resolution(const State& state, const NativeAccountSnapshot& remote,
                                const NativeEarlierOutcome& earlier) {
  const NativeCheckpoint& current = remote.collection.checkpoint;
  const NativeCheckpoint& adopted = state.collection.checkpoint;
  NativeCheckpointVerification::verify(current, state.access.identity);
  if (showsTemporaryItems(remote.collection, state.access.rootDirectoryID)) throw NativeFailure::conflict();
  if (!state.access.sharesJournal(remote.access)) throw NativeFailure::conflict();
  if (remote.access.epoch < state.access.epoch) throw NativeFailure::conflict();

  const bool sameAuthority = current.authorityFrame == adopted.authorityFrame;
  // Once the authority has changed the error is not final, because the histories below can still
  // settle the attempt.
  if (earlier.kind == NativeEarlierOutcome::Kind::failed && sameAuthority && earlier.error) {
    std::rethrow_exception(earlier.error);
  }
  const Frames& history = orEmpty(current.catalogHistory);
  if (history.empty() || history.back() != current.catalogFrame) throw NativeFailure::uncertain();
  if (!holds(history, adopted.catalogFrame)) throw NativeFailure::uncertain();
  if (!sameAuthority) {
    const Frames& authorities = orEmpty(current.authorityHistory);
    auto at = positionOf(authorities, adopted.authorityFrame);
    // The adopted authority must come before the current one: in a history of A, B with B current,
    // A sits at position 0 and passes.
    if (!at || *at + 1 >= authorities.size() || authorities.back() != current.authorityFrame) {
      throw NativeFailure::uncertain();
    }
  }
  if (!state.prepared) return state;
  const NativePreparedMutation& prepared = *state.prepared;
  const crypto::Bytes& before = prepared.predecessor.catalogFrame;
  const crypto::Bytes& after = prepared.candidate.catalogFrame;
  if (sameAuthority && (current.catalogFrame == before || current.catalogFrame == after)) return std::nullopt;

  // After a change of authority the candidate's presence in the history is proof enough. Under the
  // same authority the service must have said so, and the history must still confirm it.
  const bool committed = earlier.kind == NativeEarlierOutcome::Kind::committed || (!sameAuthority && holds(history, after));
  if (committed) {
    if (!holds(history, after)) throw NativeFailure::uncertain();
    return committedState(state, prepared);
  }
  auto at = positionOf(history, before);
  // Dropping the attempt needs proof as well: the predecessor in the history and the candidate
  // absent. A candidate that is present although the service did not report it as committed leaves
  // the fate uncertain.
  if (!at || holds(history, after) || (sameAuthority && *at + 1 >= history.size())) throw NativeFailure::uncertain();
  State next = state;
  next.prepared.reset();
  next.upload.reset();
  return next;
}

}  // namespace riduve
