/*
 * Turns signed frames into checked records and accepts them as one history of an account. A frame
 * is first parsed alone, from its signed body into elements and from the roster element into rows.
 * Replay does this on parallel threads that share a roster cache and keep any exception for later.
 * It then walks the frames in order: the genesis meets fixed rules, a later frame is compared with
 * the one before it, and the rules pick the key for the queued signature check. Authorities are
 * handed out only after that walk has ended without a failure.
 */
#include "shared/account/native_authority.h"

#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/crypto/sha256.h"
#include "shared/account/signature_batch.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

using A = AuthorityStatement;

// A validation failure carries this unit and one of the numbers below. The tests expect the exact
// pair, so renumbering a check changes what callers observe.
constexpr std::string_view kAuthorityUnit = "NativeAccountVerification";
// Checks of one frame on its own.
constexpr unsigned kFrameSize = 20;
constexpr unsigned kStateOrSignerKind = 25;
constexpr unsigned kRosterSize = 28;
constexpr unsigned kRosterForm = 31;
constexpr unsigned kRowOrder = 34;
constexpr unsigned kRowIdentifier = 37;
// Checks of the chain.
constexpr unsigned kChainSize = 120;
constexpr unsigned kAccount = 124;
constexpr unsigned kGenesis = 128;
constexpr unsigned kLink = 133;
constexpr unsigned kRecoverySigner = 137;
constexpr unsigned kEnroll = 141;
constexpr unsigned kRecoveryPreconditions = 143;
constexpr unsigned kRecoverRoster = 145;
constexpr unsigned kRecoverReplaceRoster = 146;
constexpr unsigned kRevoke = 149;
constexpr unsigned kRotate = 151;
constexpr unsigned kSignature = 155;

// One statement byte beyond the signature: 64 + 1 = 65.
constexpr std::size_t kMinFrameBytes = kFrameSignatureSize + 1;
constexpr std::size_t kMaxFrameBytes = 65536;
constexpr std::size_t kMaxFrames = 4096;
// 64 MiB is reached by 1024 frames of the largest size, so long frames meet this bound well before
// the frame count does.
constexpr std::size_t kMaxChainBytes = 64u << 20;

[[noreturn]] void failAuthority(unsigned line) { throw NativeFailure::validation(kAuthorityUnit, line); }

using Roster = std::vector<NativeAuthority::Row>;

// The result points into `roster`, so it is valid only while that roster lives unchanged; null
// means no such row.
const NativeAuthority::Row* findRow(const Roster& roster, std::string_view id) {
  for (const auto& row : roster) {
    if (row[0] == id) return &row;
  }
  return nullptr;
}

// The roster without the rows of `subject`.
Roster without(const Roster& roster, std::string_view subject) {
  Roster rest;
  for (const auto& row : roster) {
    if (row[0] != subject) rest.push_back(row);
  }
  return rest;
}

// True when `roster` without the rows of `subject` equals `other`, row by
// row in order; compares in place, as replay does this for every link.
bool equalWithout(const Roster& roster, std::string_view subject, const Roster& other) {
  // Counts the rows of `other` matched so far. With roster [x, y, z], subject y and other [x, z],
  // it ends at 2 and the result is true; with other [x, z, w] it also ends at 2, and the last
  // comparison refuses the extra row.
  std::size_t j = 0;
  for (const auto& row : roster) {
    if (row[0] == subject) continue;
    // The size test has to come first, as it keeps `other[j]` in range when `other` is the shorter
    // one.
    if (j == other.size() || row != other[j]) return false;
    ++j;
  }
  return j == other.size();
}

bool containsRow(const Roster& roster, const NativeAuthority::Row& wanted) {
  for (const auto& row : roster) {
    if (row == wanted) return true;
  }
  return false;
}

Roster parseRoster(crypto::ByteView account, std::string_view rosterHex) {
  const crypto::Bytes json = NativeProfile::data(rosterHex);
  // Bounds the decoded text before the JSON reader has to work on it.
  if (json.size() > A::maxRosterBytes) failAuthority(kRosterSize);
  const auto parsed = readJson(json);
  // The shape must be settled here, because reading a non-string element as a string below would
  // throw the JSON library's own type error instead.
  if (!isArrayOfStringArrays(parsed) || parsed.size() > A::maxRosterRows) throw NativeFailure::invalidInput();
  // Writing the value out again and comparing bytes leaves one accepted spelling. A blank after a
  // comma parses to the same rows but does not survive the round trip.
  const std::string again = canonicalJson(parsed);
  if (!std::equal(again.begin(), again.end(), json.begin(), json.end())) failAuthority(kRosterForm);

  Roster roster;
  std::string previous;
  for (const auto& row : parsed) {
    if (row.size() != 3) failAuthority(kRowOrder);
    NativeAuthority::Row values{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>()};
    // Strictly greater also refuses duplicates, so an identifier names at most one row, and an
    // empty identifier, since `previous` starts empty.
    if (!(values[0] > previous)) failAuthority(kRowOrder);
    const crypto::Bytes signingPublic = NativeProfile::data(values[1], 32);
    const crypto::Bytes wrappingPublic = NativeProfile::data(values[2], 32);
    // Recomputing the identifier from the account and both keys ties them together: a row cannot
    // carry one device's identifier with another device's keys.
    if (values[0] != NativeProfile::hex(NativeKeys::deviceStatementDigest(account, signingPublic, wrappingPublic))) {
      failAuthority(kRowIdentifier);
    }
    previous = values[0];
    roster.push_back(std::move(values));
  }
  return roster;
}

// The range test matters because `epoch` and `sequence` are public and take any vector. Only the
// canonical spelling is accepted, so "00" and "+0" are invalid input.
std::uint64_t decimalElement(const std::vector<std::string>& record, std::size_t index) {
  if (record.size() <= index) throw NativeFailure::invalidInput();
  const auto value = NativeProfile::canonicalUInt64(record[index]);
  if (!value) throw NativeFailure::invalidInput();
  return *value;
}

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// The checks of one later frame against its verified predecessor `p`
// (whose signed body hashes to `pDigestHex`); returns the key its signature
// must verify under.
crypto::Bytes checkLink(const NativeAuthority& p, const std::string& pDigestHex, const NativeAuthority& a,
                        const NativeAccountIdentity& identity, const std::string& accountHex) {
  const auto& r = a.record;
  const auto& pr = p.record;
  const std::uint64_t pSequence = NativeAuthority::sequence(pr);
  // The test for the largest value runs first: adding 1 to it would wrap to 0 and let a frame with
  // sequence 0 follow.
  if (pSequence == kLargest || NativeAuthority::sequence(r) != pSequence + 1 ||
      r[A::previous] != pDigestHex) {
    failAuthority(kLink);
  }

  const std::string& operation = r[A::operation];
  const std::string& subject = r[A::subject];
  crypto::Bytes key;
  if (r[A::signerKind] == kSignerDevice) {
    // The signer is sought in the predecessor's roster, not in the frame's own. A device therefore
    // cannot sign its own enrolment, nor anything after the link that removed it.
    const NativeAuthority::Row* row = findRow(p.roster, r[A::signer]);
    if (row == nullptr) throw NativeFailure::invalidInput();
    key = NativeProfile::data((*row)[1], 32);
  } else {
    // The constructor admits two signer kinds, so this branch is the recovery key. It may sign
    // only the two recovery operations, and the signer element must then name the account itself.
    if (r[A::signer] != accountHex || (operation != kOperationRecover && operation != kOperationRecoverReplace)) {
      failAuthority(kRecoverySigner);
    }
    key = identity.recoverySigningPublic;
  }

  const std::uint64_t pEpoch = NativeAuthority::epoch(pr);
  const std::uint64_t epoch = NativeAuthority::epoch(r);
  const bool deviceSigned = r[A::signerKind] == kSignerDevice;
  const bool nextEpoch = pEpoch != kLargest && epoch == pEpoch + 1;
  const bool subjectWasMember = findRow(p.roster, subject) != nullptr;
  if (operation == kOperationEnroll) {
    // The size test forces the subject into the new roster: without it, an unchanged roster
    // lacking the subject would pass `equalWithout`. From [x, z], enrolling y must give [x, y, z],
    // with state, epoch and catalog anchor kept.
    if (!deviceSigned || pr[A::state] != kStateActive || r[A::state] != kStateActive || epoch != pEpoch ||
        a.roster.size() != p.roster.size() + 1 || !equalWithout(a.roster, subject, p.roster) || subjectWasMember ||
        r[A::catalogAnchor] != pr[A::catalogAnchor]) {
      failAuthority(kEnroll);
    }
  } else if (operation == kOperationRecover || operation == kOperationRecoverReplace) {
    // The predecessor's state is not consulted, so recovery works from active and from rotating
    // alike, and it always ends active in the next epoch.
    if (r[A::signerKind] != kSignerRecovery || r[A::state] != kStateActive || !nextEpoch || subjectWasMember ||
        findRow(a.roster, subject) == nullptr) {
      failAuthority(kRecoveryPreconditions);
    }
    if (operation == kOperationRecover) {
      // Cannot hold when the predecessor has 16 rows, as a frame with 17 does not parse.
      // Recover-replace serves that case.
      if (a.roster.size() != p.roster.size() + 1 || !equalWithout(a.roster, subject, p.roster)) failAuthority(kRecoverRoster);
    } else {
      // Both rosters are full and the subject is already known to be new. The other 15 rows must
      // come unchanged from the old 16, and identifiers do not repeat, so exactly one old device
      // is left out.
      bool restKnown = p.roster.size() == A::maxRosterRows && a.roster.size() == A::maxRosterRows;
      for (const auto& row : without(a.roster, subject)) restKnown = restKnown && containsRow(p.roster, row);
      if (!restKnown) failAuthority(kRecoverReplaceRoster);
    }
  } else if (operation == kOperationRevoke) {
    // The mirror of enrolment, with old and new rosters swapped. The size test refuses a subject
    // that was not a member. The epoch stays until a rotation, and a second revocation has to wait
    // for one, since the predecessor must be active.
    if (!deviceSigned || pr[A::state] != kStateActive || r[A::state] != kStateRotating || epoch != pEpoch ||
        p.roster.size() != a.roster.size() + 1 || !equalWithout(p.roster, subject, a.roster) ||
        r[A::catalogAnchor] != pr[A::catalogAnchor] || r[A::grantsDigest] != pr[A::grantsDigest]) {
      failAuthority(kRevoke);
    }
  } else if (operation == kOperationRotate) {
    // Ends the rotating state that a revocation began: same members, next epoch, and an all-zero
    // subject because no device is concerned.
    if (!deviceSigned || pr[A::state] != kStateRotating || r[A::state] != kStateActive || !nextEpoch ||
        a.roster != p.roster || subject != kZeroDigestHex) {
      failAuthority(kRotate);
    }
  } else {
    // "create" also ends up here, which confines it to the genesis.
    throw NativeFailure::invalidInput();
  }
  return key;
}

}  // namespace

// A chain repeats its roster from frame to frame; parsing a roster is a pure
// function of the account and roster elements, so one replay parses each
// distinct roster once. Shared by the replay's parsing threads.
struct NativeAuthority::RosterCache {
  using Key = std::pair<std::string_view, std::string_view>;  // account, roster
  // Keys compare as views, so a lookup copies nothing.
  struct Less {
    using is_transparent = void;
    static Key view(const std::pair<std::string, std::string>& key) { return {key.first, key.second}; }
    static Key view(const Key& key) { return key; }
    // Inside this template, `A` is a parameter and hides the alias for the statement's element
    // names.
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  // Guards the map only. The rosters are constant and shared by pointer, so a thread can read one
  // after releasing the lock.
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Roster>, Less> rosters;
};

bool isArrayOfStringArrays(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& row : value) {
    if (!row.is_array()) return false;
    for (const auto& element : row) {
      if (!element.is_string()) return false;
    }
  }
  // An empty array and empty rows pass; the length of a row is for the roster parser to check.
  return true;
}

NativeAuthority::NativeAuthority(crypto::ByteView frameBytes) : NativeAuthority(frameBytes, nullptr) {}

NativeAuthority::NativeAuthority(crypto::ByteView frameBytes, RosterCache* cache) {
  if (frameBytes.size() < kMinFrameBytes || frameBytes.size() > kMaxFrameBytes) failAuthority(kFrameSize);
  std::vector<std::string> elements = NativeProfile::parseStatement(
      signedBodyView(frameBytes), kAccountLabel, A::purpose, A::count, A::maxBytes);
  const crypto::Bytes account = NativeProfile::data(elements[A::account], 32);
  // The decoded bytes are dropped, as only the check counts. The decoder refuses upper-case
  // digits, so later comparisons of hex text are as good as comparisons of bytes.
  for (std::size_t index : {A::previous, A::catalogAnchor, A::grantsDigest, A::subject, A::signer}) {
    NativeProfile::data(elements[index], 32);
  }
  NativeProfile::data(elements[A::operationID], 16);
  decimalElement(elements, A::sequence);
  decimalElement(elements, A::epoch);
  const std::string& state = elements[A::state];
  const std::string& signerKind = elements[A::signerKind];
  if ((state != kStateActive && state != kStateRotating) ||
      (signerKind != kSignerDevice && signerKind != kSignerRecovery)) {
    failAuthority(kStateOrSignerKind);
  }
  if (cache == nullptr) {
    roster = parseRoster(account, elements[A::roster]);
  } else {
    // These views point into `elements`, which must stay in place until the lookup is done; it is
    // moved into `record` only at the end.
    const RosterCache::Key key{elements[A::account], elements[A::roster]};
    std::shared_ptr<const Roster> known;
    {
      const std::lock_guard lock(cache->mutex);
      if (auto found = cache->rosters.find(key); found != cache->rosters.end()) known = found->second;
    }
    if (!known) {
      // Parsing happens outside the lock, so two threads may parse the same roster at once;
      // `emplace` keeps the first entry and both results are equal. A roster that fails throws
      // before it is stored.
      known = std::make_shared<const Roster>(parseRoster(account, elements[A::roster]));
      const std::lock_guard lock(cache->mutex);
      cache->rosters.emplace(std::make_pair(elements[A::account], elements[A::roster]), known);
    }
    roster = *known;
  }
  frame.assign(frameBytes.begin(), frameBytes.end());
  bodyDigest = signedBodyDigest(frameBytes);
  record = std::move(elements);
}

std::uint64_t NativeAuthority::epoch(const std::vector<std::string>& record) {
  return decimalElement(record, A::epoch);
}

std::uint64_t NativeAuthority::sequence(const std::vector<std::string>& record) {
  return decimalElement(record, A::sequence);
}

std::vector<NativeAuthority> NativeAuthority::replay(const std::vector<crypto::Bytes>& frames,
                                                     const NativeAccountIdentity& identity) {
  identity.validate();
  if (frames.empty() || frames.size() > kMaxFrames) failAuthority(kChainSize);
  std::size_t total = 0;
  for (const auto& frame : frames) {
    total += frame.size();
    if (total > kMaxChainBytes) failAuthority(kChainSize);
  }
  const std::string accountHex = NativeProfile::hex(identity.account);

  // Each frame parses on its own, so all are parsed up front; a parse
  // failure is still reported at its frame's turn in the walk.
  RosterCache rosters;
  std::vector<std::optional<NativeAuthority>> parsed(frames.size());
  std::vector<std::string> bodyDigests(frames.size());
  std::vector<std::exception_ptr> parseFailures(frames.size());
  // Task `i` writes only slot `i` of the three vectors, which were sized beforehand, so these
  // writes need no lock.
  forEachInParallel(frames.size(), [&](std::size_t i) {
    try {
      // The constructor taking a cache is private, so it is called here by name; `optional` could
      // not reach it from its own `emplace`.
      parsed[i].emplace(NativeAuthority(frames[i], &rosters));
      bodyDigests[i] = NativeProfile::hex(parsed[i]->bodyDigest);
    } catch (...) {
      parseFailures[i] = std::current_exception();
    }
  });

  SignatureBatch signatures;
  signatures.walk(
      frames.size(),
      [&](std::size_t i) {
        if (parseFailures[i]) std::rethrow_exception(parseFailures[i]);
        const NativeAuthority& authority = *parsed[i];
        const auto& r = authority.record;
        if (r[A::account] != accountHex) failAuthority(kAccount);
        crypto::Bytes key;
        if (i == 0) {
          // Comparing with the text "0" is enough, as the constructor has already refused other
          // spellings of zero. The only member must be the subject, and the recovery key signs,
          // since there is no earlier roster to find a device in.
          if (r[A::sequence] != "0" || r[A::epoch] != "0" || r[A::previous] != kZeroDigestHex ||
              r[A::state] != kStateActive || r[A::operation] != kOperationCreate || authority.roster.size() != 1 ||
              authority.roster[0][0] != r[A::subject] || r[A::signerKind] != kSignerRecovery ||
              r[A::signer] != accountHex) {
            failAuthority(kGenesis);
          }
          key = identity.recoverySigningPublic;
        } else {
          if (!parsed[i - 1]) return;  // frame i - 1 fails first: this step does not count
          key = checkLink(*parsed[i - 1], bodyDigests[i - 1], authority, identity, accountHex);
        }
        signatures.add(i, frames[i], key, authority.bodyDigest);
      },
      [] { failAuthority(kSignature); });
  std::vector<NativeAuthority> chain;
  chain.reserve(frames.size());
  // The dereference relies on the walk: a frame that failed to parse has thrown there, so each
  // slot is filled by now.
  for (auto& authority : parsed) chain.push_back(std::move(*authority));
  releaseInParallel(bodyDigests);
  return chain;
}

}  // namespace riduve
