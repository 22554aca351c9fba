#include "shared/foundation/json_reader.h"

namespace riduve {

nlohmann::json readJson(std::string_view bytes) {
  return readingJson([&] { return nlohmann::json::parse(bytes); });
}

nlohmann::json readJson(crypto::ByteView bytes) {
  return readJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace riduve
