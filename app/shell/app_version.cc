/*
 * Looks up two version keys in the main bundle and returns one placeholder both for an absent
 * value and for a BundleError, so callers need no error handling.
 */
#include "app/shell/app_version.h"

#include <string_view>

#include "app/shell/shell_strings.h"
#include "platform/bundle/bundle.h"

namespace riduve {
namespace {

std::string bundleText(std::string_view key) {
  try {
    return Bundle::main()->string(key).value_or(std::string(strings::shell::kMissingValue));
  } catch (const BundleError&) {
    return std::string(strings::shell::kMissingValue);
  }
}

}  // namespace

std::string riduveAppVersion() { return bundleText("CFBundleShortVersionString"); }

std::string riduveAppBuild() { return bundleText("CFBundleVersion"); }

}  // namespace riduve
