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

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"

namespace riduve {

// The bytes are not JSON that this reader can hold. Carries the library's
// diagnostic text; not for users.
class JsonReadError : public std::runtime_error {
 public:
  explicit JsonReadError(const std::string& what) : std::runtime_error(what) {}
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

}  // namespace riduve
