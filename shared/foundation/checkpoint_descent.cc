// The descent rule between checkpoints: an installation never moves to a
// head whose histories lack a state it already stood on.
#include <algorithm>

#include "shared/foundation/account_records.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

constexpr std::string_view kUnit = "NativeAccountClient";
constexpr unsigned kDoesNotDescend = 18;

bool holds(const std::optional<std::vector<crypto::Bytes>>& history, const crypto::Bytes& frame) {
  return history && std::find(history->begin(), history->end(), frame) != history->end();
}

}  // namespace

void NativeCheckpoint::requireDescends(const std::vector<NativeCheckpoint>& earlier) const {
  for (const auto& checkpoint : earlier) {
    if (!holds(authorityHistory, checkpoint.authorityFrame) || !holds(catalogHistory, checkpoint.catalogFrame)) {
      throw NativeFailure::validation(kUnit, kDoesNotDescend);
    }
  }
}

std::vector<NativeCheckpoint> NativeCheckpoint::nonNil(const std::optional<NativeCheckpoint>& first,
                                                       const std::optional<NativeCheckpoint>& second) {
  std::vector<NativeCheckpoint> present;
  if (first) present.push_back(*first);
  if (second) present.push_back(*second);
  return present;
}

}  // namespace riduve
