// Every text the setup window and its screens show, exactly as the product
// words it (UTF-8; the ’ “ ” … of the texts are part of them). Widget code
// takes its visible texts from here, never from literals of its own.
#pragma once

#include <string_view>

namespace riduve::strings::onboarding {

// Recovery word fields. A field's accessible name is a prefix followed by
// the word's number.
inline constexpr std::string_view kRecoveryWordLabelPrefix = "Recovery word ";
// The trailing space is part of the text, because the number is appended directly: this prefix and
// "3" give "Recovery phrase word 3". Trimming it would run the word and the number together in
// what a screen reader speaks.
inline constexpr std::string_view kRecoveryPhraseWordLabelPrefix = "Recovery phrase word ";
// Followed by the one word Tab completes to and a full stop.
inline constexpr std::string_view kPressTabToCompletePrefix = "Press Tab to complete ";
inline constexpr std::string_view kUsesThisWord = "Uses this word";
// A complete message with its own full stop. kUnknownWordPrefix opens with the same sentence but
// goes on to name a word's number, so a change of wording here belongs there too.
inline constexpr std::string_view kNotARecoveryWord = "This isn’t a recovery phrase word.";

// Voucher entry.
inline constexpr std::string_view kVoucherCode = "Voucher code";
// Four groups of five with hyphens between them, so 20 characters of code and 23 on screen. The
// stall bench types its 20-character code without hyphens, so the grouping is a reading aid there
// and not required input.
inline constexpr std::string_view kVoucherPlaceholder = "XXXXX-XXXXX-XXXXX-XXXXX";
// The two periods follow one another: 15 days read-only, then 15 days frozen, so deletion comes 30
// days after storage ends. The numbers are plain text and follow no constant, so a change of
// policy has to be made here by hand. Adjacent literals are joined with nothing between them,
// which is why the first one ends in a space.
inline constexpr std::string_view kVoucherPolicy =
    "If your files don’t fit when your storage ends, they’re read-only for 15 days, then frozen for 15 days, then "
    "deleted. Riduve warns you on this computer, but a computer that never runs can’t warn anyone.";
inline constexpr std::string_view kNoVoucher = "No voucher?";
inline constexpr std::string_view kFollowForVoucher = "Follow on X for a free voucher";
inline constexpr std::string_view kFollowHelp =
    "Opens @riduve on X in your browser. Following doesn’t create an Riduve account.";
// Word for word the first sentence of kFollowHelp, without the remark about accounts. Change the
// two together or the same button is described in two ways.
inline constexpr std::string_view kFollowHint = "Opens @riduve on X in your browser.";
inline constexpr std::string_view kVoucherNeeded =
    "A voucher is needed to create an account. Recovery does not need one.";

// Recovery entry.
inline constexpr std::string_view kRecoverTitle = "Recover your account";
// The offer to paste the whole phrase into one field is behaviour the recovery screen has to keep:
// the stall bench pastes twelve words into field 0 and then presses the recover button without
// filling any other field.
inline constexpr std::string_view kRecoverExplanation =
    "Enter the twelve words from your Riduve backup, or paste the whole phrase into one field. The words are "
    "visible here. Keep them private. Do not use a cryptocurrency wallet phrase.";
// Names both the words and their order because twelve valid words in the wrong order can still
// make an invalid phrase. It does not say which word is wrong.
inline constexpr std::string_view kPhraseInvalid =
    "Check all 12 words and their order. This recovery phrase isn’t valid.";
// Speaks of the format alone. A well-formed phrase may still belong to no account, so this must
// not be worded as a success before the service has answered.
inline constexpr std::string_view kPhraseFormatValid =
    "Phrase format is valid. Riduve still needs to verify account access.";
inline constexpr std::string_view kBack = "Back";
inline constexpr std::string_view kRecoverAccount = "Recover account";
inline constexpr std::string_view kSignInWithPasskey = "Sign in with passkey";

// Backup confirmation.
inline constexpr std::string_view kSaveTitle = "Save your recovery phrase";
inline constexpr std::string_view kSaveSubtitle = "Save these 12 words somewhere private.";
inline constexpr std::string_view kSaveWarning =
    "Anyone with these words can access your files. If you lose them, Riduve cannot recover your account.";
inline constexpr std::string_view kGenerateNewPhrase = "Generate a new phrase";
inline constexpr std::string_view kReplaceTitle = "Generate a new recovery phrase?";
// Warns that a copy already written down stops being useful. The new phrase counts once setup is
// complete, so the wording must not suggest that it already opens an account.
inline constexpr std::string_view kReplaceMessage =
    "Replace any copy you already saved. Only the new phrase will work when setup is complete.";
inline constexpr std::string_view kReplaceConfirm = "Generate new phrase";
inline constexpr std::string_view kReplaceKeep = "Keep this phrase";
inline constexpr std::string_view kVerifyRecoveryPhrase = "Verify recovery phrase";
inline constexpr std::string_view kVerifyTitle = "Verify your recovery phrase";
// The "three" is fixed in the text, while the stall bench loops over however many entries
// backupIndices holds. Asking for a different number of words means changing this sentence as
// well.
inline constexpr std::string_view kVerifySubtitle = "Enter these three words from your saved copy.";
inline constexpr std::string_view kCreatesWithVoucher = "Creates your account and uses your voucher code.";
// The counterpart of kCreatesWithVoucher that makes no mention of a voucher. Choosing the wrong
// one would tell the user that a code is being used when it is not, or hide that it is.
inline constexpr std::string_view kCreatesAfterVerify = "Creates your account after your phrase is verified.";
inline constexpr std::string_view kEnterThisWord = "Enter this word from your saved copy.";
// Each followed by the word's number and kInSavedCopy.
inline constexpr std::string_view kUnknownWordPrefix = "This isn’t a recovery phrase word. Check word ";
// For a word that is in the list but is not the one asked for; kUnknownWordPrefix covers a word
// outside the list. With number 7 the whole reads "This word doesn’t match. Check word 7 in your
// saved copy." Entries of backupIndices count from zero, as the bench's words.at shows, so index 6
// is the seventh word.
inline constexpr std::string_view kMismatchPrefix = "This word doesn’t match. Check word ";
// Begins with a space because it follows the number directly.
inline constexpr std::string_view kInSavedCopy = " in your saved copy.";
inline constexpr std::string_view kBackToPhrase = "Back to phrase";
inline constexpr std::string_view kCreateAccount = "Create account";

// Setup window sidebar.
inline constexpr std::string_view kProductName = "Riduve";
inline constexpr std::string_view kUsesLocalService = "Uses a local service";
inline constexpr std::string_view kStepWelcome = "Welcome";
inline constexpr std::string_view kStepCreatePasskey = "Create passkey";
inline constexpr std::string_view kStepSavePhrase = "Save phrase";
inline constexpr std::string_view kStepVerifyPhrase = "Verify phrase";
// The identifier speaks of Finder but the user reads "Volume access". The same split runs through
// other names here, such as kConnectingFinder, so search by the text when tracing what a screen
// shows.
inline constexpr std::string_view kStepFinderAccess = "Volume access";
inline constexpr std::string_view kStepReady = "Ready";
inline constexpr std::string_view kStepRecoverAccount = "Recover account";
// A step row's accessible label: the title, this separator, then one of
// the three endings (the last followed by the step's number).
inline constexpr std::string_view kStepSeparator = ", ";
inline constexpr std::string_view kCurrentStep = "current step";
inline constexpr std::string_view kCompletedStep = "completed";
// Keeps its trailing space for the number. For the third step, "Save phrase" with the separator
// and this ending reads "Save phrase, step 3"; with the other endings it reads "Save phrase,
// current step" or "Save phrase, completed".
inline constexpr std::string_view kStepNumberPrefix = "step ";

// Busy screen.
inline constexpr std::string_view kSavingAccountAccess = "Saving account access…";
// Stored without an ellipsis, unlike kSavingAccountAccess, which already includes one. Appending
// kEllipsis here gives "Creating your account…"; appending it to kSavingAccountAccess would show
// it twice.
inline constexpr std::string_view kCreatingYourAccount = "Creating your account";
inline constexpr std::string_view kVerifyingAccountAccess = "Verifying account access";
inline constexpr std::string_view kCheckingYourPasskey = "Checking your passkey";
inline constexpr std::string_view kRecoveringYourAccount = "Recovering your account";
inline constexpr std::string_view kConnectingFinder = "Connecting the volume";
// One character on screen but three bytes in UTF-8, so size() is 3. Sizes in this header count
// bytes, and cutting a text at a byte position can split such a character.
inline constexpr std::string_view kEllipsis = "…";
inline constexpr std::string_view kBusyDetail = "If this is interrupted, your setup is saved.";

// Welcome screen.
inline constexpr std::string_view kWelcomeTitle = "Welcome to Riduve";
inline constexpr std::string_view kWelcomeSubtitle = "Encrypted cloud storage.";
inline constexpr std::string_view kPrivateTitle = "Your files stay private";
inline constexpr std::string_view kPrivateDetail = "File contents are encrypted on your computer before upload.";
inline constexpr std::string_view kOnDemandTitle = "Download on demand";
inline constexpr std::string_view kOnDemandDetail =
    "Files download when you open them. Riduve doesn’t keep downloaded copies on your computer.";
inline constexpr std::string_view kNoNameNeeded = "No name or email needed.";
inline constexpr std::string_view kVoucherSaved = "Your voucher is saved. Continue to resume setup.";
// Claims that the phrase is saved too, so it fits only when both are stored. With the voucher
// alone kVoucherSaved is the true statement; the wrong choice could lead someone to rely on a
// phrase that does not exist.
inline constexpr std::string_view kPhraseAndVoucherSaved = "Your phrase and voucher are saved. Continue to resume setup.";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kChecking = "Checking…";

// Footer buttons of the scrolling screens.
inline constexpr std::string_view kFinishLater = "Finish later";
inline constexpr std::string_view kFinishLaterHelp =
    "Your setup is saved. Open setup from the Riduve system tray to continue.";
inline constexpr std::string_view kCreateNewAccount = "Create new account";
inline constexpr std::string_view kUseRecoveryPhrase = "Use recovery phrase";
inline constexpr std::string_view kSignInWithRecoveryPhrase = "Sign in with recovery phrase";
inline constexpr std::string_view kDone = "Done";
// The product name is written out here, as in many other texts, so changing kProductName leaves
// this label as it was.
inline constexpr std::string_view kOpenRiduveFolder = "Open Riduve folder";
// kReturnToRiduveDetail quotes this label in "Then click Check again." Rename both together, or
// the instructions name a button that the user cannot find.
inline constexpr std::string_view kCheckAgain = "Check again";
inline constexpr std::string_view kOpenFileSystemExtensions = "Set Up FUSE…";
// The ellipsis tells the user that a question follows before anything happens. kStartOverTitle
// asks it, and kStartOverConfirm, the answer that acts, has no ellipsis.
inline constexpr std::string_view kStartOver = "Start over…";
inline constexpr std::string_view kContinueWithNewVoucher = "Continue with new voucher";
inline constexpr std::string_view kTryAgain = "Try again";

// Ready screen.
inline constexpr std::string_view kReadyTitle = "You’re ready";
inline constexpr std::string_view kReadySubtitle = "Your Riduve folder is ready to use.";
inline constexpr std::string_view kStartWithFileTitle = "Start with a file";
inline constexpr std::string_view kStartWithFileDetail = "Drop a file into your Riduve folder to upload it.";
inline constexpr std::string_view kReadyOnDemandDetail = "Files download when you open them.";
inline constexpr std::string_view kSecondWayBackTitle = "Add a second way back";
// True for a security key, whose passkey has no synced copy. kSecondPasskeyDetail is the milder
// advice for a passkey without that limit, so the two are not interchangeable.
inline constexpr std::string_view kSecondWayBackDetail =
    "A security key has no synced copy. If you lose it and every signed-in computer, your account can’t be recovered. "
    "Add another passkey or a paper backup in Settings.";
inline constexpr std::string_view kSecondPasskeyTitle = "Add a second passkey";
inline constexpr std::string_view kSecondPasskeyDetail =
    "One passkey is enough, and a second keeps you covered if you lose access to this one. Add it in Settings.";
inline constexpr std::string_view kMenuBarTitle = "Riduve stays in your system tray";
// The line break is a newline character, which a plain-text label shows as a break. Rich text
// would collapse it into a space.
inline constexpr std::string_view kMenuBarDetail =
    "Check sync status, storage and settings there.\nClosing this window keeps Riduve running.";
inline constexpr std::string_view kPreferences = "Preferences";
inline constexpr std::string_view kLaunchAtLogin = "Launch Riduve at login";
inline constexpr std::string_view kLaunchAtLoginDetail = "Start quietly in the system tray when you log in.";
inline constexpr std::string_view kLoginItemsSettings = "Autostart folder…";

// The file-system screen. Its title is the product's; the steps speak of
// FUSE, which is what the file system needs here, and there is no settings
// pane with a switch to turn on. The display name follows the prefixes.
inline constexpr std::string_view kAllowInFinderTitle = "Allow Riduve to use FUSE";
inline constexpr std::string_view kAllowInFinderSubtitle = "Riduve needs FUSE to show your cloud files.";
inline constexpr std::string_view kInstallFuseTitle = "Install FUSE";
inline constexpr std::string_view kInstallFuseDetail = "Install the fuse3 package with your system’s package manager.";
inline constexpr std::string_view kAllowFusePrefix = "Let ";
// Starts with a space, as kAllowFusePrefix ends with one, so the name goes in bare: "Let " with
// "Demo" and this suffix gives "Let Demo use FUSE".
inline constexpr std::string_view kAllowFuseSuffix = " use FUSE";
// Two separate conditions: the device must open for this user, and the mount helper must be
// present. Installing the package does not by itself settle the first, hence a step of its own.
inline constexpr std::string_view kAllowFuseDetail =
    "Make sure /dev/fuse can be opened by your user and fusermount3 is installed.";
inline constexpr std::string_view kReturnToRiduveTitle = "Return to Riduve";
inline constexpr std::string_view kReturnToRiduveDetail = "Then click Check again. Riduve checks access automatically.";
inline constexpr std::string_view kFuseHelpTitle = "Need help setting up FUSE?";
// The curly quotes mark off the command and are not part of it. The hyphen inside must stay a
// plain ASCII one, or a copied command fails.
inline constexpr std::string_view kFuseHelpDevice =
    "In a terminal, “ls -l /dev/fuse” shows whether the device exists and who may open it.";
inline constexpr std::string_view kFuseHelpGroupPrefix =
    "Some systems only let members of the fuse group use it. Add your user to that group, log in again, then open ";
// Closes the sentence after the display name, with its own leading space and full stop, so
// kFullStop must not be added here as it is after kOpenExtensionsHelpPrefix.
inline constexpr std::string_view kFuseHelpGroupSuffix = " again.";
inline constexpr std::string_view kOpenExtensionsHelpPrefix = "Shows how to make FUSE usable for ";
inline constexpr std::string_view kFullStop = ".";
inline constexpr std::string_view kNumberSeparator = ". ";

// Signed-out and attention screens.
inline constexpr std::string_view kSignedOutTitle = "You’re signed out";
inline constexpr std::string_view kSignOutNeedsAttention = "Sign-out needs attention";
inline constexpr std::string_view kDeletionNeedsAttention = "Account deletion needs attention";
inline constexpr std::string_view kSetupNeedsAttention = "Setup needs attention";
inline constexpr std::string_view kCouldNotContinueSetup = "Couldn’t continue setup";
// Says that the outcome is unknown, not that creation failed: the account may exist. Wording it as
// a failure could lead the user to begin again with a second account.
inline constexpr std::string_view kCouldNotConfirmCreation = "Couldn’t confirm account creation";
inline constexpr std::string_view kAccountSetupNeedsAttention = "Account setup needs attention";
inline constexpr std::string_view kCouldNotRecover = "Couldn’t recover your account";
inline constexpr std::string_view kCouldNotConnectFinder = "Couldn’t connect the volume";

// The folder where the system kept unsynced files at sign-out.
inline constexpr std::string_view kSelectRetainedFolder = "Select retained folder and finish sign-out…";
inline constexpr std::string_view kNoFolderRetained = "No folder was retained…";
inline constexpr std::string_view kSelectRetainedFolderMessage =
    "Select the folder where the system kept unsynced Riduve files. Check its contents before finishing sign-out.";
inline constexpr std::string_view kFinishSignOut = "Finish sign-out";
inline constexpr std::string_view kFinishWithoutFolderTitle = "Finish sign-out without a retained folder?";
// The check comes before the action because finishing removes this computer's credentials, and
// signing in again then needs a passkey or the phrase. Keep both the condition and the consequence
// in the text when rewording it.
inline constexpr std::string_view kFinishWithoutFolderMessage =
    "Check the file manager first. Continue only if the system did not retain any unsynced Riduve files. Finishing "
    "removes this computer’s account credentials; signing back in needs a passkey or your recovery phrase.";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kRetainedElsewhere =
    "The system reported retained-file locations outside Riduve. Check any files there before copying them back after "
    "signing in.";
inline constexpr std::string_view kShowRetainedFiles = "Show retained files";
inline constexpr std::string_view kCannotFindFolder = "Riduve can’t find the local folder";
// For several missing folders; kCannotFindFolder is the form for one. "Some" leaves room for
// others that were found.
inline constexpr std::string_view kCannotFindFolders = "Riduve can’t find some local folders";
inline constexpr std::string_view kLookInFinder = "If any files hadn’t finished uploading, look for them in the file manager.";
inline constexpr std::string_view kDetails = "Details";
// Leaves open whether unsynced files were inside, since a folder that cannot be read cannot be
// checked. Do not reword it into a statement that files were lost or that none were.
inline constexpr std::string_view kFoldersMayHaveMoved =
    "These folders may have been moved, removed, or become inaccessible. Riduve cannot confirm whether they "
    "contained files that hadn’t finished uploading.";
inline constexpr std::string_view kRetainedUnavailableTitle = "Retained folder unavailable";
inline constexpr std::string_view kRetainedUnavailablePrefix =
    "Riduve couldn’t find or access these retained folders:\n\n";
// The list of folders goes between kRetainedUnavailablePrefix and this text. Each side brings its
// own two newlines, which leave one blank line above and below the list, so the list needs no
// newline at either end.
inline constexpr std::string_view kRetainedUnavailableSuffix =
    "\n\nThey may have been moved or removed. Search the file manager by folder name. Riduve cannot confirm whether they "
    "contained unsynced files.";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kStartOverTitle = "Start over?";
// Promises that the account's files stay and that nothing on this computer is deleted. Whatever
// runs after the confirmation has to keep to that.
inline constexpr std::string_view kStartOverMessage =
    "Riduve will cancel this recovery so you can create an account or use a different phrase. To recover this "
    "account later, you’ll need its recovery phrase again. Files in your account stay there, and nothing on this "
    "computer is deleted.";
inline constexpr std::string_view kStartOverConfirm = "Start over";

// Passkey setup.
inline constexpr std::string_view kPasskeyStep1Title = "Step 1 of 2: Create a passkey";
// The step number and the total are both literal, here and in kPasskeyStep1Title. Adding a step
// means editing both titles.
inline constexpr std::string_view kPasskeyStep2Title = "Step 2 of 2: Confirm it works";
inline constexpr std::string_view kPasskeyStep1Subtitle =
    "A passkey brings your account back on a new computer, with no words to write down.";
inline constexpr std::string_view kPasskeyStep2Subtitle =
    "Confirm once more so Riduve can check this passkey unlocks your account.";
inline constexpr std::string_view kPasskeyName = "Passkey name";
inline constexpr std::string_view kPasskeyNameNote = "Shown in Settings. You can change it later.";
inline constexpr std::string_view kSyncedPasskeyWarning =
    "Whoever controls your online account or password manager could use a synced passkey to reach your files. A "
    "security key or a paper backup doesn’t depend on those.";
inline constexpr std::string_view kUseAnotherPasskey = "Use another passkey";
inline constexpr std::string_view kCreatePasskey = "Create passkey";
// The button wording for step 2, as kCreatePasskey is for step 1. That one has the same text as
// the sidebar's kStepCreatePasskey but is a separate constant, so changing one leaves the other as
// it was.
inline constexpr std::string_view kConfirmPasskey = "Confirm passkey";

}  // namespace riduve::strings::onboarding
