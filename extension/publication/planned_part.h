// The check a ranged part read makes of the admitted collection's payload
// plans before anything is asked of the service.
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"
#include "shared/storage/collection.h"

namespace riduve {

// Passes when part `partID` is named, with the length `partLength`, by
// exactly one row of the collection's payload plans. Each plan must be kept
// under its own payload id and its part table be compact JSON of rows of
// three texts. Failures are NativeFailure validation (NativeStorageClient
// unit): kPlanKey, kPlanRows, kPlanRow, kPlanPartLength, kPlanPartCount; a
// table of another shape is invalidInput; the plan reader's and the JSON
// reader's failures pass through.
void requirePlannedPart(const NativeCollection& collection, crypto::ByteView partID, std::int64_t partLength);

}  // namespace riduve
