#include "shared/foundation/json_secrets.h"

#include <algorithm>

#include "shared/foundation/base64.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

// The index of the quote that closes the string opening at `open`, or npos.
std::size_t stringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of a JSON string's body (quotes excluded) appended to
// `out`. Escapes of characters beyond ASCII, and malformed escapes, become
// '?': neither a key that names a secret nor Base64 has them, and the
// parser refuses what is malformed.
template <typename Text>
void unescape(std::string_view body, Text& out) {
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char escape = body[++i];
    switch (escape) {
      case '"': case '\\': case '/': out += escape; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int code = 0;
        for (std::size_t k = 1; k <= 4 && code >= 0; ++k) {
          const int digit = i + k < body.size() ? hexDigit(body[i + k]) : -1;
          code = digit < 0 ? -1 : code * 16 + digit;
        }
        out += code >= 0 && code < 0x80 ? static_cast<char>(code) : '?';
        i += std::min<std::size_t>(4, body.size() - 1 - i);
        break;
      }
      default: out += '?'; break;
    }
  }
}

// Whether a string's body is printable ASCII with well-formed escapes of
// ASCII characters only, as every Base64 text is. Anything else stays in the
// text for the parser to judge (invalid UTF-8, control characters, lone
// surrogates), so that a record reads here exactly as it does through the
// plain parser, even where a repeated key replaces the odd value; it cannot
// be a secret in any case.
bool movable(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c != '\\') continue;
    if (++i == body.size()) return false;
    switch (body[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        if (i + 4 >= body.size()) return false;
        int code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const int digit = hexDigit(body[i + k]);
          if (digit < 0) return false;
          code = code * 16 + digit;
        }
        if (code >= 0x80) return false;
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool startsWith(const JsonPath& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Moves the expected secrets out of `text`. Walks the text's structure
// without checking its syntax, which the parser does next: on text that is
// not JSON it stops where it can no longer follow.
void moveSecrets(crypto::SecretText& text, JsonSecrets& secrets) {
  struct Frame {
    bool object;
    std::string key;         // the current member's key
    std::size_t element = 0;  // the current element's index
  };
  std::vector<Frame> frames;
  bool expectKey = false;
  // The keys down to the current value; nothing inside an array, where no
  // expected secret is kept.
  const auto keys = [&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> path;
    for (const auto& frame : frames) {
      if (!frame.object) return std::nullopt;
      path.push_back(frame.key);
    }
    return path;
  };
  // The steps down to the current value, elements included.
  const auto steps = [&] {
    std::vector<JsonSecrets::Step> path;
    for (const auto& frame : frames) {
      path.push_back(frame.object ? JsonSecrets::Step{false, 0, frame.key} : JsonSecrets::Step{true, frame.element, {}});
    }
    return path;
  };
  // An empty string, then blanks to the end of the old one.
  const auto blank = [&](std::size_t open, std::size_t end) {
    text[open + 1] = '"';
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(open) + 2, text.begin() + static_cast<std::ptrdiff_t>(end) + 1,
              ' ');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '{':
        frames.push_back({true, {}});
        expectKey = true;
        break;
      case '[':
        frames.push_back({false, {}});
        expectKey = false;
        break;
      case '}':
      case ']':
        if (frames.empty()) return;
        frames.pop_back();
        expectKey = false;
        break;
      case ',':
        expectKey = !frames.empty() && frames.back().object;
        if (!frames.empty() && !frames.back().object) ++frames.back().element;
        break;
      case ':':
        expectKey = false;
        break;
      case '"': {
        const std::size_t end = stringEnd(text, i);
        if (end == std::string_view::npos) return;
        const std::string_view body = std::string_view(text).substr(i + 1, end - i - 1);
        if (expectKey && !frames.empty() && frames.back().object) {
          frames.back().key.clear();
          unescape(body, frames.back().key);
          if (auto path = keys()) secrets.forgetBelow(*path);
          secrets.forgetShelteredBelow(steps());
          expectKey = false;
        } else if (auto path = keys(); path && !path->empty() && secrets.expected(*path)) {
          const std::size_t index = *secrets.expected(*path);
          if (!movable(body)) {
            secrets.found(index, std::nullopt);
            i = end;
            break;
          }
          crypto::SecretText value;
          unescape(body, value);
          secrets.found(index, base64DecodeSecret(value));
          blank(i, end);
        } else if (!frames.empty() && frames.back().object && secrets.shelters(frames.back().key) && movable(body)) {
          crypto::SecretText value;
          unescape(body, value);
          secrets.sheltered(steps(), std::move(value));
          blank(i, end);
        }
        i = end;
        break;
      }
      default:
        break;
    }
  }
}

bool startsWithSteps(const std::vector<JsonSecrets::Step>& path, const std::vector<JsonSecrets::Step>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

template <typename Json>
void wipeAll(Json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      auto& text = value.template get_ref<typename Json::string_t&>();
      crypto::wipe(text.data(), text.size());
      return;
    }
    case nlohmann::json::value_t::array:
      for (auto& element : value) wipeAll(element);
      return;
    case nlohmann::json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Names are the container's keys and cannot be changed in place;
        // they name members, and no secret is kept in one.
        wipeAll(it.value());
      }
      return;
    default:
      return;
  }
}

}  // namespace

void JsonSecrets::lend(JsonPath path, crypto::ByteView bytes) {
  members_.push_back({std::move(path), true, bytes, std::nullopt});
}

void JsonSecrets::expect(JsonPath path) { members_.push_back({std::move(path), false, {}, std::nullopt}); }

crypto::SecretBytes JsonSecrets::take(const JsonPath& path) {
  for (auto& member : members_) {
    if (member.path == path && member.bytes) {
      crypto::SecretBytes bytes = std::move(*member.bytes);
      member.bytes.reset();
      return bytes;
    }
  }
  throw NativeFailure::invalidInput();
}

const crypto::ByteView* JsonSecrets::lent(const std::vector<const std::string*>& path) const {
  for (const auto& member : members_) {
    if (!member.lending || member.path.size() != path.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < path.size() && same; ++k) same = path[k] != nullptr && *path[k] == member.path[k];
    if (same) return &member.lent;
  }
  return nullptr;
}

std::optional<std::size_t> JsonSecrets::expected(const std::vector<std::string>& path) const {
  for (std::size_t index = 0; index < members_.size(); ++index) {
    const auto& member = members_[index];
    if (!member.lending && member.path.size() == path.size() && startsWith(member.path, path)) return index;
  }
  return std::nullopt;
}

void JsonSecrets::found(std::size_t index, std::optional<crypto::SecretBytes> bytes) {
  members_[index].bytes = std::move(bytes);
}

void JsonSecrets::forgetBelow(const std::vector<std::string>& prefix) {
  for (auto& member : members_) {
    if (!member.lending && startsWith(member.path, prefix)) member.bytes.reset();
  }
}

void JsonSecrets::shelter(std::vector<std::string_view> names) {
  shelteredNames_.insert(shelteredNames_.end(), names.begin(), names.end());
}

bool JsonSecrets::shelters(std::string_view name) const {
  return std::find(shelteredNames_.begin(), shelteredNames_.end(), name) != shelteredNames_.end();
}

void JsonSecrets::sheltered(std::vector<Step> path, crypto::SecretText text) {
  sheltered_.emplace_back(std::move(path), std::move(text));
}

void JsonSecrets::forgetShelteredBelow(const std::vector<Step>& prefix) {
  std::erase_if(sheltered_, [&](const auto& item) { return startsWithSteps(item.first, prefix); });
}

void JsonSecrets::restoreSheltered(nlohmann::json& value) {
  for (auto& [path, text] : sheltered_) {
    nlohmann::json* at = &value;
    for (const Step& step : path) {
      if (step.element ? !(at->is_array() && step.index < at->size()) : !(at->is_object() && at->contains(step.name))) {
        at = nullptr;
        break;
      }
      at = step.element ? &(*at)[step.index] : &(*at)[step.name];
    }
    // The value the parser kept is the string blanked for it; anything else
    // means a repeated key put another value there.
    if (at == nullptr || !at->is_string() || !at->get_ref<const std::string&>().empty()) continue;
    std::string& target = at->get_ref<std::string&>();
    target.reserve(text.size());  // one block, filled once
    target.append(text.data(), text.size());
  }
  sheltered_.clear();
}

WipedJson::WipedJson(nlohmann::ordered_json&& value) {
  value_ = nlohmann::json(value);
  wipeAll(value);
}

WipedJson& WipedJson::operator=(const WipedJson& other) {
  if (this != &other) {
    wipeAll(value_);
    value_ = other.value_;
  }
  return *this;
}

WipedJson& WipedJson::operator=(WipedJson&& other) noexcept {
  if (this != &other) {
    wipeAll(value_);
    value_ = std::move(other.value_);
  }
  return *this;
}

WipedJson::~WipedJson() { wipeAll(value_); }

void wipeStrings(nlohmann::json& value) noexcept { wipeAll(value); }
void wipeStrings(nlohmann::ordered_json& value) noexcept { wipeAll(value); }

nlohmann::ordered_json orderedCopy(const nlohmann::json& value) { return nlohmann::ordered_json(value); }

WipedJson readJson(crypto::SecretText& text, JsonSecrets& secrets) {
  requireJsonDepth(text);
  moveSecrets(text, secrets);
  WipedJson value(readJson(std::string_view(text)));
  secrets.restoreSheltered(value.get());
  return value;
}

}  // namespace riduve
