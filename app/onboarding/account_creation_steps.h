// The blocking steps of creating an account from the setup: what the create
// action starts from, the voucher code's checks, a new setup draft, the
// creation itself with the rules that settle a creation whose answer was
// lost, and a new voucher for a creation the service refused for its
// voucher.
//
// The setup model runs these off the main actor and shows what they throw
// (setup_failure.h); riduve-account runs them as they are. Nothing here
// touches the model's fields.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/onboarding/setup_derivation.h"
#include "platform/runtime/clock.h"
#include "shared/account/credential_store.h"
#include "shared/account/setup_draft.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/service_environment.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::SetupCreation {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kNotANewAccount = 485;  // a recovery attempt, a device or leftovers are stored
inline constexpr unsigned kDraftCommitted = 490;  // the create action met a committed draft
inline constexpr unsigned kNewVoucherUnavailable = 808;
inline constexpr unsigned kOldVoucherResolved = 812;  // the old voucher's creation is not unavailable
inline constexpr unsigned kOldVoucherAvailable = 814;

// What the user is told of a voucher code: one that has not the code's
// shape, one the service will not take for a new account, and a saved
// setup's voucher that the service refused, which a new code replaces
// (the wording for a setup that goes on with its phrase, and for one that
// goes on with its passkey).
inline constexpr const char* kVoucherShapeText = "Check your voucher code. It has 20 letters and numbers.";
inline constexpr const char* kVoucherUnavailableText =
    "This voucher is unavailable. Check the code or request a new voucher.";
inline constexpr const char* kNewVoucherForPhraseText =
    "This voucher is unavailable. Enter a new code to continue with your saved phrase.";
inline constexpr const char* kNewVoucherForSetupText =
    "This voucher is unavailable. Enter a new code to continue setup.";

// The service reported the voucher redeemed for this draft: the account
// exists, its confirmation is what failed. The setup shows it as an
// uncertain creation at the confirming stage.
struct CreationRedeemed : std::exception {
  const char* what() const noexcept override { return "account created, not confirmed"; }
};

// What the create action starts from. A stored recovery attempt or device,
// or leftovers of an earlier account: validation kNotANewAccount. The saved
// draft when there is one (committed: validation kDraftCommitted), else
// nothing. Read failures pass unchanged.
std::optional<NativeSetupDraft> startingDraft(const NativeCredentialStore& store, const SetupRecords& records);

// The normalised form of a typed voucher code, or nothing when it has not
// the code's shape (20 letters and digits once blanks and "-" are dropped).
std::optional<std::string> voucherCode(std::string_view typed);

// A new draft of the installation: 16 fresh bytes of entropy, the key
// material they imply with fresh device keys, epoch 0, 32 fresh bytes of
// journal key, nothing confirmed, and the voucher code (normalised, or
// none on the local proof service).
NativeSetupDraft newDraft(const Uuid& installationID, std::optional<std::string> voucherCode);

// Creates the account of a committed draft and connects the installation
// (NativeAccountConnection::createAccount). When that fails, except on the
// local proof service, the voucher's status settles it:
//   claimed            NativeFailure uncertain
//   redeemed           CreationRedeemed
//   unclaimedExpired   a fresh creation frame from the draft's keys, issued
//                      now, recorded in the stored draft (under the
//                      credentials lock), and the creation again with the
//                      draft read back (none: unavailable); its failure
//                      passes
//   unavailable        with a voucher code, the voucher is checked again:
//                      still available, the first failure passes;
//                      unavailable, NativeVoucherUnavailable; without a
//                      code, NativeFailure invalidInput
// A failure of the status request passes instead of the creation's.
NativeAccountSnapshot createdAccount(NativeAccountConnection& connection, const NativeSetupDraft& draft,
                                     const Clock& clock);

// Gives the saved draft the voucher `typed` in place of the one the service
// refused; the draft keeps its entropy, keys and creation frame, so the
// creation goes on with the same phrase. In order: the saved draft (none,
// or one without a voucher code: NativeFailure unavailable); the typed
// code's shape (none: returns nothing, nothing asked or stored); the new
// code available (else validation kNewVoucherUnavailable); the old
// voucher's creation status unavailable (else kOldVoucherResolved: the old
// voucher may still complete this creation); the old code unavailable
// (else kOldVoucherAvailable); then the code stored in the draft under the
// credentials lock. Returns the new code. Service and store failures pass.
std::optional<std::string> replaceVoucher(NativeAccountClient& client, const NativeCredentialStore& store,
                                          std::string_view typed);

}  // namespace riduve::SetupCreation
