/*
 * Turns the setup fields into a screen, an attention title and a row of footer buttons. The three
 * functions share no state and may be called in any order. States without a screen of their own
 * fall to the scrolling one, and the footer switch covers those same states.
 */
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
    // Takes ready, providerDisabled, signedOut and unavailable. A state added later also lands
    // here, without a compiler warning, until it gets a case.
    default:
      return SetupScreen::scrolling;
  }
}

// The order of the tests matters: a sign-out wins over a deletion, and at the welcome step the
// connection stage is not looked at, so even creatingAccount gives kCouldNotContinueSetup there.
std::string_view attentionTitle(const AccountSetupFields& fields, RiduveSetupStep step) {
  if (fields.signingOut) return text::kSignOutNeedsAttention;
  if (fields.deletingAccount)
    return fields.removingRefusedAccount ? text::kSignOutNeedsAttention : text::kDeletionNeedsAttention;
  if (fields.voucherNeedsReplacement || fields.draftNeedsBackup) return text::kSetupNeedsAttention;
  if (step == RiduveSetupStep::welcome) return text::kCouldNotContinueSetup;
  switch (fields.connectionStage) {
    case RiduveSetupConnectionStage::creatingAccount:
      return text::kCouldNotConfirmCreation;
    case RiduveSetupConnectionStage::confirmingCreatedAccount:
    case RiduveSetupConnectionStage::checkingPasskey:
      return text::kAccountSetupNeedsAttention;
    case RiduveSetupConnectionStage::recoveringAccount:
      return text::kCouldNotRecover;
    // Leaves the switch for the return at the end. With no default, a compiler can warn when a new
    // stage is not handled.
    case RiduveSetupConnectionStage::connectingFinder:
      break;
  }
  return text::kCouldNotConnectFinder;
}

SetupFooter setupFooter(const AccountSetupFields& fields, bool hasPasskeys, bool needsFinderConnection,
                        bool canDiscardRecovery, bool canRecoverAccount) {
  SetupFooter footer;
  // Added before the switch so that it stays leftmost, and for any state: welcome with this flag
  // gets "Finish later" and nothing else.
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
      // Both gates may hold at once, which gives "Start over…" and then "Recover account".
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
