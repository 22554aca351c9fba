/*
 * Joins an account id with a random tail into a passkey's user handle, and takes the id back out
 * of one. Both directions share the two sizes below.
 */
#include "app/passkeys/user_handle.h"

#include "shared/account/passkey_names.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativePasskey {
namespace {

constexpr std::size_t kAccountSize = 32;
constexpr std::size_t kTailSize = 16;

}  // namespace

crypto::Bytes newUserHandle(crypto::ByteView account) {
  if (account.size() != kAccountSize) throw NativeFailure::validation(kUnit, kHandleAccountLength);
  crypto::Bytes handle(account.begin(), account.end());
  const crypto::Bytes tail = NativeProfile::randomBytes(kTailSize);
  handle.insert(handle.end(), tail.begin(), tail.end());
  return handle;
}

std::optional<crypto::Bytes> accountID(crypto::ByteView userHandle) {
  // Checking the length first keeps the 32-byte copy below inside the view; 0, 31 or 40 bytes give
  // nothing.
  if (userHandle.size() != kAccountSize && userHandle.size() != kAccountSize + kTailSize) return std::nullopt;
  return crypto::Bytes(userHandle.begin(), userHandle.begin() + kAccountSize);
}

}  // namespace riduve::NativePasskey
