// Test support: builds an account's signed authority and catalog chains,
// their grant sets and root directory records, for keys the test chooses,
// and breaks them on purpose.
//
// Every key is derived from a one-byte seed, so a test (or a fuzz seed
// corpus) rebuilds the same keys every time; signatures and HPKE ephemeral
// keys still differ between runs. The builder keeps the account's state as
// its operations intend it (roster, epoch, state), so a tampered frame does
// not change what the next operation builds on; later frames link to the
// bytes actually appended.
//
// Broken variants: every operation takes an optional Tamper, which edits the
// statement's elements after the builder filled them in and before the
// statement is signed (so the signature is valid over the broken content);
// appendAuthority/appendCatalog sign and append any elements; flipByte()
// breaks bytes after signing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/account_identity.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"
#include "shared/account/native_authority.h"

namespace riduve::testing {

// Edits a statement's elements (all of them, label first) before signing.
using Tamper = std::function<void(std::vector<std::string>&)>;

struct TestDevice {
  crypto::SecretBytes signing;   // raw Ed25519 private key
  crypto::SecretBytes wrapping;  // raw X25519 private key
  std::string signingPublicHex;
  std::string wrappingPublicHex;
  std::string idHex;  // device identifier under the builder's account

  NativeAuthority::Row row() const { return {idHex, signingPublicHex, wrappingPublicHex}; }
};

class ChainBuilder {
 public:
  struct Options {
    // Seal a grant set (HPKE, one envelope per roster device and one for the
    // recovery key) with every authority that issues one. Off, the grants
    // digest is a random value: enough for chain checks, and much faster.
    bool sealGrants = true;
  };

  explicit ChainBuilder(std::uint8_t accountSeed = 1);
  ChainBuilder(std::uint8_t accountSeed, Options options);
  // A builder that continues the account that `bootstrap` made from
  // `material`: its genesis frames, grant set, epoch key and root record,
  // so that later operations extend the chain a service already holds. The
  // creating device is deviceOf(material).
  static std::unique_ptr<ChainBuilder> continuing(const NativeKeys::Material& material,
                                                  const NativeBootstrap& bootstrap, Options options);
  ChainBuilder(const ChainBuilder&) = delete;
  ChainBuilder& operator=(const ChainBuilder&) = delete;

  const NativeAccountIdentity& identity() const { return identity_; }
  const std::string& accountHex() const { return accountHex_; }
  crypto::ByteView recoverySigning() const { return recoverySigning_; }
  crypto::ByteView recoveryWrapping() const { return recoveryWrapping_; }

  // A device of this account with keys derived from `seed`.
  TestDevice device(std::uint8_t seed) const;
  // The device of raw keys.
  TestDevice device(crypto::ByteView signing, crypto::ByteView wrapping) const;

  // The genesis: catalog frame 0 (recovery-signed) and authority 0 ("create",
  // naming `first` alone and anchoring that catalog frame).
  void create(const TestDevice& first, const Tamper& authority = {}, const Tamper& catalog = {});
  // "enroll": `signer` (a member) adds `subject`.
  void enroll(const TestDevice& signer, const TestDevice& subject, const Tamper& authority = {});
  // "revoke": `signer` removes `subject`; the account becomes "rotating".
  void revoke(const TestDevice& signer, const TestDevice& subject, const Tamper& authority = {});
  // "rotate": a catalog revision by `signer` under the rotating authority in
  // the new epoch, then the "rotate" authority anchoring it.
  void rotate(const TestDevice& signer, const Tamper& authority = {}, const Tamper& catalog = {});
  // "recover": a recovery-signed catalog revision in the new epoch, then the
  // recovery-signed authority adding `subject` and anchoring it.
  void recover(const TestDevice& subject, const Tamper& authority = {}, const Tamper& catalog = {});
  // "recover-replace": as recover, on a full roster, `subject` replacing
  // `replaced`.
  void recoverReplace(const TestDevice& subject, const TestDevice& replaced, const Tamper& authority = {},
                      const Tamper& catalog = {});
  // An ordinary catalog revision by `signer` under the current authority.
  void publish(const TestDevice& signer, const Tamper& catalog = {});

  // Sign `elements` as given with `signingKey` and append the frame.
  void appendAuthority(const std::vector<std::string>& elements, crypto::ByteView signingKey);
  void appendCatalog(const std::vector<std::string>& elements, crypto::ByteView signingKey);

  // Appended frames, oldest first, and their elements as signed.
  const std::vector<crypto::Bytes>& authorityFrames() const { return authorityFrames_; }
  const std::vector<crypto::Bytes>& catalogFrames() const { return catalogFrames_; }
  const std::vector<std::string>& authorityElements(std::size_t k) const { return authorityElements_.at(k); }
  const std::vector<std::string>& catalogElements(std::size_t i) const { return catalogElements_.at(i); }

  // The checkpoint on the last frames, with both histories.
  NativeCheckpoint checkpoint() const;

  // The grant envelopes issued with authority k (empty for a revocation, or
  // when grants are not sealed).
  const std::vector<crypto::Bytes>& grants(std::size_t k) const { return grants_.at(k); }
  // The epoch key of `epoch`.
  crypto::ByteView epochKey(std::uint64_t epoch) const { return epochKeys_.at(epoch); }
  // The root directory record (OMBXMD01) of catalog frame i (empty for a
  // frame added with appendCatalog); its plaintext is 0x01, the root
  // directory identifier and two zero bytes.
  const crypto::Bytes& rootRecord(std::size_t i) const { return rootRecords_.at(i); }
  crypto::ByteView rootDirectoryID() const { return rootDirectoryID_; }

  // The roster, epoch and state the chain stands at.
  const std::vector<NativeAuthority::Row>& roster() const { return roster_; }
  std::uint64_t epoch() const { return epoch_; }

 private:
  ChainBuilder(Options options, crypto::SecretBytes recoverySigning, crypto::SecretBytes recoveryWrapping,
               crypto::Bytes rootDirectoryID, crypto::SecretBytes firstEpochKey);
  std::vector<std::string> catalogFor(const std::string& authorityDigest, const std::string& signerKind,
                                      const std::string& signerHex, const std::string& operationIDHex);
  std::vector<std::string> authorityFor(const std::string& operation, const std::string& subjectHex,
                                        const std::string& signerKind, const std::string& signerHex,
                                        const std::string& operationIDHex, const std::string& state);
  // Seals a grant set for the roster and epoch the next authority will
  // have; returns its digest.
  std::string issueGrants(std::uint64_t sequence, const std::string& operationIDHex);
  void appendCatalogFrame(std::vector<std::string> elements, crypto::ByteView key, const Tamper& tamper);
  void appendAuthorityFrame(std::vector<std::string> elements, crypto::ByteView key, const Tamper& tamper,
                            std::vector<crypto::Bytes> grants);
  std::string lastAuthorityDigest() const;
  void newEpoch();

  Options options_;
  crypto::SecretBytes recoverySigning_;
  crypto::SecretBytes recoveryWrapping_;
  NativeAccountIdentity identity_;
  std::string accountHex_;
  crypto::Bytes rootDirectoryID_;

  std::vector<NativeAuthority::Row> roster_;
  std::uint64_t epoch_ = 0;
  std::string state_ = "active";
  std::string catalogAnchor_;
  std::string grantsDigest_;
  std::vector<crypto::SecretBytes> epochKeys_;
  std::vector<crypto::Bytes> pendingGrants_;

  std::vector<crypto::Bytes> authorityFrames_;
  std::vector<std::vector<std::string>> authorityElements_;
  std::vector<std::vector<crypto::Bytes>> grants_;
  std::vector<crypto::Bytes> catalogFrames_;
  std::vector<std::vector<std::string>> catalogElements_;
  std::vector<crypto::Bytes> rootRecords_;
};

// `bytes` with byte `index` (counted from the end when negative) XORed
// with 0x01.
crypto::Bytes flipByte(crypto::Bytes bytes, std::ptrdiff_t index);

// The elements of any statement, whatever its label, purpose and count.
std::vector<std::string> statementElements(crypto::ByteView statement);

// Grant envelope `envelope` opened with `wrappingPrivate`, its grant keys
// changed by `tamper`, and sealed again to `recipientPublic` under the same
// context; the secret digest follows the (changed) secret. Throws
// std::invalid_argument when the envelope does not open with the key.
crypto::Bytes resealGrant(crypto::ByteView envelope, crypto::ByteView wrappingPrivate,
                          crypto::ByteView recipientPublic, const Tamper& tamper);

// `hex` with its first digit changed to another hex digit, so that it still
// decodes but names something else.
std::string otherHex(std::string hex);

}  // namespace riduve::testing
