// Every text the settings window shows, exactly as the product words it
// (UTF-8; the ’ “ ” … → of the texts are part of them). The models and the
// widgets take their visible texts from here, never from literals of their
// own.
#pragma once

#include <string_view>

namespace riduve::strings::settings {

// Voucher redemption.
inline constexpr std::string_view kCodeUnavailableTitle = "Code can’t be redeemed";
inline constexpr std::string_view kCodeUnavailable = "It may be unknown, already used or revoked.";
inline constexpr std::string_view kCodeUsedTitle = "Code already used";
inline constexpr std::string_view kCodeUsed =
    "Possibly by your earlier attempt. Check your storage above; it may already be added.";
inline constexpr std::string_view kNoGainTitle = "Voucher not used";
inline constexpr std::string_view kNoGain =
    "It wouldn’t add a full day to your storage. You can redeem it on another account.";
inline constexpr std::string_view kCheckFailedTitle = "Couldn’t check this code";
inline constexpr std::string_view kCheckFailed = "Your storage hasn’t changed. Try again when you’re connected.";
inline constexpr std::string_view kRedeemFailedTitle = "Couldn’t confirm the redemption";
inline constexpr std::string_view kRedeemFailed = "Check your storage above before trying again.";
inline constexpr std::string_view kOneDay = "1 day";
inline constexpr std::string_view kDaysSuffix = " days";
inline constexpr std::string_view kLessThanOneDay = "less than 1 day";
inline constexpr std::string_view kSummaryPrefix = "This voucher adds ";
inline constexpr std::string_view kSummaryFor = " for ";
inline constexpr std::string_view kFullStop = ".";
inline constexpr std::string_view kTimeLeftPrefix = "Your time left at ";
inline constexpr std::string_view kTimeLeftCountsAs = " counts as ";
inline constexpr std::string_view kOf = " of ";
inline constexpr std::string_view kPlusVoucher = ", plus this voucher’s ";
inline constexpr std::string_view kLargerSizePrefix = "At your larger size, this voucher counts as ";

// Storage resize.
inline constexpr std::string_view kResizeCheckFailedTitle = "Couldn’t check your storage";
inline constexpr std::string_view kResizeCheckFailed = "Nothing has changed. Try again when you’re connected.";
inline constexpr std::string_view kNoStorageTitle = "No storage to change";
inline constexpr std::string_view kNoStorage = "Redeem a voucher first.";
inline constexpr std::string_view kCannotResizeTitle = "Can’t change the size now";
inline constexpr std::string_view kCannotResizePrefix = "Your files need at least ";
inline constexpr std::string_view kCannotResizeSuffix = " GB, more than your remaining time covers.";
inline constexpr std::string_view kEndDateChangedTitle = "The end date changed";
inline constexpr std::string_view kEndDateChanged =
    "Your storage changed since you opened this. Check the new date and confirm again.";
inline constexpr std::string_view kSizeNotChangedTitle = "Size not changed";
inline constexpr std::string_view kSizeNotChanged =
    "This size no longer fits your files or remaining time. Choose another size.";
inline constexpr std::string_view kResizeFailedTitle = "Couldn’t confirm the change";
inline constexpr std::string_view kResizeFailed = "Check your storage above before trying again.";
inline constexpr std::string_view kSizeRangePrefix = "From ";
inline constexpr std::string_view kSizeRangeTo = " GB to ";
inline constexpr std::string_view kSizeRangeSuffix = " GB. It must hold your files and leave at least one day.";

// Account deletion.
inline constexpr std::string_view kConfirmationWord = "DELETE";
inline constexpr std::string_view kLossFiles = "All files in Riduve, on every Mac";
inline constexpr std::string_view kLossUnknownStorage = "Your storage and any time left on it, with no refund";
inline constexpr std::string_view kLossStorageUntil = " of storage until ";
inline constexpr std::string_view kLossNoRefund = ", with no refund";
inline constexpr std::string_view kLossOneChange = "1 change on this Mac hasn’t synced and will be lost";
inline constexpr std::string_view kLossChangesSuffix = " changes on this Mac haven’t synced and will be lost";
inline constexpr std::string_view kLossOneMac = "1 other Mac may use this account";
inline constexpr std::string_view kLossMacsSuffix = " other Macs may use this account";
inline constexpr std::string_view kPhraseMismatch =
    "These words don’t match this account. Check all 12 words and their order.";
inline constexpr std::string_view kNotUnlocked = "Not unlocked";
inline constexpr std::string_view kNotUnlockedDetail =
    "Your account wasn’t unlocked. Try again and choose a passkey for this account.";
inline constexpr std::string_view kDeletionBlocked =
    "Close files open from Riduve, then try again. Your files on this Mac are kept.";
inline constexpr std::string_view kDeletionFailedFallback = "Riduve couldn’t finish this. Try again.";
inline constexpr std::string_view kFilesKeptSuffix = " Your files on this Mac are kept.";

// The window and its pages.
inline constexpr std::string_view kWindowTitle = "Riduve Settings";
inline constexpr std::string_view kSidebarTitle = "Riduve";
inline constexpr std::string_view kGeneralDescription = "Startup, updates and usage data.";
inline constexpr std::string_view kStorageDescription = "What’s in your Riduve and how to add more.";
inline constexpr std::string_view kAccountDescription = "Your Riduve account on this Mac.";
inline constexpr std::string_view kNeedsAttentionSuffix = " needs attention";
inline constexpr std::string_view kQuit = "Quit Riduve";
inline constexpr std::string_view kVersionPrefix = "Riduve ";
inline constexpr std::string_view kDevelopmentSuffix = " · Dev";

// Grants.
inline constexpr std::string_view kNone = "None";
inline constexpr std::string_view kNoDate = "—";

// Storage usage.
inline constexpr std::string_view kNotYetMeasured = "Not yet measured";
inline constexpr std::string_view kNotYetMeasuredLower = "not yet measured";
inline constexpr std::string_view kZeroBytes = "0 bytes";
inline constexpr std::string_view kBytesSuffix = " bytes";
inline constexpr std::string_view kDetailsStoredPrefix = "Stored in Riduve: ";
inline constexpr std::string_view kDetailsStagingPrefix = ". Encrypted journal and staging: ";
inline constexpr std::string_view kYourStorageHeader = "Your storage";
inline constexpr std::string_view kYourStorageFooter = "Regular files in your Riduve folder. No deleted-file restore.";
inline constexpr std::string_view kStoredInRiduve = "Stored in Riduve";
inline constexpr std::string_view kAvailableStorage = "Available storage";
inline constexpr std::string_view kReservedForPending = "Reserved for pending changes";
inline constexpr std::string_view kLastKnownValues = "Last known values. Refresh to check current storage.";
inline constexpr std::string_view kThisMacHeader = "This Mac";
inline constexpr std::string_view kThisMacIntro =
    "Files are read on demand into memory. Confirmed remote files keep no local content copy in Riduve. Pending "
    "edits stay encrypted on this Mac until remote confirmation.";
inline constexpr std::string_view kJournalTitle = "Encrypted journal and staging";
inline constexpr std::string_view kJournalDescription =
    "The journal includes protected edits and filesystem metadata. Apps and macOS can keep their own copies; "
    "memory, other app data and macOS overhead are excluded.";
inline constexpr std::string_view kStorageDetails = "Storage details";
inline constexpr std::string_view kPendingChanges = "Pending changes";
inline constexpr std::string_view kLastSuccessfulRefresh = "Last successful refresh";
inline constexpr std::string_view kAvailableExplained =
    "Available storage excludes stored files and pending reservations. Opening a file can fetch all its contents. "
    "Pending edits are never disposable cache; uploads retry automatically after a connection or storage failure.";

// Notice actions.
inline constexpr std::string_view kRetryConnection = "Try again";
inline constexpr std::string_view kRefresh = "Check again";
inline constexpr std::string_view kEnableProvider = "Open File System Extensions…";
inline constexpr std::string_view kOpenFinder = "Open in Finder";
inline constexpr std::string_view kAddStorage = "Add storage";
inline constexpr std::string_view kRecoverAccount = "Recover account…";
inline constexpr std::string_view kSignOutAction = "Sign out…";

}  // namespace riduve::strings::settings
