/*
 * Checks the two helpers that prepare and store a setup draft, using scratch records and a clock
 * moved by hand. Two tests pass drafts with sound and with broken keys to attachCreationFrame and
 * look at the optional creationFrame it fills. The last takes the keychain's credentials lock from
 * either side of writeDraftLocked to show that the two exclude each other.
 */
#include "app/onboarding/draft_writes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/onboarding/stored_setup_records.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::StoredSetupRecords;

TEST(CreationFrameTest, ADraftGetsItsFrameOnceAndKeepsIt) {
  StoredSetupRecords stored;
  ManualClock clock;
  clock.setWall(WallTime(std::chrono::seconds(1'765'000'000)));
  NativeSetupDraft draft = stored.draft();
  attachCreationFrame(draft, clock);
  ASSERT_TRUE(draft.creationFrame.has_value());
  const crypto::Bytes frame = *draft.creationFrame;
  // The second call sees a later time, so the equality below holds only because the existing frame
  // is kept.
  clock.advance(std::chrono::hours(1));
  attachCreationFrame(draft, clock);
  EXPECT_EQ(draft.creationFrame, frame);

  // A frame the store accepts: it matches the draft's keys.
  draft.backupConfirmed = true;
  stored.store().saveDraft(draft);
  EXPECT_EQ(stored.store().loadDraft()->creationFrame, frame);
}

TEST(CreationFrameTest, KeysThatDoNotLoadLeaveTheDraftWithoutAFrame) {
  StoredSetupRecords stored;
  ManualClock clock;
  NativeSetupDraft draft = stored.draft();
  draft.access.deviceSigning = crypto::SecretBytes(crypto::Bytes(31, 1));
  EXPECT_ANY_THROW(attachCreationFrame(draft, clock));
  EXPECT_FALSE(draft.creationFrame.has_value());
  // A fresh draft, so the damaged signing key above cannot be what makes this call throw.
  NativeSetupDraft shortEntropy = stored.draft();
  shortEntropy.entropy = crypto::SecretBytes(crypto::Bytes(15, 1));
  EXPECT_ANY_THROW(attachCreationFrame(shortEntropy, clock));
  EXPECT_FALSE(shortEntropy.creationFrame.has_value());
}

TEST(DraftWriteTest, KeychainDraftWritesHoldTheCredentialsLock) {
  StoredSetupRecords stored;
  auto& keychain = dynamic_cast<NativeKeychainCredentials&>(stored.store().backend());
  bool wrote = false;
  writeDraftLocked(stored.store(), [&] {
    // Held for the whole write: another taker is refused meanwhile.
    expectFailure([&] { keychain.withCredentialsLock([] {}); }, NativeFailure::Kind::unavailable);
    wrote = true;
  });
  EXPECT_TRUE(wrote);
  // The reverse case: with the lock already taken, the write must fail before its callback runs.
  keychain.withCredentialsLock([&] {
    expectFailure([&] { writeDraftLocked(stored.store(), [] { ADD_FAILURE() << "wrote without the lock"; }); },
                  NativeFailure::Kind::unavailable);
  });
}

}  // namespace
}  // namespace riduve
