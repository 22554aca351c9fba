/*
 * Turns a parsed JSON value into compact text by one recursive walk that both the canonical and
 * the platform form share. The public functions choose a Style and an output type: std::string, or
 * crypto::SecretText when secrets are lent. Writer branches on the value's type and tracks the
 * path of keys as it descends, so that a string can be matched to a lent secret. Keys and string
 * values both go through appendString, so they are escaped alike.
 */
#include "shared/foundation/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "shared/foundation/base64.h"
#include "shared/foundation/json_secrets.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

struct Style {
  bool platform;  // "\/" and short control escapes; otherwise canonical
  bool sortKeys;
};

template <typename Out>
void appendNumber(Out& out, double value) {
  // NaN and the infinities have no JSON spelling, and std::to_chars would otherwise write them as
  // words.
  if (!std::isfinite(value)) throw NativeFailure::invalidInput();
  // The magnitude bound also keeps the cast within long long: 2.0 gives "2" and -3.0 gives "-3",
  // while 1e300 falls through to "1e+300".
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    out += std::to_string(static_cast<long long>(value)).c_str();
    return;
  }
  char buffer[64];
  // Without a precision argument to_chars gives the shortest text that reads back as the same
  // double, at most 24 characters, so the buffer suffices.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <typename Out>
void appendString(Out& out, std::string_view text, bool platform) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that need no escape are appended in runs: values can be
  // megabytes long, and a character at a time is slow in debug builds.
  const char* run = text.data();
  // The loop takes a reference because &c must point into `text` to mark where a run ends.
  for (const char& c : text) {
    // As unsigned, the bytes of non-ASCII UTF-8 are 0x80 or more and pass the 0x20 test; a signed
    // char would make them negative and escape them.
    auto byte = static_cast<unsigned char>(c);
    if (c != '"' && c != '\\' && !(platform && c == '/') && byte >= 0x20) continue;
    // For "a/b" in the platform style this appends "a", the switch adds "\/", and "b" is left to
    // the append after the loop.
    out.append(run, &c);
    run = &c + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      default:
        if (platform && (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')) {
          out += '\\';
          out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        }
    }
  }
  out.append(run, text.data() + text.size());
  out += '"';
}

// Writes one value into `out`; with `secrets`, a string at the path of a
// lent secret is written as that secret's Base64 instead.
template <typename Out>
struct Writer {
  Out& out;
  Style style;
  const JsonSecrets* secrets = nullptr;
  // The pointers refer to keys inside the value being written, so it must stay unchanged during
  // the walk.
  std::vector<const std::string*> path;  // object keys; nullptr for an array element

  template <typename Json>
  void write(const Json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(value.template get<std::int64_t>()).c_str();
        return;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(value.template get<std::uint64_t>()).c_str();
        return;
      case nlohmann::json::value_t::number_float:
        appendNumber(out, value.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        if (const crypto::ByteView* secret = secrets != nullptr ? secrets->lent(path) : nullptr) {
          crypto::SecretText text;
          appendBase64(text, *secret);
          // Base64 can contain "/", which the platform style must escape, so the secret takes the
          // same route as ordinary strings.
          appendString(out, text, style.platform);
        } else {
          appendString(out, value.template get_ref<const std::string&>(), style.platform);
        }
        return;
      case nlohmann::json::value_t::binary:
        throw NativeFailure::invalidInput();
      case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        // One nullptr serves the whole loop, so a path does not tell the elements of an array
        // apart.
        path.push_back(nullptr);
        for (const auto& element : value) {
          if (!first) out += ',';
          first = false;
          write(element);
        }
        path.pop_back();
        out += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        // Sorting iterators reorders the output without copying members or touching the value.
        std::vector<typename Json::const_iterator> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
        if (style.sortKeys) {
          // std::string compares bytes as unsigned, so "B" sorts before "a" and non-ASCII keys
          // come after both.
          std::sort(members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out += '{';
        bool first = true;
        for (const auto& member : members) {
          if (!first) out += ',';
          first = false;
          appendString(out, member.key(), style.platform);
          out += ':';
          path.push_back(&member.key());
          write(member.value());
          path.pop_back();
        }
        out += '}';
        return;
      }
    }
  }
};

template <typename Json>
std::string render(const Json& value, const Style& style) {
  std::string out;
  Writer<std::string>{out, style, nullptr, {}}.write(value);
  return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, bool platform) {
  appendString(out, text, platform);
}

// Neither overload sorts here, but nlohmann::json keeps its objects ordered by key, so only an
// ordered_json is written in insertion order.
std::string canonicalJson(const nlohmann::ordered_json& value) { return render(value, {false, false}); }
std::string canonicalJson(const nlohmann::json& value) { return render(value, {false, false}); }

std::string platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order) {
  return render(value, {true, order == JsonKeyOrder::sorted});
}
std::string platformJson(const nlohmann::json& value, JsonKeyOrder order) {
  return render(value, {true, order == JsonKeyOrder::sorted});
}

namespace {

template <typename Json>
crypto::SecretText renderLending(const Json& value, JsonKeyOrder order, const JsonSecrets& secrets) {
  // The writer appends straight to the wiping text, so the finished JSON never sits in a plain
  // std::string.
  crypto::SecretText out;
  Writer<crypto::SecretText>{out, {true, order == JsonKeyOrder::sorted}, &secrets, {}}.write(value);
  return out;
}

}  // namespace

crypto::SecretText platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order, const JsonSecrets& secrets) {
  return renderLending(value, order, secrets);
}
crypto::SecretText platformJson(const nlohmann::json& value, JsonKeyOrder order, const JsonSecrets& secrets) {
  return renderLending(value, order, secrets);
}

}  // namespace riduve
