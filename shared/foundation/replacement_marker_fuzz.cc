// The update-marker reader and the settlement over any bytes: parsing and
// every decision either succeed or refuse with a POSIX error or a JSON
// error, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/foundation/json_reader.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/replacement_access.h"

namespace {

const nlohmann::json& record() {
  static const nlohmann::json current = {
      {"version", 1},
      {"path", "/opt/riduve/bin"},
      {"bundle", "app.riduve.Riduve"},
      {"build", "12"},
      {"group", "group.app.riduve.Riduve"},
      {"environment", "production"},
      {"digests",
       {{"app.riduve.Riduve", std::string(64, 'a')}, {"app.riduve.Riduve.fs", std::string(64, 'b')}}}};
  return current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)riduve::NativeReplacementAccess::parseMarker(bytes);
  } catch (const riduve::PosixError&) {
  } catch (const nlohmann::json::exception&) {
  }
  // Settlement only meets markers that were read, which nest no deeper
  // than the reader accepts.
  try {
    riduve::requireJsonDepth(bytes);
  } catch (const riduve::JsonReadError&) {
    return 0;
  }
  const nlohmann::json marker = nlohmann::json::parse(bytes, nullptr, false);
  if (marker.is_discarded() || !marker.is_object()) return 0;
  try {
    (void)riduve::NativeReplacementAccess::recoveryTarget(marker, record());
  } catch (const riduve::PosixError&) {
  }
  for (const auto& manual : {std::optional<nlohmann::json>(), std::optional<nlohmann::json>(marker)}) {
    try {
      (void)riduve::NativeReplacementAccess::settle(marker, record(), manual);
    } catch (const riduve::PosixError&) {
    }
  }
  return 0;
}
