// Creating payloads: a fresh X25519 identity per payload, an age v1 file
// written straight into part files "part-000", "part-001", ... of at most
// 8 MiB in an output directory, and the SHA-256 of the plaintext, of the
// prefix and of every part.
//
// Within one process, two creations never write into the same output
// directory at once (DirectoryInUse). A creation that does not finish
// successfully removes the part files it created.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/records.h"
#include "platform/crypto/secret.h"

namespace riduve {

namespace core {
struct PendingPayload;  // the payload under creation (create_session.cc)
}

// One payload being created from appended bytes. Shared between threads by
// shared_ptr; calls are serialised by the session's own lock. Releasing the
// last reference to an unfinished session aborts it.
class CreateSession {
 public:
  // Opens `outputDirectory` (absolute, no symbolic links, see safe_fs.h),
  // claims it and creates "part-000" holding the age header. Throws
  // CoreError: InvalidInput (size above 1,000,000,000, bad path),
  // NotFound, DirectoryInUse, AlreadyExists ("part-000" exists),
  // StorageFailed.
  static std::shared_ptr<CreateSession> begin(std::uint64_t size, const std::string& outputDirectory);

  ~CreateSession();
  CreateSession(const CreateSession&) = delete;
  CreateSession& operator=(const CreateSession&) = delete;

  // Appends plaintext. The bytes are consumed: they are wiped before they are
  // released, also on failure. Throws CoreError: SessionClosed; SizeMismatch
  // when the total would pass the declared size; InvalidInput when the
  // output directory was moved or replaced; the conversion of a write
  // failure. Writes run on worker threads, so such a failure may be reported
  // by the next append or by finish. Any failure closes the session and
  // removes its part files.
  void append(crypto::Bytes bytes);

  // Finishes with the expected SHA-256 of the whole plaintext and returns the
  // payload. The session is closed afterwards whatever the outcome; every
  // failure removes the part files. Throws CoreError: SessionClosed;
  // InvalidInput (digest not 32 bytes, no MAC line in the header);
  // SizeMismatch (fewer bytes than declared, layout disagreement);
  // DigestMismatch; the conversion of a write or flush failure.
  CreatedPayload finish(crypto::Bytes plainDigest);

  // Closes an open session and removes its part files. Never fails; does
  // nothing on a closed session.
  void abort() noexcept;

 private:
  CreateSession(std::unique_ptr<core::PendingPayload> pending, std::uint64_t declared_size);

  std::mutex mutex_;
  std::unique_ptr<core::PendingPayload> pending_;  // null once closed
  std::uint64_t declared_size_;
};

// Creates a payload from the regular file at `sourcePath`, which must be
// `size` bytes long, must have the SHA-256 `plainDigest`, and must not
// change while it is read. Throws CoreError: InvalidInput (size above the
// allowance, digest not 32 bytes, bad path, a symbolic link, not a regular
// file), NotFound, SizeMismatch, SourceChanged, DigestMismatch, and those of
// CreateSession.
CreatedPayload create_payload_from_file(const std::string& sourcePath, std::uint64_t size,
                                        crypto::Bytes plainDigest, const std::string& outputDirectory);

}  // namespace riduve
