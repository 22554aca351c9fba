/*
 * Checks the coalescer and the folder notices that trigger it, with the timing under the test's
 * control. A scripted pass stays open until release() calls its stored `done`, and posted jobs run
 * when the test runs the loop, so requests, stops and restarts can be placed at an exact point
 * inside a pass. Releasing a pass only posts the next step, which is why the loop is run after
 * each release before results are compared. The folder tests use a temporary directory and, in one
 * case, a forked child that posts the notice.
 */
#include "app/status/refresh_coalescer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/status/folder_changes.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

// A pass the test finishes by hand: each pass records its flag and keeps
// its `done` until release().
struct ScriptedPasses {
  std::vector<bool> flags;
  std::function<void()> done;

  RiduveRefresh::Pass pass() {
    return [this](bool flag, std::function<void()> finished) {
      flags.push_back(flag);
      done = std::move(finished);
    };
  }
  // Empties the member before calling it, so inPass() is already false while `done` runs. A pass
  // must be held: calling an empty std::function throws.
  void release() { std::exchange(done, nullptr)(); }
  bool inPass() const { return done != nullptr; }
};

class RefreshTest : public ::testing::Test {
 protected:
  PlainLoop loop;
  ScriptedPasses passes;
  // Declared after `passes` because the pass captures its address; members are destroyed in
  // reverse order, so the coalescer's reference goes first.
  std::shared_ptr<RiduveRefresh> refresh = RiduveRefresh::create(passes.pass());

  void startPass(bool flag) {
    refresh->request(flag);
    loop.runPending();
    ASSERT_TRUE(passes.inPass());
    ASSERT_TRUE(refresh->running.get());
  }
};

TEST_F(RefreshTest, RequestsDuringAPassMergeIntoOneFollowingPassWithFlagsOred) {
  for (bool withTrue : {false, true}) {
    passes.flags.clear();
    refresh->setActive(true);
    startPass(false);
    // In the second round request 4 makes pending true, and the five false ones after it keep it
    // so: false || true. Ten requests thus give one further pass, with flag true.
    for (int i = 0; i < 10; ++i) refresh->request(withTrue && i == 4);
    passes.release();
    loop.runPending();
    EXPECT_EQ(passes.flags, (std::vector<bool>{false, withTrue}));
    passes.release();
    loop.runPending();
    EXPECT_FALSE(passes.inPass());
    EXPECT_FALSE(refresh->hasTask());
    EXPECT_FALSE(refresh->running.get());
  }
}

TEST_F(RefreshTest, RequestsWhileInactiveAreDroppedAndNotRemembered) {
  refresh->request(true);
  loop.runPending();
  EXPECT_FALSE(refresh->pending());
  refresh->setActive(true);
  refresh->startIfNeeded();
  loop.runPending();
  EXPECT_TRUE(passes.flags.empty());
  EXPECT_FALSE(refresh->hasTask());
}

TEST_F(RefreshTest, StopDuringAPassLetsItFinishAndStartsNothingMore) {
  refresh->setActive(true);
  startPass(true);
  refresh->request(false);
  refresh->stop();
  // Dropped, since stop() made the coalescer inactive; the request before it was cleared by
  // stop(). The cancelled task stays until its next step reaches finish().
  refresh->request(false);
  EXPECT_TRUE(refresh->hasTask());
  passes.release();
  loop.runPending();
  EXPECT_EQ(passes.flags, std::vector<bool>{true});
  EXPECT_FALSE(refresh->running.get());
  EXPECT_FALSE(refresh->hasTask());
  EXPECT_FALSE(refresh->pending());
}

TEST_F(RefreshTest, RestartDuringAPassThenARequestIsServedByAFreshTask) {
  refresh->setActive(true);
  startPass(false);
  refresh->restart();
  // Only recorded for now: the cancelled task still occupies the slot. When it ends, finish()
  // clears the slot and starts a new task for this request.
  refresh->request(true);
  passes.release();
  loop.runPending();
  EXPECT_EQ(passes.flags, (std::vector<bool>{false, true}));
  EXPECT_TRUE(refresh->hasTask());
  passes.release();
  loop.runPending();
  EXPECT_FALSE(refresh->hasTask());
}

TEST_F(RefreshTest, WaitersRunWhenTheTaskEndsAndAtOnceWithoutOne) {
  int ran = 0;
  refresh->whenTaskEnds([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  refresh->setActive(true);
  startPass(false);
  refresh->whenTaskEnds([&] { ++ran; });
  refresh->request(false);
  passes.release();
  loop.runPending();
  EXPECT_EQ(ran, 1);  // the merged pass still runs in the same task
  passes.release();
  loop.runPending();
  EXPECT_EQ(ran, 2);
}

TEST_F(RefreshTest, TheTaskKeepsTheCoalescerAliveAndADoneCalledTwiceCountsOnce) {
  std::weak_ptr<RiduveRefresh> weak = refresh;
  refresh->setActive(true);
  startPass(false);
  // The copy shares the `called` mark with the original, so the second call returns early and
  // posts no second step.
  auto done = passes.done;
  refresh.reset();
  EXPECT_FALSE(weak.expired());
  passes.release();
  done();
  // This closure owns the coalescer too; if kept, the weak pointer could not expire.
  done = nullptr;
  loop.runPending();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(passes.flags.size(), 1u);
}

class FolderChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/notices-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
};

TEST_F(FolderChangesTest, ANoticePostedByAnotherProcessRequestsAPass) {
  PlainLoop loop;
  ScriptedPasses passes;
  auto refresh = RiduveRefresh::create(passes.pass());
  refresh->setActive(true);
  const NoticeCentre centre(directory_);
  const std::string name = "group.fskit.changed.6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  RiduveFolderChanges changes(centre, name, [weak = std::weak_ptr(refresh)] {
    if (auto runner = weak.lock()) runner->request(false);
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never runs the fixture's TearDown, which would delete
  // the directory the parent still uses.
  if (child == 0) {
    centre.post(name);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  loop.runUntil([&] { return passes.inPass(); });
  EXPECT_EQ(passes.flags, std::vector<bool>{false});
  passes.release();
  loop.runPending();
}

TEST_F(FolderChangesTest, CancelIsIdempotentAndNoHandlerRunsAfterIt) {
  PlainLoop loop;
  int calls = 0;
  const NoticeCentre centre(directory_);
  auto changes = std::make_unique<RiduveFolderChanges>(centre, "n", [&] { ++calls; });
  EXPECT_TRUE(changes->registered());
  centre.post("n");
  loop.runUntil([&] { return calls == 1; });
  // A notice already posted to the main actor finds the handler gone.
  centre.post("n");
  changes->cancel();
  changes->cancel();
  EXPECT_FALSE(changes->registered());
  changes.reset();
  centre.post("n");
  loop.runPending();
  EXPECT_EQ(calls, 1);
}

TEST_F(FolderChangesTest, RegistrationFailureThrowsAndLeavesNothing) {
  PlainLoop loop;
  std::filesystem::create_directories(directory_ / "file-parent");
  { std::ofstream(directory_ / "file-parent" / "plain") << "x"; }
  // A path below a regular file cannot be created as a directory, whatever the user's permissions.
  const NoticeCentre centre(directory_ / "file-parent" / "plain" / "notices");
  EXPECT_ANY_THROW(RiduveFolderChanges(centre, "n", [] {}));
}

}  // namespace
}  // namespace riduve
