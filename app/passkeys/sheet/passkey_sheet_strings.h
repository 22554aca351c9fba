// Every text the passkey sheet shows.
#pragma once

#include <string_view>

namespace riduve::strings::passkeys {

inline constexpr std::string_view kSheetTitle = "Passkey";
// The dialog test repeats this text and the next three word for word, so a change here needs the
// same change there.
inline constexpr std::string_view kTouchSecurityKey = "Insert your security key and touch it.";
inline constexpr std::string_view kConfirmPasskey = "Confirm with your passkey.";
// Shown for a first request; kWrongPin takes its place when askPin is called with again set.
inline constexpr std::string_view kEnterPin = "Enter the PIN of your security key.";
inline constexpr std::string_view kWrongPin = "That PIN didn’t work. Enter the PIN of your security key.";
inline constexpr std::string_view kPinPlaceholder = "PIN";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kCancel = "Cancel";

}  // namespace riduve::strings::passkeys
