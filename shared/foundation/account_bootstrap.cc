/*
 * Builds the statements, sealed records and signatures of a new account in one pass and packs them
 * into a single frame. The order of the steps follows the digests: the root record is sealed
 * first, its reference goes into the first page, the catalog names both, and the authority names
 * the signed catalog and the grants. The enrolment acceptance comes after these because it hashes
 * the request and the authority. One random change identifier ties the catalog, the grant
 * contexts, the authority and the request together. The checkpoint reuses the authority and
 * catalog bytes that were packed.
 */
#include "shared/foundation/account_bootstrap.h"

#include <limits>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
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

namespace riduve::NativeCrypto {
namespace {

constexpr std::uint64_t kEnrolmentLifetime = 300;
constexpr std::string_view kReferencePageMagic = "OMBXRP01";

std::string hexDigest(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }
std::string hexDigest(std::string_view text) { return hexDigest(crypto::bytes_of(text)); }

crypto::Bytes bytesOf(std::string_view text) {
  const crypto::ByteView view = crypto::bytes_of(text);
  return crypto::Bytes(view.begin(), view.end());
}

// Signs the statement's exact text, with no prefix or digest added here, so a reader can verify
// against the item bytes just as they were unpacked.
crypto::Bytes signatureOf(std::string_view statement, crypto::ByteView key) {
  const crypto::Signature64 signature = crypto::ed25519_sign(key, crypto::bytes_of(statement));
  return crypto::Bytes(signature.begin(), signature.end());
}

}  // namespace

// Lengths are not checked here: 8 + 32 + 4 + 4 + 4 + 68 makes 120 bytes only when the caller
// passes a 32-byte account and a 68-byte reference.
crypto::Bytes firstReferencePage(crypto::ByteView account, crypto::ByteView rootReference) {
  NativeByteWriter page;
  page.append(kReferencePageMagic);
  page.append(account);
  page.appendInteger(0, 4);
  page.appendInteger(0, 4);
  page.appendInteger(1, 4);
  page.append(rootReference);
  return page.take();
}

NativeBootstrap bootstrap(const NativeKeys::Material& material, std::uint64_t issuedAt) {
  // Compares against the maximum less 300, since adding first would wrap round to a small expiry.
  // An `issuedAt` of max - 300 passes and expires exactly at max; max - 299 throws.
  if (issuedAt > std::numeric_limits<std::uint64_t>::max() - kEnrolmentLifetime) throw NativeFailure::invalidInput();

  const crypto::Bytes account = material.accountID();
  const std::string accountHex = NativeProfile::hex(account);
  const std::string deviceHex = NativeProfile::hex(material.deviceStatementDigest());
  const std::string zeros(kZeroDigestHex);

  // 1 kind byte + 32 identifier bytes + 2 zero bytes = 35, the least that root_record::wellFormed
  // accepts; without either zero the connection flows would find the record too short.
  crypto::Bytes rootPlaintext{0x01};
  rootPlaintext.insert(rootPlaintext.end(), material.rootDirectoryID().begin(), material.rootDirectoryID().end());
  rootPlaintext.push_back(0x00);
  rootPlaintext.push_back(0x00);
  // Sealing yields the object identifier and the envelope that the reference is computed from, so
  // neither the page nor the catalog can be built earlier.
  SealedMetadata root = sealMetadata(rootPlaintext, account, 0, material.epochKey(), 1, std::nullopt);
  const crypto::Bytes rootReference = referenceEntry(root.objectID, root.envelope);
  const crypto::Bytes page = firstReferencePage(account, rootReference);

  const std::string change = NativeProfile::hex(NativeProfile::randomBytes(16));
  const std::string catalog = NativeProfile::statement(
      kMetadataLabel, CatalogStatement::purpose,
      {accountHex, "0", zeros, zeros, "0", std::string(kSignerRecovery), accountHex, change,
       NativeProfile::hex(rootReference), hexDigest(page)});
  // The authority hashes this whole frame, signature included, so the catalog has to be signed
  // before the authority is written.
  const crypto::Bytes catalogFrame = signFrame(catalog, material.recoverySigning());

  // The same 32 bytes go into the grant keys, the sealing of both envelopes and the enrolment
  // acceptance; a second draw for one of them would break the match.
  const crypto::Bytes acceptance = NativeProfile::randomBytes(32);
  const std::string grantKeys = NativeGrants::keysStatement(accountHex, 0, material.epochKey(), acceptance);
  const crypto::PublicKey32 deviceWrappingPublic = crypto::x25519_public_key(material.deviceWrapping());
  const crypto::PublicKey32 recoveryWrappingPublic = crypto::x25519_public_key(material.recoveryWrapping());
  struct Recipient {
    std::string kind;
    std::string id;
    crypto::ByteView wrappingPublic;
  };
  // The loop below fills the grant list and the digest rows in this order, so swapping the
  // recipients changes the grants digest as well as item 8. The wrapping keys are views of the two
  // locals above, not copies.
  const Recipient recipients[] = {{std::string(kSignerDevice), deviceHex, deviceWrappingPublic},
                                  {std::string(kSignerRecovery), accountHex, recoveryWrappingPublic}};
  NativeByteWriter grantList;
  grantList.appendInteger(std::size(recipients), 2);
  std::vector<NativeGrants::Row> grantRows;
  for (const Recipient& recipient : recipients) {
    // The context names the recipient, so each envelope is bound to its own reader although both
    // seal the same grant keys.
    const std::string context = NativeGrants::contextStatement(accountHex, 0, 0, recipient.kind, recipient.id, change);
    const std::string envelope = NativeGrants::sealEnvelope(recipient.wrappingPublic, context, grantKeys, acceptance);
    grantList.appendInteger(envelope.size(), 4);
    grantList.append(envelope);
    grantRows.push_back(NativeGrants::row(recipient.kind, recipient.id, envelope));
  }

  const std::string deviceSigningPublicHex = NativeProfile::hex(crypto::ed25519_public_key(material.deviceSigning()));
  const std::string deviceWrappingPublicHex = NativeProfile::hex(deviceWrappingPublic);
  // One row of three hex strings. The authority stores this JSON text as hex once more, so a
  // reader decodes the field before parsing it.
  const std::string roster = rowsJson({{deviceHex, deviceSigningPublicHex, deviceWrappingPublicHex}});
  const std::string authority = NativeProfile::statement(
      kAccountLabel, AuthorityStatement::purpose,
      {accountHex, "0", zeros, "0", std::string(kStateActive), hexDigest(catalogFrame),
       NativeProfile::hex(crypto::bytes_of(roster)), NativeGrants::digestHex(grantRows),
       std::string(kOperationCreate), deviceHex, change, std::string(kSignerRecovery), accountHex});

  const std::string identity = NativeProfile::statement(
      kAccountLabel, IdentityStatement::purpose,
      {accountHex, NativeProfile::hex(crypto::ed25519_public_key(material.recoverySigning())),
       NativeProfile::hex(recoveryWrappingPublic)});
  const std::string enrollRequest = NativeProfile::statement(
      kAccountLabel, EnrollRequestStatement::purpose,
      {change, deviceSigningPublicHex, deviceWrappingPublicHex, NativeProfile::decimal(issuedAt + kEnrolmentLifetime)});
  // Hashes the bare statement texts, not their signatures, which is why the signing can wait until
  // all four statements exist.
  const std::string enrollAccept =
      NativeProfile::statement(kAccountLabel, EnrollAcceptStatement::purpose,
                               {hexDigest(enrollRequest), hexDigest(authority), NativeProfile::hex(acceptance)});

  const crypto::Bytes authoritySignature = signatureOf(authority, material.recoverySigning());
  const crypto::Bytes identitySignature = signatureOf(identity, material.recoverySigning());
  const crypto::Bytes requestSignature = signatureOf(enrollRequest, material.deviceSigning());
  const crypto::Bytes acceptSignature = signatureOf(enrollAccept, material.deviceSigning());

  NativeBootstrap result;
  result.publicFrame = NativeProfile::pack(
      kCreationFrameKind, {bytesOf(identity), identitySignature, bytesOf(authority), authoritySignature,
                           bytesOf(enrollRequest), requestSignature, bytesOf(enrollAccept), acceptSignature,
                           grantList.take(), catalogFrame, root.envelope, page});
  // The package keeps statement and signature apart as items 2 and 3, while the checkpoint wants
  // them joined, statement first. The catalog frame already holds its signature and is copied as
  // it is.
  result.checkpoint.authorityFrame = bytesOf(authority);
  result.checkpoint.authorityFrame.insert(result.checkpoint.authorityFrame.end(), authoritySignature.begin(),
                                          authoritySignature.end());
  result.checkpoint.catalogFrame = catalogFrame;
  return result;
}

}  // namespace riduve::NativeCrypto
