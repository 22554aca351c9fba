// The blocking steps of creating an account from the setup: what the create
// action starts from, a new setup draft, and the creation itself with the
// rules that settle a creation whose answer was lost.
//
// The setup model runs these off the main actor and shows what they throw
// (setup_failure.h). Nothing here touches the model's fields.
#pragma once

#include <exception>
#include <optional>
#include <string>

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

}  // namespace riduve::SetupCreation
