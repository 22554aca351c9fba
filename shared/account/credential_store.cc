/*
 * Keeps an installation's setup draft, recovery attempt and device record as three items in a
 * credential backend, and refuses changes that do not follow from what is stored. A record goes
 * from its struct through wiping JSON text to the backend, and comes back through a decoder and
 * its checks before a caller sees it. A typical change checks its argument, loads the current item
 * through the same public readers, compares the two and only then writes. Since the backend holds
 * the only state between calls, such a sequence is atomic only under a lock held around it.
 * Installation writes the device before deleting the setup items, so a stopped run can be
 * repeated.
 */
#include "shared/account/credential_store.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/crypto/sha256.h"
#include "shared/account/account_identity.h"
#include "shared/account/creation_frame.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

using Store = NativeCredentialStore;
constexpr std::string_view kDevice = NativeKeychainCredentials::kDevice;
constexpr std::string_view kSetupDraft = NativeKeychainCredentials::kSetupDraft;
constexpr std::string_view kRecoveryAttempt = NativeKeychainCredentials::kRecoveryAttempt;

[[noreturn]] void failStore(unsigned line) { throw NativeFailure::validation(Store::kUnit, line); }

// The number passed is one of the header's constants, not the source line, so a reported failure
// keeps its number when code here moves.
void require(bool condition, unsigned line) {
  if (!condition) failStore(line);
}

// The device and the draft hold private keys (and the draft the account
// entropy): their text is written and read in wiping buffers, and the keys
// never pass through the JSON library's own memory.

// The record's text in the platform encoder's form, keys as the record
// gives them.
crypto::SecretText encoded(const NativeDeviceAccess& access) {
  JsonSecrets secrets;
  // toJson fills `secrets` while it builds the tree, so it must run before platformJson, which
  // needs both to produce the full text.
  const nlohmann::ordered_json json = access.toJson(secrets, {});
  return platformJson(json, JsonKeyOrder::asGiven, secrets);
}

crypto::SecretText encoded(const NativeSetupDraft& draft) {
  JsonSecrets secrets;
  const nlohmann::ordered_json json = draft.toJson(secrets);
  return platformJson(json, JsonKeyOrder::asGiven, secrets);
}

// The length is passed explicitly, so the stored bytes need no terminating zero.
crypto::SecretText textOf(const crypto::SecretBytes& bytes) {
  return crypto::SecretText(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// How a user finds the keychain item `name` when it is damaged.
std::string itemRecord(std::string_view name) { return "keychain item \"" + std::string(name) + "\""; }

NativeDeviceAccess decodedDevice(const crypto::SecretBytes& bytes) {
  crypto::SecretText text = textOf(bytes);
  JsonSecrets secrets;
  // The expected secrets must be registered before the parse: readJson is given the same
  // `secrets`, and fromJson then takes the keys from there and the other fields from the tree.
  NativeDeviceAccess::expectSecrets(secrets, {});
  return readingRecord(itemRecord(kDevice), [&] {
    const WipedJson json = readJson(text, secrets);
    return NativeDeviceAccess::fromJson(*json, secrets, {});
  });
}

NativeSetupDraft decodedDraft(const crypto::SecretBytes& bytes) {
  crypto::SecretText text = textOf(bytes);
  JsonSecrets secrets;
  NativeSetupDraft::expectSecrets(secrets);
  // Parsing and field reading both run inside readingRecord, so a failure in either one is handled
  // under this item's name.
  return readingRecord(itemRecord(kSetupDraft), [&] {
    const WipedJson json = readJson(text, secrets);
    return NativeSetupDraft::fromJson(*json, secrets);
  });
}

// Leaves out the epoch and the epoch key on purpose of use: an access that has moved to a later
// epoch still counts as the same device. Key bytes are compared in constant time.
bool sameDeviceKeys(const NativeDeviceAccess& a, const NativeDeviceAccess& b) {
  return a.identity == b.identity && crypto::constant_time_equal(a.deviceSigning, b.deviceSigning) &&
         crypto::constant_time_equal(a.deviceWrapping, b.deviceWrapping);
}

void requireNormalVoucher(const std::optional<std::string>& code) {
  // A code is in normal form when normalising it changes nothing. A draft without a code passes.
  if (code) require(NativeEndpoint::normalizedVoucherCode(*code) == *code, Store::kVoucherForm);
}

// Items of a creation frame: the kind-1 package of 12.
std::vector<crypto::Bytes> frameItems(crypto::ByteView frame) {
  // Callers index the result directly, up to item 10, and rely on unpack being asked for exactly
  // kCreationFrameItems items.
  return NativeProfile::unpack(frame, kCreationFrameKind, static_cast<int>(kCreationFrameItems),
                               NativeProfile::packageMaxBytes);
}

// Item 4 is parsed as the enroll request statement, and its operation ID is what tells one
// creation attempt from another in recordCreationFrame.
std::string enrollOperation(const std::vector<crypto::Bytes>& items) {
  return NativeProfile::parseStatement(crypto::ByteView(items[4]), kAccountLabel, EnrollRequestStatement::purpose,
                                       EnrollRequestStatement::count, EnrollRequestStatement::maxBytes)
      [EnrollRequestStatement::operationID];
}

}  // namespace

// The hook may be empty because reportBoundary tests it. The backend is dereferenced without a
// test, so it must not be null.
NativeCredentialStore::NativeCredentialStore(const Uuid& installationID,
                                             std::shared_ptr<NativeCredentialBackend> backend, Boundary boundary,
                                             Clock& clock)
    : installationID_(installationID), backend_(std::move(backend)), boundary_(std::move(boundary)), clock_(&clock) {}

void NativeCredentialStore::checkDraftIdentity(const NativeSetupDraft& draft) const {
  // The size is settled first, so the identity below is derived only from entropy of exactly 16
  // bytes.
  require(draft.installationID == installationID_ && draft.entropy.size() == 16, kDraftIdentity);
  require(NativeAccountIdentity::fromEntropy(draft.entropy) == draft.access.identity, kDraftIdentity);
}

void NativeCredentialStore::writeRecord(std::string_view item, const crypto::SecretText& text) const {
  mainActor::enterOffMainActor("credential store");
  backend_->write(item, crypto::bytes_of(text));
}

bool NativeCredentialStore::stored(std::string_view item) const {
  mainActor::enterOffMainActor("credential store");
  // A damaged record still counts as stored, so a phase check built on this does not mistake it
  // for an absent one.
  return backend_->read(item).has_value();
}

// deleteItem returns nothing, so a second read is how the store learns that the item is gone.
void NativeCredentialStore::requireGone(std::string_view item) const { require(!stored(item), kStillStored); }

void NativeCredentialStore::reportBoundary(std::string_view name) const {
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  if (boundary_) boundary_(name);
}

// --- Readers ------------------------------------------------------------------

std::optional<NativeSetupDraft> NativeCredentialStore::loadDraft() const {
  mainActor::enterOffMainActor("credential store");
  std::optional<crypto::SecretBytes> bytes = backend_->read(kSetupDraft);
  // Only a missing item gives an empty result. A present item that fails to decode or to pass its
  // checks throws, so callers can read "empty" as a statement about the phase.
  if (!bytes) return std::nullopt;
  NativeSetupDraft draft = decodedDraft(*bytes);
  checkDraftIdentity(draft);
  draft.access.validate();
  requireNormalVoucher(draft.voucherCode);
  return draft;
}

std::optional<NativeDeviceAccess> NativeCredentialStore::loadDevice() const {
  mainActor::enterOffMainActor("credential store");
  std::optional<crypto::SecretBytes> bytes = backend_->read(kDevice);
  if (!bytes) return std::nullopt;
  NativeDeviceAccess access = decodedDevice(*bytes);
  access.validate();
  return access;
}

std::optional<NativeStoredRecoveryAttempt> NativeCredentialStore::loadRecoveryAttempt() const {
  mainActor::enterOffMainActor("credential store");
  std::optional<crypto::SecretBytes> bytes = backend_->read(kRecoveryAttempt);
  if (!bytes) return std::nullopt;
  crypto::SecretText text = textOf(*bytes);
  NativeStoredRecoveryAttempt attempt =
      readingRecord(itemRecord(kRecoveryAttempt), [&] { return NativeStoredRecoveryAttempt::decode(text); });
  require(attempt.installationID == installationID_, kAttemptInstallation);
  return attempt;
}

bool NativeCredentialStore::hasAbandonedRecoveryAttempt() const {
  // An attempt stored beside a device is an installation awaiting cleanup, not an abandoned one,
  // so the result is false there and installDevice remains the way to finish it.
  return stored(kRecoveryAttempt) && !stored(kSetupDraft) && !stored(kDevice);
}

// --- The setup draft ------------------------------------------------------------

void NativeCredentialStore::saveDraft(const NativeSetupDraft& draft) const {
  checkDraftIdentity(draft);
  draft.access.validate();
  std::optional<NativeSetupDraft> stored = loadDraft();
  requireNormalVoucher(draft.voucherCode);
  // With no stored draft there is nothing to preserve, and the given one is written as it stands.
  if (stored) {
    require(crypto::constant_time_equal(stored->entropy, draft.entropy), kDraftBinding);
    require(stored->access == draft.access, kDraftBinding);
    require(stored->voucherCode == draft.voucherCode, kDraftBinding);
    // Confirmation goes one way: stored false accepts either value, while stored true with a given
    // false fails.
    require(!stored->backupConfirmed || draft.backupConfirmed, kDraftBinding);
    // A frame may be added where none is recorded, but a recorded one must come back identical.
    // Exchanging it is left to recordCreationFrame, which demands proof that the old one expired.
    require(!stored->creationFrame || stored->creationFrame == draft.creationFrame, kDraftBinding);
  }
  writeRecord(kSetupDraft, encoded(draft));
  reportBoundary("draft-saved");
}

void NativeCredentialStore::replaceDraft(const NativeSetupDraft& expected,
                                         const NativeSetupDraft& replacement) const {
  std::optional<NativeSetupDraft> stored = loadDraft();
  // A missing draft fails here as a mismatch, unlike in setVoucherCode, which reports it as
  // unavailable.
  require(stored && *stored == expected, kReplaceExpected);
  // These readers decode, so a damaged device or attempt raises its own failure instead of
  // kReplacePhase.
  require(!loadDevice() && !loadRecoveryAttempt(), kReplacePhase);
  // The stored draft was just found equal to `expected`, so testing `expected` covers the stored
  // one too.
  require(!expected.backupConfirmed && !expected.creationFrame, kReplaceBound);
  require(!replacement.backupConfirmed && !replacement.creationFrame, kReplaceBound);
  // Comes before checkDraftIdentity, so a foreign installation is reported as kReplaceSetup. The
  // voucher needs no form check of its own, since it equals the stored code that loadDraft already
  // checked.
  require(replacement.installationID == installationID_ && replacement.voucherCode == expected.voucherCode,
          kReplaceSetup);
  checkDraftIdentity(replacement);
  replacement.access.validate();
  writeRecord(kSetupDraft, encoded(replacement));
  reportBoundary("draft-replaced");
}

void NativeCredentialStore::setVoucherCode(std::string_view code, const NativeSetupDraft& expected) const {
  require(NativeEndpoint::normalizedVoucherCode(code) == code, kVoucherForm);
  std::optional<NativeSetupDraft> stored = loadDraft();
  if (!stored) throw NativeFailure::unavailable();
  // Fields are compared one by one so that passkey and gate can differ from what the caller last
  // saw.
  require(stored->installationID == expected.installationID &&
              crypto::constant_time_equal(stored->entropy, expected.entropy) && stored->access == expected.access &&
              stored->creationFrame == expected.creationFrame && stored->voucherCode == expected.voucherCode &&
              stored->backupConfirmed == expected.backupConfirmed,
          kVoucherExpected);
  // The stored draft is amended, not `expected`, so a passkey or gate that changed in the meantime
  // is kept.
  stored->voucherCode = std::string(code);
  writeRecord(kSetupDraft, encoded(*stored));
}

void NativeCredentialStore::recordCreationFrame(crypto::ByteView frame, const NativeCreationResolution& resolution,
                                                const NativeSetupDraft& expected) const {
  std::optional<NativeSetupDraft> stored = loadDraft();
  if (!stored || !stored->creationFrame || resolution.kind != NativeCreationResolution::Case::unclaimedExpired) {
    throw NativeFailure::invalidInput();
  }
  // A reference into `stored`, so everything needed from the old frame must be taken before
  // stored->creationFrame is assigned below. After that it would name the new frame.
  const crypto::Bytes& storedFrame = *stored->creationFrame;

  require(stored->installationID == expected.installationID &&
              crypto::constant_time_equal(stored->entropy, expected.entropy) && stored->access == expected.access &&
              stored->voucherCode == expected.voucherCode && stored->backupConfirmed && expected.backupConfirmed &&
              expected.creationFrame == stored->creationFrame,
          kFrameExpected);

  const crypto::Digest storedDigest = crypto::sha256(storedFrame);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
  // The digest and expiry tie the resolution to exactly the stored frame. The sign test must
  // precede the cast, because a negative time would turn into a huge unsigned number and make the
  // frame look expired. Expiry is strict: with expiry 1000, a clock at 1000 is refused and one at
  // 1001 passes.
  require(resolution.account == stored->access.identity.account &&
              std::ranges::equal(resolution.creation, storedDigest) &&
              resolution.expiry == NativeEndpoint::enrollRequestExpiry(storedFrame) && now >= 0 &&
              resolution.expiry < static_cast<std::uint64_t>(now),
          kFrameExpected);

  // The entropy of `expected` was matched with the stored draft's above, so the new frame is
  // verified against the keys this setup already has.
  const NativeKeys::Material material = expected.keyMaterial();
  const std::vector<crypto::Bytes> items = frameItems(frame);
  NativeBootstrap bootstrap;
  bootstrap.publicFrame = crypto::Bytes(frame.begin(), frame.end());
  // The authority frame is items 2 and 3 joined in that order, and the catalog frame is item 9.
  // The verification takes them beside the whole public frame.
  bootstrap.checkpoint.authorityFrame = items[2];
  bootstrap.checkpoint.authorityFrame.insert(bootstrap.checkpoint.authorityFrame.end(), items[3].begin(),
                                             items[3].end());
  bootstrap.checkpoint.catalogFrame = items[9];
  verifyCreationFrame(bootstrap, material);

  const std::vector<crypto::Bytes> storedItems = frameItems(storedFrame);
  // Both the operation and item 10 must differ, so a frame that reuses either one is refused, as
  // is the stored frame itself.
  require(enrollOperation(items) != enrollOperation(storedItems) && items[10] != storedItems[10], kFrameNew);
  // resolution.expiry was shown above to equal the stored frame's own expiry, so this compares the
  // new frame with the old.
  require(NativeEndpoint::enrollRequestExpiry(frame) > resolution.expiry, kFrameNew);

  stored->creationFrame = bootstrap.publicFrame;
  writeRecord(kSetupDraft, encoded(*stored));
}

// --- The device -------------------------------------------------------------------

void NativeCredentialStore::installDevice(const NativeDeviceAccess& access) const {
  access.validate();
  // A draft can still be here when an earlier run stopped after writing the device. It then has to
  // pass the same checks again before it is removed.
  if (std::optional<NativeSetupDraft> draft = loadDraft()) {
    require(draft->backupConfirmed && draft->creationFrame && !draft->gate && sameDeviceKeys(draft->access, access),
            kInstallDraft);
  }
  if (std::optional<NativeStoredRecoveryAttempt> attempt = loadRecoveryAttempt()) {
    // The access may be ahead of the attempt but not behind it: for an attempt at epoch 3, an
    // access at 3 or 5 passes and one at 2 fails.
    require(sameDeviceKeys(attempt->access, access) && access.epoch >= attempt->access.epoch, kInstallAttempt);
  }
  // An equal device is accepted so that a stopped installation can be repeated. A changed access
  // has to go through updateDevice.
  if (std::optional<NativeDeviceAccess> device = loadDevice()) require(*device == access, kInstallDevice);

  // The device must be written and read back before the setup items go. Deleting them first would
  // leave a moment in which no item holds the device's keys.
  writeRecord(kDevice, encoded(access));
  std::optional<NativeDeviceAccess> readBack = loadDevice();
  require(readBack && *readBack == access, kInstallReadBack);
  reportBoundary("device-installed");
  reportBoundary("cleanup-failed");
  // Both deletions run whether or not the item exists, for instance when a recovery has no draft,
  // so the backend's deleteItem has to accept a missing item.
  backend_->deleteItem(kSetupDraft);
  requireGone(kSetupDraft);
  reportBoundary("draft-removed");
  backend_->deleteItem(kRecoveryAttempt);
  requireGone(kRecoveryAttempt);
}

void NativeCredentialStore::updateDevice(const NativeDeviceAccess& access) const {
  access.validate();
  std::optional<NativeDeviceAccess> stored = loadDevice();
  if (!stored) throw NativeFailure::unavailable();
  // Judged against the stored device, not against one supplied by the caller, so an access
  // prepared from an older state must still supersede the current one.
  require(access.supersedes(*stored), kUpdateSupersedes);
  writeRecord(kDevice, encoded(access));
  std::optional<NativeDeviceAccess> readBack = loadDevice();
  // A failure here comes after the write, and the earlier access is not put back.
  require(readBack && *readBack == access, kUpdateReadBack);
}

void NativeCredentialStore::removeDevice() const {
  // Asks only whether the items exist, so this check does not need them to decode.
  require(!stored(kSetupDraft) && !stored(kRecoveryAttempt), kRemovePhase);
  backend_->deleteItem(kDevice);
  requireGone(kDevice);
}

// --- The recovery attempt ---------------------------------------------------------

void NativeCredentialStore::saveRecoveryAttempt(const NativeStoredRecoveryAttempt& attempt,
                                                const NativeStoredRecoveryAttempt* previous) const {
  // Checked again from the record itself: that is what gets written.
  crypto::SecretText given = attempt.sortedJson();
  const NativeStoredRecoveryAttempt checked = NativeStoredRecoveryAttempt::decode(given);
  require(checked.installationID == installationID_, kSaveInstallation);
  // Encoded from the decoded copy, so the text compared and written below is that of a record that
  // has already been read back once.
  const crypto::SecretText text = checked.sortedJson();
  std::optional<NativeStoredRecoveryAttempt> current = loadRecoveryAttempt();
  if (!current) {
    require(previous == nullptr, kAttemptUnexpected);
  } else {
    const crypto::SecretText storedText = current->sortedJson();
    // Without a previous attempt, the stored text must equal the new one, which lets the same
    // attempt be saved twice. Sorted keys give equal records equal text, so comparing bytes is
    // enough.
    const crypto::SecretText expectedText = previous != nullptr ? previous->sortedJson() : text;
    require(crypto::constant_time_equal(crypto::bytes_of(storedText), crypto::bytes_of(expectedText)),
            kAttemptExpected);
  }
  // Reaching this point with a previous attempt means it matched the stored one. What remains is
  // that the new attempt continues the same account and that no setup or device has begun.
  if (previous != nullptr) {
    require(previous->access.identity == checked.access.identity && previous->installationID == installationID_,
            kAttemptContinues);
    require(!stored(kDevice) && !stored(kSetupDraft), kAttemptContinues);
  }
  backend_->write(kRecoveryAttempt, crypto::bytes_of(text));
}

void NativeCredentialStore::discardAbandonedRecoveryAttempt() const {
  require(hasAbandonedRecoveryAttempt(), kNotAbandoned);
  backend_->deleteItem(kRecoveryAttempt);
  requireGone(kRecoveryAttempt);
}

void NativeCredentialStore::removeAllCredentials() const {
  // All three deletions come before the first check, so an item that still reads back does not
  // keep the later ones from being deleted.
  for (std::string_view item : {kDevice, kRecoveryAttempt, kSetupDraft}) backend_->deleteItem(item);
  for (std::string_view item : {kDevice, kRecoveryAttempt, kSetupDraft}) requireGone(item);
}

// --- Locked forms -------------------------------------------------------------------

template <typename Operation>
void NativeCredentialStore::locked(Operation&& operation) const {
  // Only the keychain backend offers the lock, so the backend's actual type decides. The
  // operations passed in take no lock themselves, so it is requested once per call.
  if (auto* keychain = dynamic_cast<NativeKeychainCredentials*>(backend_.get())) {
    keychain->withCredentialsLock(operation);
  } else {
    operation();
  }
}

void NativeCredentialStore::lockedInstallDevice(const NativeDeviceAccess& access) const {
  // One hold of the lock covers the checks, the write, the read-back and both deletions. The
  // boundary hook is therefore also called while the lock is held.
  locked([&] { installDevice(access); });
}

void NativeCredentialStore::lockedUpdateDevice(const NativeDeviceAccess& access) const {
  locked([&] { updateDevice(access); });
}

void NativeCredentialStore::lockedRemoveDevice() const {
  locked([&] { removeDevice(); });
}

void NativeCredentialStore::lockedDiscardAbandonedRecoveryAttempt() const {
  locked([&] { discardAbandonedRecoveryAttempt(); });
}

void NativeCredentialStore::lockedRemoveAllCredentials() const {
  locked([&] { removeAllCredentials(); });
}

}  // namespace riduve
