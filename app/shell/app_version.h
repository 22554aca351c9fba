// The application's version texts, as the settings window shows them: the
// running bundle's short version and build number, or "—" when a value is
// missing or not text. The settings view's appVersion and appBuild are
// these.
#pragma once

#include <string>

namespace riduve {

std::string riduveAppVersion();
std::string riduveAppBuild();

}  // namespace riduve
