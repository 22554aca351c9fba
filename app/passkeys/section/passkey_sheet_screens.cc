#include "app/passkeys/section/passkey_sheet_screens.h"

#include <algorithm>

#include "app/onboarding/recovery_phrase.h"
#include "app/passkeys/section/passkey_section_strings.h"

namespace riduve::PasskeySheetScreens {
namespace {

namespace text = strings::passkeySection;

bool blank(const std::string& text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

Screen choose(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity) {
  if (activity || model.failure->has_value()) return Screen::card;
  if (model.backupChecked) return Screen::backupVerified;
  if (!model.checkIndices->empty()) return Screen::wordCheck;
  if (model.words->size() == 12) return Screen::words;
  if (model.added) return Screen::added;
  if (model.root.get() && !model.created->has_value()) return Screen::create;
  if (model.created->has_value()) return Screen::confirm;
  return Screen::unlock;
}

NativePasskeyCard card(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity) {
  if (activity) return activity->card();
  return model.failure->value_or(NativePasskeyCard{});
}

CardFooter cardFooter(const RiduvePasskeys& model, const std::optional<NativePasskeyActivity>& activity,
                      RiduvePasskeys::Sheet kind) {
  CardFooter footer;
  if (card(model, activity).style == NativePasskeyCard::Style::progress) {
    footer.cancelRequestOnly = activity && activity->kind == NativePasskeyActivity::Kind::waiting;
    return footer;
  }
  footer.useRecoveryPhrase = model.retryStep.get() == RiduvePasskeys::Step::unlock && kind == RiduvePasskeys::Sheet::add;
  footer.useAnotherPasskey = model.retryStep.get() == RiduvePasskeys::Step::confirm;
  footer.cancelAndTryAgain = true;
  return footer;
}

Unlock unlock(const RiduvePasskeys& model, RiduvePasskeys::Sheet kind) {
  Unlock screen;
  const bool empty = model.entries->empty();
  const bool add = kind == RiduvePasskeys::Sheet::add;
  if (add) {
    screen.title = text::kAddAPasskey;
    screen.text = empty ? text::kEnterYourRecoveryPhraseOnceTo
                        : text::kUnlockWithOneOfYourPasskeys;
  } else if (model.checksWholePhrase()) {
    screen.title = text::kVerifyYourPaperBackup;
    screen.text = text::kEnterThe12WordsFromYour;
  } else if (!model.phraseChecked->has_value()) {
    screen.title = text::kBackUpYourRecoveryPhrase;
    screen.text = text::kUnlockWithAPasskeyToSee;
  } else {
    screen.title = text::kVerifyYourPaperBackup;
    screen.text = text::kUnlockWithAPasskeyThenEnter;
  }
  screen.phraseGrid = (add && model.unlocksWithPhrase()) || model.checksWholePhrase();
  screen.phraseHeading = screen.phraseGrid && !empty;

  if (model.checksWholePhrase() || !add) {
    screen.alternative = Unlock::Alternative::none;
  } else if (model.unlocksWithPhrase() && empty) {
    screen.alternative = Unlock::Alternative::none;
  } else if (model.unlocksWithPhrase()) {
    screen.alternative = Unlock::Alternative::usePasskey;
  } else {
    screen.alternative = Unlock::Alternative::usePhrase;
  }

  const bool filled = RecoveryPhrase::allWordsFilled(model.phraseInput->words);
  if (model.checksWholePhrase()) {
    screen.primary = Unlock::Primary::checkWholePhrase;
    screen.primaryEnabled = !model.busy && filled;
  } else if (!add || !model.unlocksWithPhrase()) {
    screen.primary = Unlock::Primary::unlockWithPasskey;
    screen.primaryEnabled = !model.busy && !empty;
  } else {
    screen.primary = Unlock::Primary::unlockWithPhrase;
    screen.primaryEnabled = !model.busy && filled;
  }
  return screen;
}

std::string alternativeTitle(Unlock::Alternative alternative) {
  switch (alternative) {
    case Unlock::Alternative::usePasskey:
      return text::kUseAPasskeyInstead;
    case Unlock::Alternative::usePhrase:
      return text::kUseRecoveryPhrase;
    case Unlock::Alternative::none:
      break;
  }
  return {};
}

std::string primaryTitle(Unlock::Primary primary) {
  switch (primary) {
    case Unlock::Primary::checkWholePhrase:
      return text::kVerifyTheseWords;
    case Unlock::Primary::unlockWithPasskey:
      return text::kUnlockWithAPasskey;
    case Unlock::Primary::unlockWithPhrase:
      return text::kUnlockWithTheseWords;
  }
  return {};
}

bool canVerifyAnswers(const RiduvePasskeys& model) {
  return std::ranges::none_of(model.answers.get(), blank);
}

}  // namespace riduve::PasskeySheetScreens
