// A passkey name as the user typed it, made fit to seal where it can be.
#pragma once

#include <string>
#include <string_view>

namespace riduve::NativePasskey {

// Trims white space and line breaks (Unicode White_Space) from both ends,
// removes every U+0000, then shortens the name to at most 64 UTF-8 bytes by
// dropping whole characters (grapheme clusters) from its end, so the result
// may be shorter than 64 bytes. The result can still be empty; callers judge
// it with isValidName. Bytes that are not UTF-8 become U+FFFD.
std::string cleanName(std::string_view typed);

}  // namespace riduve::NativePasskey
