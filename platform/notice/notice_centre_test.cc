#include "platform/notice/notice_centre.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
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

}  // namespace
}  // namespace riduve
