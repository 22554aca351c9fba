// Any registration answer is either read or refused with the parser's own
// failures; nothing else may escape, and nothing may crash. The credential
// id is that of the seeds (bytes 1 to 16), so mutations of a seed reach the
// key and the checks after it.
#include <cstdint>

#include "app/passkeys/passkey_credential.h"
#include "shared/foundation/native_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const riduve::crypto::Bytes id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  try {
    const auto credential = riduve::NativePasskeyCredential::fromAttestation({data, size}, id, false);
    if (credential.publicKey.size() != 32 && credential.publicKey.size() != 65) __builtin_trap();
    (void)credential.providerName();
  } catch (const riduve::NativeFailure&) {
  }
  return 0;
}
