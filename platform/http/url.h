// An absolute URL, split into its parts (scheme, user, password, host,
// port, path, query, fragment) without any normalisation, so that checks can
// compare exactly what was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace riduve {

class Url {
 public:
  // Parses an absolute URL ("scheme:" then, optionally, "//authority").
  // Nothing for relative references, characters outside printable ASCII or
  // a blank, an empty or non-numeric port, or a port above 65535.
  static std::optional<Url> parse(std::string_view text);

  // The text as given.
  const std::string& absolute() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // The host as written; an IPv6 literal keeps its brackets ("[::1]").
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // This URL with `components` ("native/account") appended to its path as
  // path components: one "/" between, whether or not the path ends in one.
  // Query and fragment are dropped. Nothing when the result does not parse.
  std::optional<Url> appendingPath(std::string_view components) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace riduve
