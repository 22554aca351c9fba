// Writing a payload's ciphertext into numbered part files ("part-000",
// "part-001", ...) of at most 8 MiB in one output directory, and hashing
// each part.
//
// A PartWriter that is dropped before set_finished() removes every part file
// it created (when the name still holds that very file) and flushes the
// directory, so a failed creation leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/safe_fs.h"
#include "core/serial_worker.h"
#include "platform/crypto/sha256.h"

namespace riduve::core {

std::string part_name(std::size_t index);

class PartWriter {
 public:
  // Writes into `directory`. When `flusher` is given, closed parts are
  // flushed and closed on it (its failures surface through the flusher);
  // otherwise inline. The flusher must outlive the writer's use of it.
  PartWriter(fs::HeldDirectory directory, SerialWorker* flusher);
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
  SerialWorker* flusher_;
  fs::FileDescriptor part_file_;
  std::vector<PayloadPart> parts_;
  std::vector<Created> created_;
  std::uint64_t part_bytes_ = 0;
  std::uint64_t cipher_bytes_ = 0;
  bool finished_ = false;
};

// SHA-256 of each 8 MiB part of a ciphertext given in order.
class PartHasher {
 public:
  void update(crypto::ByteView bytes);
  // The digests of all parts, the last one (if it has bytes) included.
  std::vector<crypto::Digest> finish();

 private:
  crypto::Sha256 current_;
  std::uint64_t in_part_ = 0;
  std::vector<crypto::Digest> digests_;
};

}  // namespace riduve::core
