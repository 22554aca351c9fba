// What the user sees when a setup operation fails: the one place where the
// setup turns an error into a state, a message and its style, the kind of
// connection failure the status notice offers actions for, the new-voucher
// request and the passkey failure card.
//
// The texts never repeat the error; they say what stays saved and what to
// do next. They depend on the kind of error in three cases only (a voucher
// the service no longer accepts, the file system switched off, the service
// refusing this computer's or this recovery's credentials) and otherwise on
// how far the setup got, which the refresh re-reads first.
#pragma once

#include <exception>

#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/setup_fields.h"

namespace riduve {

// How the failure was shown.
enum class SetupFailureShown {
  passkeyStep,  // a new passkey failed its test unlock: the passkey step of the saved draft again
  message,      // a state and a message; the connected account is dropped
};

// What the presentation reads of the stored records: a refresh, and the
// saved draft (nothing when none is stored or it cannot be read).
struct FailureRecords {
  SetupRefresh refresh;
  std::optional<NativeSetupDraft> draft;
};

// Reads them; blocks (keychain and files), never throws.
FailureRecords readFailureRecords(const SetupRecords& records);

// Applies the refresh to `fields`, then presents `error`. Changes nothing
// stored, does not touch `busy` and never throws. After it, `words` is
// empty and the state is passkeyRequired, providerDisabled or unavailable.
// With the answer `message` the caller also drops the connected account it
// holds.
SetupFailureShown showFailure(AccountSetupFields& fields, const std::exception_ptr& error, bool hasPasskeys,
                              const FailureRecords& stored);

}  // namespace riduve
