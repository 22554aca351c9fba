/*
 * Builds a complete recovery attempt in memory as a chain of digests and signatures, where the
 * output of one step is hashed into the next. The re-sealed root record gives a new reference
 * entry, which goes into the rewritten page; the page digest goes into the catalog frame, and that
 * frame's digest into the authority statement. The enrolment acceptance then hashes the authority
 * statement, and the packages wrap the results. Steps therefore can't be reordered freely. The
 * client method at the end supplies the installation identifier and the clock, and the finished
 * attempt is validated before it is returned.
 */
#include "shared/account/recovery_publication.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/account/recovery_change.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/grant_statements.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::NativeRecoveryPublication {
namespace {

using namespace NativeRecoveryChange;

constexpr std::string_view kUnit = NativeRecoveryAttempt::kUnit;
constexpr std::string_view kPageMagic = "OMBXRP01";
constexpr std::uint64_t kMaxIdentifiers = 10000;
constexpr std::uint64_t kMaxEntries = 20000;
constexpr std::size_t kIdentifierBytes = 32;
// The first kIdentifierBytes of an entry are the object identifier that the page is sorted by.
constexpr std::size_t kEntryBytes = 68;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

void require(bool condition, unsigned line) {
  if (!condition) throw NativeFailure::validation(kUnit, line);
}

std::string digestOf(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }
std::string digestOf(std::string_view text) { return digestOf(crypto::bytes_of(text)); }

// An unsigned statement as a package item.
crypto::Bytes itemOf(std::string_view statement) { return crypto::Bytes(statement.begin(), statement.end()); }

// A statement signed with `key`, as the frame and as its signature item.
struct Signed {
  // The whole signed frame, as the candidate checkpoint stores it.
  crypto::Bytes frame;
  // An owned copy of the frame's signature, for packages that carry statement and signature as
  // separate items.
  crypto::Bytes signature;
};
Signed signedWith(std::string_view statement, crypto::ByteView key) {
  Signed out{signFrame(statement, key), {}};
  const crypto::ByteView signature = frameSignature(out.frame);
  out.signature.assign(signature.begin(), signature.end());
  return out;
}

// The catalog's sequence as the service may have written it: decimal digits
// with an optional sign; a negative value other than zero does not parse.
std::optional<std::uint64_t> lenientUInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first non-digit, so the end pointer must be compared
  // too; otherwise "12x" would pass as 12.
  if (error != std::errc() || end != text.data() + text.size() || (negative && value != 0)) return std::nullopt;
  return value;
}

}  // namespace

// Reads the page strictly in its stored order, swaps the root entry, sorts and writes the same
// layout back. newRoot needs at least 32 bytes, because the sort reads that many from every entry.
crypto::Bytes rewriteReferencePage(crypto::ByteView page, crypto::ByteView account, crypto::ByteView currentRoot,
                                   crypto::ByteView newRoot) {
  NativeByteReader reader(page);
  const crypto::ByteView magic = reader.readView(static_cast<std::int64_t>(kPageMagic.size()));
  const crypto::ByteView owner = reader.readView(static_cast<std::int64_t>(account.size()));
  require(crypto::constant_time_equal(magic, crypto::bytes_of(kPageMagic)) &&
              crypto::constant_time_equal(owner, account),
          kPageHeader);
  const std::uint64_t n = reader.readInteger(4);
  // Checked before the multiplication below, which bounds the identifier block to 10000 * 32 =
  // 320000 bytes and rules out an overflow.
  require(n <= kMaxIdentifiers, kPageIdentifiers);
  // This is a view, written back unchanged further down, so the bytes of the page must stay alive
  // until then.
  const crypto::ByteView identifiers = reader.readView(static_cast<std::int64_t>(n * kIdentifierBytes));
  require(reader.readInteger(4) == 0, kPageReserved);
  const std::uint64_t m = reader.readInteger(4);
  // The upper bound also limits the reserve below. Zero entries can't be valid, since the current
  // root must be among them.
  require(m >= 1 && m <= kMaxEntries, kPageEntries);
  std::vector<crypto::Bytes> entries;
  entries.reserve(m);
  bool replaced = false;
  for (std::uint64_t i = 0; i < m; ++i) {
    crypto::Bytes entry = reader.read(kEntryBytes);
    // The full entry is compared, not just its identifier: an entry with the same identifier but a
    // different remainder doesn't count as the current root.
    if (crypto::constant_time_equal(entry, currentRoot)) {
      require(!replaced, kPageRootTwice);
      replaced = true;
      entry.assign(newRoot.begin(), newRoot.end());
    }
    entries.push_back(std::move(entry));
  }
  // Bytes after the last entry are refused; they would otherwise be dropped silently from the
  // rewritten page.
  reader.requireEnd();
  require(replaced, kPageRootMissing);
  // The new root has another object identifier, so its place in the order can change. Entries with
  // equal identifiers keep their relative order.
  std::stable_sort(entries.begin(), entries.end(), [](const crypto::Bytes& a, const crypto::Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.begin() + kIdentifierBytes, b.begin(),
                                        b.begin() + kIdentifierBytes);
  });

  NativeByteWriter out;
  out.append(kPageMagic);
  out.append(account);
  out.appendInteger(n, 4);
  out.append(identifiers);
  out.appendInteger(0, 4);
  out.appendInteger(m, 4);
  for (const crypto::Bytes& entry : entries) out.append(entry);
  return out.take();
}

// Works from the inside out: root record, page, catalog, roster, grants, authority, enrolment,
// packages. The recovery key signs the catalog and authority statements, and the new device's key
// signs the enrolment request and acceptance.
NativeRecoveryAttempt makeRecoveryAttempt(const Uuid& installationID, const NativeDeviceAccess& access,
                                          const NativeAccountClient::View& view, const NativeAuthority& authority,
                                          const NativeKeys::RecoveryKeys& keys, std::uint64_t currentSize,
                                          const std::optional<crypto::Bytes>& replacing, std::uint64_t now) {
  const NativeAccountIdentity& identity = access.identity;
  const crypto::Bytes& account = identity.account;
  const std::string accountHex = NativeProfile::hex(account);
  const std::string operation(replacing ? kOperationRecoverReplace : kOperationRecover);

  // This one identifier is repeated in the catalog, grant contexts, authority statement, enrolment
  // request, and begin and publish statements, which ties them to the same change.
  const std::string change = NativeProfile::hex(NativeProfile::randomBytes(16));
  const crypto::Bytes operationID = NativeProfile::randomBytes(kOperationIDBytes);
  const std::string operationHex = NativeProfile::hex(operationID);

  NativeCrypto::SealedMetadata root =
      NativeCrypto::sealMetadata(view.root.view(), account, access.epoch, access.epochKey.view(), 1, std::nullopt);
  // Taken while root still owns its identifier and envelope; both are moved into the attempt at
  // the end.
  const crypto::Bytes rootReference = NativeCrypto::referenceEntry(root.objectID, root.envelope);

  // The current checkpoint is verified before its catalog fields are used for the root reference
  // and the sequence.
  const std::vector<std::string> current = NativeCheckpointVerification::verify(view.checkpoint, identity);
  const crypto::Bytes currentRoot = NativeProfile::data(current[CatalogStatement::rootReference], kEntryBytes);
  const crypto::Bytes page = rewriteReferencePage(view.projection, account, currentRoot, rootReference);

  const std::optional<std::uint64_t> catalogSequence = lenientUInt64(current[CatalogStatement::number]);
  const std::uint64_t authoritySequence = NativeAuthority::sequence(authority.record);
  // Both sequences are raised by one below, and the largest 64-bit value would wrap to 0.
  if (!catalogSequence || *catalogSequence == kMax64 || authoritySequence == kMax64) {
    throw NativeFailure::invalidInput();
  }
  // Written as a subtraction because now + kEnrolmentLifetime could itself overflow.
  if (now > kMax64 - kEnrolmentLifetime) throw NativeFailure::invalidInput();

  const std::string epoch = NativeProfile::decimal(access.epoch);
  const std::string currentAuthorityDigest = NativeProfile::hex(signedBodyDigest(authority.frame));
  // The new catalog takes the next sequence, for example 42 after 41, and the digest of the
  // current catalog frame. It names the current authority digest, not the new one: the new
  // authority statement contains this catalog's digest, so the reverse link would be circular.
  const std::string catalog = NativeProfile::statement(
      kMetadataLabel, CatalogStatement::purpose,
      {accountHex, NativeProfile::decimal(*catalogSequence + 1), digestOf(view.checkpoint.catalogFrame),
       currentAuthorityDigest, epoch, std::string(kSignerRecovery), accountHex, change,
       NativeProfile::hex(rootReference), digestOf(page)});
  const crypto::Bytes catalogFrame = signFrame(catalog, keys.signing.view());

  const std::string deviceHex = NativeProfile::hex(access.deviceID());
  const std::string signingPublicHex = NativeProfile::hex(crypto::ed25519_public_key(access.deviceSigning.view()));
  const std::string wrappingPublicHex = NativeProfile::hex(crypto::x25519_public_key(access.deviceWrapping.view()));
  std::vector<NativeAuthority::Row> roster;
  const std::string replacedHex = replacing ? NativeProfile::hex(*replacing) : std::string();
  // Without a device to replace, every row is kept. If the named identifier is not in the roster,
  // nothing is dropped and no failure is raised here.
  for (const NativeAuthority::Row& row : authority.roster) {
    if (!replacing || row[0] != replacedHex) roster.push_back(row);
  }
  roster.push_back({deviceHex, signingPublicHex, wrappingPublicHex});
  // Sorted by the hex identifier in the first column. This order also fixes the order of the
  // recipients, their envelopes and the grant rows.
  std::sort(roster.begin(), roster.end(),
            [](const NativeAuthority::Row& a, const NativeAuthority::Row& b) { return a[0] < b[0]; });

  // A fresh value that goes into the granted keys statement and appears again in the enrolment
  // acceptance, linking the two.
  const crypto::Bytes acceptance = NativeProfile::randomBytes(32);
  const std::string grantKeys = NativeGrants::keysStatement(accountHex, access.epoch, access.epochKey.view(), acceptance);

  // Kind and identifier go into the envelope's context and its grant row; the public key is the
  // one the envelope is sealed to.
  struct Recipient {
    std::string kind;
    std::string id;
    crypto::Bytes wrappingPublic;
  };
  std::vector<Recipient> recipients;
  for (const NativeAuthority::Row& row : roster) {
    recipients.push_back({std::string(kSignerDevice), row[0], NativeProfile::data(row[2], 32)});
  }
  // The recovery key comes last, after the devices, and uses the account identifier as its own.
  recipients.push_back({std::string(kSignerRecovery), accountHex, identity.recoveryWrappingPublic});

  const std::uint64_t newSequence = authoritySequence + 1;
  NativeByteWriter envelopes;
  // The item is a two-byte count followed by envelopes that each have a four-byte length in front.
  // Two devices plus the recovery key give a count of 3.
  envelopes.appendInteger(recipients.size(), 2);
  std::vector<NativeGrants::Row> grantRows;
  for (const Recipient& recipient : recipients) {
    // The context names the recipient, new sequence, epoch and change, so it differs from one
    // recipient to the next.
    const std::string context =
        NativeGrants::contextStatement(accountHex, newSequence, access.epoch, recipient.kind, recipient.id, change);
    const std::string envelope = NativeGrants::sealEnvelope(recipient.wrappingPublic, context, grantKeys, acceptance);
    envelopes.appendInteger(envelope.size(), 4);
    envelopes.append(envelope);
    // Rows are added in envelope order, and their digest enters the authority statement below;
    // that is why the envelopes are sealed before it is written.
    grantRows.push_back(NativeGrants::row(recipient.kind, recipient.id, envelope));
  }

  const std::string authorityStatement = NativeProfile::statement(
      kAccountLabel, AuthorityStatement::purpose,
      {accountHex, NativeProfile::decimal(newSequence), currentAuthorityDigest, epoch, std::string(kStateActive),
       digestOf(catalogFrame), NativeProfile::hex(crypto::bytes_of(rowsJson(roster))),
       NativeGrants::digestHex(grantRows), operation, deviceHex, change, std::string(kSignerRecovery), accountHex});
  const Signed authoritySigned = signedWith(authorityStatement, keys.signing.view());

  // The expiry is an absolute time: built at 1000, the request runs out at 1300.
  const std::string enrollRequest =
      NativeProfile::statement(kAccountLabel, EnrollRequestStatement::purpose,
                               {change, signingPublicHex, wrappingPublicHex,
                                NativeProfile::decimal(now + kEnrolmentLifetime)});
  // Hashes the unsigned texts of the request and the authority statement, not their signed frames,
  // so both texts must be final here.
  const std::string enrollAccept = NativeProfile::statement(
      kAccountLabel, EnrollAcceptStatement::purpose,
      {digestOf(enrollRequest), digestOf(authorityStatement), NativeProfile::hex(acceptance)});

  // The items must stand in the order of the kChange indices in the header, with each signature
  // right after its statement except for the authority's, which is followed by the envelopes.
  const crypto::Bytes authorityChange = NativeProfile::pack(
      kChangeKind, {itemOf(authorityStatement), authoritySigned.signature, envelopes.take(), itemOf(enrollRequest),
                    signedWith(enrollRequest, access.deviceSigning.view()).signature, itemOf(enrollAccept),
                    signedWith(enrollAccept, access.deviceSigning.view()).signature});
  const std::string begin =
      beginStatement(accountHex, operationHex, change, operation, currentAuthorityDigest,
                     digestOf(view.checkpoint.catalogFrame));
  // Item order follows the kPublication indices. The root envelope is still needed here, so it
  // must not be moved out earlier.
  const crypto::Bytes publication = NativeProfile::pack(
      kPublicationKind, {itemOf(begin), catalogFrame, root.envelope, page, emptyObjectsList(),
                         noPayloadCommitment(), authorityChange});
  // The prepare payload holds the whole publication package, so the digest in the publish
  // statement below covers it as well.
  const crypto::Bytes prepare = NativeProfile::pack(
      kPrepareKind, {itemOf(prepareStatement(accountHex, operationHex)), publication,
                     itemOf(planStatement(accountHex, operationHex))});

  NativeRecoveryAttempt attempt;
  attempt.installationID = installationID;
  attempt.access = access.copy();
  attempt.before = view.checkpoint;
  attempt.candidate.authorityFrame = authoritySigned.frame;
  attempt.candidate.catalogFrame = catalogFrame;
  attempt.candidate.payloadEntries = view.checkpoint.payloadEntries;
  // A checkpoint without a history counts as having an empty one; the candidate's history then
  // starts with the new frame alone.
  std::vector<crypto::Bytes> authorityHistory = view.checkpoint.authorityHistory.value_or(std::vector<crypto::Bytes>{});
  authorityHistory.push_back(attempt.candidate.authorityFrame);
  std::vector<crypto::Bytes> catalogHistory = view.checkpoint.catalogHistory.value_or(std::vector<crypto::Bytes>{});
  catalogHistory.push_back(catalogFrame);
  attempt.candidate.authorityHistory = std::move(authorityHistory);
  attempt.candidate.catalogHistory = std::move(catalogHistory);
  attempt.candidate.projection = page;
  attempt.operationID = operationID;
  attempt.publicationPayload =
      itemOf(publishStatement(accountHex, change, operationHex, digestOf(prepare)));
  attempt.preparePayload = prepare;
  attempt.root = {std::move(root.objectID), std::move(root.envelope)};
  attempt.currentSize = currentSize;
  // Runs after the last field is set, and a failure here throws before the caller gets an attempt.
  attempt.validate();
  return attempt;
}

}  // namespace riduve::NativeRecoveryPublication

namespace riduve {

// The call must be qualified, because this member's name hides the free function of the same name.
NativeRecoveryAttempt NativeAccountClient::makeRecoveryAttempt(const NativeDeviceAccess& access, const View& view,
                                                               const NativeAuthority& authority,
                                                               const NativeKeys::RecoveryKeys& keys,
                                                               std::uint64_t currentSize,
                                                               const std::optional<crypto::Bytes>& replacing) const {
  return NativeRecoveryPublication::makeRecoveryAttempt(installationID_, access, view, authority, keys, currentSize,
                                                        replacing, nowSeconds());
}

}  // namespace riduve
