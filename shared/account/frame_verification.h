// The device's check of a checkpoint before it relies on it.
//
// A checkpoint with histories is verified by replaying them (see
// checkpoint_verification.h). A checkpoint without histories is a genesis
// checkpoint, the one the account bootstrap produces and an installation
// stands on before it has read any history: its authority frame must be
// the account's first, naming exactly this device, signed by the recovery
// key; its catalog frame either the first (recovery-signed) or a later one
// signed by this device under that authority.
#pragma once

#include <string>
#include <vector>

#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"

namespace riduve::NativeCrypto {

// The 13 elements of the verified current catalog statement. No side
// effects. Throws NativeFailure:
// - a history checkpoint: the history verification's failures (invalidInput
//   when only one history is present);
// - validation ("NativeCrypto", 63) for a frame shorter than 65 bytes;
//   66 for an authority that is not this account's genesis or whose
//   signature fails; 70 for a roster that is not exactly this device's row
//   in compact form; 73 for a catalog of another account or epoch; 76 for a
//   first catalog not signed as the recovery key's; 78 for a later catalog
//   not signed as this device's;
// - invalidInput for a roster that is not an array of arrays of strings, or
//   a catalog number that is not canonical decimal;
// and passes the statement reader's, hex decoder's, JSON parser's and key
// loader's failures through.
std::vector<std::string> verifyCheckpoint(const NativeCheckpoint& checkpoint, const NativeDeviceAccess& access);

}  // namespace riduve::NativeCrypto
