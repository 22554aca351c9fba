// A device's check of a genesis checkpoint, against the bootstrap's output
// and single changes to it.
#include "shared/account/frame_verification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/sha256.h"
#include "shared/account/creation_frame.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::flipByte;
using riduve::testing::otherHex;
using riduve::testing::Tamper;
using Kind = NativeFailure::Kind;
using A = AuthorityStatement;
using C = CatalogStatement;

// Fixed entropy gives the same account in every run, while the device keys are new for each
// Material; the last test depends on both.
const crypto::Bytes kFrameEntropy(16, 0x11);

// Holds a freshly bootstrapped account and helpers that change one statement of its genesis
// checkpoint and sign it again. The signature is then valid for the changed content, so a refusal
// comes from the check under test and not from a broken signature.
class GenesisTest : public ::testing::Test {
 protected:
  // The members are initialised in the order they are declared, and both boot and access are made
  // from material, so material has to stay the first of the three.
  GenesisTest()
      : material(kFrameEntropy), boot(NativeCrypto::bootstrap(material, 1'760'000'000)), access(firstDeviceAccess(material)) {}

  // This only parses the body and does not check the signature. The returned strings are copies,
  // so they may outlive the frame.
  static std::vector<std::string> authorityOf(crypto::ByteView frame) {
    return NativeProfile::parseStatement(signedBodyView(frame), kAccountLabel, A::purpose, A::count, A::maxBytes);
  }
  static std::vector<std::string> catalogOf(crypto::ByteView frame) {
    return NativeProfile::parseStatement(signedBodyView(frame), kMetadataLabel, C::purpose, C::count, C::maxBytes);
  }
  // The genesis checkpoint with its authority (or catalog) statement changed
  // and signed again with `key` (the recovery key unless given).
  NativeCheckpoint withAuthority(const Tamper& tamper, crypto::ByteView key = {}) const {
    // The change is made to a copy, so boot stays intact and one test can derive many variants
    // from it.
    NativeCheckpoint checkpoint = boot.checkpoint;
    checkpoint.authorityFrame = resigned(authorityOf(checkpoint.authorityFrame), tamper, key);
    return checkpoint;
  }
  NativeCheckpoint withCatalog(const Tamper& tamper, crypto::ByteView key = {}) const {
    NativeCheckpoint checkpoint = boot.checkpoint;
    checkpoint.catalogFrame = resigned(catalogOf(checkpoint.catalogFrame), tamper, key);
    return checkpoint;
  }
  // The elements are taken by value, changed, written in canonical form and signed, in that order;
  // signing before the change would leave a signature that does not match. An empty key stands for
  // the recovery key.
  crypto::Bytes resigned(std::vector<std::string> elements, const Tamper& tamper, crypto::ByteView key) const {
    tamper(elements);
    return signFrame(NativeProfile::canonicalArray(elements), key.empty() ? material.recoverySigning().view() : key);
  }

  NativeKeys::Material material;
  NativeBootstrap boot;
  NativeDeviceAccess access;
};

TEST_F(GenesisTest, BootstrapCheckpointVerifies) {
  const auto catalog = NativeCrypto::verifyCheckpoint(boot.checkpoint, access);
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(catalog[C::number], "0");
  EXPECT_EQ(catalog[C::signerKind], "recovery");
  EXPECT_EQ(catalog, catalogOf(boot.checkpoint.catalogFrame));
}

TEST_F(GenesisTest, HistoriesGoToTheHistoryVerification) {
  NativeCheckpoint checkpoint = boot.checkpoint;
  // With only the catalog history set, the checkpoint already leaves the genesis path and is
  // refused there as invalidInput. Once both histories hold their single genesis frame, the result
  // is the same catalog as without histories.
  checkpoint.catalogHistory = std::vector<crypto::Bytes>{boot.checkpoint.catalogFrame};
  expectFailure([&] { NativeCrypto::verifyCheckpoint(checkpoint, access); }, Kind::invalidInput);
  checkpoint.authorityHistory = std::vector<crypto::Bytes>{boot.checkpoint.authorityFrame};
  EXPECT_EQ(NativeCrypto::verifyCheckpoint(checkpoint, access), catalogOf(boot.checkpoint.catalogFrame));
}

// A later catalog signed by this device under the genesis authority.
TEST_F(GenesisTest, DeviceCatalogUnderTheGenesisAuthority) {
  // The digest covers the body without its signature, the same bytes the verifier hashes.
  const std::string authorityDigest =
      NativeProfile::hex(crypto::sha256(signedBodyView(boot.checkpoint.authorityFrame)));
  const std::string deviceHex = NativeProfile::hex(access.deviceID());
  // Builds a change that turns the first catalog into a later one signed by the device. The inner
  // lambda captures by value because number and digest are gone by the time it runs.
  const auto device = [&](std::string number, std::string digest) {
    return [=](auto& e) {
      e[C::number] = number;
      e[C::authority] = digest;
      e[C::signerKind] = "device";
      e[C::signer] = deviceHex;
    };
  };
  const auto catalog =
      NativeCrypto::verifyCheckpoint(withCatalog(device("1", authorityDigest), material.deviceSigning()), access);
  EXPECT_EQ(catalog[C::number], "1");
  // The signature is good here, and only the named authority is wrong.
  testing::expectValidation(
      [&] { NativeCrypto::verifyCheckpoint(withCatalog(device("1", otherHex(authorityDigest)), material.deviceSigning()), access); },
      "NativeCrypto", 78);
  // Here the fields are right but the key is not: without a key argument the catalog is signed by
  // the recovery key, while number 1 calls for the device's.
  testing::expectValidation(
      [&] { NativeCrypto::verifyCheckpoint(withCatalog(device("1", authorityDigest)), access); },  // recovery-signed
      "NativeCrypto", 78);
}

TEST_F(GenesisTest, EverySingleChangeIsRefusedAtItsCheck) {
  const crypto::Bytes rosterBytes = NativeProfile::data(authorityOf(boot.checkpoint.authorityFrame)[A::roster]);
  const std::string rosterText(rosterBytes.begin(), rosterBytes.end());
  // The roster sits in the statement as the hex form of its JSON text, so replacement text has to
  // be encoded the same way.
  const auto rosterOf = [](const std::string& json) { return NativeProfile::hex(crypto::bytes_of(json)); };
  std::string spaced = rosterText;
  // Puts a blank after each comma. The search resumes two places on, past the comma and the new
  // blank: in "a,b" the comma is at 1, the blank goes to 2, and the next search starts at 3.
  for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 2)) spaced.insert(at + 1, " ");
  // Repeats the only row: "[[r]]" without its last bracket is "[[r]", and adding ",", "[r]" and
  // "]" gives "[[r],[r]]".
  const std::string twoRows = rosterText.substr(0, rosterText.size() - 1) + "," + rosterText.substr(1, rosterText.size() - 2) + "]";
  const std::string authorityDigest = NativeProfile::hex(crypto::sha256(signedBodyView(boot.checkpoint.authorityFrame)));
  NativeCheckpoint shortAuthority = boot.checkpoint;
  // 64 bytes are exactly one signature with no body, the longest frame the size check still
  // refuses.
  shortAuthority.authorityFrame.resize(64);
  NativeCheckpoint shortCatalog = boot.checkpoint;
  shortCatalog.catalogFrame.resize(64);
  NativeCheckpoint flippedAuthority = boot.checkpoint;
  // The body is untouched and still parses, so it is the signature check that refuses this frame.
  flippedAuthority.authorityFrame = flipByte(flippedAuthority.authorityFrame, -1);
  NativeCheckpoint flippedCatalog = boot.checkpoint;
  flippedCatalog.catalogFrame = flipByte(flippedCatalog.catalogFrame, -1);

  struct Case {
    const char* name;
    NativeCheckpoint checkpoint;
    Kind kind;
    std::string unit;
    unsigned line;
  };
  std::vector<Case> cases;
  // The unit and line stay at their defaults for invalidInput, which is expected without either.
  const auto add = [&](const char* name, NativeCheckpoint checkpoint, Kind kind, std::string unit = "", unsigned line = 0) {
    cases.push_back(Case{name, std::move(checkpoint), kind, std::move(unit), line});
  };
  const Kind validation = Kind::validation;
  add("64-byte authority frame", shortAuthority, validation, "NativeCrypto", 63);
  add("64-byte catalog frame", shortCatalog, validation, "NativeCrypto", 63);
  add("foreign account", withAuthority([&](auto& e) { e[A::account] = otherHex(e[A::account]); }), validation, "NativeCrypto", 66);
  add("sequence 1", withAuthority([](auto& e) { e[A::sequence] = "1"; }), validation, "NativeCrypto", 66);
  add("epoch 1", withAuthority([](auto& e) { e[A::epoch] = "1"; }), validation, "NativeCrypto", 66);
  add("rotating", withAuthority([](auto& e) { e[A::state] = "rotating"; }), validation, "NativeCrypto", 66);
  add("enroll record", withAuthority([](auto& e) { e[A::operation] = "enroll"; }), validation, "NativeCrypto", 66);
  // The statement is not changed at all; only the signing key differs.
  add("authority signed by the device", withAuthority([](auto&) {}, material.deviceSigning()), validation, "NativeCrypto", 66);
  add("flipped authority signature byte", flippedAuthority, validation, "NativeCrypto", 66);
  // This failure and those of the hex decoder below come from the statement code itself and pass
  // through the verifier with their own unit and line.
  add("authority of another label", withAuthority([](auto& e) { e[0] = "riduve-metadata-v1"; }), validation, "NativeProfile", 112);
  add("roster not hex", withAuthority([](auto& e) { e[A::roster][0] = 'X'; }), validation, "NativeProfile", 103);
  add("roster of numbers", withAuthority([&](auto& e) { e[A::roster] = rosterOf("[[1]]"); }), Kind::invalidInput);
  add("roster with a second row", withAuthority([&](auto& e) { e[A::roster] = rosterOf(twoRows); }), validation, "NativeCrypto", 70);
  // As JSON this equals the expected roster, so only the byte comparison after re-encoding can
  // refuse it.
  add("roster with blanks", withAuthority([&](auto& e) { e[A::roster] = rosterOf(spaced); }), validation, "NativeCrypto", 70);
  add("empty roster", withAuthority([&](auto& e) { e[A::roster] = rosterOf("[]"); }), validation, "NativeCrypto", 70);
  // The signer follows the account so that the two still agree, leaving the mismatch with the
  // authority's account as the only fault.
  add("catalog of another account",
      withCatalog([&](auto& e) { e[C::account] = otherHex(e[C::account]); e[C::signer] = e[C::account]; }), validation,
      "NativeCrypto", 73);
  add("catalog epoch 1", withCatalog([](auto& e) { e[C::epoch] = "1"; }), validation, "NativeCrypto", 73);
  add("catalog number 00", withCatalog([](auto& e) { e[C::number] = "00"; }), Kind::invalidInput);
  add("catalog number +1", withCatalog([](auto& e) { e[C::number] = "+1"; }), Kind::invalidInput);
  // Changing the number alone moves the catalog to the device branch, so the refusal is reported
  // as 78 although the recovery key signed it.
  add("number 1 signed as recovery", withCatalog([](auto& e) { e[C::number] = "1"; }), validation, "NativeCrypto", 78);
  add("first catalog naming the authority", withCatalog([&](auto& e) { e[C::authority] = authorityDigest; }), validation,
      "NativeCrypto", 76);
  // Previous and authority are equal here, so their comparison passes and only the demand for a
  // zero previous link refuses the catalog.
  add("first catalog with a previous link", withCatalog([&](auto& e) { e[C::previous] = authorityDigest; e[C::authority] = authorityDigest; }),
      validation, "NativeCrypto", 76);
  add("first catalog signed by the device", withCatalog([](auto&) {}, material.deviceSigning()), validation, "NativeCrypto", 76);
  add("flipped catalog signature byte", flippedCatalog, validation, "NativeCrypto", 76);
  // 134 hex digits are 67 bytes, one short of the required 68. Everything before is valid, so this
  // reaches the verifier's last check.
  add("short root reference", withCatalog([](auto& e) { e[C::rootReference].resize(134); }), validation, "NativeProfile", 102);

  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    expectFailure([&] { NativeCrypto::verifyCheckpoint(test.checkpoint, access); }, test.kind, test.unit, test.line);
  }
}

TEST_F(GenesisTest, AnotherDeviceOrAccountIsRefused) {
  const NativeKeys::Material otherDevice(kFrameEntropy);  // same account, other device keys
  testing::expectValidation([&] { NativeCrypto::verifyCheckpoint(boot.checkpoint, firstDeviceAccess(otherDevice)); },
                            "NativeCrypto", 70);
  const NativeKeys::Material otherAccount(crypto::Bytes(16, 0x22));
  testing::expectValidation([&] { NativeCrypto::verifyCheckpoint(boot.checkpoint, firstDeviceAccess(otherAccount)); },
                            "NativeCrypto", 66);
}

}  // namespace
}  // namespace riduve
