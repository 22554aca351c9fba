// The setup draft of a brand-new account: fresh recovery entropy, the key
// material it implies, and the creation frame the account bootstrap builds
// from it, ready for NativeAccountConnection::createAccount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/account/setup_draft.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// A draft of installation `installationID` with `voucherCode` (already in
// normalised form, or none for the local proof service) whose creation
// frame was issued at `issuedAt` (seconds since 1970; its enrolment expires
// 300 s later). The backup is marked confirmed: the caller is the one that
// shows the phrase and decides when it was kept. Fails as the random
// source and the bootstrap do; the frame is checked against the material
// before it is returned.
NativeSetupDraft newAccountDraft(const Uuid& installationID, std::optional<std::string> voucherCode,
                                 std::uint64_t issuedAt);

}  // namespace riduve
