// Helpers the foundation's tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shared/foundation/lock_busy.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve::testing {

// Runs `action` and expects a NativeFailure of `kind`; for validation also
// the (unit, line) pair when `unit` is non-empty.
inline void expectFailure(const std::function<void()>& action, NativeFailure::Kind kind,
                          const std::string& unit = "", unsigned line = 0) {
  try {
    action();
    ADD_FAILURE() << "expected " << to_string(kind) << " " << unit << " " << line;
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), kind) << failure.what();
    if (!unit.empty()) {
      EXPECT_EQ(failure.unit(), unit) << failure.what();
      EXPECT_EQ(failure.line(), line) << failure.what();
    }
  }
}

// Runs `action` and expects NativeFailure unavailable with the LockBusy of
// the lock file `lock` nested under it; answers the LockBusy's text (empty
// when there was none).
inline std::string expectLockBusy(const std::function<void()>& action, const std::filesystem::path& lock) {
  try {
    action();
    ADD_FAILURE() << "expected " << lock << " to be busy";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::unavailable) << failure.what();
    try {
      std::rethrow_if_nested(failure);
      ADD_FAILURE() << "no lock named under " << failure.what();
    } catch (const LockBusy& busy) {
      EXPECT_EQ(busy.path(), lock);
      return busy.what();
    }
  }
  return "";
}

inline void expectValidation(const std::function<void()>& action, const std::string& unit,
                             unsigned line) {
  expectFailure(action, NativeFailure::Kind::validation, unit, line);
}

// The errno of the PosixError `action` throws, or 0 when it throws none.
inline int errnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixError& error) {
    return error.errnoValue();
  }
  return 0;
}

// A read-file hook (NativeProfile::setReadFileHookForTesting) that makes
// every read of a file `failing` picks fail with `code`: EIO, as a disk
// answers that can no longer read it (the descriptor is replaced by one of
// /proc/self/mem, whose reads at offset 0 fail so), or EAGAIN, as a file
// busy just now (the read end of an empty pipe that does not block, its
// write end held open by the hook). Files are told by the path their
// descriptor names.
inline std::function<void(int)> readsFailingWith(int code,
                                                 std::function<bool(const std::filesystem::path&)> failing) {
  struct WriteEnds {
    std::vector<int> held;
    ~WriteEnds() {
      for (const int end : held) ::close(end);
    }
  };
  auto writeEnds = std::make_shared<WriteEnds>();
  return [code, failing = std::move(failing), writeEnds](int fd) {
    std::error_code error;
    const std::filesystem::path path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !failing(path)) return;
    int ends[2] = {-1, -1};
    if (code == EIO) {
      ends[0] = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    } else if (code == EAGAIN) {
      ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
      writeEnds->held.push_back(ends[1]);
    } else {
      FAIL() << "no read fails with errno " << code << " here";
    }
    ASSERT_GE(ends[0], 0);
    ASSERT_EQ(::dup2(ends[0], fd), fd);
    ::close(ends[0]);
  };
}

// Ends the process, naming the running test, when it is still alive after
// `patience` of real time. For tests whose steps cannot be cancelled from
// outside (calls into a service, joins): a hang then fails with a message
// instead of sitting until the test runner's time-out. Build it first and
// let it go last, so that it also covers the fixture's set-up and teardown.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::seconds patience) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "The test";
    watcher_ = std::jthread([this, patience, name = std::move(name)](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      woken_.wait_for(lock, stop, patience, [] { return false; });
      if (stop.stop_requested()) return;
      std::fprintf(stderr, "%s: still running after %lld s of real time; it hangs\n", name.c_str(),
                   static_cast<long long>(patience.count()));
      std::fflush(stderr);
      std::abort();
    });
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::jthread watcher_;  // last: stopped and joined before the rest goes
};

}  // namespace riduve::testing
