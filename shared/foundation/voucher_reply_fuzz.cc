// Any input is either refused with the readers' own failures or read into a
// value that writes back to exactly what was read: a voucher-check reply (the
// frame and account fixed), a typed voucher code, a run configuration.
#include <cstdint>
#include <cstdlib>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/voucher.h"

namespace {

riduve::crypto::Bytes frame() {
  std::vector<riduve::crypto::Bytes> items(12, riduve::crypto::Bytes{'x'});
  std::string request = riduve::NativeProfile::statement("riduve-account-v1", "enroll-request", {"c", "d", "w", "1800000300"});
  items[4].assign(request.begin(), request.end());
  return riduve::NativeProfile::pack(1, items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const riduve::crypto::Bytes creationFrame = frame();
  static const riduve::crypto::Bytes account(32, 0xab);
  static riduve::ManualClock clock;
  riduve::crypto::ByteView input(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    riduve::NativeCreationResolution::fromVoucherCheck(input, creationFrame, account, clock);
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  try {
    std::string code = riduve::NativeEndpoint::normalizedVoucherCode(text);
    if (code.size() != 20 || riduve::NativeEndpoint::normalizedVoucherCode(code) != code) std::abort();
  } catch (const riduve::NativeFailure&) {
  }
  try {
    auto configuration = riduve::NativeOnboardingConfiguration::decode(input);
    auto again = riduve::NativeOnboardingConfiguration::decode(riduve::crypto::bytes_of(configuration.encoded()));
    if (!(again.runID == configuration.runID) || !(again.endpoint == configuration.endpoint) ||
        again.environment != configuration.environment) {
      std::abort();
    }
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}
