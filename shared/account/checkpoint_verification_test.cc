// Checkpoints with histories: the authority replay, the catalog chain and
// its anchoring rules, and how both histories must end.
#include "shared/account/checkpoint_verification.h"

#include <gtest/gtest.h>

#include <functional>

#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ChainBuilder;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::flipByte;
using riduve::testing::otherHex;
using riduve::testing::TestDevice;
using Kind = NativeFailure::Kind;
using C = CatalogStatement;

// Every failure of the checkpoint verification itself carries this unit name. The number passed
// beside it tells which rule refused, so a test that only saw a failure of the right kind could
// miss a wrong order of checks.
constexpr const char* kUnit = "NativeAccountVerification";

// The devices are made from `chain`, so `chain` has to stay declared before them: members are
// initialised in declaration order.
class CheckpointTest : public ::testing::Test {
 protected:
  // Uses the chain's own identity, so a refusal can only come from the checkpoint and not from a
  // mismatched account.
  std::vector<std::string> verify(const NativeCheckpoint& checkpoint) const {
    return NativeCheckpointVerification::verify(checkpoint, chain.identity());
  }

  ChainBuilder chain{1, ChainBuilder::Options{.sealGrants = false}};
  TestDevice a = chain.device(1);
  TestDevice b = chain.device(2);
  TestDevice c = chain.device(3);
};

// The genesis catalog is signed by the recovery key, not by the first device, and starts at epoch
// 0.
TEST_F(CheckpointTest, FreshAccountVerifiesToItsFirstCatalog) {
  chain.create(a);
  const auto catalog = verify(chain.checkpoint());
  EXPECT_EQ(catalog, chain.catalogElements(0));
  EXPECT_EQ(catalog[C::epoch], "0");
  EXPECT_EQ(catalog[C::signerKind], "recovery");
}

// Ordinary revisions, a rotation, a recovery and revisions that name older
// authorities all verify, and the result is the newest catalog.
TEST_F(CheckpointTest, LifecycleVerifiesToTheNewestCatalog) {
  chain.create(a);
  chain.publish(a);
  chain.enroll(a, b);
  chain.publish(b);
  // Authority frame 0 dates from before b was enrolled. It lists a and has the same epoch 0, so a
  // may still name it in a later revision.
  chain.publish(a, [&](auto& e) { e[C::authority] = NativeProfile::hex(signedBodyDigest(chain.authorityFrames()[0])); });
  // The first argument signs and the second is removed: b takes a out and then rotates, since a
  // revocation leaves the authority rotating until a rotation follows.
  chain.revoke(b, a);
  chain.rotate(b);
  chain.publish(b);
  // c was never enrolled. The recovery makes it a member, so it can publish the next revision.
  chain.recover(c);
  chain.publish(c);
  const auto catalog = verify(chain.checkpoint());
  EXPECT_EQ(catalog, chain.catalogElements(chain.catalogFrames().size() - 1));
  // The revocation with its rotation leads from epoch 0 to 1, and the recovery leads to 2.
  // Enrolling and publishing leave the epoch alone.
  EXPECT_EQ(catalog[C::epoch], "2");
  // Numbers count from 0, so the newest frame carries the history's size minus one.
  EXPECT_EQ(catalog[C::number], NativeProfile::decimal(std::uint64_t{chain.catalogFrames().size() - 1}));
}

TEST_F(CheckpointTest, HistoriesMustBePresentAndEndAtTheFrames) {
  chain.create(a);
  chain.publish(a);
  // A missing history is invalid input, while a history that is present but empty or wrong is a
  // validation failure.
  NativeCheckpoint onlyAuthority = chain.checkpoint();
  onlyAuthority.catalogHistory.reset();
  expectFailure([&] { verify(onlyAuthority); }, Kind::invalidInput);
  NativeCheckpoint onlyCatalog = chain.checkpoint();
  onlyCatalog.authorityHistory.reset();
  expectFailure([&] { verify(onlyCatalog); }, Kind::invalidInput);

  NativeCheckpoint older = chain.checkpoint();  // history ends before catalogFrame
  older.catalogHistory->pop_back();
  expectValidation([&] { verify(older); }, kUnit, 194);
  chain.enroll(a, b);
  chain.enroll(b, c);
  chain.publish(b);
  NativeCheckpoint gap = chain.checkpoint();  // a frame missing in the middle
  // Three authority frames become frames 0 and 2. The last one still equals authorityFrame, so the
  // end check passes and the replay has to notice the gap.
  gap.authorityHistory->erase(gap.authorityHistory->begin() + 1);
  expectValidation([&] { verify(gap); }, kUnit, 133);
  gap = chain.checkpoint();
  // The frame numbered 2 now stands at position 1, which breaks both its number and its previous
  // link.
  gap.catalogHistory->erase(gap.catalogHistory->begin() + 1);
  expectValidation([&] { verify(gap); }, kUnit, 209);
  NativeCheckpoint swapped = chain.checkpoint();
  // A device revision now comes first, which would also break the rule for first frames (213). The
  // number and link check (209) runs earlier and reports it.
  std::swap((*swapped.catalogHistory)[0], (*swapped.catalogHistory)[1]);
  expectValidation([&] { verify(swapped); }, kUnit, 209);
  NativeCheckpoint empty = chain.checkpoint();
  // Emptiness is reported by the same check as a wrong end, because an empty history has no last
  // frame to match.
  empty.authorityHistory->clear();
  expectValidation([&] { verify(empty); }, kUnit, 194);
}

TEST_F(CheckpointTest, HistoryLimitsFailBeforeAnyFrameIsParsed) {
  chain.create(a);
  // The authorities are a real replay, so only the catalog history passed to `check` can cause the
  // failures below.
  const auto authorities = NativeAuthority::replay(chain.authorityFrames(), chain.identity());
  const auto check = [&](const std::vector<crypto::Bytes>& history) {
    NativeCheckpointVerification::verifyCatalogHistory(history, authorities, chain.identity());
  };
  expectValidation([&] { check({}); }, kUnit, 203);
  // One frame over the limit of 8,192. At 10 bytes each they total only 81,930 bytes, so the count
  // alone refuses them.
  expectValidation([&] { check(std::vector<crypto::Bytes>(8193, crypto::Bytes(10))); }, kUnit, 203);
  expectValidation([&] { check(std::vector<crypto::Bytes>(8192, crypto::Bytes(4097))); }, kUnit, 203);  // > 32 MiB
  // 8,192 times 4,096 is exactly 33,554,432 bytes, or 32 MiB, which is still allowed. The
  // zero-filled frames then reach the statement parser, which shows that the two refusals above
  // came before any parsing.
  expectValidation([&] { check(std::vector<crypto::Bytes>(8192, crypto::Bytes(4096))); }, "NativeProfile", 110);
}

// A valid chain, then `extend` adds the refused catalog frame (and whatever
// it needs); verification must refuse with the given failure.
struct CatalogCase {
  const char* name;
  // The devices come from the fixture's chain while the builder is a new one. Both builders start
  // from 1, so the devices fit.
  std::function<void(ChainBuilder&, const TestDevice& a, const TestDevice& b, const TestDevice& c)> extend;
  Kind kind;
  std::string unit;
  unsigned line;
};

TEST_F(CheckpointTest, EveryCatalogRuleRefusesItsFrame) {
  // Pads the operation identifier until the whole frame has `frameBytes` bytes. Each added zero is
  // one byte of the statement, and the signature's size is subtracted because it follows the
  // statement. The unpadded statement must be short enough, or the unsigned subtraction wraps.
  const auto paddedTo = [](std::size_t frameBytes) {
    return [frameBytes](auto& e) {
      const std::size_t statement = NativeProfile::canonicalArray(e).size();
      e[C::operationID] += std::string(frameBytes - kFrameSignatureSize - statement, '0');
    };
  };
  const CatalogCase cases[] = {
      {"first frame signed by a device",
       [](auto& ch, auto& a, auto&, auto&) {
         // Kind and signer change together, so the statement names a real member and only the rule
         // that recovery signs the first frame is broken.
         ch.create(a, {}, [&](auto& e) {
           e[C::signerKind] = "device";
           e[C::signer] = a.idHex;
         });
       },
       Kind::validation, kUnit, 213},
      {"first frame with another operation identifier",
       [](auto& ch, auto& a, auto&, auto&) { ch.create(a, {}, [](auto& e) { e[C::operationID] = otherHex(e[C::operationID]); }); },
       Kind::validation, kUnit, 213},
      {"positions start at 1",
       [](auto& ch, auto& a, auto&, auto&) { ch.create(a, {}, [](auto& e) { e[C::number] = "1"; }); },
       Kind::validation, kUnit, 209},
      {"foreign account",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         ChainBuilder other(2, ChainBuilder::Options{.sealGrants = false});
         ch.publish(a, [&](auto& e) { e[C::account] = other.accountHex(); });
       },
       Kind::validation, kUnit, 209},
      {"previous link to another frame",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         ch.publish(a, [](auto& e) { e[C::previous] = otherHex(e[C::previous]); });
       },
       Kind::validation, kUnit, 209},
      {"epoch not canonical",
       [](auto& ch, auto& a, auto&, auto&) {
         // "00" has the right value, 0, but a number has a single accepted spelling, so the
         // leading zero is refused.
         ch.create(a);
         ch.publish(a, [](auto& e) { e[C::epoch] = "00"; });
       },
       Kind::invalidInput, "", 0},
      {"twelve elements",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         ch.publish(a, [](auto& e) { e.pop_back(); });
       },
       Kind::validation, "NativeProfile", 112},
      {"short root reference",
       [](auto& ch, auto& a, auto&, auto&) {
         // A root reference is 68 bytes, or 136 hex digits. Cutting it to 134 leaves 67 whole
         // bytes, so its length is what fails and not an odd digit.
         ch.create(a);
         ch.publish(a, [](auto& e) { e[C::rootReference].resize(134); });
       },
       Kind::validation, "NativeProfile", 102},
      {"frame of 4,097 bytes",
       [&](auto& ch, auto& a, auto&, auto&) {
         // One byte over the limit for a single frame. The size is checked before the overlong
         // operation identifier could matter.
         ch.create(a);
         ch.publish(a, paddedTo(4097));
       },
       Kind::validation, kUnit, 206},
      {"names no authority of the chain",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         ch.publish(a, [](auto& e) { e[C::authority] = otherHex(e[C::authority]); });
       },
       Kind::invalidInput, "", 0},
      {"device signer outside the named roster",
       [](auto& ch, auto& a, auto&, auto& c) {
         // c signs correctly with its own key, but the named authority does not list it, so no
         // signature check is reached.
         ch.create(a);
         ch.publish(c);
       },
       Kind::invalidInput, "", 0},
      {"device revision in the next epoch under an active authority",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         ch.publish(a, [](auto& e) { e[C::epoch] = "1"; });
       },
       Kind::validation, kUnit, 219},
      {"device revision under a rotating authority that no rotation anchors",
       [](auto& ch, auto& a, auto& b, auto&) {
         // After the revocation the newest authority is rotating, and a plain revision from a
         // remaining member is not enough under it.
         ch.create(a);
         ch.enroll(a, b);
         ch.revoke(a, b);
         ch.publish(a);
       },
       Kind::invalidInput, "", 0},
      {"rotation revision signed by another device than the rotation",
       [](auto& ch, auto& a, auto& b, auto& c) {
         ch.create(a);
         ch.enroll(a, b);
         ch.enroll(a, c);
         // Removing c leaves a and b in the roster. Naming a is therefore a valid membership and
         // only differs from b, who signed the rotation.
         ch.revoke(a, c);
         ch.rotate(b, {}, [&](auto& e) { e[C::signer] = a.idHex; });
       },
       Kind::validation, kUnit, 217},
      {"rotation revision in the old epoch",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.create(a);
         ch.enroll(a, b);
         ch.revoke(a, b);
         // The rotation moves the account to epoch 1, and its catalog revision has to move with
         // it.
         ch.rotate(a, {}, [](auto& e) { e[C::epoch] = "0"; });
       },
       Kind::validation, kUnit, 217},
      {"recovery revision in the old epoch",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.create(a);
         ch.recover(b, {}, [](auto& e) { e[C::epoch] = "0"; });
       },
       Kind::validation, kUnit, 221},
      {"recovery revision with another operation identifier",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.create(a);
         ch.recover(b, {}, [](auto& e) { e[C::operationID] = otherHex(e[C::operationID]); });
       },
       Kind::validation, kUnit, 221},
      {"recovery-signed revision that no recovery anchors",
       [](auto& ch, auto& a, auto&, auto&) {
         ch.create(a);
         // Repeats the genesis statement under the correct key. Its number is 0 at position 1, so
         // it is refused by the position check.
         ch.appendCatalog(ch.catalogElements(0), ch.recoverySigning());
       },
       Kind::validation, kUnit, 209},
  };
  for (const CatalogCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A new builder for each case keeps one broken chain from affecting the next.
    ChainBuilder broken(1, ChainBuilder::Options{.sealGrants = false});
    test.extend(broken, a, b, c);
    expectFailure([&] { NativeCheckpointVerification::verify(broken.checkpoint(), broken.identity()); }, test.kind,
                  test.unit, test.line);
  }
}

TEST_F(CheckpointTest, SignaturesOfCatalogFrames) {
  chain.create(a);
  chain.enroll(a, b);
  // a and b alternate, so valid signatures from two different members have to pass in one history.
  for (int i = 0; i < 80; ++i) chain.publish(i % 2 == 0 ? a : b);
  EXPECT_NO_THROW(verify(chain.checkpoint()));
  // The genesis anchors the whole first frame, signature included, so a
  // changed first signature already breaks the anchor.
  for (std::size_t bad : {std::size_t{0}, std::size_t{1}, std::size_t{40}, chain.catalogFrames().size() - 1}) {
    SCOPED_TRACE(bad);
    NativeCheckpoint checkpoint = chain.checkpoint();
    (*checkpoint.catalogHistory)[bad] = flipByte((*checkpoint.catalogHistory)[bad], -3);
    // When the last frame is the changed one, catalogFrame has to change too, or the end check
    // (194) would refuse first. For the other positions this assigns the same bytes again.
    checkpoint.catalogFrame = checkpoint.catalogHistory->back();
    // A changed frame also breaks the next frame's previous link; the
    // signature of the changed frame is what must be reported.
    expectValidation([&] { verify(checkpoint); }, kUnit, bad == 0 ? 213 : 224);
  }
  // A device revision signed with another member's key.
  ChainBuilder wrongKey(1, ChainBuilder::Options{.sealGrants = false});
  wrongKey.create(a);
  wrongKey.enroll(a, b);
  // a's key signs a statement that names b. Both are members, so the roster check passes and only
  // the signature can fail.
  wrongKey.publish(a, [&](auto& e) { e[C::signer] = b.idHex; });
  expectValidation([&] { NativeCheckpointVerification::verify(wrongKey.checkpoint(), wrongKey.identity()); }, kUnit,
                   224);
}

TEST_F(CheckpointTest, EveryAuthorityMustAnchorAFrameOfTheHistory) {
  chain.create(a);
  chain.recover(b);  // anchors catalog frame 1
  NativeCheckpoint checkpoint = chain.checkpoint();
  // Without the recovery's catalog frame, the rest is an intact chain, and the next line makes its
  // end match again. Only the authority's unfulfilled anchor is left to report.
  checkpoint.catalogHistory->pop_back();
  checkpoint.catalogFrame = checkpoint.catalogHistory->back();
  expectValidation([&] { verify(checkpoint); }, kUnit, 228);
}

TEST_F(CheckpointTest, CatalogEpochMustBeTheCurrentAuthoritys) {
  chain.create(a);
  chain.enroll(a, b);
  chain.revoke(a, b);
  chain.rotate(a);  // epoch 1
  // A revision under an older active authority verifies as a frame, but it
  // cannot be the current catalog of an epoch-1 account.
  chain.publish(a, [&](auto& e) {
    // Frame 0 is the creation, 1 the enrollment, 2 the revocation and 3 the rotation. Frame 1 is
    // active in epoch 0 and lists a.
    e[C::authority] = NativeProfile::hex(signedBodyDigest(chain.authorityFrames()[1]));
    e[C::epoch] = "0";
  });
  expectValidation([&] { verify(chain.checkpoint()); }, kUnit, 198);
}

}  // namespace
}  // namespace riduve
