// The one reader of JSON that arrives as untrusted bytes: statements, rosters,
// service replies, stored records and the run configuration.
//
// Whatever the JSON library throws while bytes are read (a syntax error, a
// number too large to hold such as 170e2771586, a value of the wrong type met
// while a reader walks the result) leaves here as JsonReadError, so no caller
// needs to know the library, and a failure that is neither JsonReadError nor
// NativeFailure is a fault.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"

namespace riduve {

// The bytes are not JSON that this reader can hold. Carries the library's
// diagnostic text, which is not for users, and the stored record the bytes
// came from when a reader of stored records names it (readingRecord).
class JsonReadError : public std::runtime_error {
 public:
  explicit JsonReadError(const std::string& what, std::string record = "")
      : std::runtime_error(what), record_(std::move(record)) {}

  // Where a user finds the damaged record (a file's path, a keychain
  // item's name); empty for bytes that came as an answer.
  const std::string& record() const { return record_; }

 private:
  std::string record_;
};

// Arrays and objects nest at most this deep in JSON that is read: the
// records of the system need a handful of levels, and code that walks or
// copies a value recursively must not run out of stack on hostile input.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Throws JsonReadError when arrays and objects in `bytes` nest deeper than
// kMaxJsonDepth. Checks nothing else; cheap enough to run before any parse.
void requireJsonDepth(std::string_view bytes);

// Parses `bytes` as one JSON value, refusing nesting deeper than
// kMaxJsonDepth before anything is built. Throws JsonReadError.
nlohmann::json readJson(std::string_view bytes);
nlohmann::json readJson(crypto::ByteView bytes);

// Runs `read` (which parses or walks JSON from untrusted bytes) and turns any
// exception of the JSON library it throws into JsonReadError; every other
// exception passes unchanged.
template <typename Read>
std::invoke_result_t<Read> readingJson(Read&& read) {
  try {
    return read();
  } catch (const nlohmann::json::exception& error) {
    throw JsonReadError(error.what());
  }
}

// readingJson for the bytes of the stored record `record`: a JsonReadError
// leaves naming it, so that a user can be told which record is damaged.
template <typename Read>
std::invoke_result_t<Read> readingRecord(const std::string& record, Read&& read) {
  try {
    return readingJson(std::forward<Read>(read));
  } catch (const JsonReadError& error) {
    throw JsonReadError(error.what(), record);
  }
}

}  // namespace riduve
