/*
 * Runs the agent functions against a path where no file exists, so no process is started or
 * signalled: starting fails with ENOENT, the list is empty and stopping reports success.
 */
#include "app/status/sidebar_agent_process.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

TEST(SidebarAgentProcess, AMissingProgramIsRefusedAndNothingRunningIsAlreadyStopped) {
  const std::filesystem::path missing = "/nonexistent/riduve-sidebar";
  try {
    startSidebarAgent(missing);
    ADD_FAILURE() << "started a missing program";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), ENOENT);
  }
  EXPECT_TRUE(runningSidebarAgents(missing).empty());
  EXPECT_TRUE(stopSidebarAgents(missing));
}

}  // namespace
}  // namespace riduve
