// Every text the passkey sheet of the settings shows, exactly as the
// product words it (UTF-8; the ’ → of the texts are part of them).
#pragma once

namespace riduve::strings::passkeySection {

// Title of the create screen. Its partner below heads the confirm screen; buildStep draws both
// from a title, a text and the label of the main button.
inline constexpr char kStep1Of2CreateYour[] = "Step 1 of 2: Create your passkey";
inline constexpr char kChooseAPasskeyAppOrSecurity[] = "Choose a passkey app or security key.";
inline constexpr char kCreatePasskey[] = "Create passkey";
inline constexpr char kStep2Of2ConfirmIt[] = "Step 2 of 2: Confirm it works";
// The passkey already exists in the user's passkey app at this point but is not on the account,
// which is why cancelling leaves something to delete by hand.
inline constexpr char kConfirmOnceMoreSoRiduveCan[] = "Confirm once more so Riduve can check this passkey unlocks your account. It isn’t on your account until you do. If you cancel, delete it from your passkey app.";
inline constexpr char kConfirmPasskey[] = "Confirm passkey";
// Button texts also serve as accessible names and as the key of RiduvePasskeySheet::button(),
// which returns the first match, so two buttons of one screen need different texts.
inline constexpr char kCancel[] = "Cancel";
inline constexpr char kUseRecoveryPhrase[] = "Use recovery phrase";
inline constexpr char kUseAnotherPasskey[] = "Use another passkey";
inline constexpr char kTryAgain[] = "Try again";
inline constexpr char kPaperBackupVerified[] = "Paper backup verified";
inline constexpr char kKeepItSomewherePrivateAnyoneWith[] = "Keep it somewhere private. Anyone with these words can reach your files.";
// Closes the sheet on the verified card, but saves the edited name on the screen of an added
// passkey.
inline constexpr char kDone[] = "Done";
inline constexpr char kVerifyYourPaperBackup[] = "Verify your paper backup";
inline constexpr char kEnterTheseThreeWordsFromYour[] = "Enter these three words from your paper backup.";
// %1 takes the word's place counted from one: index 4 becomes "Recovery phrase word 5". Without
// the marker QString::arg has nowhere to put the number.
inline constexpr char kRecoveryPhraseWordN[] = "Recovery phrase word %1";
inline constexpr char kEnterThisWordFromYourPaper[] = "Enter this word from your paper backup.";
inline constexpr char kShowTheWords[] = "Show the words";
inline constexpr char kVerify[] = "Verify";
// Title of the screen that lists the words, and also the heading over the entry grid when the
// unlock screen asks for one.
inline constexpr char kYourRecoveryPhrase[] = "Your recovery phrase";
inline constexpr char kWriteThese12WordsOnPaper[] = "Write these 12 words on paper. Anyone with them can reach your files. Riduve can’t recover them for you.";
inline constexpr char kVerifyTheseWords[] = "Verify these words";
inline constexpr char kPasskeyAdded[] = "Passkey added";
inline constexpr char kItPassedTheTestUnlockYou[] = "It passed the test unlock. You can change its name.";
// Both the placeholder and the accessible name of the name field, as the field has no label of its
// own.
inline constexpr char kPasskeyName[] = "Passkey name";
// buildUnlock takes its title, text and button labels from PasskeySheetScreens and names none of
// the texts from here on itself.
inline constexpr char kAddAPasskey[] = "Add a passkey";
inline constexpr char kEnterYourRecoveryPhraseOnceTo[] = "Enter your recovery phrase once to add your first passkey.";
inline constexpr char kUnlockWithOneOfYourPasskeys[] = "Unlock with one of your passkeys. A second passkey protects you best in another passkey app or on another security key.";
inline constexpr char kEnterThe12WordsFromYour[] = "Enter the 12 words from your paper backup.";
inline constexpr char kBackUpYourRecoveryPhrase[] = "Back up your recovery phrase";
inline constexpr char kUnlockWithAPasskeyToSee[] = "Unlock with a passkey to see your 12 words. Write them on paper as another way back. Computers don’t keep them.";
inline constexpr char kUnlockWithAPasskeyThenEnter[] = "Unlock with a passkey, then enter three words from your paper backup.";
inline constexpr char kUseAPasskeyInstead[] = "Use a passkey instead";
inline constexpr char kUnlockWithAPasskey[] = "Unlock with a passkey";
inline constexpr char kUnlockWithTheseWords[] = "Unlock with these words";

}  // namespace riduve::strings::passkeySection
