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
//
// Records that keep many keys in their JSON (the keys of the objects a
// catalog references, the catalog pages that hold them) use the JSON value
// itself, as a WipedJson: the reader keeps the members named as sheltered
// out of the parser and puts their text back into the parsed value, whose
// strings are all wiped when it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/json_writer.h"

namespace riduve {

// A JSON value whose strings are wiped when it is released or replaced,
// for values that hold secrets as text. Copies are WipedJson too; take
// the value out only by reference.
class WipedJson {
 public:
  WipedJson() = default;
  // Implicit, as a plain value's assignment is.
  WipedJson(const nlohmann::json& value) : value_(value) {}                // NOLINT
  WipedJson(nlohmann::json&& value) noexcept : value_(std::move(value)) {}  // NOLINT
  // Converts the value a writer was given, then wipes it.
  WipedJson(nlohmann::ordered_json&& value);  // NOLINT
  WipedJson(const WipedJson& other) : value_(other.value_) {}
  WipedJson(WipedJson&& other) noexcept : value_(std::move(other.value_)) {}
  WipedJson& operator=(const WipedJson& other);
  WipedJson& operator=(WipedJson&& other) noexcept;
  ~WipedJson();

  const nlohmann::json& get() const { return value_; }
  nlohmann::json& get() { return value_; }
  const nlohmann::json& operator*() const { return value_; }
  const nlohmann::json* operator->() const { return &value_; }
  // Only a value that lives on converts; a temporary's would be a copy
  // that is released unwiped.
  operator const nlohmann::json&() const& { return value_; }
  operator const nlohmann::json&() const&& = delete;

  friend bool operator==(const WipedJson& a, const WipedJson& b) { return a.value_ == b.value_; }

 private:
  nlohmann::json value_;
};

// Wipes every string value of `value`, leaving the shape. Member names stay:
// no secret is kept in one.
void wipeStrings(nlohmann::json& value) noexcept;
void wipeStrings(nlohmann::ordered_json& value) noexcept;

// The same value as plain JSON, for a value built to be written: only
// strings and numbers are copied, with no text of it left behind.
nlohmann::ordered_json orderedCopy(const nlohmann::json& value);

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

  // Reading: the string values of members with these names, at any depth
  // and within arrays, never reach the parser: they go back into the parsed
  // value, which readJson returns as a WipedJson.
  void shelter(std::vector<std::string_view> names);

  // For the reader below. One step of the path to a value: an object's
  // member or an array's element.
  struct Step {
    bool element = false;
    std::size_t index = 0;  // an element's
    std::string name;       // a member's
    friend bool operator==(const Step&, const Step&) = default;
  };
  bool shelters(std::string_view name) const;
  void sheltered(std::vector<Step> path, crypto::SecretText text);
  // Forgets what was sheltered below `prefix`, whose value a repeated key
  // replaces.
  void forgetShelteredBelow(const std::vector<Step>& prefix);
  // Puts the sheltered texts back where `value` holds an empty string.
  void restoreSheltered(nlohmann::json& value);

 private:
  struct Member {
    JsonPath path;
    bool lending = false;
    crypto::ByteView lent;
    std::optional<crypto::SecretBytes> bytes;  // read, and valid Base64
  };
  std::vector<Member> members_;
  std::vector<std::string_view> shelteredNames_;
  std::vector<std::pair<std::vector<Step>, crypto::SecretText>> sheltered_;
};

// platformJson of `value` into a wiping text, with the Base64 of each lent
// secret at its path in place of the string the value holds there.
crypto::SecretText platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order, const JsonSecrets& secrets);
crypto::SecretText platformJson(const nlohmann::json& value, JsonKeyOrder order, const JsonSecrets& secrets);

// readJson of `text` (same failures, same depth bound) after the string
// values at the expected paths, and those of sheltered members, are moved
// into `secrets` and replaced in `text` by empty strings; the sheltered
// ones are back in the value returned. Where an object repeats a key, the
// last member counts, as it does for the parser.
WipedJson readJson(crypto::SecretText& text, JsonSecrets& secrets);

}  // namespace riduve
