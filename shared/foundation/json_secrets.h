// Records that hold secrets (the device's private keys, the account
// entropy) are written and read as JSON without a copy of a secret in
// memory that is released unwiped.
//
// The secret members never enter the JSON library: a record's JSON value
// holds an empty string in their place, and JsonSecrets carries them by
// path. Writing puts each one's Base64 straight into a text that wipes
// itself; reading moves each one out of such a text (decoding it straight
// into a wiping buffer, and blanking it in the text) before the rest is
// parsed. The text written is byte for byte the one the record's plain JSON
// gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/json_writer.h"

namespace riduve {

// A member's keys from the outermost object in. The views name literals or
// other text that outlives the JsonSecrets that holds them.
using JsonPath = std::vector<std::string_view>;

// The secret members of one record on its way to or from text. Not
// copyable: it holds secrets read, or views of the record's own.
class JsonSecrets {
 public:
  JsonSecrets() = default;
  JsonSecrets(const JsonSecrets&) = delete;
  JsonSecrets& operator=(const JsonSecrets&) = delete;

  // Writing: `bytes` (which must outlive the write) go at `path`, where the
  // value holds a placeholder string.
  void lend(JsonPath path, crypto::ByteView bytes);
  // Reading: the string at `path` is a secret to move out of the text.
  void expect(JsonPath path);
  // Reading: the bytes read at `path`. NativeFailure::invalidInput when the
  // value there was not a string of standard Base64, or there was none.
  crypto::SecretBytes take(const JsonPath& path);

  // For the writer and reader below. The secret lent for `path` (nullptr
  // elements stand for array elements), if any.
  const crypto::ByteView* lent(const std::vector<const std::string*>& path) const;
  // The index of the expected member at `path`, if any.
  std::optional<std::size_t> expected(const std::vector<std::string>& path) const;
  // Records what was read at the expected member `index`: its bytes, or
  // nothing for a value that is not Base64.
  void found(std::size_t index, std::optional<crypto::SecretBytes> bytes);
  // Forgets what was read below `prefix`, whose value a repeated key replaces.
  void forgetBelow(const std::vector<std::string>& prefix);

 private:
  struct Member {
    JsonPath path;
    bool lending = false;
    crypto::ByteView lent;
    std::optional<crypto::SecretBytes> bytes;  // read, and valid Base64
  };
  std::vector<Member> members_;
};

// platformJson of `value` into a wiping text, with the Base64 of each lent
// secret at its path in place of the string the value holds there.
crypto::SecretText platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order, const JsonSecrets& secrets);
crypto::SecretText platformJson(const nlohmann::json& value, JsonKeyOrder order, const JsonSecrets& secrets);

// readJson of `text` (same failures, same depth bound) after the string
// values at the expected paths are moved into `secrets` and replaced in
// `text` by empty strings. Where an object repeats a key, the last member
// counts, as it does for the parser.
nlohmann::json readJson(crypto::SecretText& text, JsonSecrets& secrets);

}  // namespace riduve
