// Every text the storage status shows, exactly as the product words it
// (UTF-8; the ’ “ ” … of the texts are part of them): status words, problem
// phrases, advice and the storage notices.
#pragma once

#include <string_view>

namespace riduve::strings::status {

// Status words.
inline constexpr std::string_view kEjected = "Ejected";
// Some texts stand in several constants: "Storage full" is spelled again in kCapacityFullTitle, so
// a change of wording has to be made in both.
inline constexpr std::string_view kStorageFull = "Storage full";
inline constexpr std::string_view kChangeBeingSaved = "Change still being saved";
// The same words also title the maintenance notice and the capacity grace notice. The title alone
// does not tell the two causes apart; the explanation below it does.
inline constexpr std::string_view kUploadsPaused = "Uploads paused";
inline constexpr std::string_view kAccountNeedsAttention = "Account needs attention";
inline constexpr std::string_view kCheckingSavedChanges = "Checking saved changes";
inline constexpr std::string_view kConnectionNeedsAttention = "Connection needs attention";
inline constexpr std::string_view kAwaitingConfirmation = "Changes awaiting confirmation";
inline constexpr std::string_view kUpToDate = "Up to date";
// The ellipsis is one character of three UTF-8 bytes, so size() gives 13 here although the text
// shows 11 characters.
inline constexpr std::string_view kConnecting = "Connecting…";
inline constexpr std::string_view kNotYetMeasured = "Not yet measured";

// Problem phrases of the connected menu.
inline constexpr std::string_view kProblemEjected = "volume ejected";
// These phrases start in lower case, unlike the status words of similar meaning, so the two sets
// are not interchangeable.
inline constexpr std::string_view kProblemNoConnection = "no connection";
inline constexpr std::string_view kProblemAccount = "account needs attention";
inline constexpr std::string_view kProblemFull = "storage full";
inline constexpr std::string_view kProblemMaintenance = "maintenance";

// Timeline advice.
inline constexpr std::string_view kAdviceRedeem = "Redeem a voucher to add storage.";
inline constexpr std::string_view kAdviceEnding = "Your files won’t fit. Redeem a voucher or delete files.";
// Left open after "by " for a date to follow directly, hence the space at the end. kAdviceDelete
// is the same advice as a whole sentence, for use without a date.
inline constexpr std::string_view kAdviceDeleteByPrefix = "Delete files or redeem a voucher by ";
inline constexpr std::string_view kAdviceDelete = "Delete files or redeem a voucher.";

// Byte counts.
inline constexpr std::string_view kByte = "byte";
inline constexpr std::string_view kBytes = "bytes";

// Fixed notices. The provider notice speaks of FUSE: the file system runs
// when FUSE is usable, and there is no settings pane to turn it on.
inline constexpr std::string_view kProviderTitle = "Enable FUSE for Riduve";
// The adjacent literals are joined with nothing between them, so each piece carries its own space
// at the break; without it "your" and "user" would run together.
inline constexpr std::string_view kProviderExplanation =
    "Riduve needs FUSE to show your files. Install the fuse3 package and make sure /dev/fuse can be opened by your "
    "user. Your account and pending changes are retained.";
inline constexpr std::string_view kAccountTitle = "Account needs attention";
inline constexpr std::string_view kAccountExplanation =
    "Riduve’s service didn’t accept this computer’s account access. This also happens after the account is "
    "deleted. Retry, or sign out and sign in again with a passkey or your recovery phrase. Pending changes are kept "
    "on this computer.";
inline constexpr std::string_view kConnectionTitle = "Connection needs attention";
// That measurements are last known matches StorageModel::failed, which starts from the previous
// observation and drops its pending summary.
inline constexpr std::string_view kConnectionExplanation =
    "Riduve couldn’t connect. Measurements are last known. Pending changes are kept on this computer and upload when "
    "Riduve reconnects.";
inline constexpr std::string_view kBusyTitle = "Change still being saved";
inline constexpr std::string_view kBusyExplanation =
    "Another change is being saved. Your pending file is kept on this computer. Retry shortly.";
inline constexpr std::string_view kMaintenanceTitle = "Uploads paused";
inline constexpr std::string_view kMaintenanceExplanation =
    "Uploads are paused for maintenance. Your files remain available.";
inline constexpr std::string_view kUncertainTitle = "Checking saved changes";
inline constexpr std::string_view kUncertainExplanation =
    "Riduve is checking whether your change was saved. Pending changes are kept on this computer.";

// Capacity notice.
inline constexpr std::string_view kCapacityGraceTitle = "Uploads paused";
inline constexpr std::string_view kCapacityNoStorageTitle = "No storage";
inline constexpr std::string_view kCapacityFullTitle = "Storage full";
inline constexpr std::string_view kCapacityNearlyFullTitle = "Storage nearly full";
// The grace notice is this text, a date and kCapacityGraceSuffix. The suffix opens with the full
// stop, so the date has to be given without one.
inline constexpr std::string_view kCapacityGracePrefix =
    "Uploads are paused because your files are larger than your storage. Reading and deleting still work. Delete "
    "files or redeem a voucher by ";
inline constexpr std::string_view kCapacityGraceSuffix =
    ". If your files still don’t fit after that date, all of them can be permanently deleted.";
inline constexpr std::string_view kCapacityNoStorage =
    "This account has no storage. Redeem a voucher in Settings to add some.";
// The variant for a full storage with a file still waiting on this computer; kCapacityFull is the
// one that mentions no pending file.
inline constexpr std::string_view kCapacityFullPending =
    "Storage full. Your pending file is kept on this computer. Remove files to make room, then retry.";
inline constexpr std::string_view kCapacityFull = "Storage full. Open the file manager to manage your files.";
inline constexpr std::string_view kCapacityNearlyFull = "Storage is nearly full.";

// Timeline notices.
inline constexpr std::string_view kDeletedTitle = "Files deleted";
inline constexpr std::string_view kDeletedPrefix = "Riduve deleted your files on ";
// Opens with a space because the sentence runs on after the date, unlike the grace suffix, which
// opens with a full stop.
inline constexpr std::string_view kDeletedSuffix =
    " because they stayed larger than your storage. Your account is unchanged, and changes still waiting on this "
    "computer are kept. Redeem a voucher to add storage; they upload then.";
// This prefix, kDeletionPrefix and kPausePrefix are halves of sentences: the date and the closing
// full stop have to come from the code that joins them.
inline constexpr std::string_view kFreezePrefix = "Files freeze on ";
inline constexpr std::string_view kDeletionPrefix = "All files are deleted on ";
inline constexpr std::string_view kClosing = "To stop this, delete files or redeem a voucher.";
// Needs a date after it; kEndingUndated is the complete title for when there is none.
inline constexpr std::string_view kEndingTitlePrefix = "Storage ends ";
inline constexpr std::string_view kEndingUndated = "Storage is ending";
inline constexpr std::string_view kEndingFirst = "Your files won’t fit after your storage ends.";
inline constexpr std::string_view kPausePrefix = "Uploads pause on ";
inline constexpr std::string_view kReadOnlyTitle = "Read-only: uploads paused";
inline constexpr std::string_view kReadOnlyFirst =
    "Your files are larger than your storage. Reading and deleting still work, so you can copy files off.";
// Frozen goes further than read-only: read-only files can still be opened and copied off, frozen
// ones only seen and deleted.
inline constexpr std::string_view kFrozenTitle = "Frozen: files won’t open";
inline constexpr std::string_view kFrozenFirst =
    "Your files stayed larger than your storage, so they can’t be opened. You can still see and delete them.";

}  // namespace riduve::strings::status

namespace riduve::strings::status {

// The sidebar bridge.
inline constexpr std::string_view kSidebarDisabled = "Enable Riduve’s sidebar helper to show its sidebar icon.";
inline constexpr std::string_view kSidebarUnavailable =
    "Riduve couldn’t restore its sidebar icon. Your files are available.";

}  // namespace riduve::strings::status

namespace riduve::strings::status::model {

// The storage model's status, pending summary and results.
inline constexpr std::string_view kEjected = strings::status::kEjected;
// Spelled out a second time rather than taken from kProviderTitle, so both have to change
// together. The model shows it as its status when a pass fails because the provider is disabled.
inline constexpr std::string_view kProviderStatus = "Enable FUSE for Riduve";
// Set when a pass fails: the number of pending edits is then not known, so no count is shown, not
// even zero.
inline constexpr std::string_view kUnknownPending = "Unknown · Protected edits retained";
// Follows the count directly, as in "2 pending · Protected on this computer". With a count of zero
// the model shows kNone instead.
inline constexpr std::string_view kPendingSuffix = " pending · Protected on this computer";
inline constexpr std::string_view kNone = "None";
// Shown as the result when a report names "local-space" as its failure.
inline constexpr std::string_view kOutOfSpace =
    "This computer is out of space. Pending edits remain protected. Uploads retry automatically when space is available.";
// The failure's description goes between this and the suffix, which supplies the full stop, so the
// description should not end with one.
inline constexpr std::string_view kRefreshFailedPrefix = "Riduve couldn’t refresh: ";
inline constexpr std::string_view kRefreshFailedSuffix = ". Pending edits are retained on this computer.";
// Has no suffix: the text of the exception ends the message as it is.
inline constexpr std::string_view kChangesFailedPrefix = "Riduve couldn’t observe local file changes: ";
inline constexpr std::string_view kRetried = "Pending edits were checked. Uploads also retry automatically.";
// Joined like the refresh failure, with the description between prefix and suffix, after an upload
// retry that threw.
inline constexpr std::string_view kRetryFailedPrefix = "Couldn’t retry uploads: ";
inline constexpr std::string_view kRetryFailedSuffix = ". Pending edits are retained.";
// An upload the service may have saved without saying so: the paths of
// what it holds, each quoted, joined by the separator.
inline constexpr std::string_view kUnconfirmedPrefix = "Waiting for Riduve’s service to say whether it saved “";
// Closes the quote of one path and opens that of the next. The paths a.txt and b.txt give “a.txt”,
// “b.txt”, with the outer quotes coming from the prefix and the suffix.
inline constexpr std::string_view kUnconfirmedSeparator = "”, “";
inline constexpr std::string_view kUnconfirmedSuffix = "”.";


}  // namespace riduve::strings::status::model

namespace riduve::strings::status::agent {

// The dialog that turns the sidebar helper on and off.
inline constexpr std::string_view kTitle = "Sidebar Helper";
inline constexpr std::string_view kSwitch = "Show Riduve in the file manager’s sidebar";
inline constexpr std::string_view kFailed = "Riduve couldn’t change this setting. Try again.";

}  // namespace riduve::strings::status::agent
