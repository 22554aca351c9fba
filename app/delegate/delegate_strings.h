// The texts of the application delegate's alerts and of the login-startup
// report, in one place.
#pragma once

#include <string_view>

#include "app/shell/login_startup.h"

namespace riduve {

// These constants are views of string literals, which live as long as the program, so a view can
// be kept or passed on without a copy. Where an alert has both a title and a text here, the two
// share a name stem.
inline constexpr std::string_view kCouldNotOpenTitle = "Riduve couldn’t open";
inline constexpr std::string_view kCouldNotOpenText =
    "Saved setup, keys and pending work remain unchanged. Close Riduve and try again.";

inline constexpr std::string_view kCouldNotQuitTitle = "Riduve couldn’t quit";
// The pieces of a split literal are joined as they stand: the space before the closing quote is
// what keeps “quitting” and “again” apart.
inline constexpr std::string_view kCouldNotQuitText =
    "Close files open from Riduve and wait for any setup or account operation to finish, then try quitting "
    "again. Pending changes remain on this computer.";

inline constexpr std::string_view kUpdateNotYetTitle = "Riduve couldn’t install the update yet";

inline constexpr std::string_view kManualUpdateTitle = "Quit Riduve for the update?";
inline constexpr std::string_view kManualUpdateText =
    "Riduve will disconnect volume access and quit. The installer will continue only if saved changes and account "
    "access are ready.";

inline constexpr std::string_view kSignOutTitle = "Sign out of Riduve?";
inline constexpr std::string_view kSignOutAnywayTitle = "Sign out anyway?";

// What login startup does now, by the login item's status.
constexpr std::string_view loginStartupText(LoginItemStatus status) {
  // There is no default case, so that a compiler that checks switches over enumerations can point
  // out a status added later without a text.
  switch (status) {
    case LoginItemStatus::notRegistered:
      return "Off. Open Riduve yourself.";
    case LoginItemStatus::enabled:
      return "Riduve will start quietly in the system tray when you log in.";
    case LoginItemStatus::requiresApproval:
      return "Startup needs approval. Check “Launch Riduve at login”.";
    case LoginItemStatus::notFound:
      return "The system cannot find this app for login startup. Keep Riduve installed, then try again.";
  }
  // Reached only by a value that none of the cases names.
  return "Login startup status is unavailable. Check “Launch Riduve at login”.";
}

}  // namespace riduve
