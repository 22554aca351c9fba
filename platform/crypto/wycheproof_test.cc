// The crypto layer against the Wycheproof vectors: every case our interface
// can express must give the expected result; the rest are counted as skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/crypto/aead.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/x25519.h"
#include "platform/fs/testing/build_tree.h"

namespace riduve::crypto {
namespace {

using nlohmann::json;

std::filesystem::path vectors_dir() { return riduve::testing::sourceDirectory() / "testdata/wycheproof"; }

Bytes unhex(const std::string& text) {
  // Rejects a stray digit, since the halved size would otherwise drop it: "abc" would give one
  // byte.
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Loads one vector file; a missing file fails the test.
#define LOAD_VECTORS(name, var)                                                  \
  const auto path_##var = vectors_dir() / (name);                                \
  ASSERT_TRUE(std::filesystem::exists(path_##var)) << "no vectors at " << path_##var; \
  json var = json::parse(std::ifstream(path_##var))

// Prints from its destructor, so the counts appear even when a failed ASSERT leaves the test
// early.
struct Tally {
  int checked = 0;
  int skipped = 0;
  ~Tally() { std::printf("[ vectors  ] %d checked, %d skipped\n", checked, skipped); }
};

// Returns void because the ASSERT macros, including those in LOAD_VECTORS, leave the function with
// a plain return.
void run_aead(const char* file, AeadAlgorithm algorithm) {
  LOAD_VECTORS(file, doc);
  Tally tally;
  for (const auto& group : doc["testGroups"]) {
    // The file gives sizes in bits: a 32-byte key, a 12-byte nonce and a 16-byte tag. A group with
    // any other size is skipped case by case, so that the tally shows how many were left out.
    const bool supported = group["keySize"] == 256 && group["ivSize"] == 96 && group["tagSize"] == 128;
    for (const auto& c : group["tests"]) {
      if (!supported) {
        ++tally.skipped;
        continue;
      }
      // Adds the case number to any failure reported within this iteration.
      SCOPED_TRACE("tcId " + std::to_string(c["tcId"].get<int>()));
      const Bytes key = unhex(c["key"]), iv = unhex(c["iv"]), aad = unhex(c["aad"]), msg = unhex(c["msg"]);
      Bytes sealed = unhex(c["ct"]);
      const Bytes tag = unhex(c["tag"]);
      // The vectors keep ciphertext and tag apart, while aead_open and aead_seal use one string
      // with the tag at the end.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      const bool valid = c["result"] == "valid";
      auto opened = aead_open(algorithm, key, iv, aad, sealed);
      EXPECT_EQ(opened.has_value(), valid);
      if (valid) {
        ASSERT_TRUE(opened);
        EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), msg);
        // With key and nonce fixed, sealing is deterministic, so it must reproduce the vector byte
        // for byte. Only valid cases can be compared this way, since an invalid one may carry an
        // altered tag.
        EXPECT_EQ(aead_seal(algorithm, key, iv, aad, msg), sealed);
      }
      ++tally.checked;
    }
  }
  // Keeps the test from passing when every group was skipped.
  EXPECT_GT(tally.checked, 0);
}

TEST(WycheproofTest, ChaCha20Poly1305) { run_aead("chacha20_poly1305_test.json", AeadAlgorithm::chacha20_poly1305); }

TEST(WycheproofTest, Aes256Gcm) { run_aead("aes_gcm_test.json", AeadAlgorithm::aes_256_gcm); }

TEST(WycheproofTest, HmacSha256) {
  LOAD_VECTORS("hmac_sha256_test.json", doc);
  Tally tally;
  for (const auto& group : doc["testGroups"]) {
    // Some tags may be shortened: a tagSize of 128 bits gives 16 bytes, and only the first 16 of
    // the 32-byte MAC are compared.
    const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& c : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(c["tcId"].get<int>()));
      const Digest mac = hmac_sha256(unhex(c["key"]), unhex(c["msg"]));
      const Bytes expected = unhex(c["tag"]);
      // Lengths that differ also count as no match, so a tag of the wrong size cannot pass as
      // valid.
      const bool matches = constant_time_equal(ByteView(mac.data(), tag_bytes), expected);
      EXPECT_EQ(matches, c["result"] == "valid");
      ++tally.checked;
    }
  }
}

TEST(WycheproofTest, HkdfSha256) {
  LOAD_VECTORS("hkdf_sha256_test.json", doc);
  Tally tally;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& c : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(c["tcId"].get<int>()));
      const std::size_t size = c["size"];
      // HKDF with SHA-256 can produce at most 255 * 32 = 8160 bytes. A request not marked valid
      // must be refused with an exception, not answered with shorter output.
      if (c["result"] == "valid") {
        const SecretBytes okm = hkdf_sha256(unhex(c["ikm"]), unhex(c["salt"]), unhex(c["info"]), size);
        EXPECT_EQ(Bytes(okm.view().begin(), okm.view().end()), unhex(c["okm"]));
      } else {
        EXPECT_THROW(hkdf_sha256(unhex(c["ikm"]), unhex(c["salt"]), unhex(c["info"]), size), std::invalid_argument);
      }
      ++tally.checked;
    }
  }
}

TEST(WycheproofTest, X25519) {
  LOAD_VECTORS("x25519_test.json", doc);
  Tally tally;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& c : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(c["tcId"].get<int>()));
      const Bytes expected = unhex(c["shared"]);
      // Taken from the expected secret and not from the result label, so an all-zero secret must
      // be refused whatever label its case has.
      const bool zero = std::all_of(expected.begin(), expected.end(), [](std::uint8_t b) { return b == 0; });
      const auto shared = x25519(unhex(c["private"]), unhex(c["public"]));
      // A case that is neither invalid nor all-zero must give the exact secret, even when it is
      // not labelled valid.
      if (c["result"] == "invalid" || zero) {
        // A low-order peer point gives the all-zero secret, which no protocol
        // here may use.
        EXPECT_FALSE(shared.has_value());
      } else {
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(Bytes(shared->view().begin(), shared->view().end()), expected);
      }
      ++tally.checked;
    }
  }
}

TEST(WycheproofTest, Ed25519Verify) {
  LOAD_VECTORS("ed25519_test.json", doc);
  Tally tally;
  for (const auto& group : doc["testGroups"]) {
    // The public key belongs to the group and is shared by all its signatures.
    const Bytes pk = unhex(group["publicKey"]["pk"]);
    for (const auto& c : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(c["tcId"].get<int>()));
      // A malformed signature has to come back as false; an exception would fail the test.
      EXPECT_EQ(ed25519_verify(pk, unhex(c["msg"]), unhex(c["sig"])), c["result"] == "valid");
      ++tally.checked;
    }
  }
}

}  // namespace
}  // namespace riduve::crypto
