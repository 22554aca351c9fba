// Status reports from the daemon's control socket: decoding refuses
// malformed input with its own failures, and a report that decodes encodes
// to a form that decodes to the same form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/fs_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using riduve::NativeFSStatus;
  try {
    auto status = NativeFSStatus::decode(text);
    auto encoded = status.encode();
    if (NativeFSStatus::decode(encoded).encode() != encoded) std::abort();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}
