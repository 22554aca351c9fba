/*
 * Installs made-up main bundles and checks both version texts against them.
 */
#include "app/shell/app_version.h"

#include <gtest/gtest.h>

#include "platform/bundle/bundle.h"

namespace riduve {
namespace {

TEST(AppVersion, TheBundlesVersionTextsOrADash) {
  Bundle::setMain(std::make_shared<Bundle>(
      nlohmann::json{{"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "212"}}, "/"));
  EXPECT_EQ(riduveAppVersion(), "0.1.0");
  EXPECT_EQ(riduveAppBuild(), "212");
  // Covers two ways to the dash: the short version is a number, and the build key is absent.
  Bundle::setMain(std::make_shared<Bundle>(nlohmann::json{{"CFBundleShortVersionString", 1}}, "/"));
  EXPECT_EQ(riduveAppVersion(), "—");
  EXPECT_EQ(riduveAppBuild(), "—");
  // The main bundle is shared by the whole process, so it is reset for later tests.
  Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace riduve
