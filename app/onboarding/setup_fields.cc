/*
 * Keeps fields that belong together in step: a new message drops the old error style and finder
 * failure, and a passkey failure card comes with its retry step. Callers that want a finderFailure
 * therefore set it after the message. resumePasskeyStep builds on these methods to restore the
 * passkey step from a draft.
 */
#include "app/onboarding/setup_fields.h"

#include "app/onboarding/recovery_phrase_input.h"

#include <system_error>
#include <utility>

namespace riduve {

void AccountSetupFields::setMessage(std::optional<std::string> text) {
  message = std::move(text);
  finderFailure.reset();
  messageIsError = false;
}

void AccountSetupFields::setErrorMessage(std::string text) {
  setMessage(std::move(text));
  messageIsError = true;
}

void AccountSetupFields::setPreservedFiles(std::vector<std::filesystem::path> locations) {
  preservedFiles = std::move(locations);
  availablePreservedFiles.clear();
  unavailablePreservedFiles.clear();
  for (const std::filesystem::path& location : preservedFiles) {
    std::error_code error;
    // The error_code overload answers false for a path it cannot check instead of throwing, so
    // that path lands in the unavailable list, as a relative one does.
    const bool folder = location.is_absolute() && std::filesystem::is_directory(location, error);
    (folder ? availablePreservedFiles : unavailablePreservedFiles).push_back(location);
  }
}

void AccountSetupFields::setLaunchAtLogin(bool value) {
  launchAtLogin = value;
  loginStartupMessage.reset();
}

void AccountSetupFields::clearWords() {
  // clear() alone would release the strings with the recovery words still in their memory.
  for (std::string& word : words) wipeText(word);
  words.clear();
}

std::optional<NativePasskeyCard> AccountSetupFields::passkeyCard() const {
  if (passkeyActivity) return passkeyActivity->card();
  return passkeyFailure;
}

void AccountSetupFields::showPasskeyFailure(std::optional<NativePasskeyCard> card, RiduveSetupPasskeyStep retry) {
  const bool shown = card.has_value();
  passkeyFailure = std::move(card);
  passkeyRetry = shown ? std::optional(retry) : std::nullopt;
}

void AccountSetupFields::resumePasskeyStep(const NativeSetupDraft& draft) {
  clearWords();
  voucherCode.clear();
  passkeyName = draft.passkey ? draft.passkey->name : std::string();
  passkeyCreated = draft.passkey.has_value();
  passkeyLocked = draft.passkey && draft.passkey->locked.has_value();
  state = NativeSetupState::passkeyRequired;
  // A passkey that was created but not yet locked gets no message.
  setMessage(passkeyLocked ? std::optional<std::string>("Your account setup is saved. Confirm your passkey to finish.")
                           : std::nullopt);
}

}  // namespace riduve
