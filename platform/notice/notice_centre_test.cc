#include "platform/notice/notice_centre.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace riduve {
namespace {

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/tmp/riduve-notice-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Payloads a watch delivered, waited for without a clock.
class Received {
 public:
  void add(std::string payload) {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(payload));
    changed_.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return payloads_.size() >= count; });
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

TEST(NoticeCentre, AWatchSeesPostsOfItsNameOnly) {
  TemporaryDirectory container;
  const NoticeCentre centre = NoticeCentre::inContainer(container.path());
  Received received;
  {
    NoticeWatch watch(centre, "group.changed.A", [&](std::string payload) { received.add(std::move(payload)); });
    centre.post("group.changed.B", "other");
    centre.post("group.changed.A", "token-1");
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"token-1"});
  }
  struct stat st {};
  ASSERT_EQ(stat((container.path() / "notices").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(NoticeCentre, NamesThatAreNotPlainFileNamesAreNotPosted) {
  TemporaryDirectory container;
  const NoticeCentre centre = NoticeCentre::inContainer(container.path());
  for (const char* name : {"", "..", "a/b", ".hidden"}) centre.post(name, "x");
  EXPECT_TRUE(!std::filesystem::exists(centre.directory()) || std::filesystem::is_empty(centre.directory()));
}

// A post whose payload is longer than one read, as its receiver needs it.
std::string longPayload() {
  std::string payload;
  for (int i = 0; payload.size() < 10000; ++i) payload += std::to_string(i) + ",";
  return payload;
}

// What no post leaves at a notice's name is passed over without holding the
// watch (a FIFO would block a reader until someone writes to it); the next
// post arrives whole, and the watch ends.
TEST(NoticeCentre, SomethingElseAtTheNameIsPassedOverAndTheNextPostArrivesWhole) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"link", [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory container;
    const NoticeCentre centre = NoticeCentre::inContainer(container.path());
    Received received;
    NoticeWatch watch(centre, "reopen", [&](std::string payload) { received.add(std::move(payload)); });
    // Put in place by a rename, as a post is, so that the watch sees it.
    row.make(centre.directory() / ".odd");
    std::filesystem::rename(centre.directory() / ".odd", centre.directory() / "reopen");
    centre.post("reopen", longPayload());
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{longPayload()});
  }
}

// The kernel drops events once a watch's queue is full and says so: a post
// among the dropped ones is found by looking at the name.
TEST(NoticeCentre, APostLostToAFullEventQueueIsStillDelivered) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 1 << 20) GTEST_SKIP() << "no inotify queue limit to fill";
  TemporaryDirectory container;
  const NoticeCentre centre = NoticeCentre::inContainer(container.path());
  Received received;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  NoticeWatch watch(centre, "changed", [&](std::string payload) {
    received.add(std::move(payload));
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  centre.post("changed", "first");
  ASSERT_EQ(received.waitFor(1).size(), 1u);  // the watch now waits in its handler, reading nothing
  for (int i = 0; i <= limit; ++i) {
    const std::string other = (centre.directory() / ("other-" + std::to_string(i))).string();
    const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  centre.post("changed", "second");
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_EQ(received.waitFor(2), (std::vector<std::string>{"first", "second"}));
}

// A notice directory removed or moved away is made and watched again; a
// post made meanwhile is found there.
TEST(NoticeCentre, TheWatchOutlivesItsDirectoryBeingRemovedOrMoved) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> take;
  } cases[] = {
      {"removed", [](const std::filesystem::path& directory) { std::filesystem::remove_all(directory); }},
      {"moved",
       [](const std::filesystem::path& directory) {
         std::filesystem::rename(directory, directory.parent_path() / "old notices");
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory container;
    const NoticeCentre centre = NoticeCentre::inContainer(container.path());
    centre.post("changed", "before");
    Received received;
    NoticeWatch watch(centre, "changed", [&](std::string payload) { received.add(std::move(payload)); });
    row.take(centre.directory());
    centre.post("changed", "after");
    EXPECT_EQ(received.waitFor(1), std::vector<std::string>{"after"});
  }
}

}  // namespace
}  // namespace riduve
