/*
 * Gives the keychain enums their fixed texts and builds the error that carries them.
 */
#include "platform/keychain/keychain.h"

namespace riduve {

std::string_view to_string(KeychainAccessibility accessibility) {
  switch (accessibility) {
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly: return "after-first-unlock-this-device-only";
    case KeychainAccessibility::whenUnlockedThisDeviceOnly: return "when-unlocked-this-device-only";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "when-unlocked-this-device-only";
}

std::string_view to_string(KeychainError::Code code) {
  switch (code) {
    case KeychainError::Code::locked: return "locked";
    case KeychainError::Code::refused: return "refused";
    case KeychainError::Code::io: return "io";
    case KeychainError::Code::service: return "service";
  }
  return "service";
}

// Code::io with detail "open device" becomes status 3 and the text "keychain io: open device".
KeychainError::KeychainError(Code code, const std::string& detail, int errnoValue)
    : SecurityFailure(static_cast<std::int64_t>(code), "keychain " + std::string(to_string(code)) + ": " + detail), code_(code), errno_(errnoValue) {}

}  // namespace riduve
