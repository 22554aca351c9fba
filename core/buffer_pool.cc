/*
 * Lends buffers as shared_ptrs whose deleter puts them back on the free list, with one mutex
 * guarding both that list and the count of buffers made.
 */
#include "core/buffer_pool.h"

#include "platform/crypto/secret.h"

namespace riduve::core {

BufferPool::~BufferPool() {
  // Wipes the full size, not just `used`, because reuse resets `used` and leaves older bytes
  // behind it.
  for (auto& buffer : free_) crypto::wipe(buffer->bytes.data(), buffer->bytes.size());
}

std::shared_ptr<BufferPool::Buffer> BufferPool::acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !free_.empty() || made_ < count_; });
  Buffer* buffer;
  if (free_.empty()) {
    buffer = new Buffer{crypto::Bytes(buffer_size_)};
    ++made_;
  } else {
    buffer = free_.back().release();
    free_.pop_back();
  }
  buffer->used = 0;
  return std::shared_ptr<Buffer>(buffer, [this](Buffer* b) { give_back(b); });
}

void BufferPool::give_back(Buffer* buffer) {
  {
    std::lock_guard lock(mutex_);
    free_.emplace_back(buffer);
  }
  returned_.notify_one();
}

}  // namespace riduve::core
