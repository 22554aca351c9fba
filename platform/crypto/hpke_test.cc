// HPKE against the published base-mode vector of its ciphersuite, and the
// refusals a recipient must make.
#include "platform/crypto/hpke.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/fs/testing/build_tree.h"

namespace riduve::crypto {
namespace {

using nlohmann::json;

// Each pair of digits makes one byte, so "0aff" becomes 0x0a, 0xff. A pair that does not begin
// with a number makes std::stoul throw, which fails the running test.
Bytes from_hex(const std::string& text) {
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Gives secrets, fixed arrays and views one comparable type: std::span has no operator==, and
// SecretBytes reaches this through its conversion to ByteView.
Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

// Loads the vector anew before each test, so the tests share no state. A failed ASSERT in SetUp is
// fatal, and GoogleTest then skips the test body, which therefore may rely on `v` being filled.
class HpkeVectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = riduve::testing::sourceDirectory() / "testdata/hpke/x25519-sha256-chacha20poly1305.json";
    ASSERT_TRUE(std::filesystem::exists(path)) << "no HPKE vectors at " << path;
    const json all = json::parse(std::ifstream(path));
    ASSERT_EQ(all.size(), 1u);
    v = all[0];
    // Pins the vector to base mode and to the ciphersuite that hpke.h implements. A file for
    // another suite stops here instead of showing up later as a puzzling ciphertext mismatch.
    ASSERT_EQ(v["mode"], 0);
    ASSERT_EQ(v["kem_id"], 32);
    ASSERT_EQ(v["kdf_id"], 1);
    ASSERT_EQ(v["aead_id"], 3);
  }
  Bytes field(const char* name) const { return from_hex(v[name].get<std::string>()); }
  json v;
};

TEST_F(HpkeVectorTest, DerivesTheKeyPairsOfTheVector) {
  const X25519KeyPair ephemeral = hpke_derive_key_pair(field("ikmE"));
  EXPECT_EQ(to_bytes(ephemeral.private_key), field("skEm"));
  EXPECT_EQ(to_bytes(ephemeral.public_key), field("pkEm"));
  const X25519KeyPair recipient = hpke_derive_key_pair(field("ikmR"));
  EXPECT_EQ(to_bytes(recipient.private_key), field("skRm"));
  EXPECT_EQ(to_bytes(recipient.public_key), field("pkRm"));
}

// The sender seals sequence numbers 0 to 256 in turn; every published
// ciphertext must match, and the recipient must open every message in order.
TEST_F(HpkeVectorTest, ReproducesEveryPublishedEncryptionAndExport) {
  // Sealing is reproducible only with the vector's own ephemeral key; a fresh one would change the
  // encapsulated key and every ciphertext on each run.
  HpkeSender sender = hpke_setup_base_sender_with_ephemeral(field("pkRm"), field("info"), field("skEm"));
  EXPECT_EQ(to_bytes(sender.encapsulated_key), field("enc"));
  std::optional<HpkeRecipientContext> recipient =
      hpke_setup_base_recipient(field("enc"), field("skRm"), field("info"));
  ASSERT_TRUE(recipient.has_value());

  // The vector publishes only six of the 257 messages, so they are keyed by sequence number and
  // looked up as the loop reaches them.
  std::map<std::uint64_t, json> published;
  for (const json& e : v["encryptions"]) published[e["sequence_number"].get<std::uint64_t>()] = e;
  ASSERT_EQ(published.size(), 6u);
  // One plaintext serves for every message; the loop checks that each published entry indeed has
  // the same one.
  const Bytes plaintext = from_hex(published.at(0)["pt"]);

  // Counts the published entries reached, so that an entry whose number lies outside the loop's
  // range cannot go unchecked unnoticed.
  int matched = 0;
  // Runs to 256 inclusive because 256 (0x100) is the first sequence number that needs a second
  // byte, which exercises the carry in the nonce.
  for (std::uint64_t seq = 0; seq <= 256; ++seq) {
    // The text needs a name of its own: bytes_of returns a view into it, and a view of a temporary
    // string would dangle by the next line.
    const std::string aad_text = "Count-" + std::to_string(seq);
    const ByteView aad = bytes_of(aad_text);
    ASSERT_EQ(sender.context.sequence(), seq);
    const Bytes ct = sender.context.seal(aad, plaintext);
    if (auto it = published.find(seq); it != published.end()) {
      EXPECT_EQ(from_hex(it->second["aad"]), to_bytes(aad)) << "sequence " << seq;
      EXPECT_EQ(from_hex(it->second["pt"]), plaintext) << "sequence " << seq;
      EXPECT_EQ(ct, from_hex(it->second["ct"])) << "sequence " << seq;
      ++matched;
    }
    // The unpublished messages are opened as well, since the recipient's counter moves only on a
    // successful open and would otherwise fall behind the sender's.
    const std::optional<SecretBytes> opened = recipient->open(aad, ct);
    ASSERT_TRUE(opened.has_value()) << "sequence " << seq;
    EXPECT_EQ(to_bytes(*opened), plaintext);
  }
  EXPECT_EQ(matched, 6);

  // Exports are taken after 257 messages and must still give the published values, so they must
  // not depend on the sequence number.
  ASSERT_EQ(v["exports"].size(), 3u);
  for (const json& e : v["exports"]) {
    const Bytes context = from_hex(e["exporter_context"]);
    const std::size_t length = e["L"].get<std::size_t>();
    const Bytes expected = from_hex(e["exported_value"]);
    EXPECT_EQ(to_bytes(sender.context.export_secret(context, length)), expected);
    EXPECT_EQ(to_bytes(recipient->export_secret(context, length)), expected);
  }
}

// Each case changes one input of the opening side; none may open, and a
// failed open must leave the context able to open the genuine message.
TEST_F(HpkeVectorTest, RecipientRefusesAnyChangedInput) {
  const Bytes info = field("info");
  const Bytes ct0 = from_hex(v["encryptions"][0]["ct"]);
  const Bytes aad0 = from_hex(v["encryptions"][0]["aad"]);
  const Bytes ct1 = from_hex(v["encryptions"][1]["ct"]);
  const Bytes aad1 = from_hex(v["encryptions"][1]["aad"]);
  Bytes flipped_tag = ct0;
  // A sealed message ends with its tag, so the last byte belongs to the tag and the first, changed
  // below, to the encrypted text.
  flipped_tag.back() ^= 0x01;
  Bytes flipped_body = ct0;
  flipped_body.front() ^= 0x80;
  Bytes other_info = info;
  other_info.push_back(0);
  const X25519KeyPair stranger = x25519_generate();

  struct Case {
    const char* name;
    Bytes private_key;
    Bytes info;
    Bytes aad;
    Bytes ct;
  };
  // The encapsulated key is the genuine one in every case. The later message is itself genuine,
  // with its own associated data, and fails only because a new context expects number 0. The
  // truncated input has 15 bytes, one fewer than a tag.
  const Case cases[] = {
      {"flipped tag byte", field("skRm"), info, aad0, flipped_tag},
      {"flipped ciphertext byte", field("skRm"), info, aad0, flipped_body},
      {"other associated data", field("skRm"), info, aad1, ct0},
      {"message of a later sequence number", field("skRm"), info, aad1, ct1},
      {"truncated below a tag", field("skRm"), info, aad0, Bytes(ct0.begin(), ct0.begin() + 15)},
      {"other info", field("skRm"), other_info, aad0, ct0},
      {"other recipient key", to_bytes(stranger.private_key), info, aad0, ct0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HpkeRecipientContext> recipient = hpke_setup_base_recipient(field("enc"), c.private_key, c.info);
    // Setup must succeed even with the wrong info or private key: the recipient merely derives
    // different keys, and the mismatch first shows when the tag fails to verify.
    ASSERT_TRUE(recipient.has_value());
    EXPECT_FALSE(recipient->open(c.aad, c.ct).has_value());
    EXPECT_EQ(recipient->sequence(), 0u);
  }

  // A single context now sees a forgery, then messages 0 and 1. Had the forgery advanced the
  // counter, message 0 would be tried with the nonce of number 1 and fail.
  std::optional<HpkeRecipientContext> recipient = hpke_setup_base_recipient(field("enc"), field("skRm"), info);
  ASSERT_TRUE(recipient.has_value());
  EXPECT_FALSE(recipient->open(aad0, flipped_tag).has_value());
  EXPECT_TRUE(recipient->open(aad0, ct0).has_value());
  EXPECT_TRUE(recipient->open(aad1, ct1).has_value());
}

// An encapsulated key arrives with the message, so a bad one gives an empty result. A bad key
// passed by the caller, be it the sender's recipient key or the recipient's own private key,
// throws.
TEST(Hpke, LowOrderOrMalformedKeysSetUpNoContext) {
  const X25519KeyPair recipient = x25519_generate();
  // The all-zero point has the right length but is of low order, so it passes a size check and
  // must be refused by the key agreement itself.
  const Bytes zero_point(32, 0);
  EXPECT_FALSE(hpke_setup_base_recipient(zero_point, recipient.private_key, {}).has_value());
  EXPECT_FALSE(hpke_setup_base_recipient(Bytes(31, 7), recipient.private_key, {}).has_value());
  EXPECT_THROW(hpke_setup_base_sender(zero_point, {}), std::invalid_argument);
  EXPECT_THROW(hpke_setup_base_sender(Bytes(33, 9), {}), std::invalid_argument);
  EXPECT_THROW(hpke_setup_base_recipient(recipient.public_key, Bytes(31, 1), {}), std::invalid_argument);
}

TEST(Hpke, SingleShotUsesAFreshEphemeralKeyEachTime) {
  const X25519KeyPair recipient = x25519_generate();
  const Bytes info = to_bytes(bytes_of("context"));
  const Bytes aad = to_bytes(bytes_of("aad"));
  const Bytes message = to_bytes(bytes_of("the epoch key"));
  const HpkeSealed first = hpke_seal_base(recipient.public_key, info, aad, message);
  const HpkeSealed second = hpke_seal_base(recipient.public_key, info, aad, message);
  EXPECT_NE(first.encapsulated_key, second.encapsulated_key);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  // The message has 13 bytes, so with the 16-byte tag the ciphertext has 29.
  EXPECT_EQ(first.ciphertext.size(), message.size() + kAeadTagSize);
  for (const HpkeSealed* sealed : {&first, &second}) {
    const auto opened = hpke_open_base(sealed->encapsulated_key, recipient.private_key, info, aad, sealed->ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_bytes(*opened), message);
  }
  // The second ciphertext was sealed under another ephemeral key, so pairing it with the first
  // encapsulated key must fail although all other inputs agree.
  EXPECT_FALSE(hpke_open_base(first.encapsulated_key, recipient.private_key, info, aad, second.ciphertext).has_value());
}

}  // namespace
}  // namespace riduve::crypto
