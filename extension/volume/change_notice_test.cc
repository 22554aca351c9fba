/*
 * Tests the coalescing change notice on a manual clock, so the delay passes by advancing the clock
 * instead of sleeping. The fixture's Sender records when a notice goes out, and the tests compare
 * those times with the ones the posts call for. Two tests use a Sender of their own: one posts
 * again from inside it, the other blocks in it to catch stop() in the middle of a send. The last
 * test checks how the notice's name is built.
 */
#include "extension/volume/change_notice.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/completion.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using std::chrono::milliseconds;

// Notices sent, with the clock's time since the start.
struct Sent {
  // Guards `at`, which the Sender appends to and sentTimes() copies.
  std::mutex mutex;
  std::vector<milliseconds> at;
};

class ChangeNoticeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RiduveChangeNotice> makeNotice() {
    return RiduveChangeNotice::make("group.example.fskit.changed.X", [this](const std::string& name) {
      EXPECT_EQ(name, "group.example.fskit.changed.X");
      std::lock_guard lock(sent.mutex);
      sent.at.push_back(std::chrono::duration_cast<milliseconds>(clock.now() - start));
    }, clock);
  }
  std::vector<milliseconds> sentTimes() {
    std::lock_guard lock(sent.mutex);
    return sent.at;
  }

  ManualClock clock;
  // Declared after `clock`, since members are initialised in the order they stand and this one
  // reads it.
  Instant start = clock.now();
  Sent sent;
};

TEST_F(ChangeNoticeTest, ABurstOfPostsGivesOneNoticeATenthOfASecondAfterTheFirst) {
  auto notice = makeNotice();
  // The first post, at 0 ms, sets the due time to 100 ms. The clock moves 1 ms after every 20
  // posts, so it stands at 50 ms after the loop: 49 more make 99 and nothing is sent, 1 more
  // sends.
  for (int i = 0; i < 1000; ++i) {
    notice->post();
    if (i % 20 == 19) clock.advance(milliseconds(1));  // the burst spans 50 ms
  }
  clock.advance(milliseconds(49));
  EXPECT_TRUE(sentTimes().empty());
  clock.advance(milliseconds(1));
  EXPECT_EQ(sentTimes(), std::vector<milliseconds>{milliseconds(100)});
  clock.advance(milliseconds(500));
  EXPECT_EQ(sentTimes().size(), 1u);
}

TEST_F(ChangeNoticeTest, PostsFurtherApartThanTheDelayGiveOneNoticeEach) {
  auto notice = makeNotice();
  notice->post();
  clock.advance(milliseconds(100));
  // Reaches 200 ms with nothing pending; the next post counts its delay from there and is sent at
  // 300 ms.
  clock.advance(milliseconds(100));
  notice->post();
  clock.advance(milliseconds(100));
  EXPECT_EQ(sentTimes(), (std::vector<milliseconds>{milliseconds(100), milliseconds(300)}));
}

TEST_F(ChangeNoticeTest, APostWhileTheNoticeGoesOutSchedulesTheNext) {
  // Declared before it is made, so the Sender can capture it by reference and post on it.
  std::shared_ptr<RiduveChangeNotice> notice;
  int sends = 0;
  notice = RiduveChangeNotice::make("n", [&](const std::string&) {
    // The flag is already clear: this post is not absorbed.
    if (++sends == 1) notice->post();
  }, clock);
  notice->post();
  clock.advance(milliseconds(100));
  EXPECT_EQ(sends, 1);
  clock.advance(milliseconds(100));
  EXPECT_EQ(sends, 2);
}

// Whichever way its owner lets the notice go, one still pending never goes
// out, nor does any asked for after.
TEST_F(ChangeNoticeTest, ANoticePendingWhenItsOwnerLetsGoIsDropped) {
  struct Ending {
    const char* how;
    void (*end)(std::shared_ptr<RiduveChangeNotice>& notice);
  };
  const Ending endings[] = {
      {"stopped", [](auto& notice) { notice->stop(); }},
      {"destroyed", [](auto& notice) { notice.reset(); }},
  };
  for (const Ending& ending : endings) {
    auto notice = makeNotice();
    notice->post();
    clock.advance(milliseconds(50));
    ending.end(notice);
    // Null after "destroyed", so only "stopped" goes on to show that a later post sends nothing
    // and a second stop is harmless.
    if (notice) {
      notice->post();
      notice->stop();
    }
    clock.advance(milliseconds(500));
    EXPECT_TRUE(sentTimes().empty()) << ending.how;
  }
}

TEST_F(ChangeNoticeTest, StopReturnsOnceANoticeBeingSentHasGoneOut) {
  Completion<> sending, stopped;
  std::latch release(1);
  std::atomic<bool> delivered{false};
  auto notice = RiduveChangeNotice::make("n", [&, sending](const std::string&) mutable {
    sending.succeed();
    release.wait();
    delivered = true;
  }, clock);
  notice->post();
  // On its own thread, so that a Sender held at the latch cannot hold up this one, which has to
  // release it.
  std::jthread advancing([&] { clock.advance(milliseconds(100)); });
  ASSERT_TRUE(sending.waitUntil(Clock::system().now() + ManualClock::kPatience)) << "the notice never went out";
  std::jthread stopping([&, stopped]() mutable {
    notice->stop();
    EXPECT_TRUE(delivered);
    stopped.succeed();
  });
  // The stop may begin before or after this; either way `delivered` must be true once it returns.
  release.count_down();
  EXPECT_TRUE(stopped.waitUntil(Clock::system().now() + ManualClock::kPatience)) << "the stop never returned";
}

TEST(ChangeNoticeName, NeedsTheGroupAsText) {
  const Uuid installation = *Uuid::parse("00000000-0000-0000-0000-0000000000AB");
  EXPECT_EQ(RiduveChangeNotice::notificationName(installation, Bundle({{"RiduveGroup", "group.example"}}, "/")),
            "group.example.fskit.changed.00000000-0000-0000-0000-0000000000AB");
  // The key missing, then present as a number.
  for (const nlohmann::json& values : {nlohmann::json::object(), nlohmann::json{{"RiduveGroup", 1}}}) {
    EXPECT_EQ(testing::errnoOf([&] { RiduveChangeNotice::notificationName(installation, Bundle(values, "/")); }),
              EINVAL)
        << values.dump();
  }
}

}  // namespace
}  // namespace riduve
