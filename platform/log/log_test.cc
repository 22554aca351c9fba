#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

TEST(LoggerTest, CopiesToStderrWithSubsystemAndCategoryWhenAsked) {
  Logger::configure("riduve-log-test", true);
  Logger log("app.riduve.Riduve", "transport");
  testing::internal::CaptureStderr();
  log.error("Request refused: path=%s code=%d", "native/account", 302);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[app.riduve.Riduve:transport] Request refused: path=native/account code=302\n");
}

TEST(LoggerTest, AnOverlongMessageIsCutNotOverrun) {
  Logger::configure("riduve-log-test", true);
  Logger log("s", "c");
  testing::internal::CaptureStderr();
  log.info("%s", std::string(5000, 'x').c_str());
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_LT(out.size(), 2100u);
  EXPECT_EQ(out.rfind("[s:c] xxx", 0), 0u);
}

}  // namespace
}  // namespace riduve
