// Any input either is refused with the reader's own failures or is a
// statement whose canonical form is exactly the input.
#include <cstdint>
#include <cstdlib>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/payload_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  riduve::crypto::ByteView input(data, size);
  try {
    auto elements = riduve::NativeProfile::parseStatement(input, "riduve-account-v1", "device", 6, 65536);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (riduve::NativeProfile::canonicalArray(elements) != text) std::abort();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  try {
    (void)riduve::NativePayloadEntry::fromStatement(input);
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}
