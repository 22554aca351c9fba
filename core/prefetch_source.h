// Reads a source ahead on its own thread, so that reading (and whatever
// checks the source does, such as hashing part files) overlaps with the
// consumer's work. Bytes, the end and a failure arrive in the source's own
// order: a failure is reported where the source raised it, after every byte
// that came before it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/byte_source.h"

namespace riduve::core {

class PrefetchSource final : public ByteSource {
 public:
  // Reads `inner` in blocks of `block` bytes, at most `depth` blocks ahead.
  // `inner` must outlive this source and must not be used by anyone else
  // until this source is gone.
  PrefetchSource(ByteSource& inner, std::size_t block, std::size_t depth);
  // Stops reading ahead and waits for the reading thread.
  ~PrefetchSource() override;
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;

  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  struct Item {
    crypto::Bytes bytes;         // empty with no failure: the end
    std::exception_ptr failure;
  };
  void run(std::stop_token stop);
  void fill(std::stop_token stop);

  ByteSource& inner_;
  const std::size_t block_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Item> ready_;
  std::vector<crypto::Bytes> spare_;  // drained blocks, for reuse
  Item current_;
  std::exception_ptr broken_;  // the reading thread ended by this failure
  std::size_t consumed_ = 0;
  bool finished_ = false;  // current_ is the end or a failure
  std::jthread thread_;    // last: starts after the state above exists
};

}  // namespace riduve::core
