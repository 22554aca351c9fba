/*
 * Carries out the blocking part of account creation: deciding whether a stored draft may be
 * reused, building a new one, sending the creation and giving it another voucher. Once a draft is
 * committed it reaches createdAccount, which turns a failed creation into a definite result by
 * asking for the voucher's status. replaceVoucher serves the case where that result was an
 * unavailable voucher. The stored draft is the shared state, and the writes to it here go through
 * writeDraftLocked.
 */
#include "app/onboarding/account_creation_steps.h"

#include <chrono>

#include "app/onboarding/draft_writes.h"
#include "platform/crypto/random.h"
#include "shared/account/creation_frame.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/voucher.h"

namespace riduve::SetupCreation {
namespace {

constexpr std::size_t kEntropySize = 16;
constexpr std::size_t kJournalKeySize = 32;

// Either mark is enough: a confirmed backup or a recorded creation frame makes startingDraft
// refuse the draft.
bool committed(const NativeSetupDraft& draft) { return draft.backupConfirmed || draft.creationFrame.has_value(); }

// The creation again, with a frame issued now in place of the expired one.
NativeAccountSnapshot createWithFreshFrame(NativeAccountConnection& connection, const NativeSetupDraft& draft,
                                           const NativeCreationResolution& resolution, const Clock& clock) {
  const NativeKeys::Material material = draft.keyMaterial();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  const NativeBootstrap bootstrap = NativeCrypto::bootstrap(material, static_cast<std::uint64_t>(now));
  const NativeCredentialStore& store = connection.store();
  // The new frame is stored before the creation is sent, so that a lost answer can be settled
  // against the frame that was really used.
  writeDraftLocked(store, [&] { store.recordCreationFrame(bootstrap.publicFrame, resolution, draft); });
  // Read back because the creation must send the draft as stored, with the new frame; the draft
  // passed in still holds the old one.
  const std::optional<NativeSetupDraft> renewed = store.loadDraft();
  if (!renewed) throw NativeFailure::unavailable();
  return connection.createAccount(*renewed);
}

}  // namespace

std::optional<std::string> voucherCode(std::string_view typed) {
  try {
    return NativeEndpoint::normalizedVoucherCode(typed);
  } catch (const NativeFailure&) {
    return std::nullopt;
  }
}

std::optional<NativeSetupDraft> startingDraft(const NativeCredentialStore& store, const SetupRecords& records) {
  // These records are checked before the draft, so an account already on this computer outranks a
  // saved draft.
  if (store.loadRecoveryAttempt() || store.loadDevice() || records.hasAccountLeftovers()) {
    throw NativeFailure::validation(kUnit, kNotANewAccount);
  }
  std::optional<NativeSetupDraft> draft = store.loadDraft();
  if (draft && committed(*draft)) throw NativeFailure::validation(kUnit, kDraftCommitted);
  return draft;
}

NativeSetupDraft newDraft(const Uuid& installationID, std::optional<std::string> voucherCode) {
  crypto::SecretBytes entropy = crypto::random_secret(kEntropySize);
  // Derived before the entropy is moved into the draft below.
  const NativeKeys::Material material(entropy.view());
  NativeSetupDraft draft;
  draft.installationID = installationID;
  draft.access = firstDeviceAccess(material);
  draft.access.journalKey = crypto::random_secret(kJournalKeySize);
  draft.entropy = std::move(entropy);
  draft.voucherCode = std::move(voucherCode);
  return draft;
}

NativeAccountSnapshot createdAccount(NativeAccountConnection& connection, const NativeSetupDraft& draft,
                                     const Clock& clock) {
  NativeAccountClient& client = connection.client();
  std::exception_ptr creationFailure;
  try {
    return connection.createAccount(draft);
  } catch (...) {
    // The bare throw passes the original exception on; in other environments it is kept until the
    // status request has answered.
    if (client.environment() == NativeServiceEnvironment::localProof) throw;
    creationFailure = std::current_exception();
  }
  const NativeCreationResolution resolution = client.voucherStatus(
      {draft.installationID, draft.voucherCode, draft.creationFrame, draft.access.identity.account});
  switch (resolution.kind) {
    case NativeCreationResolution::Case::claimed: throw NativeFailure::uncertain();
    case NativeCreationResolution::Case::redeemed: throw CreationRedeemed();
    case NativeCreationResolution::Case::unclaimedExpired:
      return createWithFreshFrame(connection, draft, resolution, clock);
    case NativeCreationResolution::Case::unavailable: break;
  }
  // Reached only when the service reports the creation unavailable, since the other cases return
  // or throw.
  if (!draft.voucherCode) throw NativeFailure::invalidInput();
  // An available voucher cannot be the cause, so the first exception is the one to show.
  if (client.checkVoucher(*draft.voucherCode)) std::rethrow_exception(creationFailure);
  throw NativeVoucherUnavailable();
}

std::optional<std::string> replaceVoucher(NativeAccountClient& client, const NativeCredentialStore& store,
                                          std::string_view typed) {
  const std::optional<NativeSetupDraft> draft = store.loadDraft();
  if (!draft || !draft->voucherCode) throw NativeFailure::unavailable();
  std::optional<std::string> code = voucherCode(typed);
  if (!code) return std::nullopt;
  if (!client.checkVoucher(*code)) throw NativeFailure::validation(kUnit, kNewVoucherUnavailable);
  // The new code is taken only once the service confirms the old voucher
  // can no longer complete this creation.
  const NativeCreationResolution old = client.voucherStatus(
      {draft->installationID, draft->voucherCode, draft->creationFrame, draft->access.identity.account});
  if (old.kind != NativeCreationResolution::Case::unavailable) {
    throw NativeFailure::validation(kUnit, kOldVoucherResolved);
  }
  // Status and availability are separate questions, and both must rule the old voucher out before
  // the draft lets go of it.
  if (client.checkVoucher(*draft->voucherCode)) throw NativeFailure::validation(kUnit, kOldVoucherAvailable);
  writeDraftLocked(store, [&] { store.setVoucherCode(*code, *draft); });
  return code;
}

}  // namespace riduve::SetupCreation
