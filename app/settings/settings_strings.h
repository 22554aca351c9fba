// Every text the settings window shows, exactly as the product words it
// (UTF-8; the ’ “ ” … → of the texts are part of them). The models and the
// widgets take their visible texts from here, never from literals of their
// own.
#pragma once

#include <string_view>

namespace riduve::strings::settings {

// Voucher redemption.
inline constexpr std::string_view kCodeUnavailableTitle = "Code can’t be redeemed";
// One sentence covers three causes, so the user isn't told which of them applies to the code.
inline constexpr std::string_view kCodeUnavailable = "It may be unknown, already used or revoked.";
inline constexpr std::string_view kCodeUsedTitle = "Code already used";
// The wording stays open about who used the code, and “above” only makes sense where the current
// storage is shown over the message.
inline constexpr std::string_view kCodeUsed =
    "Possibly by your earlier attempt. Check your storage above; it may already be added.";
inline constexpr std::string_view kNoGainTitle = "Voucher not used";
// Says the voucher can still be used elsewhere, so it fits only a code that has not been redeemed.
inline constexpr std::string_view kNoGain =
    "It wouldn’t add a full day to your storage. You can redeem it on another account.";
inline constexpr std::string_view kCheckFailedTitle = "Couldn’t check this code";
// Promises that nothing changed, which holds for a failed check. A failed redemption has an
// unknown outcome and needs the more careful text of kRedeemFailed.
inline constexpr std::string_view kCheckFailed = "Your storage hasn’t changed. Try again when you’re connected.";
inline constexpr std::string_view kRedeemFailedTitle = "Couldn’t confirm the redemption";
inline constexpr std::string_view kRedeemFailed = "Check your storage above before trying again.";
inline constexpr std::string_view kOneDay = "1 day";
// Brings its own leading space, so a bare number goes straight before it: 3 gives “3 days”. A
// single day needs kOneDay, because 1 with this suffix would read “1 days”.
inline constexpr std::string_view kDaysSuffix = " days";
inline constexpr std::string_view kLessThanOneDay = "less than 1 day";
// This and the next two are pieces of one sentence that carry their own spaces. Put together with
// a size and a duration they read “This voucher adds 100 GB for 30 days.”; an extra space at a
// joint would show as two.
inline constexpr std::string_view kSummaryPrefix = "This voucher adds ";
inline constexpr std::string_view kSummaryFor = " for ";
inline constexpr std::string_view kFullStop = ".";
// Takes a size after it and, after kTimeLeftCountsAs, a duration: “Your time left at 50 GB counts
// as 12 days”.
inline constexpr std::string_view kTimeLeftPrefix = "Your time left at ";
inline constexpr std::string_view kTimeLeftCountsAs = " counts as ";
inline constexpr std::string_view kOf = " of ";
// Starts with the comma, so it must follow the preceding word directly, and it expects a duration
// after its final space.
inline constexpr std::string_view kPlusVoucher = ", plus this voucher’s ";
inline constexpr std::string_view kLargerSizePrefix = "At your larger size, this voucher counts as ";

// Storage resize.
inline constexpr std::string_view kResizeCheckFailedTitle = "Couldn’t check your storage";
// Close to kCheckFailed but with a different first sentence; the two are separate constants, so an
// edit to one leaves the other alone.
inline constexpr std::string_view kResizeCheckFailed = "Nothing has changed. Try again when you’re connected.";
inline constexpr std::string_view kNoStorageTitle = "No storage to change";
inline constexpr std::string_view kNoStorage = "Redeem a voucher first.";
inline constexpr std::string_view kCannotResizeTitle = "Can’t change the size now";
// Takes a bare number, because the suffix supplies the unit: 40 gives “Your files need at least 40
// GB, more than your remaining time covers.” A size already formatted with its unit would show it
// twice.
inline constexpr std::string_view kCannotResizePrefix = "Your files need at least ";
inline constexpr std::string_view kCannotResizeSuffix = " GB, more than your remaining time covers.";
inline constexpr std::string_view kEndDateChangedTitle = "The end date changed";
// Asks for a second confirmation, so it needs the new end date on show when it appears.
inline constexpr std::string_view kEndDateChanged =
    "Your storage changed since you opened this. Check the new date and confirm again.";
inline constexpr std::string_view kSizeNotChangedTitle = "Size not changed";
inline constexpr std::string_view kSizeNotChanged =
    "This size no longer fits your files or remaining time. Choose another size.";
inline constexpr std::string_view kResizeFailedTitle = "Couldn’t confirm the change";
// Has the same words as kRedeemFailed but is independent of it. Like that text, it makes no claim
// about whether the change went through.
inline constexpr std::string_view kResizeFailed = "Check your storage above before trying again.";
// The limits go in as bare numbers, since both units are in the pieces after them: 10 and 200 give
// “From 10 GB to 200 GB.”, followed by the reason for the limits.
inline constexpr std::string_view kSizeRangePrefix = "From ";
inline constexpr std::string_view kSizeRangeTo = " GB to ";
inline constexpr std::string_view kSizeRangeSuffix = " GB. It must hold your files and leave at least one day.";

// Account deletion.
inline constexpr std::string_view kConfirmationWord = "DELETE";
inline constexpr std::string_view kLossFiles = "All files in Riduve, on every computer";
// A complete line that names neither size nor end date, for when these aren't known. The two
// pieces below build the detailed form, such as “100 GB of storage until 1 May, with no refund”.
inline constexpr std::string_view kLossUnknownStorage = "Your storage and any time left on it, with no refund";
inline constexpr std::string_view kLossStorageUntil = " of storage until ";
inline constexpr std::string_view kLossNoRefund = ", with no refund";
// One change has a full line of its own because the verb changes along with the noun: “1 change …
// hasn’t”, but “2 changes … haven’t”. Adding an “s” to a shared text would not be enough.
inline constexpr std::string_view kLossOneChange = "1 change on this computer hasn’t synced and will be lost";
inline constexpr std::string_view kLossChangesSuffix = " changes on this computer haven’t synced and will be lost";
// Split into singular and plural for the same reason: “computer may use” for one, and a number of
// two or more in front of the suffix below.
inline constexpr std::string_view kLossOneMac = "1 other computer may use this account";
inline constexpr std::string_view kLossMacsSuffix = " other computers may use this account";
// The number of words is written into the sentence, so it has to change together with the length
// of the recovery phrase.
inline constexpr std::string_view kPhraseMismatch =
    "These words don’t match this account. Check all 12 words and their order.";
inline constexpr std::string_view kNotUnlocked = "Not unlocked";
inline constexpr std::string_view kNotUnlockedDetail =
    "Your account wasn’t unlocked. Try again and choose a passkey for this account.";
inline constexpr std::string_view kDeletionBlocked =
    "Close files open from Riduve, then try again. Your files on this computer are kept.";
inline constexpr std::string_view kDeletionFailedFallback = "Riduve couldn’t finish this. Try again.";
// Starts with a space because it follows a finished sentence, such as kDeletionFailedFallback.
// kDeletionBlocked already ends with this statement, so adding it there would say it twice.
inline constexpr std::string_view kFilesKeptSuffix = " Your files on this computer are kept.";

// The window and its pages.
inline constexpr std::string_view kWindowTitle = "Riduve Settings";
inline constexpr std::string_view kSidebarTitle = "Riduve";
inline constexpr std::string_view kGeneralDescription = "Startup, updates and usage data.";
inline constexpr std::string_view kStorageDescription = "What’s in your Riduve and how to add more.";
inline constexpr std::string_view kAccountDescription = "Your Riduve account on this computer.";
// The subject goes in front and must be singular to agree with the verb, as in “Storage needs
// attention”.
inline constexpr std::string_view kNeedsAttentionSuffix = " needs attention";
inline constexpr std::string_view kQuit = "Quit Riduve";
// Goes before a version number, and kDevelopmentSuffix can follow: “Riduve 1.2 · Dev”.
inline constexpr std::string_view kVersionPrefix = "Riduve ";
inline constexpr std::string_view kDevelopmentSuffix = " · Dev";

// Grants.
inline constexpr std::string_view kNone = "None";
// A dash to stand where a date would be, so that the place isn't left blank.
inline constexpr std::string_view kNoDate = "—";

// Storage usage.
inline constexpr std::string_view kNotYetMeasured = "Not yet measured";
// The lower-case form is for use inside a sentence, for example after “Stored in Riduve: ”, where
// the capital of kNotYetMeasured would look wrong.
inline constexpr std::string_view kNotYetMeasuredLower = "not yet measured";
inline constexpr std::string_view kZeroBytes = "0 bytes";
inline constexpr std::string_view kBytesSuffix = " bytes";
inline constexpr std::string_view kDetailsStoredPrefix = "Stored in Riduve: ";
// Opens with the full stop that ends the previous piece, so the two amounts read “Stored in
// Riduve: 5 GB. Encrypted journal and staging: 20 MB”. It has to follow the first amount directly.
inline constexpr std::string_view kDetailsStagingPrefix = ". Encrypted journal and staging: ";
inline constexpr std::string_view kYourStorageHeader = "Your storage";
inline constexpr std::string_view kYourStorageFooter = "Regular files in your Riduve folder. No deleted-file restore.";
inline constexpr std::string_view kStoredInRiduve = "Stored in Riduve";
inline constexpr std::string_view kAvailableStorage = "Available storage";
inline constexpr std::string_view kReservedForPending = "Reserved for pending changes";
inline constexpr std::string_view kLastKnownValues = "Last known values. Refresh to check current storage.";
inline constexpr std::string_view kThisMacHeader = "This computer";
// The compiler joins the adjacent literals with nothing between them, so the space before each
// closing quote is needed; without it this text would read “Pendingedits”.
inline constexpr std::string_view kThisMacIntro =
    "Files are read on demand into memory. Confirmed remote files keep no local content copy in Riduve. Pending "
    "edits stay encrypted on this computer until remote confirmation.";
inline constexpr std::string_view kJournalTitle = "Encrypted journal and staging";
inline constexpr std::string_view kJournalDescription =
    "The journal includes protected edits and filesystem metadata. Apps and the system can keep their own copies; "
    "memory, other app data and system overhead are excluded.";
inline constexpr std::string_view kStorageDetails = "Storage details";
inline constexpr std::string_view kPendingChanges = "Pending changes";
inline constexpr std::string_view kLastSuccessfulRefresh = "Last successful refresh";
// Defines the figure labelled kAvailableStorage: of 100 GB with 60 GB stored and 5 GB reserved, 35
// GB are available. If the calculation changes, this sentence must change too.
inline constexpr std::string_view kAvailableExplained =
    "Available storage excludes stored files and pending reservations. Opening a file can fetch all its contents. "
    "Pending edits are never disposable cache; uploads retry automatically after a connection or storage failure.";

// The "Add storage" section.
inline constexpr std::string_view kAddStorageHeader = "Add storage";
// The two periods follow each other, so deletion comes 30 days after the storage ends: read-only
// for the first 15, frozen for the next 15. The numbers are plain text and must be kept in step
// with the periods really applied.
inline constexpr std::string_view kAddStorageFooter =
    "If your files don’t fit when your storage ends, they’re read-only for 15 days, then frozen for 15 days, then "
    "deleted. Riduve warns you on this computer, but a computer that never runs can’t warn anyone.";
inline constexpr std::string_view kRedeemHeading = "Redeem a voucher";
inline constexpr std::string_view kRedeemIntro =
    "A voucher adds storage and time. You see the result before it’s applied.";
inline constexpr std::string_view kCodeLabel = "Code";
// Four groups of five with hyphens, so 23 characters in all and 20 without the hyphens.
inline constexpr std::string_view kCodePrompt = "XXXXX-XXXXX-XXXXX-XXXXX";
inline constexpr std::string_view kCheck = "Check";
// The ellipsis is one character but three bytes in UTF-8, so size() gives 11 here for nine visible
// characters. Lengths of these texts can't serve as character counts or widths.
inline constexpr std::string_view kChecking = "Checking…";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kRedeem = "Redeem";
inline constexpr std::string_view kRedeeming = "Redeeming…";
inline constexpr std::string_view kAfterRedeeming = "After redeeming";
inline constexpr std::string_view kYourStorage = "Your storage";
inline constexpr std::string_view kUntil = "Until";
inline constexpr std::string_view kRedeemAnother = "Redeem another code";
inline constexpr std::string_view kBuyVouchers = "Buy vouchers";
inline constexpr std::string_view kComingSoon = "Coming soon.";
inline constexpr std::string_view kBuyVouchersButton = "Buy vouchers…";
inline constexpr std::string_view kNow = "Now";
inline constexpr std::string_view kStorageRow = "Storage";

// The "Change size" section.
inline constexpr std::string_view kChangeSizeHeader = "Change size";
inline constexpr std::string_view kTradeTitle = "Trade size for time";
// States the direction of the trade that the new end date has to follow: a smaller size moves it
// later, a larger one earlier.
inline constexpr std::string_view kTradeDescription =
    "Less storage lasts longer, more storage ends sooner. You see the new end date before it’s applied.";
// By desktop convention the ellipsis marks a button that leads to a further step, while
// kChangeSize without it suits the button that applies the change.
inline constexpr std::string_view kChangeSizeEllipsis = "Change size…";
inline constexpr std::string_view kChangeSize = "Change size";
inline constexpr std::string_view kChanging = "Changing…";
inline constexpr std::string_view kNewSize = "New size";
// Names the unit in words, so it can be understood without kGB standing beside the field.
inline constexpr std::string_view kNewSizeAccessible = "New size in gigabytes";
inline constexpr std::string_view kGB = "GB";
inline constexpr std::string_view kAfterChanging = "After changing";
// Rounding down means 10.8 days become 10. A size that would leave 0.9 days comes to none, which
// is why kSizeRangeSuffix asks for at least one day.
inline constexpr std::string_view kConversionNote = "Your remaining time converts to the new size, rounded down to whole days.";
inline constexpr std::string_view kDone = "Done";

// The deletion section and sheet.
inline constexpr std::string_view kDeleteAccountTitle = "Delete account";
inline constexpr std::string_view kDeleteAccountDescription =
    "Erases your files and storage on every computer. This can’t be undone.";
inline constexpr std::string_view kDeleteAccountEllipsis = "Delete account…";
inline constexpr std::string_view kCheckingAccount = "Checking what this account holds…";
inline constexpr std::string_view kDeleteQuestion = "Delete your Riduve account?";
inline constexpr std::string_view kYoullLose = "You’ll lose:";
inline constexpr std::string_view kCannotBeUndone = "This can’t be undone.";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kUseRecoveryPhrase = "Use recovery phrase";
inline constexpr std::string_view kTryAgain = "Try again";
inline constexpr std::string_view kUnlockToContinue = "Unlock to continue";
inline constexpr std::string_view kUnlockWithWords = "To delete this account, enter your recovery phrase.";
inline constexpr std::string_view kUnlockWithPasskeyText = "To delete this account, unlock it with one of your passkeys.";
inline constexpr std::string_view kUnlockWithPasskey = "Unlock with a passkey";
inline constexpr std::string_view kUsePasskeyInstead = "Use a passkey instead";
inline constexpr std::string_view kUnlockWithTheseWords = "Unlock with these words";
// Goes around kConfirmationWord to give “Type DELETE to confirm”. Taking the word from that
// constant keeps the instruction and the expected input the same.
inline constexpr std::string_view kTypePrefix = "Type ";
inline constexpr std::string_view kTypeSuffix = " to confirm";
inline constexpr std::string_view kErasedWarning = "Your account and every file in it will be erased.";
inline constexpr std::string_view kDeleting = "Deleting your account…";
inline constexpr std::string_view kDeletedHeadline = "Your Riduve account is deleted";
// Ends in the middle of a sentence: the name of the passkey belongs between this and the suffix,
// as in “You can delete the Riduve passkey in your password manager”.
inline constexpr std::string_view kDeletedDetailPrefix =
    "Everything Riduve kept on this computer is deleted too. You can delete the ";
inline constexpr std::string_view kDeletedDetailSuffix = " passkey in your password manager and destroy any paper backup.";
// The headlines from here to kKeptHeadline separate three outcomes: unknown whether the account
// was deleted, deleted but not fully removed from this computer, and nothing deleted. Swapping
// them would mislead the user about whether the account still exists.
inline constexpr std::string_view kUnconfirmedHeadline = "Deletion not confirmed";
inline constexpr std::string_view kUnconfirmedDetail =
    "Riduve couldn’t confirm whether your account was deleted. Your files on this computer are kept. Check your "
    "connection and try again.";
inline constexpr std::string_view kCleanupHeadline = "Your account is deleted";
inline constexpr std::string_view kCleanupDetail =
    "Riduve couldn’t finish removing it from this computer. Close files open from Riduve and try again.";
inline constexpr std::string_view kKeptHeadline = "Nothing was deleted";
inline constexpr std::string_view kClose = "Close";

// The General page.
inline constexpr std::string_view kStartupSection = "Startup";
inline constexpr std::string_view kLaunchAtLogin = "Launch at login";
// Off, on, awaiting approval, not found and unknown each have their own sentence, so the
// description can follow the login startup status and not just a switch position.
inline constexpr std::string_view kStartupOff = "Off. Open Riduve yourself.";
inline constexpr std::string_view kStartupOn = "Riduve will start quietly in the system tray when you log in.";
inline constexpr std::string_view kStartupApproval = "Startup needs approval. Check “Launch Riduve at login”.";
inline constexpr std::string_view kStartupNotFound =
    "The system cannot find this app for login startup. Keep Riduve installed, then try again.";
inline constexpr std::string_view kStartupUnknown = "Login startup status is unavailable. Check “Launch Riduve at login”.";
inline constexpr std::string_view kStartupFailedTitle = "Couldn’t change login startup";
// A short title for the state that kStartupApproval explains in a full sentence.
inline constexpr std::string_view kStartupApprovalTitle = "Startup needs approval";
inline constexpr std::string_view kStartupUnavailableTitle = "Startup unavailable";
inline constexpr std::string_view kOpenLoginItems = "Open Autostart Folder";
// Quotes the wording of kQuit, so renaming that command means changing this sentence as well.
inline constexpr std::string_view kStartupFooter = "Closing Settings keeps Riduve running. Use Quit Riduve to stop it.";
inline constexpr std::string_view kUsageDataSection = "Usage data";

// The Account page.
inline constexpr std::string_view kAccountSection = "Account";
inline constexpr std::string_view kAccountID = "Account ID";
inline constexpr std::string_view kCopy = "Copy";
inline constexpr std::string_view kCopyAccountID = "Copy Account ID";
inline constexpr std::string_view kSignOutTitle = "Sign out";
inline constexpr std::string_view kSignOutDescription =
    "Signing back in needs a passkey or your recovery phrase. Pending changes must be saved first.";

// The Storage page's file-manager section.
inline constexpr std::string_view kFinderSection = "File manager";
inline constexpr std::string_view kRiduveFolder = "Riduve folder";
inline constexpr std::string_view kRiduveFolderDescription = "Your files, available in the file manager.";
inline constexpr std::string_view kFinderSidebar = "File manager sidebar";
inline constexpr std::string_view kFinderExtensions = "Sidebar Helper";

// Notice actions.
inline constexpr std::string_view kRetryConnection = "Try again";
inline constexpr std::string_view kRefresh = "Check again";
inline constexpr std::string_view kEnableProvider = "Set Up FUSE…";
inline constexpr std::string_view kOpenFinder = "Open in File Manager";
inline constexpr std::string_view kAddStorage = "Add storage";
inline constexpr std::string_view kRecoverAccount = "Recover account…";
inline constexpr std::string_view kSignOutAction = "Sign out…";

}  // namespace riduve::strings::settings
