/*
 * Runs a reading thread that gathers the inner source into blocks and queues them, while read()
 * copies bytes out of the block at the front. One mutex guards the queue, the spare blocks and the
 * stored failure, and one condition variable wakes both sides. The current block and the position
 * in it belong to the consumer alone, so read() must not be called from two threads at once.
 */
#include "core/prefetch_source.h"

#include <algorithm>

namespace riduve::core {

PrefetchSource::PrefetchSource(ByteSource& inner, std::size_t block, std::size_t depth)
    : inner_(inner), block_(block), depth_(depth), thread_([this](std::stop_token stop) { run(stop); }) {}

PrefetchSource::~PrefetchSource() {
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void PrefetchSource::run(std::stop_token stop) {
  // Nothing may escape the reading thread: a failure anywhere here, also of
  // an allocation, is handed to the consumer after the bytes before it.
  try {
    fill(stop);
  } catch (...) {
    std::lock_guard lock(mutex_);
    broken_ = std::current_exception();
  }
  changed_.notify_all();
}

void PrefetchSource::fill(std::stop_token stop) {
  auto push = [&](Item item) {
    std::unique_lock lock(mutex_);
    // Holds the thread back while depth_ blocks wait. The stop token also ends this wait, so a
    // full queue cannot block the destructor's join.
    changed_.wait(lock, stop, [&] { return ready_.size() < depth_; });
    if (stop.stop_requested()) return false;
    ready_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
  };
  for (;;) {
    crypto::Bytes bytes;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    bytes.resize(block_);
    std::size_t filled = 0;
    bool ended = false;
    std::exception_ptr failure;
    try {
      // Short reads are gathered until the block is full or a read returns 0. With 100 bytes and
      // blocks of 16, six full blocks and one of 4 are queued, then an empty item for the end.
      while (filled < block_ && !ended) {
        const std::size_t n = inner_.read(std::span(bytes).subspan(filled));
        ended = n == 0;
        filled += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Bytes read before a failure still come first.
    bytes.resize(filled);
    if (filled > 0 && !push(Item{std::move(bytes), nullptr})) return;
    if (failure) std::rethrow_exception(failure);
    if (ended) {
      push(Item{});
      return;
    }
  }
}

std::size_t PrefetchSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  while (consumed_ == current_.bytes.size()) {
    if (finished_) {
      // The failure stays in current_, so every later call throws it again.
      if (current_.failure) std::rethrow_exception(current_.failure);
      return 0;
    }
    std::unique_lock lock(mutex_);
    // The drained block goes back for the reading thread to fill again.
    if (current_.bytes.capacity() >= block_) spare_.push_back(std::move(current_.bytes));
    changed_.wait(lock, [&] { return !ready_.empty() || broken_; });
    consumed_ = 0;
    if (ready_.empty()) {
      // Everything before the failure was delivered.
      current_ = Item{{}, broken_};
      finished_ = true;
      continue;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    finished_ = current_.bytes.empty();
    lock.unlock();
    changed_.notify_all();
  }
  const std::size_t n = std::min(out.size(), current_.bytes.size() - consumed_);
  std::copy_n(current_.bytes.begin() + static_cast<std::ptrdiff_t>(consumed_), n, out.begin());
  consumed_ += n;
  return n;
}

}  // namespace riduve::core
