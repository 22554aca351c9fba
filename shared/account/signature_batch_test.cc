// The batch's memory of verified signatures may only ever skip work: a
// signature is remembered after it verified, a hit needs the exact key,
// message digest and signature, and failures are never remembered.
#include "shared/account/signature_batch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

VerifiedSignatures::Key entry(std::uint8_t fill, std::size_t at = 0, std::uint8_t value = 0) {
  VerifiedSignatures::Key key;
  key.fill(fill);
  key[at] ^= value;
  return key;
}

TEST(VerifiedSignaturesTest, AHitNeedsEveryByteAndTheLeastRecentlyUsedGoesFirst) {
  VerifiedSignatures verified(2);
  verified.add(entry(1));
  // Key (0..31), digest (32..63) and signature (64..127) all count.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{64},
                         std::size_t{127}}) {
    EXPECT_FALSE(verified.contains(entry(1, at, 0x01))) << at;
  }
  EXPECT_TRUE(verified.contains(entry(1)));
  verified.add(entry(2));
  EXPECT_TRUE(verified.contains(entry(1)));  // now the most recently used
  verified.add(entry(3));                   // full: drops entry 2
  EXPECT_EQ(verified.size(), 2u);
  EXPECT_TRUE(verified.contains(entry(1)));
  EXPECT_FALSE(verified.contains(entry(2)));
  EXPECT_TRUE(verified.contains(entry(3)));
  verified.clear();
  EXPECT_FALSE(verified.contains(entry(1)));
}

class SignatureBatchTest : public ::testing::Test {
 protected:
  // 100 frames (enough to spread over the pool), all signed by `signer`.
  SignatureBatchTest() {
    for (int i = 0; i < 100; ++i) frames.push_back(signFrame("statement " + std::to_string(i), signer.private_key));
  }

  // Checks `frames` under `key` with `verified`; the first failing index.
  std::optional<std::size_t> check(const std::vector<crypto::Bytes>& checked, crypto::ByteView key) {
    SignatureBatch batch(verified);
    for (std::size_t i = 0; i < checked.size(); ++i) batch.add(i, checked[i], key, signedBodyDigest(checked[i]));
    return batch.firstInvalid(checked.size());
  }

  crypto::Ed25519KeyPair signer = crypto::ed25519_generate();
  crypto::Ed25519KeyPair other = crypto::ed25519_generate();
  std::vector<crypto::Bytes> frames;
  VerifiedSignatures verified;
};

TEST_F(SignatureBatchTest, OnlySignaturesThatVerifiedAreRemembered) {
  std::vector<crypto::Bytes> checked = frames;
  checked[60].back() ^= 1;
  EXPECT_EQ(check(checked, signer.public_key), 60u);
  EXPECT_LT(verified.size(), 100u);
  EXPECT_EQ(check(checked, signer.public_key), 60u);  // the failure is checked again, not remembered
  EXPECT_EQ(check(frames, signer.public_key), std::nullopt);
  EXPECT_EQ(verified.size(), 100u);
}

TEST_F(SignatureBatchTest, ARememberedSignatureDoesNotVouchForAnotherKeyBodyOrSignature) {
  ASSERT_EQ(check(frames, signer.public_key), std::nullopt);
  EXPECT_EQ(check(frames, other.public_key), 0u);

  std::vector<crypto::Bytes> changedBody = frames;
  changedBody[70][3] ^= 1;  // same signature bytes over another body
  EXPECT_EQ(check(changedBody, signer.public_key), 70u);

  std::vector<crypto::Bytes> changedSignature = frames;
  changedSignature[99][changedSignature[99].size() - 64] ^= 1;
  EXPECT_EQ(check(changedSignature, signer.public_key), 99u);

  EXPECT_EQ(check(frames, crypto::Bytes(31, 7)), 0u);  // a key that is not 32 bytes never verifies
}

// The steps run in parallel; what is thrown must still be what a walk in
// order, stopping at the first failing step, would throw first.
TEST_F(SignatureBatchTest, AWalkThrowsWhatTheFirstFailingFrameThrowsInOrder) {
  struct Case {
    std::size_t badSignature;  // 100: none
    std::size_t failingStep;   // 100: none; step 70 always fails differently when it is reached
    const char* thrown;
  };
  const Case cases[] = {
      {10, 50, "signature"}, {90, 50, "step 50"}, {100, 0, "step 0"},
      {99, 100, "step 70"},  {50, 50, "step 50"}, {100, 100, "step 70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    std::vector<crypto::Bytes> checked = frames;
    if (c.badSignature < checked.size()) checked[c.badSignature].back() ^= 1;
    SignatureBatch batch(verified);
    std::string thrown = "nothing";
    try {
      batch.walk(
          checked.size(),
          [&](std::size_t i) {
            if (i == c.failingStep || i == 70) throw std::runtime_error("step " + std::to_string(i));
            batch.add(i, checked[i], signer.public_key, signedBodyDigest(checked[i]));
          },
          [] { throw std::runtime_error("signature"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
  }
}

}  // namespace
}  // namespace riduve
