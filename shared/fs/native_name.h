// Item names: the one place that decides whether two names are the same.
//
// Names compare as strings under Unicode canonical equivalence and case-
// sensitively: a precomposed "é" equals "e" followed by a combining acute,
// "A" never equals "a". Every comparison, hash, order and prefix or suffix
// test of names goes through here, on the names' NFC forms (ICU). "String
// order" of names is the code-point order of the NFC forms, which is the
// byte order of their UTF-8.
//
// Malformed UTF-8 cannot come from the journal (its JSON reader refuses
// it); should it reach here, each bad sequence stands for U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace riduve::NativeName {

// The NFC form of `name` in UTF-8; ASCII is returned as it is.
std::string canonical(std::string_view name);

// Canonically equivalent, case-sensitive.
bool equal(std::string_view a, std::string_view b);
// Code-point order of the NFC forms.
bool less(std::string_view a, std::string_view b);
// Whether `name` begins (ends) with `affix` as whole characters: "e"
// followed by a combining accent does not begin with "e".
bool hasPrefix(std::string_view name, std::string_view affix);
bool hasSuffix(std::string_view name, std::string_view affix);

// A hidden name: begins with ".".
bool isHidden(std::string_view name);
// The temporary name of an atomic save: the whole name matches
// `.+\.sb-[0-9a-f]{8}-[A-Za-z0-9]{6}` (case-sensitive; "." matches any
// character but a line terminator).
bool isAtomicSaveTemporary(std::string_view name);

// Hidden or an atomic-save temporary name: never shown, never reported.
inline bool isHiddenOrTemporary(std::string_view name) { return isHidden(name) || isAtomicSaveTemporary(name); }

// For hashed containers keyed by names: equal names hash equal.
struct Hash {
  std::size_t operator()(std::string_view name) const;
};
struct Equal {
  bool operator()(std::string_view a, std::string_view b) const { return equal(a, b); }
};

}  // namespace riduve::NativeName
