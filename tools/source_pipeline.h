// Reading a source file, hashing it and handing its blocks on, each on its
// own thread so that the three overlap. A failure anywhere stops all three:
// no thread is left waiting on a full or empty channel.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/core_error.h"
#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"

namespace riduve::tools {

// Blocks handed from one thread to the next, at most `depth` waiting. Once
// closed, put() drops its item and take() drains what is left; once
// aborted, nothing is left.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t depth) : depth_(depth) {}
  // False when the channel is closed: the receiver wants nothing more.
  bool put(T item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return items_.size() < depth_ || closed_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Closes and drops what is waiting: take() ends at once.
  void abort() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    changed_.notify_all();
  }

 private:
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Reads `source` to its end in blocks of `block` bytes, hashes every byte and
// hands each non-empty block to `consume` on the calling thread. Returns the
// SHA-256 and the number of bytes read. The first failure, of reading (an
// IoError), of a thread or of `consume`, stops everything and is rethrown
// once the other threads have ended.
struct PipedSource {
  crypto::Digest digest;
  std::uint64_t length = 0;
};

inline PipedSource pipe_source(int source, std::size_t block, const std::function<void(crypto::Bytes)>& consume) {
  Channel<crypto::Bytes> read_blocks(4), hashed_blocks(4);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  // Records the first failure and aborts both channels, which ends the
  // other threads' waits.
  auto stop = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = error;
    }
    read_blocks.abort();
    hashed_blocks.abort();
  };
  crypto::Sha256 hasher;
  PipedSource piped;
  {
    std::jthread reader([&] {
      try {
        for (;;) {
          crypto::Bytes bytes(block);
          std::size_t filled = 0;
          while (filled < block) {
            const ssize_t n = ::read(source, bytes.data() + filled, block - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw IoError::from_errno(errno);
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
          }
          bytes.resize(filled);
          const bool last = filled < block;
          if ((filled > 0 && !read_blocks.put(std::move(bytes))) || last) break;
        }
        read_blocks.close();
      } catch (...) {
        stop(std::current_exception());
      }
    });
    std::jthread hashing([&] {
      try {
        while (auto bytes = read_blocks.take()) {
          hasher.update(*bytes);
          if (!hashed_blocks.put(std::move(*bytes))) break;
        }
        hashed_blocks.close();
      } catch (...) {
        stop(std::current_exception());
      }
    });
    try {
      while (auto bytes = hashed_blocks.take()) {
        piped.length += bytes->size();
        consume(std::move(*bytes));
      }
    } catch (...) {
      stop(std::current_exception());
    }
  }  // both threads end here: every channel they wait on is closed or aborted
  if (failure) std::rethrow_exception(failure);
  piped.digest = hasher.finish();
  return piped;
}

}  // namespace riduve::tools
