/*
 * Splits an absolute URL into its parts and builds longer URLs from an existing one. Parsing cuts
 * pieces off in a fixed order and gives nullopt at the first malformed one; nothing is
 * percent-decoded or changed in case. appendingPath edits the stored text and parses it again, so
 * its result meets the same rules.
 */
#include "platform/http/url.h"

#include <cctype>

namespace riduve {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  Url url;
  url.text_ = std::string(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  url.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last '@' ends the user info: "a@b@h" has user "a@b" and host "h".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::size_t split = userinfo.find(':');
      url.user_ = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password_ = std::string(userinfo.substr(split + 1));
    }
    std::string_view portText;
    bool hasPort = false;
    // Colons inside brackets belong to the address: "[::1]:80" gives host "[::1]", brackets kept,
    // and port 80.
    if (!authority.empty() && authority.front() == '[') {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host_ = std::string(authority.substr(0, close + 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      std::size_t split = authority.find(':');
      url.host_ = std::string(authority.substr(0, split));
      if (split != std::string_view::npos) {
        hasPort = true;
        portText = authority.substr(split + 1);
      }
    }
    if (hasPort) {
      // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
      // check. A bare "h:" is refused.
      if (portText.empty() || portText.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portText) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = port;
    }
  } else {
    url.path_ = std::string(rest);
  }
  return url;
}

std::optional<Url> Url::appendingPath(std::string_view components) const {
  std::string base = text_;
  std::size_t cut = base.find_first_of("?#");
  if (cut != std::string::npos) base.resize(cut);
  while (!components.empty() && components.front() == '/') components.remove_prefix(1);
  if (base.empty() || base.back() != '/') base += '/';
  return parse(base + std::string(components));
}

}  // namespace riduve
