#include "shared/foundation/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

struct Style {
  bool platform;  // "\/" and short control escapes; otherwise canonical
  bool sortKeys;
};

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) throw NativeFailure::invalidInput();
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    out += std::to_string(static_cast<long long>(value));
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <typename Json>
void write(std::string& out, const Json& value, const Style& style) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      appendNumber(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJsonString(out, value.template get_ref<const std::string&>(), style.platform);
      return;
    case nlohmann::json::value_t::binary:
      throw NativeFailure::invalidInput();
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(out, element, style);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<typename Json::const_iterator> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
      if (style.sortKeys) {
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.key() < b.key(); });
      }
      out += '{';
      bool first = true;
      for (const auto& member : members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, member.key(), style.platform);
        out += ':';
        write(out, member.value(), style);
      }
      out += '}';
      return;
    }
  }
}

template <typename Json>
std::string render(const Json& value, const Style& style) {
  std::string out;
  write(out, value, style);
  return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, bool platform) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += platform ? "\\/" : "/"; break;
      default:
        if (platform && (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')) {
          out += '\\';
          out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string canonicalJson(const nlohmann::ordered_json& value) { return render(value, {false, false}); }
std::string canonicalJson(const nlohmann::json& value) { return render(value, {false, false}); }

std::string platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order) {
  return render(value, {true, order == JsonKeyOrder::sorted});
}
std::string platformJson(const nlohmann::json& value, JsonKeyOrder order) {
  return render(value, {true, order == JsonKeyOrder::sorted});
}

}  // namespace riduve
