// How passkey work ends and what the user is told: the passkey layer's own
// errors, the failure card for any error a passkey operation can end with,
// and the progress card of each step of a ceremony.
//
// The texts are the product's own and fixed; every passkey screen (setup,
// the passkey settings, account deletion) shows them through this file
// only. A cancelled sheet shows nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "shared/account/passkey_names.h"  // NativePasskeyRefused

namespace riduve {

// The user closed the passkey sheet.
struct NativePasskeyCancelled : std::exception {
  const char* what() const noexcept override { return "passkey sheet cancelled"; }
};

// The sheet ended as cancelled 115 s or more after it opened (the system's
// own time-out also reports a cancellation).
struct NativePasskeySheetTimedOut : std::exception {
  const char* what() const noexcept override { return "passkey sheet timed out"; }
};

// The sheet failed for another reason; `code` is the platform's error code
// (1002 invalid answer, 1003 not handled, 1004 failed, 1005 not
// interactive).
struct NativePasskeySheetFailed : std::exception {
  static constexpr std::int64_t kInvalidAnswer = 1002;
  static constexpr std::int64_t kNotHandled = 1003;
  static constexpr std::int64_t kFailed = 1004;
  static constexpr std::int64_t kNotInteractive = 1005;

  explicit NativePasskeySheetFailed(std::int64_t failureCode) : code(failureCode) {}
  const char* what() const noexcept override { return "passkey sheet failed"; }
  std::int64_t code;
};

// A new passkey's PRF output did not open its recovery lock (the test
// unlock), or the service refused the passkey's proof during setup.
struct NativePasskeyUnlockFailed : std::exception {
  const char* what() const noexcept override { return "passkey did not pass the test unlock"; }
};

// The passkey's user handle names another account.
struct NativePasskeyWrongAccount : std::exception {
  const char* what() const noexcept override { return "passkey of another account"; }
};

// The authenticator returned no PRF output.
struct NativePasskeyNoPRF : std::exception {
  const char* what() const noexcept override { return "passkey returned no PRF output"; }
};

// A result or progress card of the passkey screens.
struct NativePasskeyCard {
  enum class Style { progress, success, failure, quiet };

  Style style = Style::progress;
  std::string headline;
  std::string detail;

  friend bool operator==(const NativePasskeyCard&, const NativePasskeyCard&) = default;
};

// What a running ceremony is doing. Equal by kind and app.
struct NativePasskeyActivity {
  enum class Kind { waiting, unlocking, testing, saving };

  Kind kind = Kind::waiting;
  // While waiting: the provider the sheet waits for, when known.
  std::optional<std::string> app;

  static NativePasskeyActivity waiting(std::optional<std::string> app = std::nullopt) {
    return {Kind::waiting, std::move(app)};
  }
  static NativePasskeyActivity unlocking() { return {Kind::unlocking, std::nullopt}; }
  static NativePasskeyActivity testing() { return {Kind::testing, std::nullopt}; }
  static NativePasskeyActivity saving() { return {Kind::saving, std::nullopt}; }

  // The progress card shown while the activity runs.
  NativePasskeyCard card() const;

  friend bool operator==(const NativePasskeyActivity&, const NativePasskeyActivity&) = default;
};

namespace NativePasskey {

// Whether `error` is a closed passkey sheet (NativePasskeyCancelled), which
// ends a passkey operation without anything to show.
bool isCancelled(const std::exception_ptr& error);

// The explanation of `error` for the user; nothing for a cancelled sheet
// (NativePasskeyCancelled), which shows nothing. Never throws; any error,
// of any type, has a text.
std::optional<std::string> failureText(const std::exception_ptr& error);

// A failure card with the error's short headline and failureText as its
// detail; nothing exactly when failureText gives nothing.
std::optional<NativePasskeyCard> failureHeadline(const std::exception_ptr& error);

}  // namespace NativePasskey
}  // namespace riduve
