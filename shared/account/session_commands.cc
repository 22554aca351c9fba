// Signed session commands, the device session, the access refresh and the
// head check.
#include <chrono>
#include <optional>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "shared/account/account_client.h"
#include "shared/account/canonical_base64.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

constexpr std::string_view kCommandsUnit = "NativeAccountClient";
constexpr unsigned kAuthorityNotUsable = 485;
constexpr unsigned kHeadNotOneRow = 804;

// Counted once per command, so a session renewal and the second send share these 30 seconds.
constexpr auto kCommandDeadline = std::chrono::seconds(30);
constexpr std::uint64_t kCommandReadStateLifetime = 55;
constexpr std::size_t kRequestIDBytes = 16;
// The head's three values: authority statement, its signature, catalog frame.
constexpr std::size_t kHeadStringMaxBytes[3] = {65472, 64, 4096};
// The base64 lengths of the byte limits above, four characters for each started group of three
// bytes: 65472 / 3 * 4 = 87296, 64 bytes need 22 groups or 88 characters, and 4096 bytes need 1366
// groups or 5464. Change both arrays together.
constexpr std::size_t kHeadStringMaxChars[3] = {87296, 88, 5464};

// The epoch of `checkpoint`'s authority, which must be active and not older
// than `access`.
std::uint64_t usableEpoch(const NativeCheckpoint& checkpoint, const NativeDeviceAccess& access) {
  const NativeAuthority authority(checkpoint.authorityFrame);
  const std::uint64_t epoch = NativeAuthority::epoch(authority.record);
  // An equal epoch passes: with access at epoch 7, an authority at 6 is refused, and one at 7 or 8
  // is accepted if active.
  if (authority.record[AuthorityStatement::state] != kStateActive || epoch < access.epoch) {
    throw NativeFailure::validation(kCommandsUnit, kAuthorityNotUsable);
  }
  return epoch;
}

}  // namespace

// Ties the request to the account, the exact authority frame, the session and the payload digest.
// Each call draws a new random request ID and reads the clock, so two calls with the same
// arguments give different statements.
NativeSignedRequest::Signed NativeAccountClient::signRequest(std::string_view name, std::string_view payloadDigest,
                                                             const NativeAccountIdentity& identity,
                                                             const NativeAuthority& authority,
                                                             const NativeSignedRequest::Session& session,
                                                             crypto::ByteView signingKey,
                                                             std::uint64_t lifetime) const {
  const auto request = NativeSignedRequest::Request::forSession(
      std::string(kAccountLabel), NativeProfile::hex(identity.account),
      NativeSignedRequest::authorityDigest(authority.frame), session, NativeProfile::randomBytes(kRequestIDBytes),
      std::string(name), std::string(payloadDigest), nowSeconds(), lifetime);
  return NativeSignedRequest::sign(request, signingKey);
}

// Sends one signed command and returns the reply, renewing the session at most once. The signing
// happens in the callback given to signedTransport, so the request ID and the time are taken when
// the transport asks for them, not when the command is called.
crypto::Bytes NativeAccountClient::command(std::string_view name, crypto::ByteView payload,
                                           const NativeAccountIdentity& identity, const NativeAuthority& authority,
                                           crypto::ByteView session, crypto::ByteView signingKey,
                                           std::uint64_t lifetime) {
  const WallTime deadline = clock_.wallNow() + kCommandDeadline;
  // The payload is the same for both sends, so its digest is worked out once, outside the loop.
  const std::string payloadDigest = NativeSignedRequest::bodyDigest(payload);
  auto current = NativeSignedRequest::Session::parse(session);
  for (bool renewed = false;; renewed = true) {
    try {
      return signedTransport("command", payload, deadline, std::nullopt, current.expiry, [&] {
        auto request = signRequest(name, payloadDigest, identity, authority, current, signingKey, lifetime);
        const auto text = crypto::bytes_of(request.statement);
        return std::pair(crypto::Bytes(text.begin(), text.end()), std::move(request.signature));
      });
    } catch (const ExpiredQueuedSession&) {
      // `renewed` is false on the first turn and true on the second, so a second expiry ends the
      // command as a timeout instead of looping.
      if (renewed) throw TransportError(TransportError::Code::timedOut, "the renewed session expired in the queue");
    }
    // The session ran out while the command waited for its turn: renew it
    // once (another task may already have stored a fresh one) and send again.
    const crypto::Bytes fresh = openSession(identity, authority, current.credential(), current.credentialID(),
                                            signingKey, deadline, 0, true);
    // The next turn signs with this session and hands its expiry to the transport in place of the
    // old one.
    current = NativeSignedRequest::Session::parse(fresh);
  }
}

// Returns a session for the device, stored or new. Access is checked before and after the
// handshake, because openSession may wait for a lock and for the service in between.
crypto::Bytes NativeAccountClient::deviceSession(const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint) {
  requireCurrentAccess(access);
  // The checkpoint is verified before its authority frame is parsed and its roster used to admit
  // the device.
  NativeCrypto::verifyCheckpoint(checkpoint, access);
  const NativeAuthority authority(checkpoint.authorityFrame);
  const std::string credentialID = NativeProfile::hex(access.deviceID());
  // An issuedAfter of 0 with reuseStored set accepts a session that is already on disk. Without a
  // deadline, openSession applies its own default to the requests.
  crypto::Bytes session = openSession(access.identity, authority, kSignerDevice, credentialID, access.deviceSigning,
                                      std::nullopt, 0, true);
  // A sign-out that began while the handshake ran forbids using its session.
  requireCurrentAccess(access);
  return session;
}

// Builds a new access from the newest authority history and leaves the caller's untouched, so a
// failure on the way changes nothing in `access`.
std::pair<NativeDeviceAccess, NativeCheckpoint> NativeAccountClient::refreshAccess(const NativeDeviceAccess& access) {
  requireCurrentAccess(access);
  const auto history = discover(access.identity);
  const std::string credentialID = NativeProfile::hex(access.deviceID());
  crypto::ed25519_public_key(access.deviceSigning);
  View current = view(history, access.identity, kSignerDevice, credentialID, access.deviceSigning,
                      access.deviceWrapping);
  NativeDeviceAccess refreshed = access.copy();
  // Reads the checkpoint, so it has to come before the return below moves it out of `current`.
  refreshed.epoch = usableEpoch(current.checkpoint, access);
  // The journal key stays the same over any number of refreshes. With no journal key and epoch key
  // K1, the first refresh stores K1 as the journal key and takes K2 as epoch key; the next takes
  // K3 and still keeps K1. It must be read from `access`, not from the new epoch key.
  refreshed.journalKey = access.journalKey ? access.journalKey->copy() : access.epochKey.copy();
  refreshed.epochKey = std::move(current.epochKey);
  return {std::move(refreshed), std::move(current.checkpoint)};
}

// Tries the caller's history first and discovers a new one only when it is empty or stale.
// `history` is also an output: after a discovery it holds the new one, so the next call can start
// from there.
NativeCheckpoint NativeAccountClient::currentCheckpoint(const NativeDeviceAccess& access,
                                                        std::vector<crypto::Bytes>& history) {
  requireCurrentAccess(access);
  const std::string credentialID = NativeProfile::hex(access.deviceID());
  std::optional<HeadRead> head;
  if (!history.empty()) {
    try {
      head = readHead(history, access.identity, kSignerDevice, credentialID, access.deviceSigning);
    } catch (const NativeFailure& failure) {
      // Neither the session nor the head names a catalog: "stale-view" here
      // means only that the authority moved past the history.
      if (!isStaleView(failure)) throw;
    }
  }
  if (!head) {
    history = discover(access.identity);
    // This second read is outside the try, so a stale view here goes to the caller.
    head = readHead(history, access.identity, kSignerDevice, credentialID, access.deviceSigning);
  }
  readCatalog(*head, access.identity, access.deviceSigning);
  // Called for its check alone; the epoch is not needed.
  usableEpoch(head->checkpoint, access);
  // Moved by hand, because returning a member of a local object would otherwise copy it.
  return std::move(head->checkpoint);
}

// Works from an identity and a credential, without a device access, so there is no epoch to
// compare and no catalog is read. A stale view is tried once more with a new discovery; the second
// one is thrown.
NativeCheckpoint NativeAccountClient::head(const NativeAccountIdentity& identity, std::string_view credential,
                                           std::string_view credentialID, crypto::ByteView signingKey) {
  for (bool again = false;; again = true) {
    try {
      return readHead(discover(identity), identity, credential, credentialID, signingKey).checkpoint;
    } catch (const NativeFailure& failure) {
      // The session and the head name no catalog: "stale-view" means only
      // that the authority moved past the history just discovered.
      if (again || !isStaleView(failure)) throw;
    }
  }
}

// Asks the service for its head and compares it with `checkpoint` byte for byte. False means that
// the head differs; a malformed reply or a failed check throws instead.
bool NativeAccountClient::isHead(const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint) {
  // This also verifies the access and the checkpoint, so it comes before anything is taken from
  // the checkpoint.
  const crypto::Bytes session = deviceSession(access, checkpoint);
  const NativeAuthority authority(checkpoint.authorityFrame);
  const std::string accountHex = NativeProfile::hex(access.identity.account);
  const std::string payload = NativeProfile::canonicalArray(
      {"head", NativeSignedRequest::authorityDigest(authority.frame), "", "0", ""});
  const crypto::Bytes reply = command("read-state", crypto::bytes_of(payload), access.identity, authority, session,
                                      access.deviceSigning, kCommandReadStateLifetime);
  const NativeAccountPage head = page(reply, "head", accountHex, 0);
  // Checked before the loop below, which indexes row 0 and its three values directly.
  if (head.rows.size() != 1 || head.rows[0].size() != 3) throw NativeFailure::validation(kCommandsUnit, kHeadNotOneRow);
  std::vector<crypto::Bytes> values;
  for (std::size_t i = 0; i < 3; ++i) {
    values.push_back(canonicalBase64(head.rows[0][i], kHeadStringMaxChars[i], kHeadStringMaxBytes[i]));
  }
  // An authority frame is the statement followed directly by its signature, so the first two
  // values are joined before the comparison.
  crypto::Bytes frame = values[0];
  frame.insert(frame.end(), values[1].begin(), values[1].end());
  return frame == checkpoint.authorityFrame && values[2] == checkpoint.catalogFrame;
}

}  // namespace riduve
