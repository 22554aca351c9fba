/*
 * Decides whether an offered build may go on by choosing one reference build and comparing
 * numbers, and uses that answer to guard the step after which the update can no longer be reset.
 */
#include "app/shell/update_safety.h"

#include "app/shell/shell_strings.h"
#include "shared/foundation/replacement_access.h"

namespace riduve {

const char* RiduveUpdateSafety::Failure::what() const noexcept { return strings::shell::kUpdateBlocked.data(); }

bool RiduveUpdateSafety::isReady(const std::string& build, const std::optional<std::string>& minimumBuild) const {
  std::optional<std::string> reference;
  if (sealedBuild) {
    // A sealed build takes precedence over the minimum: with 300 sealed and a minimum of 200,
    // build 250 is refused.
    if (prepared || minimumBuild) reference = sealedBuild;
  } else {
    reference = minimumBuild;
  }
  if (!reference) return false;
  const auto offered = NativeReplacementAccess::buildNumber(build);
  const auto least = NativeReplacementAccess::buildNumber(*reference);
  return offered && least && *offered >= *least;
}

void RiduveUpdateSafety::confirmInstall(const std::string& build, const std::optional<std::string>& minimumBuild) {
  if (!isReady(build, minimumBuild)) throw Failure();
  helperMayExist = true;
}

void RiduveUpdateSafety::reset() {
  // Tested before the first assignment, so a refused reset leaves the state whole.
  if (preparing || helperMayExist) throw Failure();
  armed = false;
  prepared = false;
  sealedBuild.reset();
}

}  // namespace riduve
