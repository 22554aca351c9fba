// Unpacking refuses malformed packages with its own failures; whatever it
// accepts packs back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the expected kind and count.
  std::uint8_t kind = data[0];
  int count = data[1] % 16;
  riduve::crypto::ByteView package(data + 2, size - 2);
  try {
    auto items = riduve::NativeProfile::unpack(package, kind, count, 1 << 16);
    auto again = riduve::NativeProfile::pack(kind, items);
    if (again.size() != package.size() || !std::equal(again.begin(), again.end(), package.begin())) {
      std::abort();
    }
  } catch (const riduve::NativeFailure&) {
  }
  return 0;
}
