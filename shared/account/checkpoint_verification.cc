/*
 * Checks that a catalog history is one unbroken chain whose frames were signed by keys the
 * authority chain allowed at that point. The entry point compares the ends of both histories with
 * the checkpoint's frames, replays the authorities, has the catalog history checked against them
 * and finally compares epochs. The catalog check first examines frames in parallel, each on its
 * own, then walks them in order to link them to their predecessors and authorities, and last looks
 * for every authority's anchor. The passes share vectors indexed by frame, where early failures
 * wait for the walk.
 */
#include "shared/account/checkpoint_verification.h"

#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "platform/crypto/sha256.h"
#include "shared/account/signature_batch.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::NativeCheckpointVerification {
namespace {

using A = AuthorityStatement;
using C = CatalogStatement;

// The numbers tell callers which rule broke. kHistorySize covers both the frame count and the
// total bytes.
constexpr std::string_view kUnit = "NativeAccountVerification";
constexpr unsigned kHistoryEnds = 194;
constexpr unsigned kEpochMatch = 198;
constexpr unsigned kHistorySize = 203;
constexpr unsigned kFrameSize = 206;
constexpr unsigned kPosition = 209;
constexpr unsigned kFirstFrame = 213;
constexpr unsigned kRotation = 217;
constexpr unsigned kActiveEpoch = 219;
constexpr unsigned kRecovery = 221;
constexpr unsigned kSignature = 224;
constexpr unsigned kAnchorMissing = 228;

// Leaves at least one byte of signed body beside the signature.
constexpr std::size_t kMinFrameBytes = kFrameSignatureSize + 1;
constexpr std::size_t kMaxFrameBytes = 4096;
constexpr std::size_t kMaxFrames = 8192;
// Equals 8192 frames of 4096 bytes, 33554432 in all, so a history whose frames respect their own
// limit cannot exceed it. It stops oversized frames before any are hashed or parsed.
constexpr std::size_t kMaxHistoryBytes = 32u << 20;

[[noreturn]] void fail(unsigned line) { throw NativeFailure::validation(kUnit, line); }

}  // namespace

std::vector<std::string> verifyCatalogHistory(const std::vector<crypto::Bytes>& history,
                                              const std::vector<NativeAuthority>& authorities,
                                              const NativeAccountIdentity& identity) {
  if (history.empty() || history.size() > kMaxFrames) fail(kHistorySize);
  std::size_t total = 0;
  for (const auto& frame : history) {
    total += frame.size();
    if (total > kMaxHistoryBytes) fail(kHistorySize);
  }
  // The walk reads authorities.front() for the first frame, so an empty chain must stop here.
  if (authorities.empty()) throw NativeFailure::invalidInput();

  // Authorities by the digest of their signed bodies. In a replayed chain
  // the only authority whose previous link names authority k is k + 1, so
  // the anchoring authority of a frame that names k can only be k + 1.
  std::vector<std::string> authorityDigests(authorities.size());
  forEachInParallel(authorities.size(),
                    [&](std::size_t k) { authorityDigests[k] = NativeProfile::hex(authorities[k].bodyDigest); });
  // The keys are views into authorityDigests, whose strings must stay unchanged while the map is
  // in use.
  std::unordered_map<std::string_view, std::size_t> byDigest;
  byDigest.reserve(authorities.size());
  for (std::size_t k = 0; k < authorities.size(); ++k) byDigest.emplace(authorityDigests[k], k);
  const std::string accountHex = NativeProfile::hex(identity.account);

  // The checks of each frame that depend on that frame alone (its size and
  // statement; then the form of its identifiers and epoch) run up front for
  // all frames; a failure is still reported at its frame's turn in the walk,
  // after the checks that come before it.
  std::vector<std::vector<std::string>> statements(history.size());
  // These digests cover whole frames and serve the previous links and the anchors; bodyDigests
  // cover the signed bodies and go to the signature check.
  std::vector<std::string> frameDigests(history.size());
  std::vector<crypto::Digest> bodyDigests(history.size());
  std::vector<std::uint64_t> epochs(history.size());
  std::vector<std::exception_ptr> parseFailures(history.size());
  std::vector<std::exception_ptr> formFailures(history.size());
  // Each call writes only the slots of its own index, so the parallel calls need no lock.
  forEachInParallel(history.size(), [&](std::size_t i) {
    try {
      const crypto::Bytes& frame = history[i];
      if (frame.size() < kMinFrameBytes || frame.size() > kMaxFrameBytes) fail(kFrameSize);
      statements[i] =
          NativeProfile::parseStatement(signedBodyView(frame), kMetadataLabel, C::purpose, C::count, C::maxBytes);
      frameDigests[i] = NativeProfile::hex(crypto::sha256(frame));
      bodyDigests[i] = signedBodyDigest(frame);
    } catch (...) {
      parseFailures[i] = std::current_exception();
      // The form checks index into the statement, which may be empty after a parse failure.
      return;
    }
    try {
      const std::vector<std::string>& c = statements[i];
      // The decoded bytes are dropped; the calls matter for the exception they throw on malformed
      // text.
      NativeProfile::data(c[C::operationID], 16);
      NativeProfile::data(c[C::rootReference], 68);
      NativeProfile::data(c[C::projectionDigest], 32);
      const auto epoch = NativeProfile::canonicalUInt64(c[C::epoch]);
      if (!epoch) throw NativeFailure::invalidInput();
      epochs[i] = *epoch;
    } catch (...) {
      formFailures[i] = std::current_exception();
    }
  });

  SignatureBatch signatures;
  signatures.walk(
      history.size(),
      [&](std::size_t i) {
        // Must come before any element of c is read, since a failed parse can leave the statement
        // empty.
        if (parseFailures[i]) std::rethrow_exception(parseFailures[i]);
        const crypto::Bytes& frame = history[i];
        const std::vector<std::string>& c = statements[i];
        const std::string& previous = i == 0 ? std::string(kZeroDigestHex) : frameDigests[i - 1];
        // Frame 5 must carry the number 5 and the digest of frame 4; frame 0 carries the zero
        // digest instead.
        if (c[C::account] != accountHex || c[C::number] != NativeProfile::decimal(std::uint64_t{i}) ||
            c[C::previous] != previous) {
          fail(kPosition);
        }
        if (formFailures[i]) std::rethrow_exception(formFailures[i]);
        const std::uint64_t epoch = epochs[i];
        const std::string& digest = frameDigests[i];

        crypto::ByteView key = identity.recoverySigningPublic;
        // Declared outside the branches so that the bytes behind key live until the signature is
        // added.
        crypto::Bytes deviceKey;
        if (i == 0) {
          const auto& genesis = authorities.front().record;
          // The first frame cannot name its authority, because that authority's record already
          // contains this frame's digest. The zero digest stands in, and the anchor and operation
          // ID tie the two together.
          if (c[C::authority] != kZeroDigestHex || epoch != 0 || c[C::signerKind] != kSignerRecovery ||
              c[C::signer] != c[C::account] || digest != genesis[A::catalogAnchor] ||
              c[C::operationID] != genesis[A::operationID]) {
            fail(kFirstFrame);
          }
        } else {
          const auto named = byDigest.find(c[C::authority]);
          if (named == byDigest.end()) throw NativeFailure::invalidInput();
          const NativeAuthority& a = authorities[named->second];
          // Set only when the next authority anchors this very frame. With authorities 0 to 3, a
          // frame naming 2 gets authority 3 if that one's anchor is the frame's digest; a frame
          // naming 3 gets null.
          const NativeAuthority* x = nullptr;
          if (named->second + 1 < authorities.size()) {
            const NativeAuthority& next = authorities[named->second + 1];
            if (next.record[A::previous] == c[C::authority] && next.record[A::catalogAnchor] == digest) x = &next;
          }
          if (c[C::signerKind] == kSignerDevice) {
            const NativeAuthority::Row* row = nullptr;
            for (const auto& candidate : a.roster) {
              if (candidate[0] == c[C::signer]) row = &candidate;
            }
            if (row == nullptr) throw NativeFailure::invalidInput();
            deviceKey = NativeProfile::data((*row)[1], 32);
            key = deviceKey;
            // From a rotating authority, a device may sign only the frame that the following
            // rotation anchors, and the epoch is the new one: if a is at 3 and x at 4, the frame
            // must say 4.
            if (a.record[A::state] == kStateRotating) {
              if (x == nullptr) throw NativeFailure::invalidInput();
              if (x->record[A::operation] != kOperationRotate || NativeAuthority::epoch(x->record) != epoch ||
                  c[C::operationID] != x->record[A::operationID] || c[C::signer] != x->record[A::signer]) {
                fail(kRotation);
              }
            } else if (NativeAuthority::epoch(a.record) != epoch) {
              fail(kActiveEpoch);
            }
          } else {
            // Any signer kind other than device lands here. After the first frame, the recovery
            // key is accepted only for a frame anchored by a recovery operation.
            if (x == nullptr) throw NativeFailure::invalidInput();
            const std::string& operation = x->record[A::operation];
            if (c[C::signerKind] != kSignerRecovery || c[C::signer] != c[C::account] ||
                (operation != kOperationRecover && operation != kOperationRecoverReplace) ||
                NativeAuthority::epoch(x->record) != epoch || c[C::operationID] != x->record[A::operationID]) {
              fail(kRecovery);
            }
          }
        }
        signatures.add(i, frame, key, bodyDigests[i]);
      },
      [] { fail(kSignature); });

  {
    // The set holds views into frameDigests, so this block ends its life before those strings are
    // released.
    const std::unordered_set<std::string_view> known(frameDigests.begin(), frameDigests.end());
    for (const auto& authority : authorities) {
      if (!known.contains(authority.record[A::catalogAnchor])) fail(kAnchorMissing);
    }
  }
  std::vector<std::string> last = std::move(statements.back());
  releaseInParallel(statements);
  releaseInParallel(frameDigests);
  return last;
}

std::vector<std::string> verify(const NativeCheckpoint& checkpoint, const NativeAccountIdentity& identity) {
  if (!checkpoint.authorityHistory || !checkpoint.catalogHistory) throw NativeFailure::invalidInput();
  const auto& authorityHistory = *checkpoint.authorityHistory;
  const auto& catalogHistory = *checkpoint.catalogHistory;
  // The emptiness tests come first because back() on an empty vector is undefined. Comparing the
  // ends here also refuses a mismatch before the costly replay.
  if (authorityHistory.empty() || authorityHistory.back() != checkpoint.authorityFrame || catalogHistory.empty() ||
      catalogHistory.back() != checkpoint.catalogFrame) {
    fail(kHistoryEnds);
  }
  std::vector<NativeAuthority> authorities = NativeAuthority::replay(authorityHistory, identity);
  std::vector<std::string> catalog = verifyCatalogHistory(catalogHistory, authorities, identity);
  // Comparing text suffices, as the catalog's epoch has already passed the canonical decimal
  // check.
  if (catalog[C::epoch] != authorities.back().record[A::epoch]) fail(kEpochMatch);
  releaseInParallel(authorities);
  return catalog;
}

}  // namespace riduve::NativeCheckpointVerification
