// Canonical statements: the signed messages of the system.
//
// A statement is a compact JSON array of at least three printable-ASCII
// strings: [label, production origin, purpose, fields...], with "/" written
// unescaped and no whitespace. Its byte form is exact, so a signature over
// it can be checked by anyone who rebuilds the array, and the reader refuses
// every form the writer would not produce.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::NativeProfile {

// Element 1 of every statement in every environment, the local development
// service included.
inline constexpr std::string_view productionOrigin = "https://riduve.invalid";

// The canonical bytes of [label, productionOrigin, purpose, fields...].
std::string statement(std::string_view label, std::string_view purpose,
                      const std::vector<std::string>& fields);

// The canonical bytes of `elements` as given (no origin inserted).
std::string canonicalArray(const std::vector<std::string>& elements);

// Reads a statement and returns its `count` elements. Checks, in order:
// empty, longer than maxBytes, or a byte outside 0x20..0x7E: validation
// ("NativeProfile", 110); not JSON: JsonReadError; not a flat
// array of strings: invalidInput; wrong count, label, origin or purpose, or
// bytes other than the canonical writer's: validation ("NativeProfile", 112).
std::vector<std::string> parseStatement(crypto::ByteView bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes);
std::vector<std::string> parseStatement(std::string_view bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes);

// For a statement that carries a secret: its elements as views into `bytes`,
// so nothing of it is copied out of the caller's wiped storage. Makes the
// byte checks and, for an array of quoted texts without any backslash, the
// element checks of parseStatement, with the same failures. Returns nothing
// for every other input; parseStatement then gives that input's answer.
std::optional<std::vector<std::string_view>> statementInPlace(std::string_view bytes, std::string_view label,
                                                             std::string_view purpose, std::size_t count,
                                                             std::size_t maxBytes);

}  // namespace riduve::NativeProfile
