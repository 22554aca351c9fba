/*
 * Builds the starting point of a recovery in memory: the constructor grows a chain, then fills the
 * keys and view from it, and the attempt methods hand these to makeRecoveryAttempt. The view is a
 * snapshot taken in the constructor, whereas authority(), access() and currentRoot() read the
 * chain when called. A test that extends the public chain afterwards therefore gets a newer
 * authority beside the old view.
 */
#include "shared/account/testing/recovery_scene.h"

#include "platform/crypto/random.h"
#include "shared/account/recovery_publication.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_byte_reader.h"

namespace riduve::testing {

// Grants are sealed only for scenes of at most two devices. chain is declared before newDevice,
// whose initialiser uses it. The installation ID is fixed, but the epoch key is random for each
// scene.
RecoveryScene::RecoveryScene(std::size_t devices, std::size_t pageIdentifiers, std::uint8_t accountSeed)
    : chain(accountSeed, ChainBuilder::Options{.sealGrants = devices <= 2}),
      newDevice(chain.device(kNewDevice)),
      installationID(*Uuid::parse("6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b")),
      epochKey_(crypto::random_bytes(32)) {
  // An entry is 68 bytes, the size currentRoot() asks for: 32 of id, 32 of filler and a 4-byte
  // big-endian length. A length of 300 ends the entry with 00 00 01 2C.
  auto entry = [](std::uint8_t id, std::uint64_t length) {
    crypto::Bytes out(32, id);
    out.insert(out.end(), 32, 0x5C);
    const crypto::Bytes size = NativeProfile::bigEndian(length, 4);
    out.insert(out.end(), size.begin(), size.end());
    return out;
  };
  lowEntry = entry(0x00, 146);
  lowEntry[31] = 0x01;
  highEntry = entry(0xFF, 300);
  chain.create(chain.device(1));
  // Seed 1 created the account, so enrolment starts at 2; with devices = 1 the loop does nothing.
  for (std::size_t seed = 2; seed <= devices; ++seed) {
    chain.enroll(chain.device(1), chain.device(static_cast<std::uint8_t>(seed)));
  }
  keys.signing = crypto::SecretBytes(chain.recoverySigning());
  keys.wrapping = crypto::SecretBytes(chain.recoveryWrapping());

  std::vector<crypto::Bytes> identifiers;
  BytesMap plans;
  for (std::size_t i = 0; i < pageIdentifiers; ++i) {
    // Identifiers are one byte repeated 32 times, so three of them are filled with 0x40, 0x41 and
    // 0x42. They stay distinct and ascending up to 192, after which the byte wraps to 0.
    identifiers.emplace_back(32, static_cast<std::uint8_t>(0x40 + i));
    plans[identifiers.back()] = crypto::Bytes{'p'};
  }
  view.checkpoint = chain.checkpoint();
  view.checkpoint.payloadEntries = plans;
  view.epochKey = crypto::SecretBytes(chain.epochKey(chain.epoch()));
  crypto::Bytes root{0x01};
  root.insert(root.end(), chain.rootDirectoryID().begin(), chain.rootDirectoryID().end());
  root.insert(root.end(), {0, 0});
  view.root = crypto::SecretBytes(root);
  // The entries are passed in ascending id order because page() writes them as given. The same
  // bytes go into the view and its checkpoint, so the two agree.
  view.projection = page(identifiers, {lowEntry, currentRoot(), highEntry});
  view.checkpoint.projection = view.projection;
}

NativeAuthority RecoveryScene::authority() const { return NativeAuthority(chain.authorityFrames().back()); }

// Stands for the state after the recovery: on a chain at epoch 0 the access carries epoch 1. Calls
// on one scene share epochKey_, so accesses for different device seeds hold the same new epoch
// key.
NativeDeviceAccess RecoveryScene::access(std::uint8_t deviceSeed) const {
  const TestDevice device = chain.device(deviceSeed);
  NativeDeviceAccess access;
  access.identity = chain.identity();
  access.deviceSigning = device.signing.copy();
  access.deviceWrapping = device.wrapping.copy();
  access.epoch = chain.epoch() + 1;
  access.epochKey = epochKey_.copy();
  access.rootDirectoryID = crypto::Bytes(chain.rootDirectoryID().begin(), chain.rootDirectoryID().end());
  access.journalKey = crypto::SecretBytes(crypto::Bytes(32, 0x5A));
  return access;
}

NativeRecoveryAttempt RecoveryScene::attempt(const std::optional<crypto::Bytes>& replacing, std::uint64_t now) const {
  return NativeRecoveryPublication::makeRecoveryAttempt(installationID, access(), view, authority(), keys, 4096,
                                                        replacing, now);
}

// Unlike attempt(), which fixes the current size at 4096, this lets the test choose the size,
// access and installation, but it never replaces a device and always uses kNow.
NativeRecoveryAttempt RecoveryScene::attemptFor(const NativeDeviceAccess& access, std::uint64_t currentSize,
                                                const Uuid& installation) const {
  return NativeRecoveryPublication::makeRecoveryAttempt(installation, access, view, authority(), keys, currentSize,
                                                        std::nullopt, kNow);
}

// Counts are numbers of items, not bytes. One identifier and three 68-byte entries take 8 + 4 + 32
// + 4 + 4 + 204 = 256 bytes plus the account. Nothing is sorted or checked, so a test can also
// build a page that is out of order.
crypto::Bytes RecoveryScene::page(const std::vector<crypto::Bytes>& identifiers,
                                  const std::vector<crypto::Bytes>& entries) const {
  NativeByteWriter out;
  out.append(std::string_view("OMBXRP01"));
  out.append(chain.identity().account);
  out.appendInteger(identifiers.size(), 4);
  for (const crypto::Bytes& id : identifiers) out.append(id);
  out.appendInteger(0, 4);
  out.appendInteger(entries.size(), 4);
  for (const crypto::Bytes& entry : entries) out.append(entry);
  return out.take();
}

// Reads the newest catalog frame, so the chain must already hold one; with two frames the index is
// 1.
crypto::Bytes RecoveryScene::currentRoot() const {
  return NativeProfile::data(chain.catalogElements(chain.catalogFrames().size() - 1)[CatalogStatement::rootReference],
                             68);
}

}  // namespace riduve::testing
