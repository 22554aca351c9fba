// Decoding a collection from JSON, as a journal state or prepared mutation
// holds it. Whatever decodes must encode and decode again to an equal
// collection.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  try {
    const auto json = readJson(std::string_view(reinterpret_cast<const char*>(data), size));
    const NativeCollection collection = NativeCollection::fromJson(json);
    const auto again = NativeCollection::fromJson(readJson(canonicalJson(collection.toJson())));
    if (!(again == collection)) __builtin_trap();
  } catch (const NativeFailure&) {
  } catch (const NativeJsonTypeMismatch&) {
  } catch (const JsonReadError&) {
  }
  return 0;
}
