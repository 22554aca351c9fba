// Every text of the status menu, the tray icon and the over-limit
// notifications, exactly as the product words them (UTF-8), and the symbol
// names its items show.
#pragma once

#include <string>
#include <string_view>

#include "app/status/status_strings.h"

namespace riduve::strings {

// A table entry as an owned text.
inline std::string str(std::string_view text) { return std::string(text); }

}  // namespace riduve::strings

namespace riduve::strings::menu {

// Connected menu: state and notices.
inline constexpr std::string_view kOffline = "You’re offline";
// Goes under kOffline in the connected menu, where there may be uploads to resume.
inline constexpr std::string_view kOfflineConnected = "Uploads resume when you’re back online.";
inline constexpr std::string_view kOfflineSetup = "Connect to the internet to continue.";
inline constexpr std::string_view kEjected = "Drive ejected";
// Quotes the title in kOpenInFinder. Change the two together, or the sentence names an item the
// menu does not show.
inline constexpr std::string_view kEjectedSubtitle = "Open in File Manager reconnects it.";
// Used in two places of the connected menu: as the state row that stands alone, and as the title
// of the disabled retry action while busy, instead of kTryAgain.
inline constexpr std::string_view kConnecting = "Connecting…";
inline constexpr std::string_view kSyncing = "Syncing…";
inline constexpr std::string_view kCantConnect = "Can’t connect";
// Shown under both kCantConnect and kAccountNeedsAttention, so it has to stay true for either and
// name no cause.
inline constexpr std::string_view kChangesStay = "Your changes stay on this computer.";
inline constexpr std::string_view kAccountNeedsAttention = "Account needs attention";
inline constexpr std::string_view kProviderOff = "Riduve is off until FUSE works";
inline constexpr std::string_view kProviderOffSubtitle = "Set up FUSE to see your files.";
inline constexpr std::string_view kUploadsPaused = "Uploads paused";
// An unfinished sentence: the closing blank is there for a date to follow.
inline constexpr std::string_view kGracePrefix = "Delete files or redeem a voucher by ";
inline constexpr std::string_view kNoStorage = "No storage";
inline constexpr std::string_view kNoStorageSubtitle = "Redeem a voucher in Settings.";
inline constexpr std::string_view kStorageFull = "Storage full";
inline constexpr std::string_view kStorageFullSubtitle = "Delete files to upload more.";
inline constexpr std::string_view kAlmostFull = "Storage almost full";
inline constexpr std::string_view kMaintenanceSubtitle = "Riduve’s service is under maintenance.";
// Above the storage model's sentence naming an unconfirmed upload.
inline constexpr std::string_view kUnconfirmed = strings::status::kUncertainTitle;

// Notice actions.
inline constexpr std::string_view kTryAgain = "Try again";
inline constexpr std::string_view kCheckAgain = "Check again";
inline constexpr std::string_view kChecking = "Checking…";
inline constexpr std::string_view kOpenExtensions = "Set Up FUSE…";
inline constexpr std::string_view kAddStorage = "Add storage…";
inline constexpr std::string_view kRecoverAccount = "Recover account…";
inline constexpr std::string_view kSignOut = "Sign out…";

// Recent activity.
inline constexpr std::string_view kRecentActivity = "Recent activity";
inline constexpr std::string_view kActivityUnsaved = "Recent activity isn’t being saved";
inline constexpr std::string_view kFilesUnaffected = "Your files are unaffected.";
inline constexpr std::string_view kTrySavingAgain = "Try saving again";
inline constexpr std::string_view kActivityUnreadable = "Earlier activity couldn’t be read";
// An activity entry without a name shows a whole sentence where the name would be. The trailing
// text still stands beside it, so an unnamed pending entry shows kUnnamedPending together with
// kUploading.
inline constexpr std::string_view kUnnamedAvailable = "Saved to Riduve.";
inline constexpr std::string_view kUnnamedConfirmed = "Changes confirmed and saved to Riduve.";
// Also stands for trashed entries, as kDeleted does in the trailing text.
inline constexpr std::string_view kUnnamedDeleted = "Deleted from Riduve.";
inline constexpr std::string_view kUnnamedPending = "Changes are waiting for confirmation. Kept on this computer.";
inline constexpr std::string_view kUnnamedProblem = "Connection needs attention. Pending changes are kept on this computer.";
inline constexpr std::string_view kSaved = "Saved";
inline constexpr std::string_view kDeleted = "Deleted";
// Takes the place of kUploading while the drive is ejected, and the row then carries a warning.
inline constexpr std::string_view kPaused = "Paused";
// For a pending entry marked as deleting; an available entry with the same mark keeps kSaved.
inline constexpr std::string_view kDeleting = "Deleting…";
// Has no blank at its end because rowAccessibilityText adds one before the percentage, giving
// "Uploading… 42%".
inline constexpr std::string_view kUploading = "Uploading…";
inline constexpr std::string_view kNeedsAttention = "Needs attention";
// Begins the tool tip's second line; the closing blank separates it from the date.
inline constexpr std::string_view kObserved = "Observed ";
// Brings its own line break, so it can be appended only where revealing works and leaves no empty
// line elsewhere.
inline constexpr std::string_view kRevealLine = "\nShow in File Manager";

// Storage.
inline constexpr std::string_view kStorage = "Storage";
// Carries the blanks on both sides, as in "100 MB" + this + "1 GB".
inline constexpr std::string_view kAvailableOf = " available of ";
inline constexpr std::string_view kOpenInFinder = "Open in File Manager";
inline constexpr std::string_view kStorageUsed = "Storage used";

// Menus without a model and the last section.
inline constexpr std::string_view kFinishSetup = "Finish setup…";
inline constexpr std::string_view kSignedOut = "Signed out";
inline constexpr std::string_view kSignIn = "Sign in…";
inline constexpr std::string_view kSetupUnfinished = "Setup isn’t finished";
inline constexpr std::string_view kAccountSaved = "Your account is saved.";
inline constexpr std::string_view kSetupNeedsAttention = "Setup needs attention";
inline constexpr std::string_view kSettings = "Settings…";
inline constexpr std::string_view kQuit = "Quit Riduve";
// A single character, as keyEquivalent expects, pressed with Ctrl; it must differ from kQuitKey to
// stay unambiguous.
inline constexpr std::string_view kSettingsKey = ",";
inline constexpr std::string_view kQuitKey = "q";

// The tray icon's tool tips; the development build says "Riduve Dev".
inline constexpr std::string_view kIconIdle = "Riduve";
inline constexpr std::string_view kIconIdleDev = "Riduve Dev";
// The suffixes start with a blank and a dash so that they can follow either name above, as in
// "Riduve Dev — Working". The idle icon has none.
inline constexpr std::string_view kIconSuffixSyncing = " — Working";
inline constexpr std::string_view kIconSuffixWarning = " — Warning";
inline constexpr std::string_view kIconSuffixError = " — Error";
inline constexpr std::string_view kIconSuffixCritical = " — Files at risk";

}  // namespace riduve::strings::menu

namespace riduve::strings::menu::symbol {

// The values in this namespace are identifiers for images, not wording: rephrasing or translating
// one would break the lookup.
inline constexpr std::string_view kRefresh = "arrow.clockwise";
inline constexpr std::string_view kGear = "gear";
inline constexpr std::string_view kPlusCircle = "plus.circle";
inline constexpr std::string_view kKey = "key";
// Has the same name and type as the action's title in the enclosing namespace. A mix-up compiles,
// so write symbol::kSignOut where the image is meant.
inline constexpr std::string_view kSignOut = "rectangle.portrait.and.arrow.right";
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kClock = "clock";
inline constexpr std::string_view kChecklist = "checklist";
inline constexpr std::string_view kGearShape = "gearshape";
inline constexpr std::string_view kPower = "power";

}  // namespace riduve::strings::menu::symbol

namespace riduve::strings::overlimit {

// The sentences the storage notices share are theirs.

inline constexpr std::string_view kDeletedTitle = "Riduve deleted your files";
// The date goes between this and kDeletedBodySuffix, which opens with the comma that follows it.
inline constexpr std::string_view kDeletedBodyPrefix = "On ";
// The two literals join into one text, so the blank after "there is" must stay.
inline constexpr std::string_view kDeletedBodySuffix =
    ", because they stayed larger than your storage. Changes waiting on this computer are kept and upload once there is "
    "room.";
inline constexpr std::string_view kEndingTitlePrefix = "Your Riduve storage ends ";
// Taken from the status table rather than repeated, so the notification and the status texts
// cannot drift apart; the other status:: entries here work the same way.
inline constexpr std::string_view kEndingTitleUndated = status::kEndingUndated;
// Ends in a blank because another sentence follows in the body, as do kPausedBodyFirst and
// kFrozenBodyFirst.
inline constexpr std::string_view kEndingBodyFirst = "Your files won’t fit after that. ";
inline constexpr std::string_view kPausePrefix = status::kPausePrefix;
inline constexpr std::string_view kPausedTitle = "Riduve uploads are paused";
inline constexpr std::string_view kPausedBodyFirst = "Your files are larger than your storage. ";
// Already contains "on", so what follows must be a bare date; kEndingTitlePrefix has no such word.
inline constexpr std::string_view kFreezeTitlePrefix = "Riduve files freeze on ";
inline constexpr std::string_view kFrozenTitle = "Riduve files are frozen";
inline constexpr std::string_view kFrozenBodyFirst = "They won’t open until they fit your storage. ";
inline constexpr std::string_view kDeleteTitlePrefix = "Riduve deletes your files on ";
inline constexpr std::string_view kFreezeSentencePrefix = status::kFreezePrefix;
inline constexpr std::string_view kDeletionSentencePrefix = status::kDeletionPrefix;
// Closes a sentence that ends in a date and supplies the blank before the next one, so it does not
// suit the end of a text.
inline constexpr std::string_view kSentenceEnd = ". ";
// A complete sentence without a closing blank, which lets it stand last.
inline constexpr std::string_view kAdvice = "Delete files or redeem a voucher.";
inline constexpr std::string_view kRefusedTitle = "That file can’t open";

}  // namespace riduve::strings::overlimit
