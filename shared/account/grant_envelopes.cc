/*
 * Recovers an account's epoch key from a set of grant envelopes, and with such a key opens the
 * root record that a catalog refers to. The first function checks the whole set against the
 * authority and decrypts only the envelope addressed to the given credential; the second compares
 * size, digest and header with the catalog before any decryption. Key material is kept in wiping
 * buffers or in views into them.
 */
#include "shared/account/grant_envelopes.h"

#include <set>

#include "platform/crypto/error.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/grant_statements.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using A = AuthorityStatement;
using E = GrantEnvelopeStatement;
using G = GrantContextStatement;
using K = GrantKeysStatement;

constexpr std::string_view kEnvelopeUnit = "NativeAccountVerification";
// The grant opener's checks; the root record opening reports its header and
// its length field under one line.
constexpr unsigned kContext = 215;
constexpr unsigned kKeys = 226;
constexpr unsigned kCompleteSet = 234;
constexpr unsigned kEnvelopeRootHeader = 253;
constexpr unsigned kRootLength = 253;

constexpr std::string_view kMetadataMagic = "OMBXMD01";
// The fixed parts of a record take 145 bytes, so the minimum leaves room for one byte of content.
constexpr std::size_t kRootMinBytes = 146;
constexpr std::size_t kRootMaxBytes = 65536;

[[noreturn]] void failEnvelope(unsigned line) { throw NativeFailure::validation(kEnvelopeUnit, line); }

// The elements of the grant keys, read where they lie in the opened
// plaintext, so no copy of a key is left unwiped on any path. Only a
// plaintext that no grant writer produces (one with an escaped character,
// or not canonical) goes through the general reader, for its answer; those
// copies are wiped too.
class GrantKeys {
 public:
  // On the usual path the elements are views into the plaintext, so the plaintext must outlive
  // this object.
  explicit GrantKeys(const crypto::SecretBytes& plaintext) {
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    if (auto inPlace = NativeProfile::statementInPlace(text, kAccountLabel, K::purpose, K::count, K::maxBytes)) {
      elements_ = std::move(*inPlace);
      return;
    }
    copies_ = NativeProfile::parseStatement(text, kAccountLabel, K::purpose, K::count, K::maxBytes);
    // These views point into copies_, which must not change afterwards.
    elements_.assign(copies_.begin(), copies_.end());
  }
  ~GrantKeys() {
    for (auto& copy : copies_) crypto::wipe(copy.data(), copy.size());
  }
  // A copied object would hold views into the strings of the first one, which that one wipes and
  // frees.
  GrantKeys(const GrantKeys&) = delete;
  GrantKeys& operator=(const GrantKeys&) = delete;

  std::string_view operator[](std::size_t index) const { return elements_[index]; }

 private:
  std::vector<std::string> copies_;
  std::vector<std::string_view> elements_;
};

}  // namespace

// Returns the epoch key for the credential given by kind and hex id. The key is handed out only
// after the loop has seen the full set, so a valid envelope in an incomplete or altered set yields
// nothing.
crypto::SecretBytes openGrantEnvelope(const std::vector<crypto::Bytes>& envelopes, const NativeAuthority& authority,
                                      std::string_view credentialKind, std::string_view credentialHex,
                                      crypto::ByteView wrappingPrivate) {
  const auto& r = authority.record;
  // The set starts with everyone who must have an envelope: "device:" plus the id for each roster
  // row, and "recovery:" plus the account. Each envelope strikes out its recipient.
  std::set<std::string> recipients;
  for (const auto& row : authority.roster) recipients.insert(std::string(kSignerDevice) + ":" + row[0]);
  recipients.insert(std::string(kSignerRecovery) + ":" + r[A::account]);

  std::vector<NativeGrants::Row> rows;
  std::optional<crypto::SecretBytes> epochKey;
  for (const crypto::Bytes& bytes : envelopes) {
    const auto envelope = NativeProfile::parseStatement(bytes, kAccountLabel, E::purpose, E::count, E::maxBytes);
    const crypto::Bytes contextBytes = NativeProfile::data(envelope[E::context]);
    const auto context = NativeProfile::parseStatement(contextBytes, kAccountLabel, G::purpose, G::count, G::maxBytes);
    const std::string recipient = context[G::recipientKind] + ":" + context[G::recipient];
    // The erase comes last, so a recipient is struck out only once the rest of the context matches
    // the record. It returns 0 for an unknown recipient and also for a second envelope to the same
    // one, so duplicates are refused here.
    if (context[G::account] != r[A::account] || context[G::sequence] != r[A::sequence] ||
        context[G::epoch] != r[A::epoch] || context[G::operationID] != r[A::operationID] ||
        recipients.erase(recipient) == 0) {
      failEnvelope(kContext);
    }
    // The length of the digest is checked for every envelope, including those this credential
    // cannot open.
    NativeProfile::data(envelope[E::secretDigest], 32);
    rows.push_back(NativeGrants::Row{context[G::recipientKind], context[G::recipient],
                                     NativeProfile::hex(crypto::sha256(bytes))});
    // Envelopes for others still count towards the set and its digest, but are not decrypted.
    if (context[G::recipientKind] != credentialKind || context[G::recipient] != credentialHex) continue;

    const crypto::Bytes encapsulated = NativeProfile::data(envelope[E::encapsulatedKey], 32);
    const crypto::Bytes ciphertext = NativeProfile::data(envelope[E::ciphertext]);
    // The context serves both as HPKE's info and as its associated data, so a ciphertext moved
    // under another context does not open.
    const std::optional<crypto::SecretBytes> plaintext =
        crypto::hpke_open_base(encapsulated, wrappingPrivate, contextBytes, contextBytes, ciphertext);
    if (!plaintext) throw crypto::CryptoError("grant envelope does not open");
    const GrantKeys keys(*plaintext);
    // The keys must repeat the account and epoch of the context, and the secret must hash to the
    // digest stated openly in the envelope. This ties the encrypted part to the readable part.
    const bool matches = keys[K::account] == context[G::account] && keys[K::epoch] == context[G::epoch] &&
                         keys[K::extraKeys] == K::emptyList &&
                         NativeProfile::hex(crypto::sha256(NativeProfile::secretData(keys[K::secret], 32))) ==
                             envelope[E::secretDigest];
    if (!matches) failEnvelope(kKeys);
    epochKey = NativeProfile::secretData(keys[K::epochKey], 32);
  }
  // A recipient left over means that an envelope is missing. The digest over all rows then ties
  // the exact envelopes to the one the authority recorded.
  if (!recipients.empty() || NativeGrants::digestHex(rows) != r[A::grantsDigest]) failEnvelope(kCompleteSet);
  // The set is complete, but the credential is not among its recipients.
  if (!epochKey) throw NativeFailure::invalidInput();
  return std::move(*epochKey);
}

// The number expected in the record, and used to open it, is the catalog's epoch. The caller
// receives the content in a wiping buffer.
crypto::SecretBytes openRootRecord(crypto::ByteView envelope, const std::vector<std::string>& catalog,
                                   crypto::ByteView recordID, crypto::ByteView epochKey) {
  // The 68 bytes are an object id of 32, a digest of 32 and a length of 4.
  const crypto::Bytes reference = NativeProfile::data(catalog.at(CatalogStatement::rootReference), 68);
  const auto number = NativeProfile::canonicalUInt64(catalog.at(CatalogStatement::epoch));
  if (!number) throw NativeFailure::invalidInput();
  NativeByteReader referenceReader(reference);
  // Both views point into reference, which therefore has to live until the last comparison.
  const crypto::ByteView referenceID = referenceReader.readView(32);
  const crypto::ByteView referenceDigest = referenceReader.readView(32);
  const std::uint64_t referenceLength = referenceReader.readInteger(4);

  // The sizes are tested first, so no more than 65536 bytes are ever hashed. The minimum also
  // guarantees that the 129 header bytes read below are present.
  if (envelope.size() < kRootMinBytes || envelope.size() > kRootMaxBytes || envelope.size() != referenceLength ||
      !crypto::constant_time_equal(crypto::sha256(envelope), referenceDigest)) {
    failEnvelope(kEnvelopeRootHeader);
  }
  NativeByteReader reader(envelope);
  const crypto::ByteView magic = reader.readView(8);
  const std::uint64_t kind = reader.readInteger(1);
  const crypto::ByteView record = reader.readView(32);
  const std::uint64_t recordNumber = reader.readInteger(8);
  const crypto::ByteView objectID = reader.readView(32);
  if (!std::equal(magic.begin(), magic.end(), kMetadataMagic.begin(), kMetadataMagic.end()) || kind != 1 ||
      !std::equal(record.begin(), record.end(), recordID.begin(), recordID.end()) || recordNumber != *number ||
      !std::equal(objectID.begin(), objectID.end(), referenceID.begin(), referenceID.end())) {
    failEnvelope(kEnvelopeRootHeader);
  }
  reader.readView(32 + 12);  // salt and nonce
  const std::uint64_t length = reader.readInteger(4);
  // 81 bytes up to the object id, 44 of salt and nonce and 4 of length make 129, and 16 more
  // follow the content: 145 in all. A length of 1 thus belongs to an envelope of 146 bytes. The
  // sum is 64 bits wide, so a 4-byte length cannot overflow it.
  if (length + 145 != envelope.size()) failEnvelope(kRootLength);
  // Every header check of the opener has passed above; what is left is the
  // key derivation and the authentication.
  crypto::Bytes plaintext = NativeCrypto::openMetadata(envelope, reference, 1, recordID, *number, epochKey);
  crypto::SecretBytes secret(plaintext);
  // openMetadata returns an ordinary buffer, so its content is wiped once it has been copied into
  // the secret one.
  crypto::wipe(plaintext.data(), plaintext.size());
  return secret;
}

}  // namespace riduve
