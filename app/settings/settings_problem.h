// A problem of a storage section of the settings window: the short title and
// the sentence below it. The voucher and the resize sections show every
// failure as one of these fixed pairs; errors never reach the user as they
// were thrown.
#pragma once

#include <string>

namespace riduve {

struct RiduveProblem {
  std::string title;
  std::string explanation;

  friend bool operator==(const RiduveProblem&, const RiduveProblem&) = default;
};

}  // namespace riduve
