// The recovery attempt's JSON reader and its checks refuse malformed input
// with their own failures; a record that reads writes back to the same JSON.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "platform/crypto/error.h"
#include "shared/account/recovery_attempt.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const riduve::NativeRecoveryAttempt attempt = riduve::NativeRecoveryAttempt::fromJson(riduve::readJson(text));
    const nlohmann::ordered_json written = attempt.toJson();
    if (riduve::NativeRecoveryAttempt::fromJson(riduve::readJson(written.dump())).toJson() != written) std::abort();
    try {
      (void)attempt.enrollmentExpiry();
    } catch (const riduve::NativeFailure&) {
    } catch (const riduve::JsonReadError&) {
    }
    attempt.validate();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativeStorageFailure&) {
  } catch (const riduve::crypto::CryptoError&) {
  } catch (const std::invalid_argument&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}
