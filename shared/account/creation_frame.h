// Checking a creation frame against the key material it claims to come
// from: the package must be exactly what the account bootstrap builds from
// that material (up to its random draws). Run on every creation frame
// before the system relies on it: right after the bootstrap, on the frame
// the service returns, and before the frame is recorded in the setup draft.
#pragma once

#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

// The access of an account's first device, as the material implies it:
// identity, device keys, epoch 0, the epoch key and root directory
// identifier, no journal key.
NativeDeviceAccess firstDeviceAccess(const NativeKeys::Material& material);

// Returns when `bootstrap` (creation frame and genesis checkpoint) is
// exactly the one `material` implies. Throws NativeFailure::validation
// ("NativeAccount", line) for every mismatch, grouped by check: 431 framing,
// 432 an item over 4 MiB, 436 frames other than the checkpoint's, 441
// identity, 446 enroll request, 451 enroll accept, 456 reference page, 473
// grant count, 474 grant length, 478 grant context, 484 grant keys, 490
// grant digest, 500 root record header, 505 root record reference, 518 root
// record contents. Passes through the byte reader's (short input, trailing
// bytes), statement reader's, hex decoder's and checkpoint verification's
// failures, and crypto::CryptoError for a grant or root record that does
// not open.
void verifyCreationFrame(const NativeBootstrap& bootstrap, const NativeKeys::Material& material);

}  // namespace riduve
