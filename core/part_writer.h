// Writing a payload's ciphertext into numbered part files ("part-000",
// "part-001", ...) of at most 8 MiB in one output directory, and hashing
// each part.
//
// A PartWriter that is dropped before set_finished() removes every part file
// it created (when the name still holds that very file) and flushes the
// directory, so a failed creation leaves nothing behind.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/records.h"
#include "core/safe_fs.h"
#include "core/serial_worker.h"
#include "platform/crypto/sha256.h"

namespace riduve::core {

std::string part_name(std::size_t index);

class PartWriter {
 public:
  // Writes into `directory`. When `flushers` are given, closed parts are
  // flushed and closed on them in turn (their failures surface through the
  // flushers), so the disk can work on two parts at once; otherwise inline.
  // The flushers must outlive the writer's use of them.
  PartWriter(fs::HeldDirectory directory, std::span<SerialWorker> flushers);
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // Creates the next part file exclusively. Throws IoError: carrying
  // InvalidInput when the directory's path no longer names the held
  // directory (moved or replaced), EEXIST when the name is taken.
  void open_next_part();
  // Appends ciphertext, opening and closing parts at 8 MiB boundaries; a
  // part is opened only when there are bytes for it. Throws IoError.
  void write(crypto::ByteView bytes);
  // Flushes and closes the open part, if any, and records it. Throws IoError.
  void close_part();
  // Flushes the directory itself. Throws IoError.
  void flush_directory();
  // From now on closed parts are flushed on the calling thread.
  void flush_here() { flushers_ = {}; }
  // From now on the parts belong to the caller: nothing is removed.
  void set_finished() { finished_ = true; }

  // The closed parts, digests left empty (PartHasher computes them).
  const std::vector<PayloadPart>& parts() const { return parts_; }
  std::uint64_t cipher_bytes() const { return cipher_bytes_; }

 private:
  struct Created {
    std::string name;
    dev_t device;
    ino_t inode;
  };

  fs::HeldDirectory directory_;
  std::span<SerialWorker> flushers_;
  fs::FileDescriptor part_file_;
  std::vector<PayloadPart> parts_;
  std::vector<Created> created_;
  std::uint64_t part_bytes_ = 0;
  std::uint64_t cipher_bytes_ = 0;
  bool finished_ = false;
};

// SHA-256 of each 8 MiB part of a ciphertext given in order. Parts are
// independent, so consecutive parts are hashed on two worker threads in
// turn: hashing keeps up with encryption and writing.
class PartHasher {
 public:
  PartHasher() = default;
  // Stops hashing; queued work is dropped.
  ~PartHasher();
  PartHasher(const PartHasher&) = delete;
  PartHasher& operator=(const PartHasher&) = delete;

  // Queues `batch`'s bytes, which begin at cipher position `position`. The
  // batch is held until hashed. Call from one thread, in order.
  void update(std::shared_ptr<BufferPool::Buffer> batch, std::uint64_t position);
  // The same on the calling thread, for a caller that has given update()
  // nothing yet.
  void update_here(crypto::ByteView bytes, std::uint64_t position);
  // Waits for the hashing and returns the digests of all parts, the last one
  // (if it has bytes) included.
  std::vector<crypto::Digest> finish();
  void check();
  void cancel();

 private:
  // Calls hash(part, hasher, piece) for each piece of `bytes` within one part.
  template <typename Hash>
  void each_part(crypto::ByteView bytes, std::uint64_t position, Hash hash);

  std::deque<crypto::Sha256> parts_;  // one per part; a deque keeps them in place
  SerialWorker workers_[2];
};

}  // namespace riduve::core
