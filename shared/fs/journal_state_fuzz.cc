// Stored journal states from an untrusted disk: decoding and validation
// refuse malformed input with their own failures, and a state that decodes
// encodes to a form that decodes to the same form.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/journal_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using State = riduve::NativeFSJournalRecords::State;
  try {
    auto state = State::decode(text);
    auto encoded = state.encode();
    if (State::decode(encoded).encode() != encoded) std::abort();
    // The state's own keys stand in for the device's, so the checks past
    // the key comparison are reached too.
    riduve::NativeFSJournalStore::validate(state, state.run, state.access);
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativeJsonTypeMismatch&) {
  } catch (const riduve::JsonReadError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
