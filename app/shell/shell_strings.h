// Every text the application shell shows, exactly as the product words it
// (UTF-8; the ’ “ ” … → of the texts are part of them). Widget code takes
// its visible texts from here and from the other subsystems' tables, never
// from literals of its own.
#pragma once

#include <string_view>

namespace riduve::strings::shell {

inline constexpr std::string_view kOK = "OK";

// Shown in place of a version that the bundle does not give.
inline constexpr std::string_view kMissingValue = "—";

// The file-system settings cannot be opened for the user. On Linux there is
// no such settings screen: the alert says how to make FUSE usable instead.
inline constexpr std::string_view kFileSystemSettingsFailedTitle = "Riduve couldn’t open FUSE";
inline constexpr std::string_view kFileSystemSettingsFailedInformative =
    "Riduve needs FUSE to show your files. Install the fuse3 package and make sure /dev/fuse can be opened "
    "by your user, then open Riduve again.";

// Login startup.
inline constexpr std::string_view kLoginStartupFailedPrefix = "Couldn’t change login startup: ";

// Software updates.
inline constexpr std::string_view kUpdatesUnavailable = "Updates are unavailable in this build.";
inline constexpr std::string_view kCheckForUpdatesMenu = "Check for Updates…";
inline constexpr std::string_view kUpdatePreparationFailed = "Riduve couldn’t prepare the update yet";
inline constexpr std::string_view kUpdatesSection = "Updates";
inline constexpr std::string_view kAutomaticallyCheck = "Automatically check for updates";
inline constexpr std::string_view kAutomaticallyDownload = "Automatically download and install updates";
// Followed by the application's short version.
inline constexpr std::string_view kVersionPrefix = "Version ";
inline constexpr std::string_view kInstallationWaits =
    "Installation waits until setup is finished, pending changes are saved, and files in Riduve are closed.";
inline constexpr std::string_view kCheckForUpdatesButton = "Check for updates…";
inline constexpr std::string_view kUpdateBlocked =
    "Finish setup or recovery, let pending changes upload, and close files in Riduve before retrying the update. "
    "Your files and keys are kept.";

// Update recovery mode.
inline constexpr std::string_view kQuitRiduve = "Quit Riduve";
inline constexpr std::string_view kRecoveryTitle = "Riduve needs its update to finish";
inline constexpr std::string_view kRecoveryInformative =
    "Files and account access stay paused. Updates are unavailable in this build; obtain the approved newer build "
    "before continuing. Saved files and keys are kept.";

// Usage data.
inline constexpr std::string_view kUsageDataSection = "Usage data";
inline constexpr std::string_view kShareUsageData = "Share usage data";
inline constexpr std::string_view kShareUsageDataHint = "Controls new usage events from Riduve and its sidebar helper.";
inline constexpr std::string_view kUsageCompactExplanation = "Help improve Riduve with usage data. Details in Settings.";
inline constexpr std::string_view kUsageFullExplanation =
    "Help improve Riduve by sharing setup progress and file-operation outcomes, including file manager activity. "
    "Filenames, contents, account IDs and recovery phrases are excluded. A random identifier links usage from this "
    "installation; it’s hashed before sending. The usage-analytics service also receives app and device "
    "diagnostics, including app and system versions, language and computer model.";
inline constexpr std::string_view kUsageTurningOff =
    "Turning this off stops new usage events. Queued events may finish sending. The usage-analytics service can "
    "keep session statistics on this computer and include them if you turn sharing back on.";
inline constexpr std::string_view kUsageNoPreference = "Riduve couldn’t access the shared analytics preference.";
inline constexpr std::string_view kUsageNoPreferenceTitle = "Usage data preference unavailable";
inline constexpr std::string_view kUsageDevelopmentBuild =
    "Analytics is inactive in this build. Only the production Release app shares usage data.";
inline constexpr std::string_view kUsageSaveFailedTitle = "Couldn’t save usage preference";
inline constexpr std::string_view kUsageSaveFailed =
    "Riduve couldn’t save this preference. The previous setting remains in effect.";

}  // namespace riduve::strings::shell
