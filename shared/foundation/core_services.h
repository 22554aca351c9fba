// What the native layer asks of the payload core: its limits, cached once
// per process, and identity validation with storage failures turned into
// POSIX errors.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/records.h"

namespace riduve::NativeCrypto {

// The core's nine limits, read from the core on first use (exactly once,
// also under concurrent first use) and unchanged afterwards.
const PayloadLimits& payloadLimits();

// Runs the core's identity validation on `identity`. A core storage failure
// throws PosixError (no space ENOSPC, permission denied EACCES, read-only
// EROFS, other EIO); any other failure rethrows `fallback` instead.
void validateCoreIdentity(const std::string& identity, std::exception_ptr fallback);

// The failure mapping of validateCoreIdentity around any core call.
void withCoreFailures(const std::function<void()>& call, std::exception_ptr fallback);

}  // namespace riduve::NativeCrypto
