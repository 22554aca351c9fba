// A fixed number of equal byte buffers shared between a producer and the
// worker jobs that consume them. A buffer returns to the pool when the last
// job holding it lets go; acquire() waits while all are out. Buffers are
// wiped when the pool goes, since they may have held plaintext.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::core {

class BufferPool {
 public:
  struct Buffer {
    crypto::Bytes bytes;
    std::size_t used = 0;
    crypto::ByteView view() const { return crypto::ByteView(bytes).first(used); }
    std::size_t room() const { return bytes.size() - used; }
  };

  BufferPool(std::size_t buffer_size, std::size_t count) : buffer_size_(buffer_size), count_(count) {}
  // Every buffer must be back by now.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer (used == 0); waits while all are out.
  std::shared_ptr<Buffer> acquire();

 private:
  void give_back(Buffer* buffer);

  const std::size_t buffer_size_;
  const std::size_t count_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Buffer>> free_;
  std::size_t made_ = 0;
};

}  // namespace riduve::core
