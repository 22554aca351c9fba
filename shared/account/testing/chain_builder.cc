/*
 * Plays out an account's life as two growing lists of signed frames, authority and catalog. An
 * operation first brings the roster, epoch or state members up to date, then fills statements from
 * them, lets a tamper edit them, signs and appends. Where an operation makes both kinds of frame,
 * the catalog frame comes first, because the authority statement carries its digest as the anchor.
 * create or continuing has to come before the other operations, which build on the frames and
 * anchor it leaves. Authority frames, elements and grants share one index, as do catalog frames,
 * elements and root records.
 */
#include "shared/account/testing/chain_builder.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/grant_statements.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/signed_frame.h"
#include "shared/account/testing/creation_frame_editor.h"

namespace riduve::testing {
namespace {

// The key is the SHA-256 of the label's bytes followed by the seed byte. The label keeps uses
// apart: seed 1 under "device-signing" and under "device-wrapping" hashes different input and
// gives unrelated keys.
crypto::SecretBytes derivedKey(std::string_view label, std::uint8_t seed) {
  crypto::Bytes input(label.begin(), label.end());
  input.push_back(seed);
  const crypto::Digest digest = crypto::sha256(input);
  return crypto::SecretBytes(digest);
}

crypto::Bytes derivedBytes(std::string_view label, std::uint8_t seed) {
  const crypto::SecretBytes key = derivedKey(label, seed);
  return crypto::Bytes(key.view().begin(), key.view().end());
}

std::string randomHex(std::size_t count) { return NativeProfile::hex(crypto::random_bytes(count)); }

std::string digestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

}  // namespace

ChainBuilder::ChainBuilder(std::uint8_t accountSeed) : ChainBuilder(accountSeed, Options{}) {}

// The seed fixes the recovery keys and the root directory identifier, while the key of epoch 0 is
// random. Two builders of one seed therefore agree on the account identifier but not on epoch
// keys.
ChainBuilder::ChainBuilder(std::uint8_t accountSeed, Options options)
    : ChainBuilder(options, derivedKey("recovery-signing", accountSeed), derivedKey("recovery-wrapping", accountSeed),
                   derivedBytes("root-directory", accountSeed), crypto::random_secret(32)) {}

ChainBuilder::ChainBuilder(Options options, crypto::SecretBytes recoverySigning, crypto::SecretBytes recoveryWrapping,
                           crypto::Bytes rootDirectoryID, crypto::SecretBytes firstEpochKey)
    : options_(options),
      recoverySigning_(std::move(recoverySigning)),
      recoveryWrapping_(std::move(recoveryWrapping)),
      rootDirectoryID_(std::move(rootDirectoryID)) {
  // Read from the members, since the parameters have already been moved from.
  const crypto::PublicKey32 signingPublic = crypto::ed25519_public_key(recoverySigning_);
  const crypto::PublicKey32 wrappingPublic = crypto::x25519_public_key(recoveryWrapping_);
  identity_.account = NativeKeys::accountIDFromPublic(signingPublic);
  identity_.recoverySigningPublic.assign(signingPublic.begin(), signingPublic.end());
  identity_.recoveryWrappingPublic.assign(wrappingPublic.begin(), wrappingPublic.end());
  accountHex_ = NativeProfile::hex(identity_.account);
  // The position in epochKeys_ is the epoch number: epoch_ starts at 0 and this is entry 0.
  epochKeys_.push_back(std::move(firstEpochKey));
}

std::unique_ptr<ChainBuilder> ChainBuilder::continuing(const NativeKeys::Material& material,
                                                       const NativeBootstrap& bootstrap, Options options) {
  // Plain new, because std::make_unique cannot reach the private constructor.
  std::unique_ptr<ChainBuilder> chain(new ChainBuilder(options, material.recoverySigning().copy(),
                                                       material.recoveryWrapping().copy(), material.rootDirectoryID(),
                                                       material.epochKey().copy()));
  CreationFrameEditor creation(bootstrap);
  const crypto::Bytes& authority = bootstrap.checkpoint.authorityFrame;
  const crypto::Bytes& catalog = bootstrap.checkpoint.catalogFrame;
  // One entry goes into each list, so the next authority gets sequence 1 and the next catalog
  // frame position 1, both linked to the genesis frames.
  chain->authorityFrames_.push_back(authority);
  chain->authorityElements_.push_back(statementElements(signedBodyView(authority)));
  chain->grants_.push_back(creation.grants());
  chain->catalogFrames_.push_back(catalog);
  chain->catalogElements_.push_back(statementElements(signedBodyView(catalog)));
  chain->rootRecords_.push_back(creation.items().at(10));
  chain->roster_ = {chain->device(material.deviceSigning(), material.deviceWrapping()).row()};
  // Read back from the genesis statement because later authorities repeat these values until an
  // operation replaces them; a revocation straight after this, for one, carries both unchanged.
  chain->catalogAnchor_ = chain->authorityElements_.back()[AuthorityStatement::catalogAnchor];
  chain->grantsDigest_ = chain->authorityElements_.back()[AuthorityStatement::grantsDigest];
  return chain;
}

TestDevice ChainBuilder::device(std::uint8_t seed) const {
  return device(derivedKey("device-signing", seed), derivedKey("device-wrapping", seed));
}

// The identifier covers the account as well as both public keys, so the same raw keys under
// another account give a different idHex.
TestDevice ChainBuilder::device(crypto::ByteView signing, crypto::ByteView wrapping) const {
  TestDevice device{crypto::SecretBytes(signing), crypto::SecretBytes(wrapping), {}, {}, {}};
  const crypto::PublicKey32 signingPublic = crypto::ed25519_public_key(device.signing);
  const crypto::PublicKey32 wrappingPublic = crypto::x25519_public_key(device.wrapping);
  device.signingPublicHex = NativeProfile::hex(signingPublic);
  device.wrappingPublicHex = NativeProfile::hex(wrappingPublic);
  device.idHex = NativeProfile::hex(NativeKeys::deviceStatementDigest(identity_.account, signingPublic, wrappingPublic));
  return device;
}

// Authority frames link through signedBodyDigest, whereas catalog frames link through the SHA-256
// of the whole frame; the two must not be swapped. Needs at least one authority frame.
std::string ChainBuilder::lastAuthorityDigest() const {
  return NativeProfile::hex(signedBodyDigest(authorityFrames_.back()));
}

// Raises the epoch and adds its key together, so that epochKey(epoch_) stays valid. Operations
// call this before catalogFor and issueGrants, which both use the current epoch's key.
void ChainBuilder::newEpoch() {
  ++epoch_;
  epochKeys_.push_back(crypto::random_secret(32));
}

// Besides filling in the elements, this seals a new root record and appends it to rootRecords_.
// One appendCatalogFrame has to follow each call, or records and frames no longer share an index.
std::vector<std::string> ChainBuilder::catalogFor(const std::string& authorityDigest, const std::string& signerKind,
                                                  const std::string& signerHex, const std::string& operationIDHex) {
  // With two frames present, the new one gets position 2 and the digest of frame 1; the very first
  // gets position 0 and the zero digest.
  const std::size_t position = catalogFrames_.size();
  const std::string previous = position == 0 ? std::string(kZeroDigestHex) : digestHex(catalogFrames_.back());
  crypto::Bytes plaintext{0x01};
  plaintext.insert(plaintext.end(), rootDirectoryID_.begin(), rootDirectoryID_.end());
  plaintext.push_back(0);
  plaintext.push_back(0);
  NativeCrypto::SealedMetadata root =
      NativeCrypto::sealMetadata(plaintext, identity_.account, epoch_, epochKey(epoch_), 1, std::nullopt);
  // Taken before the envelope is moved into rootRecords_ below.
  const std::string reference = NativeProfile::hex(NativeCrypto::referenceEntry(root.objectID, root.envelope));
  rootRecords_.push_back(std::move(root.envelope));
  return {std::string(kMetadataLabel),
          std::string(NativeProfile::productionOrigin),
          std::string(CatalogStatement::purpose),
          accountHex_,
          NativeProfile::decimal(std::uint64_t{position}),
          previous,
          authorityDigest,
          NativeProfile::decimal(epoch_),
          signerKind,
          signerHex,
          operationIDHex,
          reference,
          randomHex(32)};
}

// Roster, epoch, anchor and grants digest come from the members, so the caller must already have
// set them to what holds after the operation.
std::vector<std::string> ChainBuilder::authorityFor(const std::string& operation, const std::string& subjectHex,
                                                    const std::string& signerKind, const std::string& signerHex,
                                                    const std::string& operationIDHex, const std::string& state) {
  const std::size_t sequence = authorityFrames_.size();
  const std::string previous = sequence == 0 ? std::string(kZeroDigestHex) : lastAuthorityDigest();
  return {std::string(kAccountLabel),
          std::string(NativeProfile::productionOrigin),
          std::string(AuthorityStatement::purpose),
          accountHex_,
          NativeProfile::decimal(std::uint64_t{sequence}),
          previous,
          NativeProfile::decimal(epoch_),
          state,
          catalogAnchor_,
          NativeProfile::hex(crypto::bytes_of(rowsJson(roster_))),
          grantsDigest_,
          operation,
          subjectHex,
          operationIDHex,
          signerKind,
          signerHex};
}

// Runs after the roster and epoch have changed and before authorityFor, which puts the returned
// digest into the statement. The envelopes wait in pendingGrants_ until the authority frame is
// appended.
std::string ChainBuilder::issueGrants(std::uint64_t sequence, const std::string& operationIDHex) {
  pendingGrants_.clear();
  // The list is already empty here, so the authority is stored without envelopes and its digest
  // matches no grant set.
  if (!options_.sealGrants) return randomHex(32);
  struct Recipient {
    std::string kind;
    std::string id;
    crypto::Bytes wrappingPublic;
  };
  std::vector<Recipient> recipients;
  // Devices come in roster order and the recovery key last, so a roster of two yields three
  // envelopes. A roster row holds the identifier at 0 and the wrapping public key in hex at 2.
  for (const auto& row : roster_) recipients.push_back({"device", row[0], NativeProfile::data(row[2], 32)});
  recipients.push_back({"recovery", accountHex_, identity_.recoveryWrappingPublic});
  std::vector<NativeGrants::Row> rows;
  for (const auto& recipient : recipients) {
    const crypto::Bytes secret = crypto::random_bytes(32);
    // The context names the sequence and operation identifier, so both must equal those in the
    // authority statement; callers pass the frame count that authorityFor will also use.
    const std::string context =
        NativeGrants::contextStatement(accountHex_, sequence, epoch_, recipient.kind, recipient.id, operationIDHex);
    const std::string keys = NativeGrants::keysStatement(accountHex_, epoch_, epochKey(epoch_), secret);
    const std::string envelope = NativeGrants::sealEnvelope(recipient.wrappingPublic, context, keys, secret);
    rows.push_back(NativeGrants::row(recipient.kind, recipient.id, envelope));
    pendingGrants_.emplace_back(envelope.begin(), envelope.end());
  }
  return NativeGrants::digestHex(rows);
}

// The tamper edits a by-value copy, and the edited elements are what gets signed and kept, so
// catalogElements agrees with the frame. The root record is added by the caller's side, not here.
void ChainBuilder::appendCatalogFrame(std::vector<std::string> elements, crypto::ByteView key, const Tamper& tamper) {
  if (tamper) tamper(elements);
  catalogFrames_.push_back(signFrame(NativeProfile::canonicalArray(elements), key));
  catalogElements_.push_back(std::move(elements));
}

void ChainBuilder::appendAuthorityFrame(std::vector<std::string> elements, crypto::ByteView key,
                                        const Tamper& tamper, std::vector<crypto::Bytes> grants) {
  if (tamper) tamper(elements);
  authorityFrames_.push_back(signFrame(NativeProfile::canonicalArray(elements), key));
  authorityElements_.push_back(std::move(elements));
  // Pushed even when empty, so that grants(k) keeps matching authority k.
  grants_.push_back(std::move(grants));
}

// Roster, epoch, state, anchor and grants digest stay as they were, yet the next authority takes
// its sequence and previous digest from the list that now includes this frame.
void ChainBuilder::appendAuthority(const std::vector<std::string>& elements, crypto::ByteView signingKey) {
  appendAuthorityFrame(elements, signingKey, {}, {});
}

void ChainBuilder::appendCatalog(const std::vector<std::string>& elements, crypto::ByteView signingKey) {
  // An empty placeholder keeps root records in step with catalog frames, since catalogFor is not
  // called here.
  rootRecords_.emplace_back();
  appendCatalogFrame(elements, signingKey, {});
}

// Expects a builder without frames: the grants are sealed for sequence 0, while authorityFor
// counts the frames present. One operation identifier ties the catalog frame, grants and authority
// together.
void ChainBuilder::create(const TestDevice& first, const Tamper& authority, const Tamper& catalog) {
  const std::string operationID = randomHex(16);
  roster_ = {first.row()};
  state_ = "active";
  // No authority exists yet for the catalog to name, so the zero digest takes its place.
  appendCatalogFrame(catalogFor(std::string(kZeroDigestHex), "recovery", accountHex_, operationID),
                     recoverySigning_, catalog);
  // Hashed from the appended frame, so the anchor still matches when the catalog statement was
  // tampered with.
  catalogAnchor_ = digestHex(catalogFrames_.back());
  grantsDigest_ = issueGrants(0, operationID);
  appendAuthorityFrame(authorityFor("create", first.idHex, "recovery", accountHex_, operationID, state_),
                       recoverySigning_, authority, std::move(pendingGrants_));
}

// The epoch and catalog anchor stay the same, but grants are sealed anew for the whole roster,
// which gives the added device the current epoch key.
void ChainBuilder::enroll(const TestDevice& signer, const TestDevice& subject, const Tamper& authority) {
  const std::string operationID = randomHex(16);
  roster_.push_back(subject.row());
  // Rows compare by identifier first, so the roster's encoding does not depend on the order of
  // enrollment.
  std::sort(roster_.begin(), roster_.end());
  grantsDigest_ = issueGrants(authorityFrames_.size(), operationID);
  appendAuthorityFrame(authorityFor("enroll", subject.idHex, "device", signer.idHex, operationID, "active"),
                       signer.signing, authority, std::move(pendingGrants_));
}

// No grants are issued and the epoch stays, so the statement repeats the previous anchor and
// grants digest. The removed device is shut out of a new epoch key once rotate seals one for the
// remaining roster.
void ChainBuilder::revoke(const TestDevice& signer, const TestDevice& subject, const Tamper& authority) {
  std::erase_if(roster_, [&](const NativeAuthority::Row& row) { return row[0] == subject.idHex; });
  state_ = "rotating";
  appendAuthorityFrame(authorityFor("revoke", subject.idHex, "device", signer.idHex, randomHex(16), state_),
                       signer.signing, authority, {});
}

void ChainBuilder::rotate(const TestDevice& signer, const Tamper& authority, const Tamper& catalog) {
  const std::string operationID = randomHex(16);
  // The new catalog frame names the authority in force before this rotation, so its digest is
  // taken before the "rotate" frame is appended.
  const std::string rotating = lastAuthorityDigest();
  newEpoch();
  appendCatalogFrame(catalogFor(rotating, "device", signer.idHex, operationID), signer.signing, catalog);
  catalogAnchor_ = digestHex(catalogFrames_.back());
  state_ = "active";
  grantsDigest_ = issueGrants(authorityFrames_.size(), operationID);
  // A rotation has no subject device, hence the zero digest. After create, enroll and revoke, this
  // becomes authority 3 in epoch 1, anchoring catalog frame 1.
  appendAuthorityFrame(authorityFor("rotate", std::string(kZeroDigestHex), "device", signer.idHex, operationID, state_),
                       signer.signing, authority, std::move(pendingGrants_));
}

void ChainBuilder::recover(const TestDevice& subject, const Tamper& authority, const Tamper& catalog) {
  // A default TestDevice has an empty idHex, which recoverReplace takes to mean that no device is
  // replaced.
  recoverReplace(subject, TestDevice{}, authority, catalog);
}

void ChainBuilder::recoverReplace(const TestDevice& subject, const TestDevice& replaced, const Tamper& authority,
                                  const Tamper& catalog) {
  const bool replacing = !replaced.idHex.empty();
  const std::string operationID = randomHex(16);
  const std::string before = lastAuthorityDigest();
  newEpoch();
  // Signed with the recovery key, so no enrolled device has to take part.
  appendCatalogFrame(catalogFor(before, "recovery", accountHex_, operationID), recoverySigning_, catalog);
  catalogAnchor_ = digestHex(catalogFrames_.back());
  // Dropping one row and adding one keeps the roster's size. If replaced is not on the roster,
  // nothing is dropped and it grows by one.
  if (replacing) std::erase_if(roster_, [&](const NativeAuthority::Row& row) { return row[0] == replaced.idHex; });
  roster_.push_back(subject.row());
  std::sort(roster_.begin(), roster_.end());
  state_ = "active";
  grantsDigest_ = issueGrants(authorityFrames_.size(), operationID);
  appendAuthorityFrame(authorityFor(replacing ? "recover-replace" : "recover", subject.idHex, "recovery",
                                    accountHex_, operationID, state_),
                       recoverySigning_, authority, std::move(pendingGrants_));
}

// Leaves catalogAnchor_ alone because no authority is issued. After create and publish, an enroll
// still anchors catalog frame 0 although frame 1 is the latest.
void ChainBuilder::publish(const TestDevice& signer, const Tamper& catalog) {
  appendCatalogFrame(catalogFor(lastAuthorityDigest(), "device", signer.idHex, randomHex(16)), signer.signing,
                     catalog);
}

// Needs at least one frame of each kind. The histories include the last frames too.
NativeCheckpoint ChainBuilder::checkpoint() const {
  NativeCheckpoint checkpoint;
  checkpoint.authorityFrame = authorityFrames_.back();
  checkpoint.catalogFrame = catalogFrames_.back();
  checkpoint.authorityHistory = authorityFrames_;
  checkpoint.catalogHistory = catalogFrames_;
  return checkpoint;
}

crypto::Bytes flipByte(crypto::Bytes bytes, std::ptrdiff_t index) {
  // For 64 bytes, index -1 gives 63. An index too far below zero wraps to a huge value, which at()
  // rejects with std::out_of_range.
  const std::size_t at = index < 0 ? bytes.size() - static_cast<std::size_t>(-index) : static_cast<std::size_t>(index);
  bytes.at(at) ^= 0x01;
  return bytes;
}

// Takes the bare statement, not a signed frame. Malformed JSON, or anything but an array of
// strings, makes the JSON library throw.
std::vector<std::string> statementElements(crypto::ByteView statement) {
  return nlohmann::json::parse(statement.begin(), statement.end()).get<std::vector<std::string>>();
}

crypto::Bytes resealGrant(crypto::ByteView envelope, crypto::ByteView wrappingPrivate,
                          crypto::ByteView recipientPublic, const Tamper& tamper) {
  using E = GrantEnvelopeStatement;
  const auto elements = statementElements(envelope);
  const crypto::Bytes context = NativeProfile::data(elements.at(E::context));
  // Opening needs the exact context bytes the grant was sealed with, so they are taken from the
  // envelope and reused unchanged for sealing.
  const auto opened = crypto::hpke_open_base(NativeProfile::data(elements.at(E::encapsulatedKey), 32), wrappingPrivate,
                                             context, context, NativeProfile::data(elements.at(E::ciphertext)));
  if (!opened) throw std::invalid_argument("grant does not open with the given key");
  auto keys = statementElements(*opened);
  // Called without a check, so unlike in the append functions an empty Tamper throws
  // std::bad_function_call.
  tamper(keys);
  const std::string keysStatement = NativeProfile::canonicalArray(keys);
  // Read after the tamper, so that the secret given to sealEnvelope is the one inside the keys
  // statement; a changed secret must still decode.
  const crypto::Bytes secret = NativeProfile::data(keys.at(GrantKeysStatement::secret));
  const std::string sealed =
      NativeGrants::sealEnvelope(recipientPublic, std::string(context.begin(), context.end()), keysStatement, secret);
  return crypto::Bytes(sealed.begin(), sealed.end());
}

std::string otherHex(std::string hex) {
  // "0a" becomes "1a" and "f3" becomes "03". An empty string makes at(0) throw.
  hex.at(0) = hex[0] == '0' ? '1' : '0';
  return hex;
}

}  // namespace riduve::testing
