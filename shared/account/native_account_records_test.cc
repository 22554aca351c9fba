/*
 * Checks the records that describe an account on a device: the identity derived from entropy, the
 * device's access keys and the draft kept during setup. Most tests start from one valid record
 * with fixed key bytes, change a single field and expect a given failure or comparison result. The
 * JSON tests pin exact text as well as round trips, so a change in field order or encoding shows
 * up even when decoding still agrees with encoding.
 */
#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/account_identity.h"
#include "shared/account/device_access.h"
#include "shared/account/setup_draft.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using crypto::SecretBytes;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;

// Builds a valid access record. Each key is filled with its own byte value, so a mix-up of two
// fields changes the result. Equal entropy gives an equal identity, and journalKey stays unset.
NativeDeviceAccess accessFor(const Bytes& entropy, std::uint8_t epochKeyByte = 0x44) {
  NativeDeviceAccess access;
  access.identity = NativeAccountIdentity::fromEntropy(entropy);
  access.deviceSigning = SecretBytes(Bytes(32, 0x11));
  access.deviceWrapping = SecretBytes(Bytes(32, 0x22));
  access.epoch = 3;
  access.epochKey = SecretBytes(Bytes(32, epochKeyByte));
  access.rootDirectoryID = Bytes(32, 0x55);
  return access;
}

TEST(NativeAccountIdentity, DerivationAndCheckUseTheZeroByteLabel) {
  auto identity = NativeAccountIdentity::fromEntropy(Bytes(16, 0));
  identity.validate();
  auto keys = NativeKeys::recoveryKeys(Bytes(16, 0));
  EXPECT_EQ(identity.account, NativeKeys::accountID(keys.signing));

  auto withoutZero = identity;
  // A std::string made from this literal ends at the "d", so the digest covers the label and the
  // key with no zero byte between them. An account computed this way must not match the real one.
  std::string input = "Riduve account v1 id";
  input.append(identity.recoverySigningPublic.begin(), identity.recoverySigningPublic.end());
  auto digest = crypto::sha256(crypto::bytes_of(input));
  withoutZero.account.assign(digest.begin(), digest.end());
  expectValidation([&] { withoutZero.validate(); }, "NativeAccount", 55);

  auto shortKey = identity;
  // One byte short is refused by the size check (52), before the account comparison (55) could
  // matter.
  shortKey.recoveryWrappingPublic.pop_back();
  expectValidation([&] { shortKey.validate(); }, "NativeAccount", 52);
  expectValidation([] { NativeAccountIdentity::fromEntropy(Bytes(15)); }, "NativeKeys", 28);
}

TEST(NativeDeviceAccess, ValidatesSizesAndKeys) {
  accessFor(Bytes(16, 1)).validate();
  struct Case {
    const char* name;
    std::function<void(NativeDeviceAccess&)> change;
  };
  // Every case breaks one length, some too short and one too long, and all share one failure line.
  // The journal key is optional, but once present it must have the full size as well.
  std::vector<Case> cases = {
      {"short signing key", [](auto& a) { a.deviceSigning.resize(31); }},
      {"long wrapping key", [](auto& a) { a.deviceWrapping.resize(33); }},
      {"short epoch key", [](auto& a) { a.epochKey.resize(16); }},
      {"short root", [](auto& a) { a.rootDirectoryID.pop_back(); }},
      {"short journal key", [](auto& a) { a.journalKey = SecretBytes(Bytes(31)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = accessFor(Bytes(16, 1));
    c.change(access);
    expectValidation([&] { access.validate(); }, "NativeAccount", 69);
  }
  auto broken = accessFor(Bytes(16, 1));
  // All sizes stay right here, so the failure comes from the identity's own check and carries its
  // line, 55 instead of 69.
  broken.identity.account[0] ^= 1;
  expectValidation([&] { broken.validate(); }, "NativeAccount", 55);
}

TEST(NativeDeviceAccess, DeviceIDMatchesTheKeyMaterial) {
  auto entropy = Bytes(16, 9);
  auto access = accessFor(entropy);
  auto material = NativeKeys::Material::restore(entropy, access.deviceSigning, access.deviceWrapping,
                                                access.epochKey, access.rootDirectoryID);
  EXPECT_EQ(access.deviceID(), material.deviceStatementDigest());
  auto other = access.copy();
  // A new epoch with a new epoch key leaves the device ID alone, while a different wrapping key
  // changes it.
  other.epoch = 9;
  other.epochKey = SecretBytes(Bytes(32, 0x99));
  EXPECT_EQ(other.deviceID(), access.deviceID());
  other.deviceWrapping = SecretBytes(Bytes(32, 0x23));
  EXPECT_NE(other.deviceID(), access.deviceID());
}

TEST(NativeDeviceAccess, JournalSharingAndSupersession) {
  const Bytes entropy(16, 2);
  auto base = accessFor(entropy);
  auto withOwnKey = base.copy();
  // base has no journal key and so falls back to its epoch key. Spelling out that same key must
  // count as the same journal.
  withOwnKey.journalKey = base.epochKey.copy();
  EXPECT_TRUE(base.sharesJournal(withOwnKey));
  auto otherKey = base.copy();
  otherKey.journalKey = SecretBytes(Bytes(32, 0x66));
  EXPECT_FALSE(base.sharesJournal(otherKey));

  // With the journal key fixed at 0x77, only the epoch and the epoch key vary between these
  // records.
  auto journaled = [&](std::uint64_t epoch, std::uint8_t epochKey) {
    auto access = accessFor(entropy, epochKey);
    access.epoch = epoch;
    access.journalKey = SecretBytes(Bytes(32, 0x77));
    return access;
  };
  auto current = journaled(3, 0x44);
  // A record supersedes itself. Epoch 4 may bring a new epoch key, but the same epoch 3 with
  // another key is a conflict, and epoch 2 is older.
  EXPECT_TRUE(current.supersedes(current));
  EXPECT_TRUE(journaled(4, 0x45).supersedes(current));
  EXPECT_FALSE(journaled(3, 0x45).supersedes(current));
  EXPECT_FALSE(journaled(2, 0x44).supersedes(current));
  auto movedRoot = journaled(4, 0x45);
  // Epoch and keys are those accepted above; the changed root directory alone prevents it.
  movedRoot.rootDirectoryID[0] ^= 1;
  EXPECT_FALSE(movedRoot.supersedes(current));
  // Without journal keys the epoch key is the journal key, so it must stay.
  auto later = accessFor(entropy, 0x45);
  later.epoch = 4;
  EXPECT_FALSE(later.supersedes(base));
  auto laterSameKey = base.copy();
  laterSameKey.epoch = 4;
  // Epoch 4 with the unchanged key 0x44 keeps the journal, unlike the case above with 0x45.
  EXPECT_TRUE(laterSameKey.supersedes(base));
}

TEST(NativeDeviceAccess, JsonRoundTripsExactly) {
  auto access = accessFor(Bytes(16, 0));
  auto text = canonicalJson(access.toJson());
  EXPECT_EQ(text.substr(0, 12), R"({"identity":)");
  // 32 bytes of 0x11 in base64: each three bytes give "ERER", and the last two give "ERE=".
  EXPECT_NE(text.find(R"("deviceSigning":"ERERERERERERERERERERERERERERERERERERERERERE=","deviceWrapping":")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("epoch":3,)"), std::string::npos);
  // An unset journal key is left out of the text altogether, not written as null.
  EXPECT_EQ(text.find("journalKey"), std::string::npos);
  EXPECT_EQ(NativeDeviceAccess::fromJson(nlohmann::json::parse(text)), access);
  access.journalKey = SecretBytes(Bytes(32, 1));
  EXPECT_EQ(NativeDeviceAccess::fromJson(nlohmann::json::parse(canonicalJson(access.toJson()))), access);
  auto missing = nlohmann::json::parse(text);
  missing.erase("epoch");
  expectFailure([&] { NativeDeviceAccess::fromJson(missing); }, NativeFailure::Kind::invalidInput);
}

TEST(NativeSetupDraft, JsonFormAndOptionalFields) {
  NativeSetupDraft draft;
  // Parsed from lower case on purpose: the text below must show the UUID in upper case.
  draft.installationID = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  draft.entropy = SecretBytes(Bytes(16, 0));
  draft.access = accessFor(Bytes(16, 0));
  auto json = draft.toJson();
  auto text = canonicalJson(json);
  EXPECT_EQ(text.substr(0, 62), R"({"installationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","entr)");
  EXPECT_EQ(text.substr(text.size() - 24), R"("backupConfirmed":false})");
  auto decoded = NativeSetupDraft::fromJson(nlohmann::json::parse(text));
  // Optional fields missing from the JSON must come back unset.
  EXPECT_FALSE(decoded.creationFrame || decoded.voucherCode || decoded.passkey || decoded.gate);
  EXPECT_EQ(decoded, draft);

  draft.backupConfirmed = true;
  draft.creationFrame = Bytes{1, 2};
  draft.voucherCode = "ABC123";
  // The last member is unset, so the expected object ends after "locked". The bytes 9, 8 and 7
  // become "CQ==", "CA==" and "Bw==", and the slash in the name is not escaped.
  draft.passkey = NativeSetupPasskey{Bytes{9}, "ed25519", Bytes{8}, true, "Key / 1", Bytes{7}, std::nullopt};
  draft.gate = NativeSetupGate::passkey;
  auto full = canonicalJson(draft.toJson());
  EXPECT_NE(full.find(R"("gate":"passkey")"), std::string::npos);
  EXPECT_NE(full.find(R"("passkey":{"credential":"CQ==","algorithm":"ed25519","publicKey":"CA==","securityKey":true,"name":"Key / 1","locked":"Bw=="})"),
            std::string::npos);
  EXPECT_EQ(NativeSetupDraft::fromJson(nlohmann::json::parse(full)), draft);
  auto changed = draft.copy();
  // Equality reaches into the nested passkey, so a changed name alone makes the drafts differ.
  changed.passkey->name = "Other";
  EXPECT_FALSE(changed == draft);

  auto noBackup = nlohmann::json::parse(text);
  // Unlike the optional fields, this one has no default when it is missing.
  noBackup.erase("backupConfirmed");
  expectFailure([&] { NativeSetupDraft::fromJson(noBackup); }, NativeFailure::Kind::invalidInput);
  auto badGate = nlohmann::json::parse(full);
  // An unknown gate name fails the whole draft instead of being read as no gate.
  badGate["gate"] = "Phrase";
  expectFailure([&] { NativeSetupDraft::fromJson(badGate); }, NativeFailure::Kind::invalidInput);
}

TEST(NativeSetupDraft, RebuildsTheKeyMaterialWithoutDrawing) {
  NativeSetupDraft draft;
  // The entropy must be the one the access record was made from, or the account IDs below would
  // not agree.
  draft.entropy = SecretBytes(Bytes(16, 5));
  draft.access = accessFor(Bytes(16, 5));
  auto material = draft.keyMaterial();
  EXPECT_EQ(material.accountID(), draft.access.identity.account);
  EXPECT_EQ(material.deviceStatementDigest(), draft.access.deviceID());
  EXPECT_EQ(material.rootDirectoryID(), draft.access.rootDirectoryID);
  // Stored keys of the wrong size are reported, not replaced by new ones.
  draft.access.deviceSigning.resize(31);
  EXPECT_THROW(draft.keyMaterial(), std::invalid_argument);
}

}  // namespace
}  // namespace riduve
