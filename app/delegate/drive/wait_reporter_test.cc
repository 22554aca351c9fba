#include "app/delegate/drive/wait_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace riduve {
namespace {

// A bounded wait that outlasts its bound is told, with its own name, even
// though nothing else happens in the run: the caller's own thread may be the
// one that is stuck. The bound counts from the start of its own wait.
TEST(WaitReporter, TellsABoundedWaitThatOutlastsItsBound) {
  std::promise<std::pair<std::string, std::chrono::seconds>> told;
  WaitReporter reporter("wait test", std::chrono::hours(1),
                        [&told](const std::string& what, std::chrono::seconds waited) {
                          told.set_value({what, waited});
                        });
  reporter.waitingFor("a wait that is left", std::chrono::hours(1));
  reporter.waitingFor("an unbounded wait");
  reporter.waitingFor("a bounded wait", std::chrono::seconds(1));
  std::future<std::pair<std::string, std::chrono::seconds>> overdue = told.get_future();
  // The bound that matters is the reporter's; this one only keeps a broken
  // run from hanging.
  ASSERT_EQ(overdue.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  const auto [what, waited] = overdue.get();
  EXPECT_EQ(what, "a bounded wait");
  EXPECT_GE(waited, std::chrono::seconds(1));
  reporter.done();
}

}  // namespace
}  // namespace riduve
