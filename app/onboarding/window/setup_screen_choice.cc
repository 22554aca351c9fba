#include "app/onboarding/window/setup_screen_choice.h"

#include "app/onboarding/window/onboarding_strings.h"

namespace riduve {

namespace text = strings::onboarding;

SetupScreen chooseSetupScreen(const AccountSetupFields& fields) {
  if (fields.passkeyCard()) return SetupScreen::passkeyCard;
  switch (fields.state) {
    case NativeSetupState::creating:
    case NativeSetupState::finalizing:
      return SetupScreen::busy;
    case NativeSetupState::welcome:
      return SetupScreen::welcome;
    case NativeSetupState::backupRequired:
      return SetupScreen::backup;
    case NativeSetupState::passkeyRequired:
      return SetupScreen::passkeySetup;
    case NativeSetupState::recoveryRequired:
      return SetupScreen::recovery;
    default:
      return SetupScreen::scrolling;
  }
}

SetupFooter setupFooter(const AccountSetupFields& fields, bool hasPasskeys, bool needsFinderConnection,
                        bool canDiscardRecovery, bool canRecoverAccount) {
  SetupFooter footer;
  if (needsFinderConnection) footer.before.push_back({text::kFinishLater});
  switch (fields.state) {
    case NativeSetupState::signedOut:
      footer.before.push_back({text::kCreateNewAccount});
      if (hasPasskeys) {
        footer.after.push_back({text::kUseRecoveryPhrase});
        footer.after.push_back({text::kSignInWithPasskey, true});
      } else {
        footer.after.push_back({text::kSignInWithRecoveryPhrase, true});
      }
      break;
    case NativeSetupState::ready:
      footer.before.push_back({text::kDone});
      footer.after.push_back({text::kOpenRiduveFolder, true});
      break;
    case NativeSetupState::providerDisabled:
      footer.before.push_back({text::kCheckAgain});
      footer.after.push_back({text::kOpenFileSystemExtensions, true});
      break;
    case NativeSetupState::unavailable:
      if (canDiscardRecovery) footer.before.push_back({text::kStartOver});
      if (canRecoverAccount) footer.before.push_back({text::kRecoverAccount});
      footer.after.push_back({fields.voucherNeedsReplacement ? text::kContinueWithNewVoucher : text::kTryAgain, true});
      break;
    default:
      break;
  }
  return footer;
}

}  // namespace riduve
