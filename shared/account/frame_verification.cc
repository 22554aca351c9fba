/*
 * Checks a checkpoint against the keys of the device that holds it and returns the elements of its
 * catalog statement. A checkpoint with any history is handed on to the history verification;
 * otherwise the authority frame is checked first, then its roster, then the catalog frame. The
 * order matters, because the catalog is measured against values the authority steps have already
 * established: the account, the authority's digest and the device's own public key.
 */
#include "shared/account/frame_verification.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::NativeCrypto {
namespace {

using A = AuthorityStatement;
using C = CatalogStatement;

// Failures carry this unit and one of the numbers below, and callers and tests match on both, so
// the numbers are part of the behaviour.
constexpr std::string_view kUnit = "NativeCrypto";
constexpr unsigned kFrameSize = 63;
constexpr unsigned kAuthority = 66;
constexpr unsigned kRoster = 70;
constexpr unsigned kCatalog = 73;
constexpr unsigned kRecoveryCatalog = 76;
constexpr unsigned kDeviceCatalog = 78;

[[noreturn]] void fail(unsigned line) { throw NativeFailure::validation(kUnit, line); }

}  // namespace

std::vector<std::string> verifyCheckpoint(const NativeCheckpoint& checkpoint, const NativeDeviceAccess& access) {
  // One history is enough to leave the genesis path; the history verification then refuses a
  // checkpoint that lacks the other.
  if (checkpoint.authorityHistory || checkpoint.catalogHistory) {
    return NativeCheckpointVerification::verify(checkpoint, access.identity);
  }
  // A frame of exactly the signature's size has no body, hence the comparison with <=. This has to
  // precede signedBodyView.
  if (checkpoint.authorityFrame.size() <= kFrameSignatureSize || checkpoint.catalogFrame.size() <= kFrameSignatureSize) {
    fail(kFrameSize);
  }

  const crypto::ByteView authorityStatement = signedBodyView(checkpoint.authorityFrame);
  const auto a = NativeProfile::parseStatement(authorityStatement, kAccountLabel, A::purpose, A::count, A::maxBytes);
  if (a[A::account] != NativeProfile::hex(access.identity.account) || a[A::sequence] != "0" || a[A::epoch] != "0" ||
      a[A::state] != kStateActive || a[A::operation] != kOperationCreate) {
    fail(kAuthority);
  }
  if (access.identity.recoverySigningPublic.size() != 32) {
    throw std::invalid_argument("recovery signing public key must be 32 bytes");
  }
  if (!frameSignatureValid(checkpoint.authorityFrame, access.identity.recoverySigningPublic)) fail(kAuthority);

  const crypto::Bytes rosterBytes = NativeProfile::data(a[A::roster]);
  const auto roster = readJson(rosterBytes);
  if (!isArrayOfStringArrays(roster)) throw NativeFailure::invalidInput();
  const std::string deviceHex = NativeProfile::hex(access.deviceID());
  const crypto::PublicKey32 deviceSigningPublic = crypto::ed25519_public_key(access.deviceSigning);
  // The expected roster is derived from the device's private keys: one row of device id, signing
  // key and wrapping key.
  const nlohmann::json expected = nlohmann::json::array(
      {nlohmann::json::array({deviceHex, NativeProfile::hex(deviceSigningPublic),
                              NativeProfile::hex(crypto::x25519_public_key(access.deviceWrapping))})});
  if (roster != expected) fail(kRoster);
  // Comparing parsed JSON overlooks blanks, so [["a", "b"]] would pass above. Writing it out again
  // and comparing bytes admits only the compact form.
  const std::string again = canonicalJson(roster);
  if (!std::equal(again.begin(), again.end(), rosterBytes.begin(), rosterBytes.end())) fail(kRoster);

  auto c = NativeProfile::parseStatement(signedBodyView(checkpoint.catalogFrame), kMetadataLabel, C::purpose,
                                         C::count, C::maxBytes);
  if (c[C::account] != a[A::account] || c[C::epoch] != "0") fail(kCatalog);
  const auto number = NativeProfile::canonicalUInt64(c[C::number]);
  if (!number) throw NativeFailure::invalidInput();
  // The number selects the signer: 0 must come from the recovery key, anything later from this
  // device.
  if (*number != 0) {
    if (c[C::signerKind] != kSignerDevice || c[C::signer] != deviceHex ||
        c[C::authority] != NativeProfile::hex(crypto::sha256(authorityStatement)) ||
        !frameSignatureValid(checkpoint.catalogFrame, deviceSigningPublic)) {
      fail(kDeviceCatalog);
    }
  } else {
    // The previous link must be all zeros and the authority equal to it, so a first catalog names
    // neither.
    if (c[C::signerKind] != kSignerRecovery || c[C::signer] != c[C::account] || c[C::previous] != kZeroDigestHex ||
        c[C::authority] != c[C::previous] ||
        !frameSignatureValid(checkpoint.catalogFrame, access.identity.recoverySigningPublic)) {
      fail(kRecoveryCatalog);
    }
  }
  // The decoded bytes are dropped; the call is made because it throws unless the reference is 68
  // bytes of hex.
  NativeProfile::data(c[C::rootReference], 68);
  return c;
}

}  // namespace riduve::NativeCrypto
