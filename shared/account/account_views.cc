// Discovery of the authority history and the verified read of the account's
// views, page by page, each page checked before the next is asked for.
#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/account/account_client.h"
#include "shared/account/canonical_base64.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/account/grant_envelopes.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"

namespace riduve {
namespace {

// Reads an account's state from the server in pages and refuses any page that does not match what
// was asked for. Discovery runs first and on its own: it collects the authority frames and replays
// them into a history. The later calls take that history, open a session for its newest authority,
// read the head to learn the catalog digest, and then read every further view pinned to that
// digest. Every page goes through the same envelope check, and decoded bytes are charged to a
// budget for each view, so a reply can neither change the state halfway nor grow without limit. A
// failed check throws, so no partial result is returned.
constexpr std::string_view kViewsUnit = "NativeAccountClient";
// These codes go with kViewsUnit into NativeFailure::validation, so a failure tells which check
// refused. kHeadShape serves two checks, the row shape and the catalog digest of the head.
constexpr unsigned kOverBudget = 39;
constexpr unsigned kPageTooLong = 50;
constexpr unsigned kPageNotCanonical = 55;
constexpr unsigned kPageForOtherRequest = 56;
constexpr unsigned kDiscoveryWithCatalog = 61;
constexpr unsigned kPageCountsInconsistent = 66;
constexpr unsigned kDiscoveryPageRefused = 515;
constexpr unsigned kDiscoveryRowShape = 527;
constexpr unsigned kDiscoveryRowForeign = 529;
constexpr unsigned kHistoryNotThePages = 541;
constexpr unsigned kViewPageRefused = 602;
constexpr unsigned kHeadShape = 607;
constexpr unsigned kViewRowShape = 614;
constexpr unsigned kViewRowCount = 624;
constexpr unsigned kHeadNotCurrentAuthority = 691;
constexpr unsigned kRootShape = 717;
constexpr unsigned kProjectionDigest = 724;
constexpr unsigned kTooManyPlans = 729;
constexpr unsigned kRepeatedPlan = 733;

constexpr std::size_t kPageMaxBytes = 1048576;
constexpr std::size_t kDiscoveryMaxFrames = 4096;
constexpr std::size_t kDiscoveryPageRows = 8;
// The character limits are the base64 length of the byte limits: 65536 bytes need 21846 groups of
// four, which is 87384 characters, and 4096 bytes need 1366 groups, which is 5464. Change each
// pair together.
constexpr std::size_t kDiscoveryStringMaxChars = 87384;
constexpr std::size_t kDiscoveryStringMaxBytes = 65536;
constexpr std::size_t kHeadCatalogMaxChars = 5464;
constexpr std::size_t kHeadCatalogMaxBytes = 4096;
constexpr std::size_t kMaxPlans = 10000;
constexpr std::uint64_t kReadStateLifetime = 55;
constexpr auto kPageDeadline = std::chrono::seconds(30);

// A row must hold exactly as many strings as stringMaxBytes has entries, and each entry caps the
// decoded size of the string at that position. maxRows caps the total a page may announce.
struct ViewShape {
  std::string_view name;
  std::vector<std::size_t> stringMaxBytes;  // one per string of a row
  std::size_t maxRows;
};

// The shapes are static, so the returned reference stays valid for the caller. An unknown name
// gets the one-row fallback here, but its first row then fails in chargeViewBudget, which has no
// entry for it.
const ViewShape& shapeOf(std::string_view name) {
  static const std::array<ViewShape, 7> shapes{{
      {"head", {65472, 64, 4096}, 1},
      {"authority", {65472, 64}, 4096},
      {"catalog", {4096}, 8192},
      {"grants", {65536}, 17},
      {"projection", {65536}, 26},
      {"plans", {65536}, 10000},
      {"root", {65536}, 1},
  }};
  static const ViewShape other{"", {65536}, 1};
  for (const auto& shape : shapes) {
    if (shape.name == name) return shape;
  }
  return other;
}

// item caps the decoded bytes of a single row, total those of the whole read across its pages.
struct ViewBudget {
  std::string_view name;
  std::uint64_t item;
  std::uint64_t total;
};
// The totals can bind before the row limits do. Plans may have 10000 rows, but 16777216 bytes are
// used up by 256 rows of full size. For the head, 69632 is the sum of its three string limits,
// 65472 + 64 + 4096.
constexpr std::array<ViewBudget, 8> kBudgets{{
    {"discover", 65536, 67108864},
    {"authority", 65536, 67108864},
    {"catalog", 4096, 33554432},
    {"projection", 65536, 1680052},
    {"grants", 65536, 67108864},
    {"plans", 65536, 16777216},
    {"root", 65536, 65536},
    {"head", 69632, 69632},
}};

// Rounds up to whole groups of three bytes, since padded base64 writes four characters for each
// group: 64 bytes give 22 groups and 88 characters.
std::size_t base64Chars(std::size_t maxBytes) { return 4 * ((maxBytes + 2) / 3); }

std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

crypto::Bytes join(const crypto::Bytes& a, const crypto::Bytes& b) {
  crypto::Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string compactArray(const std::vector<std::string>& elements) { return NativeProfile::canonicalArray(elements); }

}  // namespace

// Adds bytes to used, or throws and leaves used as it was. For the projection, 25 full rows use
// 1638400 bytes, so a 26th row of 41652 bytes still fits and one of 41653 is refused.
void NativeAccountClient::chargeViewBudget(std::string_view name, std::uint64_t& used, std::uint64_t bytes) {
  const auto budget =
      std::find_if(kBudgets.begin(), kBudgets.end(), [&](const ViewBudget& entry) { return entry.name == name; });
  if (budget == kBudgets.end()) throw NativeFailure::invalidInput();
  // used is compared with the total before the subtraction, because the values are unsigned and
  // the difference would otherwise wrap to a huge allowance.
  if (bytes > budget->item || used > budget->total || bytes > budget->total - used) {
    throw NativeFailure::validation(kViewsUnit, kOverBudget);
  }
  used += bytes;
}

// Parses one reply, an array of eight strings followed by an array of rows. The strings are, in
// order, version, kind, account, authority digest, catalog digest, offset, next offset and total.
// Rows are returned still encoded; their width and content are for the caller to check.
NativeAccountPage NativeAccountClient::page(crypto::ByteView reply, std::string_view kind, std::string_view accountHex,
                                            std::int64_t offset) const {
  if (reply.size() > kPageMaxBytes) throw NativeFailure::validation(kViewsUnit, kPageTooLong);
  const auto json = readJson(reply);
  if (!json.is_array() || json.size() != 9) throw NativeFailure::invalidInput();
  std::vector<std::string> head;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!json[i].is_string()) throw NativeFailure::invalidInput();
    head.push_back(json[i].get<std::string>());
  }
  NativeAccountPage out;
  if (!json[8].is_array()) throw NativeFailure::invalidInput();
  for (const auto& row : json[8]) {
    if (!row.is_array()) throw NativeFailure::invalidInput();
    std::vector<std::string> strings;
    for (const auto& element : row) {
      if (!element.is_string()) throw NativeFailure::invalidInput();
      strings.push_back(element.get<std::string>());
    }
    out.rows.push_back(std::move(strings));
  }
  const auto total = NativeProfile::canonicalInt64(head[7]);
  if (!total || *total < 0) throw NativeFailure::invalidInput();

  // Writing the parsed value again must give the same bytes, so spacing or another spelling of the
  // same JSON is refused and each page has a single accepted form.
  const std::string again = canonicalJson(json);
  if (!std::equal(reply.begin(), reply.end(), again.begin(), again.end())) {
    throw NativeFailure::validation(kViewsUnit, kPageNotCanonical);
  }
  // The reply must echo the version, kind, account and offset of this request, so a page for
  // another account or position cannot be taken for this one.
  if (head[0] != transportVersion() || head[1] != kind || head[2] != accountHex ||
      head[5] != NativeProfile::decimal(offset)) {
    throw NativeFailure::validation(kViewsUnit, kPageForOtherRequest);
  }
  NativeProfile::data(head[3], 32);
  if (kind != "discover") NativeProfile::data(head[4], 32);
  // Discovery runs before a catalog digest is known, so this field has to be empty there, while
  // every other kind must carry one.
  if (kind == "discover" && !head[4].empty()) throw NativeFailure::validation(kViewsUnit, kDiscoveryWithCatalog);

  const auto rows = static_cast<std::int64_t>(out.rows.size());
  // With a total of 20, a page at offset 8 with 8 rows must name "16" as next, and one at offset
  // 16 with 4 rows must leave it empty. A total of 0 allows only an empty page at offset 0.
  // Otherwise a page needs at least one row, which keeps the callers' loops moving forward.
  // Testing offset against total first keeps the difference from going negative.
  const bool consistent = offset <= *total && rows <= *total - offset && (*total != 0 || (rows == 0 && offset == 0)) &&
                          (*total == 0 || rows > 0) &&
                          head[6] == (offset + rows == *total ? std::string() : NativeProfile::decimal(offset + rows));
  if (!consistent) throw NativeFailure::validation(kViewsUnit, kPageCountsInconsistent);

  out.authority = std::move(head[3]);
  out.catalog = std::move(head[4]);
  out.total = *total;
  out.next = std::move(head[6]);
  return out;
}

// Fetches the authority history without a session, knowing only the identity. Each row must prove
// that it belongs to this identity, and the joined frames must replay before they are returned.
std::vector<crypto::Bytes> NativeAccountClient::discover(const NativeAccountIdentity& identity) {
  const std::string accountHex = NativeProfile::hex(identity.account);
  const std::string body = NativeProfile::statement(kAccountLabel, "discover", {accountHex});
  // Built locally from the known keys, so the statement in each row is compared with our own bytes
  // and not merely parsed.
  const std::string identityStatement = NativeProfile::statement(
      kAccountLabel, IdentityStatement::purpose,
      {accountHex, NativeProfile::hex(identity.recoverySigningPublic), NativeProfile::hex(identity.recoveryWrappingPublic)});
  const auto identityBytes = crypto::bytes_of(identityStatement);

  std::vector<crypto::Bytes> history;
  std::uint64_t used = 0;
  std::string pin;
  std::int64_t firstTotal = 0;
  std::string lastAuthority;
  for (bool first = true;; first = false) {
    const auto offset = static_cast<std::int64_t>(history.size());
    // The pin is empty on the first request. Later requests carry the authority digest of the
    // first page, which ties all pages to one state.
    const std::string payload = compactArray({pin, NativeProfile::decimal(offset)});
    // The deadline is taken from the clock anew for each page, so it limits one request and not
    // the whole discovery.
    const crypto::Bytes reply = transport("discover", crypto::bytes_of(body), crypto::bytes_of(payload),
                                          clock_.wallNow() + kPageDeadline, std::nullopt, std::nullopt);
    NativeAccountPage current = page(reply, "discover", accountHex, offset);
    // The first page sets the total, which must lie between 1 and 4096. Later pages must repeat
    // both that total and the pinned digest, so a history that changes during the read is refused.
    const bool pageOk = (first ? current.total >= 1 && current.total <= static_cast<std::int64_t>(kDiscoveryMaxFrames)
                               : current.authority == pin && current.total == firstTotal) &&
                        current.rows.size() <= kDiscoveryPageRows;
    if (!pageOk) throw NativeFailure::validation(kViewsUnit, kDiscoveryPageRefused);
    if (first) firstTotal = current.total;

    for (const auto& row : current.rows) {
      if (row.size() != 4) throw NativeFailure::validation(kViewsUnit, kDiscoveryRowShape);
      std::vector<crypto::Bytes> decoded;
      for (const auto& text : row) {
        decoded.push_back(canonicalBase64(text, kDiscoveryStringMaxChars, kDiscoveryStringMaxBytes));
      }
      // The first string must equal the identity statement and the second must be its signature
      // under the recovery signing key. The last two strings form the frame, whose second part is
      // always 64 bytes.
      if (!std::equal(decoded[0].begin(), decoded[0].end(), identityBytes.begin(), identityBytes.end()) ||
          !crypto::ed25519_verify(identity.recoverySigningPublic, decoded[0], decoded[1]) || decoded[3].size() != 64) {
        throw NativeFailure::validation(kViewsUnit, kDiscoveryRowForeign);
      }
      // Only the two frame parts are charged. With the 64 bytes of the second part, the row limit
      // of 65536 leaves 65472 for the first.
      chargeViewBudget("discover", used, decoded[2].size() + decoded[3].size());
      history.push_back(join(decoded[2], decoded[3]));
    }
    if (first) pin = current.authority;
    lastAuthority = current.authority;
    if (current.next.empty() || history.size() >= kDiscoveryMaxFrames) break;
  }

  const auto authorities = NativeAuthority::replay(history, identity);
  // The newest replayed authority must have the digest the pages reported, and the number of
  // frames must equal the announced total. This ties the page envelopes to the frames they
  // carried.
  if (NativeSignedRequest::authorityDigest(authorities.back().frame) != lastAuthority ||
      firstTotal != static_cast<std::int64_t>(history.size())) {
    throw NativeFailure::validation(kViewsUnit, kHistoryNotThePages);
  }
  return history;
}

// Reads all pages of one view and returns the decoded rows. An empty catalog accepts whichever
// digest the pages name; otherwise each page must carry the given one. usedBytes is the amount
// already counted against the view's budget, and being a copy it does not report back to the
// caller.
std::vector<std::vector<crypto::Bytes>> NativeAccountClient::readView(
    std::string_view name, const NativeAccountIdentity& identity, const NativeAuthority& authority,
    std::string_view catalog, crypto::ByteView session, crypto::ByteView signingKey, std::uint64_t usedBytes) {
  const std::string accountHex = NativeProfile::hex(identity.account);
  const std::string digest = NativeSignedRequest::authorityDigest(authority.frame);
  const ViewShape& shape = shapeOf(name);

  std::vector<std::vector<crypto::Bytes>> rows;
  std::int64_t firstTotal = 0;
  for (bool first = true;; first = false) {
    const auto offset = static_cast<std::int64_t>(rows.size());
    const std::string payload =
        compactArray({std::string(name), digest, std::string(catalog), NativeProfile::decimal(offset), ""});
    const crypto::Bytes reply = command("read-state", crypto::bytes_of(payload), identity, authority, session,
                                        signingKey, kReadStateLifetime);
    NativeAccountPage current = page(reply, name, accountHex, offset);
    const bool pageOk = current.authority == digest && (catalog.empty() || current.catalog == catalog) &&
                        (first || current.total == firstTotal) &&
                        current.total <= static_cast<std::int64_t>(shape.maxRows);
    if (!pageOk) throw NativeFailure::validation(kViewsUnit, kViewPageRefused);
    if (first) firstTotal = current.total;

    // The head is read before the catalog digest is known, so the digest on the page is checked
    // against the hash of the catalog frame in the row itself.
    if (name == "head") {
      if (current.rows.size() != 1 || current.rows[0].size() != 3) throw NativeFailure::validation(kViewsUnit, kHeadShape);
      const auto frame = canonicalBase64(current.rows[0][2], kHeadCatalogMaxChars, kHeadCatalogMaxBytes);
      if (hexDigest(frame) != current.catalog) throw NativeFailure::validation(kViewsUnit, kHeadShape);
    }
    for (const auto& row : current.rows) {
      // This check must precede decoding, because the loop below indexes stringMaxBytes by the
      // position in the row.
      if (row.size() != shape.stringMaxBytes.size()) throw NativeFailure::validation(kViewsUnit, kViewRowShape);
      std::vector<crypto::Bytes> decoded;
      std::uint64_t size = 0;
      for (std::size_t i = 0; i < row.size(); ++i) {
        decoded.push_back(canonicalBase64(row[i], base64Chars(shape.stringMaxBytes[i]), shape.stringMaxBytes[i]));
        size += decoded.back().size();
      }
      chargeViewBudget(name, usedBytes, size);
      rows.push_back(std::move(decoded));
    }
    // Reading goes on while a next offset is named and the row limit is not reached. A view with a
    // total of 0 ends here with no rows, so callers that need one row test for it themselves.
    if (!current.next.empty() && rows.size() < shape.maxRows) continue;
    if (firstTotal != static_cast<std::int64_t>(rows.size())) throw NativeFailure::validation(kViewsUnit, kViewRowCount);
    return rows;
  }
}

// Replays the history, opens a session for its newest authority and reads the head with it. The
// checkpoint is filled only in part: readCatalog adds the catalog history, and view adds the
// projection and the payload entries.
NativeAccountClient::HeadRead NativeAccountClient::readHead(const std::vector<crypto::Bytes>& history,
                                                            const NativeAccountIdentity& identity,
                                                            std::string_view credential,
                                                            std::string_view credentialID,
                                                            crypto::ByteView signingKey) {
  HeadRead out;
  out.authorities = NativeAuthority::replay(history, identity);
  const NativeAuthority& current = out.authorities.back();
  out.session = openSession(identity, current, credential, credentialID, signingKey, std::nullopt, 0, true);

  const auto head = readView("head", identity, current, "", out.session, signingKey, 0);
  // The first two strings of the head, joined, must be byte for byte the newest frame of the
  // replayed history.
  if (head.size() != 1 || join(head[0][0], head[0][1]) != current.frame) {
    throw NativeFailure::validation(kViewsUnit, kHeadNotCurrentAuthority);
  }
  const crypto::Bytes& catalogFrame = head[0][2];
  out.catalogDigest = hexDigest(catalogFrame);

  out.checkpoint.authorityFrame = current.frame;
  out.checkpoint.catalogFrame = catalogFrame;
  out.checkpoint.authorityHistory = history;
  return out;
}

// Needs a head filled by readHead, for its session, newest authority and catalog digest. The
// catalog history must be in the checkpoint before verify is called, since verify reads it from
// there.
void NativeAccountClient::readCatalog(HeadRead& head, const NativeAccountIdentity& identity,
                                      crypto::ByteView signingKey) {
  std::vector<crypto::Bytes> catalogHistory;
  for (auto& row :
       readView("catalog", identity, head.authorities.back(), head.catalogDigest, head.session, signingKey, 0)) {
    catalogHistory.push_back(std::move(row[0]));
  }
  head.checkpoint.catalogHistory = std::move(catalogHistory);
  head.catalog = NativeCheckpointVerification::verify(head.checkpoint, identity);
}

// Runs the whole verified read. The order matters: the catalog digest pins the later views, the
// grants yield the epoch key, and the root record cannot be opened without that key.
NativeAccountClient::View NativeAccountClient::view(const std::vector<crypto::Bytes>& history,
                                                    const NativeAccountIdentity& identity,
                                                    std::string_view credential, std::string_view credentialID,
                                                    crypto::ByteView signingKey, crypto::ByteView wrappingKey) {
  HeadRead head = readHead(history, identity, credential, credentialID, signingKey);
  readCatalog(head, identity, signingKey);
  // These references point into head, which must therefore outlive them. Only its checkpoint is
  // moved out below, so the other members stay intact.
  const std::vector<NativeAuthority>& authorities = head.authorities;
  const NativeAuthority& current = authorities.back();
  const crypto::Bytes& session = head.session;
  const std::string& catalogDigest = head.catalogDigest;
  const std::vector<std::string>& catalog = head.catalog;

  View out;
  out.checkpoint = std::move(head.checkpoint);

  // Grants share their budget with the history. A history of 1048576 bytes leaves 66060288 of the
  // 67108864 for grants.
  std::uint64_t historyBytes = 0;
  for (const auto& frame : history) historyBytes += frame.size();
  std::vector<crypto::Bytes> grants;
  for (auto& row : readView("grants", identity, current, catalogDigest, session, signingKey, historyBytes)) {
    grants.push_back(std::move(row[0]));
  }
  // The grants were issued by the newest authority that set the current
  // grant digest; a revocation keeps the digest but issues none.
  const auto issuer = std::find_if(authorities.rbegin(), authorities.rend(), [&](const NativeAuthority& candidate) {
    return candidate.record[AuthorityStatement::grantsDigest] == current.record[AuthorityStatement::grantsDigest] &&
           candidate.record[AuthorityStatement::operation] != kOperationRevoke;
  });
  if (issuer == authorities.rend()) throw NativeFailure::invalidInput();
  out.epochKey = openGrantEnvelope(grants, *issuer, credential, credentialID, wrappingKey);

  const auto root = readView("root", identity, current, catalogDigest, session, signingKey, 0);
  if (root.size() != 1) throw NativeFailure::validation(kViewsUnit, kRootShape);
  out.root = openRootRecord(root[0][0], catalog, identity.account, out.epochKey);

  // The projection arrives cut into rows. They are joined in the order received and hashed as a
  // whole, so a missing or misplaced piece shows up as a digest mismatch.
  for (const auto& row : readView("projection", identity, current, catalogDigest, session, signingKey, 0)) {
    out.projection.insert(out.projection.end(), row[0].begin(), row[0].end());
  }
  if (hexDigest(out.projection) != catalog[CatalogStatement::projectionDigest]) {
    throw NativeFailure::validation(kViewsUnit, kProjectionDigest);
  }
  out.checkpoint.projection = out.projection;

  const auto plans = readView("plans", identity, current, catalogDigest, session, signingKey, 0);
  if (plans.size() > kMaxPlans) throw NativeFailure::validation(kViewsUnit, kTooManyPlans);
  BytesMap entries;
  for (const auto& row : plans) {
    const auto entry = NativePayloadEntry::fromStatement(row[0]);
    // Entries are keyed by the id parsed from the statement and keep the raw bytes as value.
    // emplace does not overwrite, so a repeated id is reported here instead of silently dropping a
    // row.
    if (!entries.emplace(entry.id, row[0]).second) throw NativeFailure::validation(kViewsUnit, kRepeatedPlan);
  }
  out.checkpoint.payloadEntries = std::move(entries);
  return out;
}

}  // namespace riduve
