/*
 * Checks how a pending mutation is resolved against snapshots taken at different points of one
 * generated chain. The fixture saves three checkpoints: the attempt's predecessor, its candidate
 * and a later publication. Each test picks one of them as the current account, alters the state or
 * the snapshot where needed, and checks the returned state, the absence of one, or the failure.
 */
#include "extension/publication/namespace_resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using OutcomeKind = NativeEarlierOutcome::Kind;
using State = NativeFSJournalRecords::State;

// An account whose catalog has frames 0 to 3; the journal adopted frame 1
// and prepared a mutation from frame 1 to frame 2 that uploads entry 4.
class NamespaceResolution : public ::testing::Test {
 protected:
  NamespaceResolution() {
    // Frame 0 comes from the creation and is not saved, so checkpoints[i] holds frame i + 1.
    chain.create(device);
    chain.publish(device);
    checkpoints.push_back(chain.checkpoint());  // frame 1
    chain.publish(device);
    checkpoints.push_back(chain.checkpoint());  // frame 2
    chain.publish(device);
    checkpoints.push_back(chain.checkpoint());  // frame 3

    state.access = access(1);
    state.collection.checkpoint = checkpoints[0];
    state.collection.entries = {NativeCatalogEntry::file(kept), NativeCatalogEntry::file(dropped)};
    state.entries = {published(entry(3, "kept.txt", 2), kept), published(entry(4, "upload.txt", 2), dropped),
                     published(entry(5, "dropped.txt", 2), dropped)};
    // Turns entry 4 into one with content but no published file. After a commit its file can then
    // come only from the mutation's expected version.
    state.entries[1].file.reset();
    state.entries[1].content = NativeFSContentSnapshot{5, std::nullopt};

    expected.checkpoint = checkpoints[1];
    // Against the adopted entries this keeps one file, leaves one out and adds the upload, so a
    // single commit shows a file kept, cleared and filled in.
    expected.entries = {NativeCatalogEntry::file(kept), NativeCatalogEntry::file(uploaded)};
    NativePreparedMutation mutation;
    mutation.predecessor = checkpoints[0];
    mutation.candidate = checkpoints[1];
    mutation.expected = uploaded.version;
    // The mutation carries the collection as JSON, so `expected` must be complete before this
    // line.
    mutation.expectedCollection = expected.toJson();
    state.prepared = mutation;
    state.upload = NativeFSJournalRecords::Upload{4, 0, 4};
  }

  // Only the epoch varies between calls. A snapshot therefore belongs to the state's journal
  // unless a test changes one of its fields.
  NativeDeviceAccess access(std::uint64_t epoch) const {
    NativeDeviceAccess out;
    out.identity = chain.identity();
    out.deviceSigning = crypto::SecretBytes(device.signing.view());
    out.deviceWrapping = crypto::SecretBytes(device.wrapping.view());
    out.epoch = epoch;
    out.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0x33));
    out.rootDirectoryID = kRoot;
    return out;
  }

  // The collection gets no entries: a committed state takes its entries from the mutation, and the
  // snapshot's own matter only to the check for temporary folders.
  NativeAccountSnapshot snapshot(const NativeCheckpoint& checkpoint, std::uint64_t epoch = 1) const {
    NativeAccountSnapshot out;
    out.collection.checkpoint = checkpoint;
    out.checkpoint = checkpoint;
    out.access = access(epoch);
    return out;
  }

  // Other exceptions pass through and fail the test. When nothing is thrown, ADD_FAILURE records
  // that, and the kind returned afterwards only satisfies the signature.
  static NativeFailure::Kind failureOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const NativeFailure& failure) {
      return failure.kind();
    }
    ADD_FAILURE() << "no failure";
    return NativeFailure::Kind::invalidInput;
  }

  // Members are initialized in this order, and `device` is made from `chain`, so `chain` must stay
  // first.
  testing::ChainBuilder chain{1, {.sealGrants = false}};
  testing::TestDevice device = chain.device(1);
  std::vector<NativeCheckpoint> checkpoints;
  NativeRemoteFile kept = remoteFile(0x10, kRoot, "kept.txt");
  NativeRemoteFile dropped = remoteFile(0x20, kRoot, "dropped.txt");
  NativeRemoteFile uploaded = remoteFile(0x30, kRoot, "upload.txt", 5);
  NativeCollection expected;
  State state;
};

TEST_F(NamespaceResolution, AStateWithoutAttemptStaysAsItIs) {
  state.prepared.reset();
  state.upload.reset();
  for (const auto& checkpoint : checkpoints) {
    auto resolved = resolution(state, snapshot(checkpoint), {});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->entries, state.entries);
    EXPECT_EQ(resolved->collection, state.collection);
  }
}

TEST_F(NamespaceResolution, AnAttemptStillInFlightEndsTheRefresh) {
  // Index 0 is the predecessor and 1 the candidate. With either of them current under the same
  // authority, the attempt is left alone.
  for (int at : {0, 1}) {
    EXPECT_FALSE(resolution(state, snapshot(checkpoints[at]), {OutcomeKind::unseen, {}})) << at;
  }
}

TEST_F(NamespaceResolution, ACommittedAttemptMovesOntoTheExpectedCatalog) {
  // The snapshot stands at frame 3, past the candidate, yet the state moves only to the collection
  // expected at frame 2.
  auto resolved = resolution(state, snapshot(checkpoints[2]), {OutcomeKind::committed, {}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->collection, expected);
  EXPECT_EQ(resolved->entries[0].file, kept);
  EXPECT_EQ(resolved->entries[1].file, uploaded);
  EXPECT_FALSE(resolved->entries[2].file);  // not in the expected catalog
  EXPECT_FALSE(resolved->prepared);
  EXPECT_FALSE(resolved->upload);
}

TEST_F(NamespaceResolution, APassedOverAttemptIsDroppedAndEntriesStay) {
  auto& mutation = *state.prepared;
  // The history still holds the predecessor and runs on to frame 3 without this candidate, which
  // proves that something else was published in its place.
  mutation.candidate.catalogFrame = crypto::Bytes(64, 0x5A);  // never published
  auto resolved = resolution(state, snapshot(checkpoints[2]), {OutcomeKind::unseen, {}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->entries, state.entries);
  EXPECT_EQ(resolved->collection, state.collection);
  EXPECT_FALSE(resolved->prepared);
  EXPECT_FALSE(resolved->upload);
}

TEST_F(NamespaceResolution, UnprovenLineagesAreUncertain) {
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    int snapshotAt;
  };
  // The rollback row adopts frame 3 and shows a snapshot of frame 2, whose history cannot hold it.
  // It also removes the attempt, so the lineage is shown to be checked without one.
  const std::vector<Case> cases = {
      // The service has the candidate, yet says it never saw it.
      {"unseen but in the history", [](State&) {}, 2},
      {"adopted frame missing from the history",
       [](State& s) { s.collection.checkpoint.catalogFrame = crypto::Bytes(64, 0x5B); }, 2},
      {"the service rolled back", [this](State& s) { s.collection.checkpoint = checkpoints[2]; s.prepared.reset(); },
       1},
      {"predecessor missing from the history",
       [](State& s) {
         // The candidate is replaced as well. Left in the history, it would be enough to fail the
         // case, and the row would show nothing about the predecessor.
         s.prepared->predecessor.catalogFrame = crypto::Bytes(64, 0x5C);
         s.prepared->candidate.catalogFrame = crypto::Bytes(64, 0x5D);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row changes its own copy, so the changes do not add up.
    State changed = state;
    c.change(changed);
    EXPECT_EQ(failureOf([&] { resolution(changed, snapshot(checkpoints[c.snapshotAt]), {OutcomeKind::unseen, {}}); }),
              NativeFailure::Kind::uncertain);
  }
}

TEST_F(NamespaceResolution, SnapshotsOfAnotherJournalOrAnOlderEpochConflict) {
  state.access.epoch = 2;
  EXPECT_EQ(failureOf([&] { resolution(state, snapshot(checkpoints[2], 1), {}); }), NativeFailure::Kind::conflict);
  // Puts the epoch back so that the root folder id is the only difference left to cause the
  // conflict.
  state.access.epoch = 1;
  auto other = snapshot(checkpoints[2]);
  other.access.rootDirectoryID = id(0x99);
  EXPECT_EQ(failureOf([&] { resolution(state, other, {}); }), NativeFailure::Kind::conflict);
}

TEST_F(NamespaceResolution, TemporaryItemsInTheRootConflict) {
  struct Case {
    const char* name;
    crypto::Bytes parent;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {".TemporaryItems", kRoot, true},
      {"(A Document Being Saved By Editor)", kRoot, true},
      {".TemporaryItems", kDocs, false},
      {".fseventsd", kRoot, false},
      {"(A Document Being Saved By Editor", kRoot, false},
  };
  // With the attempt kept, the rows without a conflict would throw uncertain: frame 3's history
  // holds the candidate, but the empty outcome does not report a commit.
  state.prepared.reset();
  state.upload.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = snapshot(checkpoints[2]);
    remote.collection.entries.push_back(NativeCatalogEntry::folder({id(0x70), c.parent, c.name, {}}));
    if (c.conflicts) {
      EXPECT_EQ(failureOf([&] { resolution(state, remote, {}); }), NativeFailure::Kind::conflict);
    } else {
      EXPECT_TRUE(resolution(state, remote, {}));
    }
  }
}

TEST_F(NamespaceResolution, TheEarlierErrorCountsOnlyUnderTheSameAuthority) {
  NativeEarlierOutcome failed{OutcomeKind::failed, std::make_exception_ptr(std::runtime_error("offline"))};
  // Under an unchanged authority the error arrives with its own type, not wrapped in a
  // NativeFailure.
  EXPECT_THROW(resolution(state, snapshot(checkpoints[2]), failed), std::runtime_error);
  // A new authority: the history alone shows the candidate was committed.
  chain.enroll(device, chain.device(2));
  auto resolved = resolution(state, snapshot(chain.checkpoint()), failed);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->collection, expected);
  EXPECT_FALSE(resolved->prepared);
}

TEST_F(NamespaceResolution, ACheckpointThatDoesNotVerifyIsRefused) {
  auto broken = checkpoints[2];
  broken.catalogFrame.back() ^= 1;
  // Keeps the end of the history equal to the altered frame, so the test that compares those two
  // has nothing to object to.
  broken.catalogHistory->back() = broken.catalogFrame;
  EXPECT_THROW(resolution(state, snapshot(broken), {}), NativeFailure);
}

}  // namespace
}  // namespace riduve
