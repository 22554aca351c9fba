/*
 * Derives the first device's access from key material and checks a creation frame against that
 * same material. The package is split into twelve items, and those that repeat the checkpoint's
 * frames are compared with it before the checkpoint is verified. The catalog and authority
 * obtained this way then serve as the reference for the remaining items: statements, reference
 * page, grants and root record. The steps run in a fixed order and the first mismatch throws, so
 * the order decides which failure a caller sees.
 */
#include "shared/account/creation_frame.h"

#include "platform/crypto/ed25519.h"
#include "platform/crypto/error.h"
#include "platform/crypto/hpke.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"

namespace riduve {
namespace {

using A = AuthorityStatement;
using C = CatalogStatement;
using E = GrantEnvelopeStatement;
using G = GrantContextStatement;
using K = GrantKeysStatement;
using Request = EnrollRequestStatement;
using Accept = EnrollAcceptStatement;

// The numbers below identify failures together with this unit name. They are not positions in this
// source, and the tests compare them, so they must stay the same when code moves.
constexpr std::string_view kCreationUnit = "NativeAccount";
constexpr unsigned kFraming = 431;
constexpr unsigned kItemLength = 432;
constexpr unsigned kFrames = 436;
constexpr unsigned kIdentity = 441;
constexpr unsigned kEnrollRequest = 446;
constexpr unsigned kEnrollAccept = 451;
constexpr unsigned kReferencePage = 456;
constexpr unsigned kGrantCount = 473;
constexpr unsigned kGrantLength = 474;
constexpr unsigned kGrantContext = 478;
constexpr unsigned kGrantKeys = 484;
constexpr unsigned kGrantDigest = 490;
constexpr unsigned kRootHeader = 500;
constexpr unsigned kRootReference = 505;
constexpr unsigned kRootContents = 518;

// The header takes 8 + 1 + 32 + 8 + 32 + 32 + 12 + 4 = 129 bytes. The 35 plaintext bytes and 16
// bytes added by sealing bring it to 180.
constexpr std::size_t kRootRecordBytes = 180;
// One leading byte, the 32-byte root directory identifier and two zero bytes.
constexpr std::size_t kRootPlaintextBytes = 35;
constexpr std::size_t kMaxGrantBytes = 65536;

[[noreturn]] void fail(unsigned line) { throw NativeFailure::validation(kCreationUnit, line); }

// Passing both ends makes different lengths compare unequal instead of reading past the shorter
// view.
bool same(crypto::ByteView a, crypto::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

std::string frameDigestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

std::string text(crypto::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The twelve items, read without a cap on the whole package: only each item
// is capped, so an item of exactly 4 MiB is read.
std::vector<crypto::Bytes> readItems(crypto::ByteView package) {
  // All 11 header bytes are read before they are judged, so a shorter package ends in the reader's
  // failure and not in kFraming.
  NativeByteReader reader(package);
  const crypto::ByteView magic = reader.readView(8);
  const std::uint64_t kind = reader.readInteger(1);
  const std::uint64_t count = reader.readInteger(2);
  if (!same(magic, crypto::bytes_of(NativeProfile::packageMagic)) || kind != kCreationFrameKind ||
      count != kCreationFrameItems) {
    fail(kFraming);
  }
  std::vector<crypto::Bytes> items;
  for (std::size_t i = 0; i < kCreationFrameItems; ++i) {
    const std::uint64_t length = reader.readInteger(4);
    // Checked before the item is read, so an oversized length is refused as such even when the
    // bytes are not there.
    if (length > NativeProfile::packageMaxBytes) fail(kItemLength);
    items.push_back(reader.read(static_cast<std::int64_t>(length)));
  }
  // Without this, bytes appended to a valid package would go unnoticed.
  reader.requireEnd();
  return items;
}

}  // namespace

NativeDeviceAccess firstDeviceAccess(const NativeKeys::Material& material) {
  NativeDeviceAccess access;
  access.identity.account = material.accountID();
  // The public keys are computed from the private ones and not taken from a bootstrap, so
  // comparing a frame with this access really tests it against the material.
  const crypto::PublicKey32 signingPublic = crypto::ed25519_public_key(material.recoverySigning());
  const crypto::PublicKey32 wrappingPublic = crypto::x25519_public_key(material.recoveryWrapping());
  access.identity.recoverySigningPublic.assign(signingPublic.begin(), signingPublic.end());
  access.identity.recoveryWrappingPublic.assign(wrappingPublic.begin(), wrappingPublic.end());
  access.deviceSigning = material.deviceSigning().copy();
  access.deviceWrapping = material.deviceWrapping().copy();
  access.epoch = 0;
  access.epochKey = material.epochKey().copy();
  access.rootDirectoryID = material.rootDirectoryID();
  return access;
}

void verifyCreationFrame(const NativeBootstrap& bootstrap, const NativeKeys::Material& material) {
  const std::vector<crypto::Bytes> items = readItems(bootstrap.publicFrame);

  // The package holds the authority's statement and signature as two items, while the checkpoint
  // holds them joined. The catalog frame, item 9, is already whole.
  crypto::Bytes authorityFrame = items[2];
  authorityFrame.insert(authorityFrame.end(), items[3].begin(), items[3].end());
  // This equality lets the checkpoint's verification below stand for items 2, 3 and 9, whose
  // signatures are not checked again here.
  if (authorityFrame != bootstrap.checkpoint.authorityFrame || items[9] != bootstrap.checkpoint.catalogFrame) {
    fail(kFrames);
  }

  const NativeDeviceAccess access = firstDeviceAccess(material);
  const std::vector<std::string> catalog = NativeCrypto::verifyCheckpoint(bootstrap.checkpoint, access);

  const crypto::Bytes& account = access.identity.account;
  const std::string accountHex = NativeProfile::hex(account);
  // Every element of the identity is known from the material, so the statement is rebuilt and
  // compared byte for byte instead of being parsed.
  const std::string identity = NativeProfile::statement(
      kAccountLabel, IdentityStatement::purpose,
      {accountHex, NativeProfile::hex(access.identity.recoverySigningPublic),
       NativeProfile::hex(access.identity.recoveryWrappingPublic)});
  if (!same(items[0], crypto::bytes_of(identity)) ||
      !crypto::ed25519_verify(access.identity.recoverySigningPublic, items[0], items[1])) {
    fail(kIdentity);
  }

  const crypto::PublicKey32 deviceSigningPublic = crypto::ed25519_public_key(material.deviceSigning());
  const crypto::PublicKey32 deviceWrappingPublic = crypto::x25519_public_key(material.deviceWrapping());
  // The request also holds elements the material does not determine, so it is parsed and compared
  // by element. Its operation identifier is only checked later, with the grant keys.
  const auto request = NativeProfile::parseStatement(items[4], kAccountLabel, Request::purpose, Request::count,
                                                     Request::maxBytes);
  if (request[Request::signingPublic] != NativeProfile::hex(deviceSigningPublic) ||
      request[Request::wrappingPublic] != NativeProfile::hex(deviceWrappingPublic) ||
      !crypto::ed25519_verify(deviceSigningPublic, items[4], items[5])) {
    fail(kEnrollRequest);
  }
  const auto accept = NativeProfile::parseStatement(items[6], kAccountLabel, Accept::purpose, Accept::count,
                                                    Accept::maxBytes);
  // The first device accepts its own request, so the same key signs both. The digests cover the
  // statements alone, without the signatures in items 5 and 3.
  if (accept[Accept::requestDigest] != frameDigestHex(items[4]) || accept[Accept::authorityDigest] != frameDigestHex(items[2]) ||
      !crypto::ed25519_verify(deviceSigningPublic, items[6], items[7])) {
    fail(kEnrollAccept);
  }

  const crypto::Bytes rootReference = NativeProfile::data(catalog[C::rootReference], 68);
  // The page follows entirely from the account and the root reference, so it can be rebuilt and
  // compared whole.
  const crypto::Bytes page = NativeCrypto::firstReferencePage(account, rootReference);
  if (items[11] != page || catalog[C::projectionDigest] != frameDigestHex(page)) fail(kReferencePage);

  const auto authority = NativeProfile::parseStatement(items[2], kAccountLabel, A::purpose, A::count, A::maxBytes);

  struct Grantee {
    std::string_view kind;
    std::string id;
    crypto::ByteView wrappingPrivate;
  };
  // The order is part of the format: the device's grant comes first, then the recovery's. It also
  // fixes the order of the rows that are hashed below.
  const Grantee grantees[] = {{kSignerDevice, NativeProfile::hex(access.deviceID()), material.deviceWrapping()},
                              {kSignerRecovery, accountHex, material.recoveryWrapping()}};
  NativeByteReader grantList(items[8]);
  if (grantList.readInteger(2) != std::size(grantees)) fail(kGrantCount);
  std::vector<std::array<std::string, 3>> rows;
  for (const Grantee& grantee : grantees) {
    const std::uint64_t length = grantList.readInteger(4);
    if (length > kMaxGrantBytes) fail(kGrantLength);
    const crypto::Bytes envelopeBytes = grantList.read(static_cast<std::int64_t>(length));
    const auto envelope = NativeProfile::parseStatement(envelopeBytes, kAccountLabel, E::purpose, E::count, E::maxBytes);
    // These decoded bytes are used as both HPKE info and associated data, so a context changed
    // after sealing makes the grant fail to open.
    const crypto::Bytes contextBytes = NativeProfile::data(envelope[E::context]);
    const auto context = NativeProfile::parseStatement(contextBytes, kAccountLabel, G::purpose, G::count,
                                                       G::creationMaxBytes);
    if (context[G::account] != accountHex || context[G::sequence] != "0" || context[G::epoch] != "0" ||
        context[G::recipientKind] != grantee.kind || context[G::recipient] != grantee.id ||
        context[G::operationID] != authority[A::operationID]) {
      fail(kGrantContext);
    }
    const crypto::Bytes encapsulated = NativeProfile::data(envelope[E::encapsulatedKey], 32);
    const crypto::Bytes ciphertext = NativeProfile::data(envelope[E::ciphertext]);
    const auto plaintext =
        crypto::hpke_open_base(encapsulated, grantee.wrappingPrivate, contextBytes, contextBytes, ciphertext);
    if (!plaintext) throw crypto::CryptoError("grant envelope does not open");
    auto keys = NativeProfile::parseStatement(text(*plaintext), kAccountLabel, K::purpose, K::count, K::maxBytes);
    // The secret ties three places together: the grant keys, the enroll accept and the envelope's
    // digest, which covers the 32 decoded bytes and not their hex. The empty list of extra keys is
    // compared as hex text, "5b5d", so a literal "[]" is refused.
    const bool matches =
        keys[K::account] == context[G::account] && keys[K::epoch] == "0" &&
        keys[K::epochKey] == NativeProfile::hex(material.epochKey()) && keys[K::extraKeys] == K::emptyList &&
        keys[K::secret] == accept[Accept::secret] && request[Request::operationID] == authority[A::operationID] &&
        catalog[C::operationID] == authority[A::operationID] &&
        envelope[E::secretDigest] == frameDigestHex(NativeProfile::data(keys[K::secret], 32));
    // The result is kept in `matches` so that the parsed keys are wiped before a mismatch throws.
    for (auto& element : keys) crypto::wipe(element.data(), element.size());
    if (!matches) fail(kGrantKeys);
    rows.push_back({std::string(grantee.kind), grantee.id, frameDigestHex(envelopeBytes)});
  }
  grantList.requireEnd();
  // The signed authority commits to the kind, recipient and envelope digest of each grant, in
  // order.
  if (authority[A::grantsDigest] != frameDigestHex(crypto::bytes_of(rowsJson(rows)))) fail(kGrantDigest);

  const crypto::Bytes& root = items[10];
  // With the exact size known, the header reads below cannot run short.
  if (root.size() != kRootRecordBytes) fail(kRootHeader);
  NativeByteReader header(root);
  const crypto::ByteView magic = header.readView(8);
  const std::uint64_t kind = header.readInteger(1);
  const crypto::ByteView recordID = header.readView(32);
  const std::uint64_t number = header.readInteger(8);
  const crypto::ByteView objectID = header.readView(32);
  // Not compared, but the read is needed to move on to the plaintext length.
  header.readView(32 + 12);  // salt and nonce
  const std::uint64_t plaintextLength = header.readInteger(4);
  if (!same(magic, crypto::bytes_of("OMBXMD01")) || kind != 1 || !same(recordID, account) || number != 0 ||
      plaintextLength != kRootPlaintextBytes) {
    fail(kRootHeader);
  }
  const crypto::Digest rootDigest = crypto::sha256(root);
  // In the 68-byte reference, bytes 0 to 31 are the object identifier and 32 to 63 the digest of
  // the whole record. Comparing the digest before opening reports a changed ciphertext here and
  // not as a CryptoError.
  if (!same(crypto::ByteView(rootReference).subspan(32, 32), rootDigest) ||
      !same(crypto::ByteView(rootReference).first(32), objectID)) {
    fail(kRootReference);
  }
  const crypto::Bytes contents = NativeCrypto::openMetadata(root, rootReference, 1, account, 0, material.epochKey());
  crypto::Bytes expected{0x01};
  expected.insert(expected.end(), material.rootDirectoryID().begin(), material.rootDirectoryID().end());
  expected.insert(expected.end(), {0x00, 0x00});
  if (contents != expected) fail(kRootContents);
}

}  // namespace riduve
