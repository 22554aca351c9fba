// Names of conflict copies: "stem (conflict XXXXXXXX).ext", where XXXXXXXX
// are the first eight upper-case hex digits of a fresh random UUID.
//
// The result never exceeds 255 UTF-8 bytes and cuts only between whole
// user-perceived characters (grapheme clusters): an extension part longer
// than 64 bytes (dot included) loses characters from its end, then the stem
// loses characters from its end until everything fits. The extension is
// the text after the last dot, unless that dot begins the name or ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/fs/journal_records.h"

namespace riduve {

namespace NativeConflictName {

// Eight upper-case hex digits of a fresh random UUID.
std::string randomTag();

// `name` with its last user-perceived character removed ("" stays "").
std::string dropLastCharacter(std::string_view name);

// A conflict name for `name` that no linked entry of `entries` in folder
// `parent` bears (compared under canonical equivalence); `tag` gives the
// eight-character tag of each attempt.
std::string make(std::string_view name, const std::vector<NativeFSJournalRecords::Entry>& entries,
                 std::uint64_t parent, const std::function<std::string()>& tag = randomTag);

}  // namespace NativeConflictName

}  // namespace riduve
