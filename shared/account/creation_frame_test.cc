// The creation frame check: the bootstrap's package verifies against its
// material, and each single change is refused at its step.
#include "shared/account/creation_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/error.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/frame_verification.h"
#include "shared/account/grant_envelopes.h"
#include "shared/account/testing/creation_frame_editor.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/package.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::CreationFrameEditor;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::flipByte;
using riduve::testing::otherHex;
using Kind = NativeFailure::Kind;
using A = AuthorityStatement;

// The recovery keys follow from this entropy, while the device keys do not: two materials made
// from it share the former and differ in the latter.
const crypto::Bytes kEntropy(16, 0x33);
constexpr const char* kCreationUnit = "NativeAccount";

// `boot` is built from `material` and `editor` from `boot`, so the three members must keep their
// declaration order.
class CreationFrameTest : public ::testing::Test {
 protected:
  CreationFrameTest() : material(kEntropy), boot(NativeCrypto::bootstrap(material, 1'760'000'000)), editor(boot) {}

  void verify(const NativeBootstrap& bootstrap) const { verifyCreationFrame(bootstrap, material); }
  // Checks the package as the editor puts it together again, including changes made to its items.
  void verifyEdited() const { verify(editor.bootstrap()); }
  crypto::PublicKey32 deviceWrappingPublic() const { return crypto::x25519_public_key(material.deviceWrapping()); }
  crypto::PublicKey32 recoveryWrappingPublic() const { return crypto::x25519_public_key(material.recoveryWrapping()); }

  NativeKeys::Material material;
  NativeBootstrap boot;
  CreationFrameEditor editor;
};

TEST_F(CreationFrameTest, TheBootstrapsPackageVerifies) {
  EXPECT_NO_THROW(verify(boot));
  // Shows that the editor's round trip loses nothing, so a refusal in the other tests comes from
  // the change they make.
  EXPECT_NO_THROW(verifyEdited());  // taken apart and put together unchanged
}

// What a new installation does with the bootstrap's output: verify the
// checkpoint, open its grant with its own key, open the root record.
TEST_F(CreationFrameTest, BootstrapOpensThroughTheAccountVerification) {
  const NativeDeviceAccess access = firstDeviceAccess(material);
  const auto catalog = NativeCrypto::verifyCheckpoint(boot.checkpoint, access);
  const NativeAuthority authority(boot.checkpoint.authorityFrame);
  const auto grants = editor.grants();
  // Each grant is looked up by kind and recipient: the device by its own identifier, the recovery
  // by the account's.
  const crypto::SecretBytes deviceKey =
      openGrantEnvelope(grants, authority, "device", NativeProfile::hex(access.deviceID()), material.deviceWrapping());
  const crypto::SecretBytes recoveryKey = openGrantEnvelope(
      grants, authority, "recovery", NativeProfile::hex(material.accountID()), material.recoveryWrapping());
  EXPECT_TRUE(std::ranges::equal(deviceKey.view(), material.epochKey().view()));
  EXPECT_TRUE(std::ranges::equal(recoveryKey.view(), material.epochKey().view()));
  // Opened with the key taken from the grant and not with the material's, so the grant and the
  // root record are shown to belong together.
  const crypto::SecretBytes root = openRootRecord(editor.items()[10], catalog, material.accountID(), deviceKey);
  // Stops the test on a wrong size, because the lines below index into the contents.
  ASSERT_EQ(root.size(), 35u);
  EXPECT_EQ(root[0], 0x01);
  EXPECT_TRUE(std::ranges::equal(root.view().subspan(1, 32), material.rootDirectoryID()));
}

TEST_F(CreationFrameTest, Framing) {
  const auto items = editor.items();
  NativeBootstrap wrong = boot;
  wrong.publicFrame = NativeProfile::pack(2, items);
  expectValidation([&] { verify(wrong); }, kCreationUnit, 431);
  // One item fewer and one more than twelve. The count in the header is refused before an item is
  // read.
  for (std::size_t count : {11u, 13u}) {
    auto changed = items;
    changed.resize(count);
    wrong.publicFrame = NativeProfile::pack(kCreationFrameKind, changed);
    expectValidation([&] { verify(wrong); }, kCreationUnit, 431);
  }
  wrong.publicFrame = boot.publicFrame;
  wrong.publicFrame[0] = 'X';
  expectValidation([&] { verify(wrong); }, kCreationUnit, 431);

  wrong.publicFrame = boot.publicFrame;
  wrong.publicFrame.push_back(0);
  // Leftover bytes are refused by the byte reader, which reports under its own unit.
  expectValidation([&] { verify(wrong); }, "NativeStorageClient", 44);
  // The frame is one byte too long at this point, so this removes the added byte and the last real
  // one. The final item then ends early.
  wrong.publicFrame.resize(boot.publicFrame.size() - 1);
  expectValidation([&] { verify(wrong); }, "NativeStorageClient", 39);

  // Only items are capped: an item of exactly 4 MiB is read (and then fails
  // as a wrong identity), one byte more is refused by its length.
  auto large = items;
  // Item 0 has no part in the checkpoint, so the frame comparison and the checkpoint verification
  // still pass and the identity is the first thing to fail.
  large[0].assign(NativeProfile::packageMaxBytes, 'x');
  wrong.publicFrame = NativeProfile::pack(kCreationFrameKind, large);
  expectValidation([&] { verify(wrong); }, kCreationUnit, 441);
  large[0].push_back('x');
  wrong.publicFrame = NativeProfile::pack(kCreationFrameKind, large);
  expectValidation([&] { verify(wrong); }, kCreationUnit, 432);
}

TEST_F(CreationFrameTest, FramesMustBeTheCheckpointsBeforeAnySignatureIsChecked) {
  NativeBootstrap wrong = boot;
  // The checkpoint is changed and the package is not. A signature check made first would report a
  // failure of the checkpoint verification instead of 436.
  wrong.checkpoint.authorityFrame = flipByte(wrong.checkpoint.authorityFrame, 10);
  expectValidation([&] { verify(wrong); }, kCreationUnit, 436);
  wrong = boot;
  wrong.checkpoint.catalogFrame = flipByte(wrong.checkpoint.catalogFrame, -1);
  expectValidation([&] { verify(wrong); }, kCreationUnit, 436);
}

// One change per case, re-signed where the change is to a signed statement,
// so that exactly the named step refuses it.
TEST_F(CreationFrameTest, EachChangeIsRefusedAtItsStep) {
  // The two keys that sign statements in the package. Signing a changed statement again with its
  // proper key leaves only the content wrong, and using the other key leaves only the signature
  // wrong.
  const crypto::SecretBytes& recovery = material.recoverySigning();
  const crypto::SecretBytes& device = material.deviceSigning();
  struct Case {
    const char* name;
    std::function<void(CreationFrameEditor&)> change;
    Kind kind;
    std::string unit;
    unsigned line;
  };
  // The editor builds the checkpoint's frames from the changed items as well. That is why a
  // changed authority gets past the frame comparison (436) and is refused by the checkpoint
  // verification.
  const Case cases[] = {
      {"authority of epoch 1 (checkpoint verification)",
       [&](auto& e) { e.resign(2, [](auto& s) { s[A::epoch] = "1"; }, recovery); }, Kind::validation, "NativeCrypto", 66},
      {"identity naming another wrapping key", [&](auto& e) { e.resign(0, [](auto& s) { s[5] = otherHex(s[5]); }, recovery); },
       Kind::validation, kCreationUnit, 441},
      {"identity signed by the device", [&](auto& e) { e.resign(0, [](auto&) {}, device); }, Kind::validation, kCreationUnit, 441},
      {"enroll request for another signing key", [&](auto& e) { e.resign(4, [](auto& s) { s[4] = otherHex(s[4]); }, device); },
       Kind::validation, kCreationUnit, 446},
      {"enroll request signed by the recovery key", [&](auto& e) { e.resign(4, [](auto&) {}, recovery); }, Kind::validation,
       kCreationUnit, 446},
      {"enroll request of another count", [&](auto& e) { e.resign(4, [](auto& s) { s.push_back("x"); }, device); },
       Kind::validation, "NativeProfile", 112},
      {"enroll accept of another request", [&](auto& e) { e.resign(6, [](auto& s) { s[3] = otherHex(s[3]); }, device); },
       Kind::validation, kCreationUnit, 451},
      {"enroll accept signature flipped", [&](auto& e) { e.items()[7] = flipByte(e.items()[7], 0); }, Kind::validation,
       kCreationUnit, 451},
      {"reference page changed", [&](auto& e) { e.items()[11] = flipByte(e.items()[11], -1); }, Kind::validation, kCreationUnit, 456},
      {"grants swapped",
       [&](auto& e) {
         auto grants = e.grants();
         // Both envelopes stay intact, and only their order is wrong. The first context then names
         // the recovery where the device is expected.
         std::swap(grants[0], grants[1]);
         e.setGrants(grants);
       },
       Kind::validation, kCreationUnit, 478},
      {"three grants",
       [&](auto& e) {
         auto grants = e.grants();
         // The extra grant is a copy of a valid one, so only the count can refuse it.
         grants.push_back(grants[1]);
         e.setGrants(grants);
       },
       Kind::validation, kCreationUnit, 473},
      {"two grants and a trailing byte", [&](auto& e) { e.items()[8].push_back(0); }, Kind::validation,
       "NativeStorageClient", 44},
      {"grant longer than 65,536 bytes",
       [&](auto& e) {
         auto grants = e.grants();
         // One byte over the limit of 65,536. The length is refused before the envelope is parsed.
         grants[0].resize(65537, ' ');
         e.setGrants(grants);
       },
       Kind::validation, kCreationUnit, 474},
      {"grant keys with \"[]\" for \"5b5d\"",
       [&](auto& e) {
         auto grants = e.grants();
         // Opens the grant, edits its keys and seals it to the same recipient again. It still
         // opens during the check, so the edited element is what gets refused.
         grants[0] = testing::resealGrant(grants[0], material.deviceWrapping(), deviceWrappingPublic(),
                                                      [](auto& k) { k[GrantKeysStatement::extraKeys] = "[]"; });
         e.setGrants(grants);
       },
       Kind::validation, kCreationUnit, 484},
      {"grant keys with another epoch key",
       [&](auto& e) {
         auto grants = e.grants();
         // Changes the recovery's grant. The device's grant passes first, so this shows that the
         // loop checks the second one as fully.
         grants[1] = testing::resealGrant(grants[1], material.recoveryWrapping(), recoveryWrappingPublic(),
                                                      [](auto& k) { k[GrantKeysStatement::epochKey] = otherHex(k[5]); });
         e.setGrants(grants);
       },
       Kind::validation, kCreationUnit, 484},
      {"grants digest of another set",
       [&](auto& e) {
         e.resign(2, [](auto& s) { s[A::grantsDigest] = otherHex(s[A::grantsDigest]); }, recovery);
         // The enroll accept names the authority's digest, so it has to follow the change and be
         // signed again. Otherwise step 451 would refuse before the grants digest is reached.
         const std::string authorityDigest = NativeProfile::hex(crypto::sha256(e.items()[2]));
         e.resign(6, [&](auto& s) { s[EnrollAcceptStatement::authorityDigest] = authorityDigest; }, device);
       },
       Kind::validation, kCreationUnit, 490},
      {"root record kind 2", [&](auto& e) { e.items()[10][8] = 2; }, Kind::validation, kCreationUnit, 500},
      {"root record one byte longer", [&](auto& e) { e.items()[10].push_back(0); }, Kind::validation, kCreationUnit, 500},
      {"root record ciphertext changed", [&](auto& e) { e.items()[10] = flipByte(e.items()[10], -20); }, Kind::validation,
       kCreationUnit, 505},
  };
  // The root record cases work on 180 bytes. Byte 8 is the kind, right after the 8-byte magic.
  // Offset -20 is byte 160, inside the ciphertext that starts at 129, so the header still passes
  // and the digest in the reference refuses it.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new editor for each case, so changes do not add up.
    CreationFrameEditor changed(boot);
    test.change(changed);
    expectFailure([&] { verify(changed.bootstrap()); }, test.kind, test.unit, test.line);
  }
}

TEST_F(CreationFrameTest, GrantSealedToAnotherKeyDoesNotOpen) {
  auto grants = editor.grants();
  // The context still names the device, so the context check passes. Only the opening fails,
  // because the grant is now sealed to the recovery's key.
  grants[0] = testing::resealGrant(grants[0], material.deviceWrapping(), recoveryWrappingPublic(),
                                               [](auto&) {});
  editor.setGrants(grants);
  EXPECT_THROW(verifyEdited(), crypto::CryptoError);
}

TEST_F(CreationFrameTest, AnotherRootDirectoryFailsOnlyAtTheLastStep) {
  crypto::Bytes otherRoot = material.rootDirectoryID();
  otherRoot[0] ^= 0x01;
  // Keeps all keys and replaces only the directory identifier. None of the earlier steps compares
  // it, so the mismatch first shows in the opened root record.
  const NativeKeys::Material other = NativeKeys::Material::restore(
      kEntropy, material.deviceSigning(), material.deviceWrapping(), material.epochKey(), otherRoot);
  expectValidation([&] { verifyCreationFrame(boot, other); }, kCreationUnit, 518);
}

TEST_F(CreationFrameTest, AnotherMaterialIsRefused) {
  // The same entropy gives the same recovery keys, but new device keys are drawn. The checkpoint
  // verification refuses them.
  const NativeKeys::Material otherDevice(kEntropy);
  expectValidation([&] { verifyCreationFrame(boot, otherDevice); }, "NativeCrypto", 70);
  // A second bootstrap makes new random draws and still verifies, because the check compares only
  // what the material determines.
  const NativeBootstrap second = NativeCrypto::bootstrap(material, 1'760'000'000);
  EXPECT_NO_THROW(verify(second));
}

}  // namespace
}  // namespace riduve
