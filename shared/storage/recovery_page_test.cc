// A recovery's rewritten reference page is one the storage layer rebuilds
// its reduced collection from, exactly.
#include <gtest/gtest.h>

#include "shared/account/testing/recovery_scene.h"
#include "shared/storage/collection.h"

namespace riduve {
namespace {

TEST(RecoveryPage, CandidatePageRebuildsTheReducedCollection) {
  const testing::RecoveryScene scene(2, 3);
  const NativeRecoveryAttempt attempt = scene.attempt();
  const NativeCollection rebuilt = NativeCollection::fromCheckpoint(attempt.candidate);
  EXPECT_EQ(rebuilt.projection(), *attempt.candidate.projection);
  EXPECT_EQ(rebuilt.payloadPlans, *scene.view.checkpoint.payloadEntries);
  ASSERT_EQ(rebuilt.metadata.size(), 3u);
  EXPECT_EQ(rebuilt.metadata[0].untypedRecord(), scene.lowEntry);
  EXPECT_EQ(rebuilt.metadata[1].id, attempt.root.id);
  EXPECT_EQ(rebuilt.metadata[1].length, static_cast<std::int64_t>(attempt.root.bytes.size()));
  EXPECT_EQ(rebuilt.metadata[2].untypedRecord(), scene.highEntry);

  // The page before the change rebuilds too, with the old root in its place.
  const NativeCollection before = NativeCollection::fromCheckpoint(scene.view.checkpoint);
  EXPECT_EQ(before.metadata[1].untypedRecord(), scene.currentRoot());
}

}  // namespace
}  // namespace riduve
