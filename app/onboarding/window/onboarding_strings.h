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

}  // namespace riduve::strings::onboarding
