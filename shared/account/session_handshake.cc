// The session handshake: intent, challenge, answer, session, with the
// challenge and the last session kept in the state directory under
// "session.lock" so that every process of the installation shares them.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/account/account_client.h"
#include "shared/account/canonical_base64.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

constexpr std::string_view kHandshakeUnit = "NativeAccountClient";
constexpr unsigned kSessionInconsistent = 375;
constexpr unsigned kSessionNotNewer = 379;
constexpr unsigned kDeviceNotInRoster = 388;
constexpr unsigned kBadRecoveryCredential = 393;
constexpr unsigned kChallengeInconsistent = 418;
constexpr unsigned kFreshChallengeUnusable = 450;

constexpr std::string_view kSessionLock = "session.lock";
constexpr std::size_t kStatementMaxBytes = 4096;
// Room for both texts of the pair: 2 * 5464 = 10928 characters, plus brackets, quotes and a comma.
constexpr std::size_t kChallengeFileMaxBytes = 16384;
constexpr std::size_t kChallengeTextMaxChars = 5464;
constexpr std::size_t kSessionFileMaxBytes = 4096;
constexpr std::uint64_t kChallengeMaxLifetime = 300;
// A challenge or session counts as usable only while now + 2 < expiry. With expiry 100 the last
// usable second is 97.
constexpr std::uint64_t kUsableMargin = 2;
constexpr auto kDefaultDeadline = std::chrono::seconds(30);

crypto::Bytes signature(crypto::ByteView message, crypto::ByteView signingKey) {
  const auto signed64 = crypto::ed25519_sign(signingKey, message);
  return crypto::Bytes(signed64.begin(), signed64.end());
}

}  // namespace

// Reads back the file that handshake writes: a JSON array of exactly two base64 strings, the
// intent first and the challenge second. Any other shape throws, which storedChallenge treats as a
// reason to drop the file.
std::pair<crypto::Bytes, crypto::Bytes> NativeAccountClient::readChallengePair(crypto::ByteView file) {
  const auto json = readJson(file);
  if (!json.is_array() || json.size() != 2) throw NativeFailure::invalidInput();
  std::vector<crypto::Bytes> decoded;
  for (const auto& element : json) {
    if (!element.is_string()) throw NativeFailure::invalidInput();
    decoded.push_back(
        canonicalBase64(element.get_ref<const std::string&>(), kChallengeTextMaxChars, kStatementMaxBytes));
  }
  return {std::move(decoded[0]), std::move(decoded[1])};
}

// The name holds the kind of credential but neither the account nor the credential ID, so the file
// may have been left by another identity. That is why checkSession compares all of them.
std::string NativeAccountClient::sessionFile(std::string_view credential) const {
  return "session-" + std::string(credential) + ".json";
}

std::string NativeAccountClient::challengeFile(std::string_view credential) const {
  return "challenge-" + std::string(credential) + ".json";
}

// Tells two kinds of bad challenge apart: one that does not belong to this intent, account or
// credential throws, while one that is merely outdated returns false. storedChallenge drops the
// file in both cases; handshake throws for a new challenge in both.
bool NativeAccountClient::challengeUsable(crypto::ByteView intent, crypto::ByteView challenge,
                                          const NativeAccountIdentity& identity, const NativeAuthority& authority,
                                          std::string_view credential, std::string_view credentialID,
                                          std::uint64_t issuedAfter, bool reuseStored) const {
  const auto request = NativeProfile::parseStatement(intent, kAccountLabel, "session-intent", 8, kStatementMaxBytes);
  const auto offer = NativeProfile::parseStatement(challenge, kAccountLabel, "challenge", 11, kStatementMaxBytes);
  const auto issued = NativeProfile::canonicalUInt64(offer[9]);
  const auto expiry = NativeProfile::canonicalUInt64(offer[10]);
  if (!issued || !expiry) throw NativeFailure::invalidInput();
  const std::uint64_t now = nowSeconds();
  // The SHA-256 in offer[8] ties the challenge to the exact intent bytes. Expiry is compared with
  // issue time before the two are subtracted, so the unsigned difference cannot wrap.
  const bool consistent = request[3] == NativeProfile::hex(identity.account) && request[5] == credential &&
                          request[6] == credentialID && offer[3] == request[3] && offer[4] == request[4] &&
                          offer[5] == credential && offer[6] == credentialID &&
                          offer[8] == NativeProfile::hex(crypto::sha256(intent)) && now >= *issued &&
                          *expiry >= *issued && *expiry - *issued <= kChallengeMaxLifetime;
  if (!consistent) throw NativeFailure::validation(kHandshakeUnit, kChallengeInconsistent);
  NativeProfile::data(offer[7], 32);
  NativeProfile::data(request[7], 16);
  // The authority moved on since the challenge was made.
  if (request[4] != NativeSignedRequest::authorityDigest(authority.frame)) return false;
  // At time 1000 an expiry of 1002 is too close and 1003 will do. Unless stored results may be
  // reused, the challenge must also be strictly newer than issuedAfter: 900 refuses one issued at
  // 900 and accepts 901.
  return now + kUsableMargin < *expiry && (reuseStored || issuedAfter < *issued);
}

// Throws unless the session fits the caller, the authority and the clock, and returns a copy of
// its bytes. allowExpiring lifts only the test of the remaining time, so handshake can tell a
// session that is nearly over from one that is wrong.
crypto::Bytes NativeAccountClient::checkSession(crypto::ByteView session, const NativeAccountIdentity& identity,
                                                std::string_view authorityDigest, std::string_view credential,
                                                std::string_view credentialID, bool allowExpiring,
                                                std::uint64_t issuedAfter, bool reuseStored) const {
  const auto parsed = NativeSignedRequest::Session::parse(session);
  const std::uint64_t now = nowSeconds();
  const bool consistent = parsed.account() == NativeProfile::hex(identity.account) &&
                          parsed.authority() == authorityDigest && parsed.credential() == credential &&
                          parsed.credentialID() == credentialID && now >= parsed.notBefore &&
                          (allowExpiring || now + kUsableMargin < parsed.expiry) &&
                          parsed.expiry >= parsed.notBefore &&
                          parsed.expiry - parsed.notBefore <= NativeSignedRequest::sessionMaxLifetime;
  if (!consistent) throw NativeFailure::validation(kHandshakeUnit, kSessionInconsistent);
  // Has its own code, since the session is consistent but not newer than the caller demands. With
  // reuseStored set, issuedAfter is not looked at.
  if (!reuseStored && !(issuedAfter < parsed.notBefore)) throw NativeFailure::validation(kHandshakeUnit, kSessionNotNewer);
  NativeProfile::data(parsed.value(), 32);
  return crypto::Bytes(session.begin(), session.end());
}

// Returns the saved intent and challenge if they can still be answered. Otherwise the file is
// removed, so a later handshake does not meet it again.
std::optional<std::pair<crypto::Bytes, crypto::Bytes>> NativeAccountClient::storedChallenge(
    const NativeAccountIdentity& identity, const NativeAuthority& authority, std::string_view credential,
    std::string_view credentialID, std::uint64_t issuedAfter, bool reuseStored) {
  const std::string name = challengeFile(credential);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present, fails to be read
  // and is removed below. An error from the status call counts as no file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(directory_ / name, error))) return std::nullopt;
  // A file that cannot be read, is malformed, or belongs to another account,
  // credential or phrase would fail every handshake from now on: it is
  // dropped like a stale one, and a fresh intent replaces it.
  try {
    auto pair = readChallengePair(NativeProfile::readFile(directory_ / name, kChallengeFileMaxBytes));
    if (challengeUsable(pair.first, pair.second, identity, authority, credential, credentialID, issuedAfter,
                        reuseStored)) {
      return pair;
    }
  } catch (const std::exception&) {
  }
  // Reached both when the pair is outdated and when reading or checking it threw.
  removeIfPresent(name);
  return std::nullopt;
}

// Checks that the signing key belongs to the credential, then runs the handshake under the session
// lock. A key that does not fit is refused before any lock is taken or request sent.
crypto::Bytes NativeAccountClient::openSession(const NativeAccountIdentity& identity, const NativeAuthority& authority,
                                               std::string_view credential, std::string_view credentialID,
                                               crypto::ByteView signingKey, std::optional<WallTime> deadline,
                                               std::uint64_t issuedAfter, bool reuseStored) {
  const auto publicKey = crypto::ed25519_public_key(signingKey);
  if (credential == kSignerDevice) {
    const std::string publicHex = NativeProfile::hex(publicKey);
    // The ID and the public key must match in the same roster row; a listed ID with another key is
    // not enough.
    const bool listed = std::any_of(authority.roster.begin(), authority.roster.end(), [&](const auto& row) {
      return row[0] == credentialID && row[1] == publicHex;
    });
    if (!listed) throw NativeFailure::validation(kHandshakeUnit, kDeviceNotInRoster);
  } else if (credential == kSignerRecovery) {
    // The recovery credential has no roster row: its ID is the account's own hex, and its key must
    // be the recovery key in the identity.
    if (credentialID != NativeProfile::hex(identity.account) ||
        !crypto::constant_time_equal(publicKey, identity.recoverySigningPublic)) {
      throw NativeFailure::validation(kHandshakeUnit, kBadRecoveryCredential);
    }
  } else {
    throw NativeFailure::validation(kHandshakeUnit, kBadRecoveryCredential);
  }

  // Held until handshake returns, so a process that waited here can find the session that the
  // previous holder stored.
  const NativeStateLock lock = acquireLock(kSessionLock, deadline);
  // Without a caller's deadline the 30 seconds start only once the lock is held. A caller's
  // deadline covers the wait for the lock as well.
  const WallTime requestDeadline = deadline ? *deadline : clock_.wallNow() + kDefaultDeadline;
  return handshake(identity, authority, credential, credentialID, signingKey, requestDeadline, issuedAfter,
                   reuseStored);
}

// Must run under the session lock, since it reads, writes and removes the shared files. One turn
// goes from a saved challenge, or else a stored session, or else a new intent, to the answer and
// the new session. A second turn happens only when a saved challenge led nowhere.
crypto::Bytes NativeAccountClient::handshake(const NativeAccountIdentity& identity, const NativeAuthority& authority,
                                             std::string_view credential, std::string_view credentialID,
                                             crypto::ByteView signingKey, WallTime deadline,
                                             std::uint64_t issuedAfter, bool reuseStored) {
  const std::string digest = NativeSignedRequest::authorityDigest(authority.frame);
  const std::string challengeName = challengeFile(credential);
  bool mayRestart = true;
  for (bool restarted = false;; restarted = true) {
    // A saved challenge goes before a stored session: a successful handshake removes its
    // challenge, so one still on disk belongs to a handshake that did not finish.
    auto pending = storedChallenge(identity, authority, credential, credentialID, issuedAfter, reuseStored);
    if (reuseStored && !pending) {
      try {
        const auto stored = NativeProfile::readFile(directory_ / sessionFile(credential), kSessionFileMaxBytes);
        // allowExpiring is false here, so a session within two seconds of its end throws and falls
        // through to a new handshake.
        return checkSession(stored, identity, digest, credential, credentialID, false, 0, true);
      } catch (const std::exception&) {
        // An unreadable or outdated session only means a new handshake.
      }
    }
    // Noted before `pending` is filled below, because only a challenge that came from the file
    // earns a restart.
    const bool fromFile = pending.has_value();
    if (!pending) {
      // After the three leading fields these five become fields 3 to 7, the positions at which
      // challengeUsable reads them. The random value makes each intent, and so its hash,
      // different.
      const std::string intent =
          NativeProfile::statement(kAccountLabel, "session-intent",
                                   {NativeProfile::hex(identity.account), digest, std::string(credential),
                                    std::string(credentialID), NativeProfile::hex(NativeProfile::randomBytes(16))});
      const auto intentBytes = crypto::bytes_of(intent);
      crypto::Bytes challenge = signedTransport("intent", {}, deadline, std::nullopt, std::nullopt, [&] {
        crypto::Bytes signed64;
        if (environment_ != NativeServiceEnvironment::localProof) signed64 = signature(intentBytes, signingKey);
        return std::pair(crypto::Bytes(intentBytes.begin(), intentBytes.end()), std::move(signed64));
      });
      if (!challengeUsable(intentBytes, challenge, identity, authority, credential, credentialID, issuedAfter,
                           reuseStored)) {
        throw NativeFailure::validation(kHandshakeUnit, kFreshChallengeUnusable);
      }
      const std::string file = canonicalJson(nlohmann::json::array({base64Encode(intentBytes), base64Encode(challenge)}));
      // Saved before it is answered, so if the answer fails or the process stops, the next
      // handshake can go on with this challenge.
      writeAtomically(crypto::bytes_of(file), challengeName);
      pending.emplace(crypto::Bytes(intentBytes.begin(), intentBytes.end()), std::move(challenge));
    }

    const crypto::Bytes& challenge = pending->second;
    std::optional<crypto::Bytes> session;
    try {
      session = signedTransport("answer", {}, deadline, std::nullopt, std::nullopt,
                                [&] { return std::pair(challenge, signature(challenge, signingKey)); });
    } catch (const NativeStorageFailure& refusal) {
      // A stored challenge the service no longer honours: start over once.
      if (refusal.value() != NativeStorageFailure::Case::authentication || !fromFile || !mayRestart) throw;
    }
    if (session) {
      // This first check leaves the remaining time out, so a wrong session throws here and a
      // merely short one reaches the restart below.
      checkSession(*session, identity, digest, credential, credentialID, true, issuedAfter, reuseStored);
      const auto parsed = NativeSignedRequest::Session::parse(*session);
      if (nowSeconds() + kUsableMargin < parsed.expiry) {
        // Reads the clock again with the margin in force, just before the session is stored for
        // other processes.
        checkSession(*session, identity, digest, credential, credentialID, false, issuedAfter, reuseStored);
        // The session is written before the challenge is removed. A stop between the two leaves
        // both files, and the next call starts from the challenge.
        writeAtomically(*session, sessionFile(credential));
        removeIfPresent(challengeName);
        return std::move(*session);
      }
      // A session this short from a new challenge is final; from a saved challenge it allows one
      // fresh start.
      if (!mayRestart || !fromFile) throw NativeFailure::unavailable();
    }
    // Only a saved challenge that was refused, or that gave a session about to end, gets here. It
    // has to go, or the next turn would load it again.
    removeIfPresent(challengeName);
    if (restarted) throw NativeFailure::unavailable();
    mayRestart = false;
  }
}

}  // namespace riduve
