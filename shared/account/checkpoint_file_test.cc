// The checkpoint file and the descent rule between checkpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "shared/foundation/json_reader.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectValidation;

// Keeps the histories in the JSON, unlike storedCheckpoint, which copies just the two head frames.
std::string platformJsonOf(const NativeCheckpoint& checkpoint) {
  return platformJson(checkpoint.toJson(), JsonKeyOrder::asGiven);
}

// The identity is enough here: loadCheckpoint reads nothing else from the access.
NativeDeviceAccess accessOf(const testing::ChainBuilder& chain) {
  NativeDeviceAccess access;
  access.identity = chain.identity();
  return access;
}

TEST(CheckpointDescent, NonNilKeepsArgumentOrder) {
  NativeCheckpoint b, c;
  b.authorityFrame = {1};
  c.authorityFrame = {2};
  EXPECT_TRUE(NativeCheckpoint::nonNil(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(NativeCheckpoint::nonNil(std::nullopt, c), std::vector<NativeCheckpoint>{c});
  EXPECT_EQ(NativeCheckpoint::nonNil(b, c), (std::vector<NativeCheckpoint>{b, c}));
}

// Enrolling and publishing after genesis is taken lengthens the histories, so head can be asked
// about an earlier state and about itself.
TEST(CheckpointDescent, AHeadDescendsFromEveryStateInItsHistories) {
  testing::ChainBuilder chain(9, testing::ChainBuilder::Options{.sealGrants = false});
  const auto first = chain.device(1);
  chain.create(first);
  const NativeCheckpoint genesis = chain.checkpoint();
  chain.publish(first);
  chain.enroll(first, chain.device(2));
  const NativeCheckpoint head = chain.checkpoint();

  // An empty list of earlier states demands nothing, so even a checkpoint without histories
  // passes.
  head.requireDescends({});
  head.requireDescends({genesis, head});
  NativeCheckpoint bare;
  bare.requireDescends({});
  // Without histories there is nothing to find genesis in, so descent cannot be shown and is
  // refused.
  expectValidation([&] { bare.requireDescends({genesis}); }, "NativeAccountClient", 18);

  // A fork: the same account's other head is not in these histories.
  NativeCheckpoint forked = genesis;
  forked.catalogFrame.back() ^= 1;
  expectValidation([&] { head.requireDescends({genesis, forked}); }, "NativeAccountClient", 18);
  NativeCheckpoint rolledBack = genesis;
  rolledBack.requireDescends({});
  // Descent runs one way: the histories of genesis end before the frames of head, so a rollback is
  // refused.
  expectValidation([&] { genesis.requireDescends({head}); }, "NativeAccountClient", 18);
}

// Gives each test its own installation and a chain with one device and one catalog revision
// published after creation.
class CheckpointFileTest : public ::testing::Test {
 protected:
  CheckpointFileTest()
      : installation_("http://127.0.0.1:9", NativeServiceEnvironment::localProof),
        chain_(11, testing::ChainBuilder::Options{.sealGrants = false}) {
    chain_.create(chain_.device(1));
    chain_.publish(chain_.device(1));
  }
  NativeAccountClient& client() { return installation_.client(); }
  std::filesystem::path file() const { return installation_.directory() / "checkpoint.json"; }

  testing::LocalInstallation installation_;
  testing::ChainBuilder chain_;
};

TEST_F(CheckpointFileTest, StoresTheTwoFramesAndReadsThemBack) {
  // No file has been written yet, and that is an empty result rather than a failure.
  EXPECT_FALSE(client().loadCheckpoint(accessOf(chain_)));
  const NativeCheckpoint head = chain_.checkpoint();
  const crypto::Bytes stored = NativeAccountClient::storedCheckpoint(head);
  const auto json = nlohmann::json::parse(stored.begin(), stored.end());
  // Two keys remain because the histories and other optional parts of head are left out of the
  // stored form.
  EXPECT_EQ(json.size(), 2u);
  client().writeAtomically(stored, "checkpoint.json");

  const auto loaded = client().loadCheckpoint(accessOf(chain_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->authorityFrame, head.authorityFrame);
  EXPECT_EQ(loaded->catalogFrame, head.catalogFrame);
  EXPECT_TRUE(loaded->isGenesis());
  EXPECT_FALSE(loaded->payloadEntries || loaded->projection || loaded->payloadEntry);

  // Another seed gives another account, so the account in the stored catalog statement no longer
  // matches. The file has no histories, so the short check in loadCheckpoint reports this, not the
  // full verification.
  testing::ChainBuilder other(12, testing::ChainBuilder::Options{.sealGrants = false});
  expectValidation([&] { client().loadCheckpoint(accessOf(other)); }, "NativeAccountClient", 793);
}

TEST_F(CheckpointFileTest, AStoredCheckpointWithHistoriesMustVerify) {
  NativeCheckpoint head = chain_.checkpoint();
  client().writeAtomically(crypto::bytes_of(platformJsonOf(head)), "checkpoint.json");
  EXPECT_TRUE(client().loadCheckpoint(accessOf(chain_)));
  // Changes the oldest catalog frame and leaves both head frames alone, so only the history check
  // can notice. The frame's digest no longer equals the catalog anchor of the first authority.
  head.catalogHistory->front().back() ^= 1;
  client().writeAtomically(crypto::bytes_of(platformJsonOf(head)), "checkpoint.json");
  EXPECT_THROW(client().loadCheckpoint(accessOf(chain_)), NativeFailure);
}

TEST_F(CheckpointFileTest, UnreadableFilesFailAsTheReadSays) {
  client().writeAtomically(crypto::bytes_of("not json"), "checkpoint.json");
  EXPECT_THROW(client().loadCheckpoint(accessOf(chain_)), JsonReadError);
  // One byte over the cap of 1048576. The size is refused before parsing, since blanks alone would
  // otherwise end in a JsonReadError.
  client().writeAtomically(crypto::Bytes(1048577, ' '), "checkpoint.json");
  expectValidation([&] { client().loadCheckpoint(accessOf(chain_)); }, "NativeProfile", 148);
  // The path must be free, as create_symlink fails on an existing name.
  std::filesystem::remove(file());
  std::ofstream(installation_.directory() / "elsewhere") << "{}";
  // The existence test does not follow links, so the link counts as present and the read then
  // refuses it, although its target is a readable file.
  std::filesystem::create_symlink(installation_.directory() / "elsewhere", file());
  expectValidation([&] { client().loadCheckpoint(accessOf(chain_)); }, "NativeProfile", 146);
}

}  // namespace
}  // namespace riduve
