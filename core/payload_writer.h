// The age stream encryptor of one payload under creation, writing straight
// into part files. Work overlaps on worker threads: the caller's thread
// seals chunks into batches; one worker writes batches into part files,
// two hash the parts, and two flush closed parts to stable storage in turn.
// Failures of the workers surface at the next write() or at finish(). A
// payload that fits in one batch (up to 1 MiB) starts no thread: finish()
// writes, hashes and flushes it on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/age_stream.h"
#include "core/buffer_pool.h"
#include "core/part_writer.h"
#include "core/records.h"
#include "core/safe_fs.h"
#include "core/serial_worker.h"
#include "platform/crypto/secret.h"

namespace riduve::core {

class PayloadWriter {
 public:
  // Creates "part-000" in `directory` at once. Throws IoError (EEXIST when
  // it already exists).
  explicit PayloadWriter(fs::HeldDirectory directory);
  // Unless finished: stops the workers and removes the part files.
  ~PayloadWriter();
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  // Writes the prefix (header and nonce) and keys the stream. Throws IoError.
  void start(crypto::ByteView prefix, const crypto::SecretBytes& stream_key);
  // Encrypts every complete chunk that has more data after it; the rest
  // stays buffered. Throws IoError, also for an earlier write that failed.
  void write(crypto::ByteView plaintext);

  struct Result {
    std::vector<PayloadPart> parts;
    std::uint64_t cipher_bytes;
    crypto::Bytes kept;  // the first cipher bytes, at most 4096
  };
  // Seals the buffered last chunk as final, closes the last part and waits
  // for every write, hash and flush. The stream key is wiped. Throws IoError.
  Result finish();
  // Flushes the output directory; after that nothing is removed on drop.
  // Throws IoError.
  void commit();

 private:
  void seal(crypto::ByteView chunk, bool last);
  void dispatch();
  void check_workers();

  // Constructed before parts_, which keeps a span over them; their jobs use
  // no member, so they may also stop last.
  std::array<SerialWorker, 2> flushers_;
  PartWriter parts_;
  std::unique_ptr<age::StreamSealer> sealer_;
  crypto::SecretBytes chunk_;  // plaintext waiting for the next chunk
  std::size_t buffered_ = 0;
  std::uint64_t index_ = 0;
  std::uint64_t cipher_bytes_ = 0;   // sealed so far
  std::uint64_t dispatched_ = 0;     // handed to the workers so far
  crypto::Bytes kept_;
  std::unique_ptr<BufferPool> pool_;
  std::shared_ptr<BufferPool::Buffer> batch_;
  // Declared last so they stop first: their jobs use the members above.
  PartHasher hasher_;
  SerialWorker write_worker_;
};

}  // namespace riduve::core
