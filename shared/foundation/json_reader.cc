#include "shared/foundation/json_reader.h"

namespace riduve {

namespace {

// Whether arrays and objects in the JSON text nest deeper than `limit`,
// counting only brackets outside strings. The syntax is left to the parser.
bool nestsDeeperThan(std::string_view bytes, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

void requireJsonDepth(std::string_view bytes) {
  if (nestsDeeperThan(bytes, kMaxJsonDepth)) {
    throw JsonReadError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
}

nlohmann::json readJson(std::string_view bytes) {
  requireJsonDepth(bytes);
  return readingJson([&] { return nlohmann::json::parse(bytes); });
}

nlohmann::json readJson(crypto::ByteView bytes) {
  return readJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace riduve
