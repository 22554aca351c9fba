// Every text the setup window and its screens show, exactly as the product
// words it (UTF-8; the ’ “ ” … of the texts are part of them). Widget code
// takes its visible texts from here, never from literals of its own.
#pragma once

#include <string_view>

namespace riduve::strings::onboarding {

// Recovery word fields. A field's accessible name is a prefix followed by
// the word's number.
inline constexpr std::string_view kRecoveryWordLabelPrefix = "Recovery word ";
inline constexpr std::string_view kRecoveryPhraseWordLabelPrefix = "Recovery phrase word ";
// Followed by the one word Tab completes to and a full stop.
inline constexpr std::string_view kPressTabToCompletePrefix = "Press Tab to complete ";
inline constexpr std::string_view kUsesThisWord = "Uses this word";
inline constexpr std::string_view kNotARecoveryWord = "This isn’t a recovery phrase word.";

// Voucher entry.
inline constexpr std::string_view kVoucherCode = "Voucher code";
inline constexpr std::string_view kVoucherPlaceholder = "XXXXX-XXXXX-XXXXX-XXXXX";
inline constexpr std::string_view kVoucherPolicy =
    "If your files don’t fit when your storage ends, they’re read-only for 15 days, then frozen for 15 days, then "
    "deleted. Riduve warns you on this Mac, but a Mac that never runs can’t warn anyone.";
inline constexpr std::string_view kNoVoucher = "No voucher?";
inline constexpr std::string_view kFollowForVoucher = "Follow on X for a free voucher";
inline constexpr std::string_view kFollowHelp =
    "Opens @riduve on X in your browser. Following doesn’t create an Riduve account.";
inline constexpr std::string_view kFollowHint = "Opens @riduve on X in your browser.";
inline constexpr std::string_view kVoucherNeeded =
    "A voucher is needed to create an account. Recovery does not need one.";

// Recovery entry.
inline constexpr std::string_view kRecoverTitle = "Recover your account";
inline constexpr std::string_view kRecoverExplanation =
    "Enter the twelve words from your Riduve backup, or paste the whole phrase into one field. The words are "
    "visible here. Keep them private. Do not use a cryptocurrency wallet phrase.";
inline constexpr std::string_view kPhraseInvalid =
    "Check all 12 words and their order. This recovery phrase isn’t valid.";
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
inline constexpr std::string_view kReplaceMessage =
    "Replace any copy you already saved. Only the new phrase will work when setup is complete.";
inline constexpr std::string_view kReplaceConfirm = "Generate new phrase";
inline constexpr std::string_view kReplaceKeep = "Keep this phrase";
inline constexpr std::string_view kVerifyRecoveryPhrase = "Verify recovery phrase";
inline constexpr std::string_view kVerifyTitle = "Verify your recovery phrase";
inline constexpr std::string_view kVerifySubtitle = "Enter these three words from your saved copy.";
inline constexpr std::string_view kCreatesWithVoucher = "Creates your account and uses your voucher code.";
inline constexpr std::string_view kCreatesAfterVerify = "Creates your account after your phrase is verified.";
inline constexpr std::string_view kEnterThisWord = "Enter this word from your saved copy.";
// Each followed by the word's number and kInSavedCopy.
inline constexpr std::string_view kUnknownWordPrefix = "This isn’t a recovery phrase word. Check word ";
inline constexpr std::string_view kMismatchPrefix = "This word doesn’t match. Check word ";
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
inline constexpr std::string_view kStepFinderAccess = "Finder access";
inline constexpr std::string_view kStepReady = "Ready";
inline constexpr std::string_view kStepRecoverAccount = "Recover account";
// A step row's accessible label: the title, this separator, then one of
// the three endings (the last followed by the step's number).
inline constexpr std::string_view kStepSeparator = ", ";
inline constexpr std::string_view kCurrentStep = "current step";
inline constexpr std::string_view kCompletedStep = "completed";
inline constexpr std::string_view kStepNumberPrefix = "step ";

// Busy screen.
inline constexpr std::string_view kSavingAccountAccess = "Saving account access…";
inline constexpr std::string_view kCreatingYourAccount = "Creating your account";
inline constexpr std::string_view kVerifyingAccountAccess = "Verifying account access";
inline constexpr std::string_view kCheckingYourPasskey = "Checking your passkey";
inline constexpr std::string_view kRecoveringYourAccount = "Recovering your account";
inline constexpr std::string_view kConnectingFinder = "Connecting Finder";
inline constexpr std::string_view kEllipsis = "…";
inline constexpr std::string_view kBusyDetail = "If this is interrupted, your setup is saved.";

// Welcome screen.
inline constexpr std::string_view kWelcomeTitle = "Welcome to Riduve";
inline constexpr std::string_view kWelcomeSubtitle = "Encrypted cloud storage.";
inline constexpr std::string_view kPrivateTitle = "Your files stay private";
inline constexpr std::string_view kPrivateDetail = "File contents are encrypted on your Mac before upload.";
inline constexpr std::string_view kOnDemandTitle = "Download on demand";
inline constexpr std::string_view kOnDemandDetail =
    "Files download when you open them. Riduve doesn’t keep downloaded copies on your Mac.";
inline constexpr std::string_view kNoNameNeeded = "No name or email needed.";
inline constexpr std::string_view kVoucherSaved = "Your voucher is saved. Continue to resume setup.";
inline constexpr std::string_view kPhraseAndVoucherSaved = "Your phrase and voucher are saved. Continue to resume setup.";
inline constexpr std::string_view kContinue = "Continue";
inline constexpr std::string_view kChecking = "Checking…";

// Footer buttons of the scrolling screens.
inline constexpr std::string_view kFinishLater = "Finish later";
inline constexpr std::string_view kFinishLaterHelp =
    "Your setup is saved. Open setup from the Riduve menu bar to continue.";
inline constexpr std::string_view kCreateNewAccount = "Create new account";
inline constexpr std::string_view kUseRecoveryPhrase = "Use recovery phrase";
inline constexpr std::string_view kSignInWithRecoveryPhrase = "Sign in with recovery phrase";
inline constexpr std::string_view kDone = "Done";
inline constexpr std::string_view kOpenRiduveFolder = "Open Riduve folder";
inline constexpr std::string_view kCheckAgain = "Check again";
inline constexpr std::string_view kOpenFileSystemExtensions = "Open File System Extensions…";
inline constexpr std::string_view kStartOver = "Start over…";
inline constexpr std::string_view kContinueWithNewVoucher = "Continue with new voucher";
inline constexpr std::string_view kTryAgain = "Try again";

}  // namespace riduve::strings::onboarding
