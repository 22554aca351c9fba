// Opening one sealed record against the reference that named it.
#include <gtest/gtest.h>

#include "platform/crypto/error.h"
#include "platform/crypto/sha256.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using crypto::Bytes;

// The reference of `type` that names `record` exactly, with `secret`.
NativeObjectReference naming(const Bytes& record, std::uint8_t type, Bytes secret) {
  // The digest covers the whole envelope, and the id is taken from the record's own bytes 49 to
  // 80. A reference made from a damaged record therefore still matches it, which lets a test get
  // past the length and digest checks. The record must have at least 81 bytes.
  const auto digest = crypto::sha256(record);
  return NativeObjectReference(type, Bytes(record.begin() + 49, record.begin() + 81), Bytes(digest.begin(), digest.end()),
                               static_cast<std::int64_t>(record.size()), std::move(secret));
}

class MetadataRecord : public ::testing::Test {
 protected:
  // The plaintext is a run of 0x3C, so a test can rebuild the expected result from the size alone.
  Bytes seal(std::size_t plaintextSize, std::uint8_t kind, std::uint64_t number, const Bytes& key) const {
    return NativeCrypto::sealMetadata(Bytes(plaintextSize, 0x3C), writer.access().identity.account, number, key, kind,
                                      std::nullopt)
        .envelope;
  }
  Bytes epochKey() const { return Bytes(writer.access().epochKey.view().begin(), writer.access().epochKey.view().end()); }

  riduve::testing::CatalogWriter writer;
  const Bytes secret = Bytes(32, 0x5C);
};

TEST_F(MetadataRecord, OpensRecordsOfEverySize) {
  // Sealing adds 145 bytes, so these plaintexts give envelopes of 146 and 65,536 bytes, the
  // smallest and largest a reference may name.
  for (const std::size_t size : {std::size_t{1}, std::size_t{65391}}) {
    const Bytes record = seal(size, 2, 0, secret);
    EXPECT_EQ(record.size(), size + 145);
    EXPECT_EQ(NativeCatalogReader::openMetadata(record, naming(record, 4, secret), writer.access()),
              Bytes(size, 0x3C));
  }
  // A root record is kind 1, carries the epoch as its number and is sealed under the epoch key,
  // where the records above are kind 2 with number 0 and a secret of their own.
  const Bytes root = seal(35, 1, writer.access().epoch, epochKey());
  EXPECT_EQ(NativeCatalogReader::openMetadata(root, naming(root, 1, epochKey()), writer.access()).size(), 35u);
}

TEST_F(MetadataRecord, RefusesRecordsThatAreNotTheReferencedOne) {
  const Bytes record = seal(40, 2, 0, secret);
  const NativeObjectReference reference = naming(record, 3, secret);
  // The reference stays that of the intact record, so a changed byte fails the digest wherever it
  // lies, in the header or after it, and the same failure is expected each time.
  for (const std::ptrdiff_t at : {0, 8, 60, 130, -1}) {
    SCOPED_TRACE(at);
    riduve::testing::expectValidation(
        [&] { NativeCatalogReader::openMetadata(riduve::testing::flipByte(record, at), reference, writer.access()); },
        "NativeCatalog", 8);
  }
  Bytes shorter = record;
  shorter.pop_back();
  riduve::testing::expectValidation([&] { NativeCatalogReader::openMetadata(shorter, reference, writer.access()); },
                                    "NativeCatalog", 8);
}

// Header faults behind a reference made from the faulty record itself, so
// the length and digest pass and the header rules are reached.
TEST_F(MetadataRecord, RefusesHeadersOfAnotherKindNumberOrLength) {
  struct Case {
    const char* name;
    Bytes record;
    std::uint8_t type;
    std::uint64_t epoch;
    unsigned line;
  };
  // Byte 48 is the last of the number field, just before the id, so setting it to 1 makes the
  // number 1.
  Bytes numbered = seal(40, 2, 0, secret);
  numbered[48] = 1;  // a page whose number field is 1
  Bytes noPlaintext = seal(40, 2, 0, secret);
  // These four bytes hold the plaintext length. The envelope keeps its size, so the field no
  // longer agrees with it.
  noPlaintext[125] = noPlaintext[126] = noPlaintext[127] = noPlaintext[128] = 0;
  // Each row breaks one rule. Where the kind is wrong, number and epoch are both 0 and agree; in
  // the epoch row the kind is right and 0 meets 1.
  const Case cases[] = {
      {"a kind-2 record named as the root", seal(40, 2, 0, secret), 1, 0, 10},
      {"a root record named as a page", seal(40, 1, 0, secret), 2, 0, 10},
      {"a root record of another epoch", seal(40, 1, 0, secret), 1, 1, 10},
      {"a page numbered 1", numbered, 2, 0, 10},
      {"a plaintext length of 0", noPlaintext, 2, 0, 12},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The epoch is changed on a copy, so the fixture's own access stays as it was for the next
    // row.
    NativeDeviceAccess access = writer.access().copy();
    access.epoch = test.epoch;
    riduve::testing::expectValidation(
        [&] { NativeCatalogReader::openMetadata(test.record, naming(test.record, test.type, secret), access); },
        "NativeCatalog", test.line);
  }
}

TEST_F(MetadataRecord, AnotherSecretFailsInTheCipher) {
  // Type, id, digest and length all match the record, so the header checks pass and the wrong key
  // shows only on decryption, as a CryptoError instead of a validation failure.
  const Bytes record = seal(40, 2, 0, secret);
  Bytes other = secret;
  other[0] ^= 1;
  EXPECT_THROW(NativeCatalogReader::openMetadata(record, naming(record, 4, other), writer.access()), crypto::CryptoError);
}

}  // namespace
}  // namespace riduve
