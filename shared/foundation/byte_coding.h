// The small codings that statements and byte formats share: lower-case hex,
// canonical decimal integers, big-endian integers, and the file-name check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::NativeProfile {

// Lower-case hex of `bytes`, two digits per byte.
std::string hex(crypto::ByteView bytes);

// One two-digit lower-case hex text per byte; callers join them.
std::vector<std::string> hexStrings(crypto::ByteView bytes);

// Decodes lower-case hex. Call it qualified (NativeProfile::data), so that
// argument-dependent lookup cannot pick std::data.
// The text must have an even length of at most
// 131,072 characters, and exactly 2 * count when a count is given, else
// validation ("NativeProfile", 102); a character other than 0-9 a-f is
// validation ("NativeProfile", 103).
crypto::Bytes data(std::string_view hex, std::optional<std::size_t> count = std::nullopt);
// The same decoding straight into wiped storage, for a key written as hex.
crypto::SecretBytes secretData(std::string_view hex, std::size_t count);

// The decimal rendering of a value: digits only, no sign for unsigned, no
// leading zero unless the value is 0.
std::string decimal(std::uint64_t value);
std::string decimal(std::int64_t value);

// The value whose rendering is exactly `text`, or nothing ("05", "+5", "5 ",
// "" and out-of-range texts are nothing). The signed form accepts "-5".
std::optional<std::uint64_t> canonicalUInt64(std::string_view text);
std::optional<std::int64_t> canonicalInt64(std::string_view text);

// `value` in `width` bytes, most significant first. The caller guarantees
// that width is 1, 2, 4 or 8 and that the value fits.
crypto::Bytes bigEndian(std::uint64_t value, int width);

// True for 1..255 bytes of UTF-8 that are not "." or "..", holding no byte
// below 0x20, no 0x7F and none of '/', ':' and '\\'.
bool isValidName(std::string_view name);

}  // namespace riduve::NativeProfile
