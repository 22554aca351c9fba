// The stored activity record as the store reads it after opening the file:
// JSON bytes that either give a checked log or are refused with the
// reader's own failures. What reads writes back to the same log.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/status/activity_store.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  riduve::RiduveActivityLog log;
  try {
    log = riduve::RiduveActivityStore::decodeRecord(bytes);
  } catch (const riduve::NativeFailure&) {
    return 0;
  } catch (const riduve::JsonReadError&) {
    return 0;
  }
  const std::string again = riduve::RiduveActivityStore::encodeRecord(log);
  if (riduve::RiduveActivityStore::decodeRecord(again) != log) std::abort();
  (void)log.recent();
  return 0;
}
