/*
 * Checks the envelope byte by byte, the refusals of both directions and the reservation marker.
 * Sealing draws random values, so its output is tested by position and by rebuilding the key
 * independently, while opening is also tested against a fixed envelope. The OpenMetadata fixture
 * seals one object and lets each case vary the object, the reference or the expected values.
 */
#include "shared/foundation/metadata_envelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/crypto/aead.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hkdf.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve::NativeCrypto {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using riduve::testing::expectValidation;

// The fill bytes differ so that a record id used in place of the key, or the reverse, shows up.
const Bytes kRecord(32, 0x11);
const Bytes kKey(32, 0x22);

TEST(MetadataEnvelope, LayoutAndKeyDerivationAreExact) {
  Bytes plaintext{'r', 'o', 'o', 't'};
  auto sealed = sealMetadata(plaintext, kRecord, 7, kKey, 1, std::nullopt);
  const auto& envelope = sealed.envelope;
  ASSERT_EQ(envelope.size(), plaintext.size() + 145);
  EXPECT_EQ(std::string(envelope.begin(), envelope.begin() + 8), "OMBXMD01");
  EXPECT_EQ(envelope[8], 1);
  EXPECT_EQ(Bytes(envelope.begin() + 9, envelope.begin() + 41), kRecord);
  EXPECT_EQ(Bytes(envelope.begin() + 41, envelope.begin() + 49), NativeProfile::bigEndian(7, 8));
  EXPECT_EQ(Bytes(envelope.begin() + 49, envelope.begin() + 81), sealed.objectID);
  // The length field is the last of the header, at bytes 125 to 128.
  EXPECT_EQ(Bytes(envelope.begin() + 125, envelope.begin() + 129), NativeProfile::bigEndian(4, 4));

  // Rebuild the object key from its definition: the 23-byte label with its
  // zero byte, then the 73 binding bytes.
  crypto::ByteView bytes(envelope);
  auto header = bytes.first(129);
  // The label is a parameter so that the same derivation can be run with the right label and with
  // a wrong one.
  auto open = [&](std::string_view label) {
    Bytes info(label.begin(), label.end());
    info.insert(info.end(), envelope.begin() + 8, envelope.begin() + 81);
    // The salt is at bytes 81 to 112 and the nonce at 113 to 124; everything from 129 on is
    // ciphertext and tag.
    auto key = crypto::hkdf_sha256(kKey, bytes.subspan(81, 32), info, 32);
    return crypto::aead_open(crypto::AeadAlgorithm::aes_256_gcm, key, bytes.subspan(113, 12), header,
                             bytes.subspan(129));
  };
  auto opened = open(std::string_view("riduve-metadata-v1/key\0", 23));
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plaintext);
  // Built from a plain literal, the label stops before the zero byte and has 22 bytes, which gives
  // another key, so authentication must fail.
  EXPECT_FALSE(open("riduve-metadata-v1/key"));
}

TEST(MetadataEnvelope, SealingChecksItsArguments) {
  Bytes one{1};
  struct Case {
    const char* name;
    Bytes plaintext, record, key;
    std::uint64_t number;
    std::uint8_t kind;
  };
  // Each case breaks one rule and keeps the other arguments valid, so a check that went missing
  // would show under its own name.
  std::vector<Case> cases = {
      {"empty plaintext", {}, kRecord, kKey, 0, 1},
      {"plaintext over the cap", Bytes(65392), kRecord, kKey, 0, 1},
      {"kind 2 with a number", one, kRecord, kKey, 5, 2},
      {"kind 0", one, kRecord, kKey, 0, 0},
      {"kind 3", one, kRecord, kKey, 0, 3},
      {"31-byte record", one, Bytes(31), kKey, 0, 1},
      {"33-byte key", one, kRecord, Bytes(33), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectValidation([&] { sealMetadata(c.plaintext, c.record, c.number, c.key, c.kind, std::nullopt); },
                     "NativeCrypto", 18);
  }
  // The accepted extremes: the longest plaintext gives 65,391 + 145 bytes, and the shortest gives
  // 146 with the largest number that fits the 8-byte field.
  EXPECT_EQ(sealMetadata(Bytes(65391), kRecord, 0, kKey, 2, std::nullopt).envelope.size(), 65536u);
  EXPECT_EQ(sealMetadata(one, kRecord, UINT64_MAX, kKey, 1, std::nullopt).envelope.size(), 146u);
}

TEST(MetadataEnvelope, SealingsAreFreshAndReferenceEntriesExact) {
  auto a = sealMetadata(Bytes{1}, kRecord, 0, kKey, 2, std::nullopt);
  auto b = sealMetadata(Bytes{1}, kRecord, 0, kKey, 2, std::nullopt);
  EXPECT_NE(a.objectID, b.objectID);
  EXPECT_NE(a.envelope, b.envelope);
  auto entry = referenceEntry(a.objectID, a.envelope);
  ASSERT_EQ(entry.size(), 68u);
  EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 32), a.objectID);
  // A one-byte plaintext makes an envelope of 146 bytes, which is 0x92, stored big-endian.
  EXPECT_EQ(Bytes(entry.end() - 4, entry.end()), (Bytes{0, 0, 0, 0x92}));
}

TEST(MetadataEnvelope, ReservationMarkerIsWrittenOnceBeforeSealing) {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/riduve-reserve-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  auto sealed = sealMetadata(Bytes{1}, kRecord, 0, kKey, 2, dir);
  auto marker = dir / (NativeProfile::hex(sealed.objectID) + ".reserved");
  EXPECT_EQ(NativeProfile::readFile(marker, 1), Bytes{1});
  // The directory is not created on demand: the marker cannot be written, and that error ends the
  // sealing.
  EXPECT_THROW(sealMetadata(Bytes{1}, kRecord, 0, kKey, 2, dir / "missing"), PosixError);
  fs::remove_all(dir);
}

TEST(MetadataEnvelope, OpensAnEnvelopeSealedByAnotherImplementation) {
  // Sealed independently (HKDF-SHA256 and AES-256-GCM of another library)
  // under 32 bytes of 0x42: record 00..1f, number 7, object id a0.., salt
  // 5a.., nonce 0c.., plaintext "root record".
  auto envelope = NativeProfile::data(
      "4f4d42584d44303101000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0000000000000007"
      "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a05a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
      "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a0c0c0c0c0c0c0c0c0c0c0c0c0000000b565889657fbfb0912813ef3339d856c0"
      "107312639e98a38f06eba3");
  Bytes record(32);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
  // The reference is computed from the fixed bytes, so the digest check passes and the test rests
  // on the layout, the key derivation and the decryption. The length field 0x0b matches the 11
  // characters of the text.
  auto plaintext = openMetadata(envelope, referenceEntry(Bytes(32, 0xA0), envelope), 1, record, 7, Bytes(32, 0x42));
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), "root record");
}

class OpenMetadata : public ::testing::Test {
 protected:
  OpenMetadata() : sealed_(sealMetadata(Bytes(100, 0x5A), kRecord, 3, kKey, 1, std::nullopt)) {}
  // Without a `reference` the entry is recomputed from the object passed in, so an altered object
  // gets past the digest check and reaches the later ones. Passing an entry keeps the original
  // digest in force.
  Bytes open(const Bytes& object, std::uint8_t kind = 1, std::uint64_t number = 3,
             const Bytes& key = kKey, const Bytes* reference = nullptr) {
    auto entry = reference ? *reference : referenceEntry(sealed_.objectID, object);
    return openMetadata(object, entry, kind, kRecord, number, key);
  }
  SealedMetadata sealed_;
};

TEST_F(OpenMetadata, OpensWhatWasSealed) {
  EXPECT_EQ(open(sealed_.envelope), Bytes(100, 0x5A));
  auto page = sealMetadata(Bytes(65391, 1), kRecord, 0, kKey, 2, std::nullopt);
  EXPECT_EQ(openMetadata(page.envelope, referenceEntry(page.objectID, page.envelope), 2, kRecord, 0, kKey).size(),
            65391u);
}

TEST_F(OpenMetadata, RefusesInTheOrderOfItsChecks) {
  auto entry = referenceEntry(sealed_.objectID, sealed_.envelope);
  auto flipped = sealed_.envelope;
  // Byte 200 lies in the ciphertext, which spans 129 to 228 for 100 bytes of plaintext, so the
  // header stays intact. With the original entry the digest refuses it.
  flipped[200] ^= 1;
  expectValidation([&] { open(flipped, 1, 3, kKey, &entry); }, "NativeCatalog", 8);
  auto shortEntry = Bytes(entry.begin(), entry.end() - 1);
  expectValidation([&] { open(sealed_.envelope, 1, 3, kKey, &shortEntry); }, "NativeCatalog", 8);
  expectValidation([&] { open(sealed_.envelope, 2, 3); }, "NativeCatalog", 10);
  expectValidation([&] { open(sealed_.envelope, 1, 4); }, "NativeCatalog", 10);
  // Only the id in the entry changes; digest and length still match, so the comparison with the
  // envelope's object id has to refuse it.
  auto otherID = entry;
  otherID[0] ^= 1;
  expectValidation([&] { open(sealed_.envelope, 1, 3, kKey, &otherID); }, "NativeCatalog", 10);
  // A length field that disagrees with the size, re-referenced so that only
  // the length check can catch it.
  for (std::uint64_t length : {0ull, 99ull, 101ull, 65392ull}) {
    auto relabelled = sealed_.envelope;
    auto field = NativeProfile::bigEndian(length, 4);
    std::copy(field.begin(), field.end(), relabelled.begin() + 125);
    expectValidation([&] { open(relabelled); }, "NativeCatalog", 12);
  }
  // The cut at 100 bytes falls inside the salt, so the identifying fields still match and the
  // reader runs out of input afterwards.
  auto truncated = Bytes(sealed_.envelope.begin(), sealed_.envelope.begin() + 100);
  EXPECT_THROW(open(truncated), NativeFailure);
  // Authentication, not validation, refuses a wrong key or an altered body.
  EXPECT_THROW(open(sealed_.envelope, 1, 3, Bytes(32, 0x23)), crypto::CryptoError);
  // The same flipped byte as above, now with a recomputed reference, so only the tag can reveal
  // it.
  EXPECT_THROW(open(flipped), crypto::CryptoError);
}

}  // namespace
}  // namespace riduve::NativeCrypto
