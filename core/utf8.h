// UTF-8 well-formedness, as strict as a platform string decoder: no
// overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence.
#pragma once

#include <string_view>

namespace riduve::core {

bool valid_utf8(std::string_view text);

}  // namespace riduve::core
