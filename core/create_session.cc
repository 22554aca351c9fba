/*
 * Encrypts plaintext into part files and lets the files stay only once the outcome has been
 * checked. Both entry points, the session and the copy from a source file, start a pending
 * payload, feed it blocks and finish it. Each block goes two ways, into the plaintext hash and
 * into the encrypting stream; finishing compares the hash and the written lengths with what was
 * expected, then commits. The pending payload owns the work in progress, so dropping it undoes an
 * uncommitted creation.
 */
#include "core/create_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/age_x25519.h"
#include "core/core_error.h"
#include "core/identity.h"
#include "core/payload_layout.h"
#include "core/payload_writer.h"
#include "core/safe_fs.h"
#include "core/serial_worker.h"
#include "core/test_seams.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"

namespace riduve {
namespace {

using Code = CoreError::Code;

constexpr std::size_t kSourceBlock = 262'144;
// Plaintext blocks queued for hashing at most; the producer waits beyond.
constexpr std::size_t kQueuedPlaintext = 4;
// The first plaintext bytes are hashed on the caller's thread: a small
// payload then needs no hashing thread.
constexpr std::uint64_t kHashedHere = 1 << 20;

// Output directories claimed by creations in this process, by (device, inode).
std::mutex registry_mutex;
std::set<std::pair<dev_t, ino_t>> registry;

// Holds one directory's place in the registry for as long as the object lives. The key is the
// device and inode, so two paths to the same directory collide.
class Claim {
 public:
  Claim(dev_t device, ino_t inode) : key_(device, inode) {
    std::lock_guard lock(registry_mutex);
    // A throwing constructor runs no destructor, so a refused claim leaves the entry of the
    // current holder in place.
    if (!registry.insert(key_).second) throw CoreError(Code::DirectoryInUse);
  }
  ~Claim() {
    std::lock_guard lock(registry_mutex);
    registry.erase(key_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  std::pair<dev_t, ino_t> key_;
};

// Plaintext handed to the core, wiped when the last user lets go of it.
struct WipedBytes {
  crypto::Bytes bytes;
  explicit WipedBytes(crypto::Bytes b) : bytes(std::move(b)) {}
  ~WipedBytes() { crypto::wipe(bytes.data(), bytes.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
};

template <typename Body>
decltype(auto) io(Body&& body) {
  return converting_io_errors(std::forward<Body>(body), from_io_error);
}

}  // namespace

// Members are dropped in reverse order: the identity is wiped first, the
// hashing of queued plaintext stops, the stream removes its part files, and
// the claim goes last.
struct core::PendingPayload {
  Claim claim;
  std::unique_ptr<core::PayloadWriter> stream;
  crypto::Sha256 plain_hasher;
  // Declared after the hasher its jobs refer to, so it is destroyed before it.
  core::SerialWorker plain_worker;
  crypto::SecretBytes identity;
  // Counts only blocks that were accepted in full. It never passes kFileAllowance, which the
  // subtraction in append_plaintext relies on.
  std::uint64_t appended = 0;

  PendingPayload(dev_t device, ino_t inode) : claim(device, inode) {}
};

namespace {

// Claims the directory, then makes the writer, then starts it with the header. With the claim
// first, a refused creation has touched no part file.
std::unique_ptr<core::PendingPayload> start_payload(core::fs::HeldDirectory directory) {
  // Device and inode are read here because the next statement moves the directory away.
  auto pending = std::make_unique<core::PendingPayload>(directory.device, directory.inode);
  pending->stream = io([&] { return std::make_unique<core::PayloadWriter>(std::move(directory)); });
  crypto::X25519KeyPair pair = crypto::x25519_generate();
  pending->identity = std::move(pair.private_key);
  std::optional<core::age::SealedPrefix> sealed;
  try {
    sealed = core::age::seal_prefix(pair.public_key);
  } catch (const core::age::AgeError&) {
    throw CoreError(Code::InvalidInput);
  }
  io([&] { pending->stream->start(sealed->prefix, sealed->stream_key); });
  return pending;
}

// Passes one block to the hash and to the stream. If it throws, the total is not raised but the
// hash may already include the block, so the pending payload must be dropped, not reused.
void append_plaintext(core::PendingPayload& pending, std::shared_ptr<WipedBytes> block) {
  const std::uint64_t length = block->bytes.size();
  if (length > kFileAllowance - pending.appended) throw CoreError(Code::InvalidInput);
  io([&] {
    // With blocks of 262,144 bytes the first four end at 1,048,576 and are hashed here; the fifth
    // would end at 1,310,720 and goes to the worker. The total never falls, so no later block
    // comes back to this branch while the worker uses the hasher.
    if (pending.appended + length <= kHashedHere) {
      // Nothing was given to the worker yet, so the order holds.
      pending.plain_hasher.update(block->bytes);
    } else {
      pending.plain_worker.wait_below(kQueuedPlaintext);
      // The job shares the block, since the stream still needs it below and either may be done
      // with it last.
      pending.plain_worker.submit([&hasher = pending.plain_hasher, block] { hasher.update(block->bytes); });
    }
    pending.stream->write(block->bytes);
  });
  pending.appended += length;
}

// The prefix ends with the line feed of the MAC line ("\n--- ...\n") and the
// 16-byte nonce after it.
std::uint64_t find_prefix_length(const crypto::Bytes& kept) {
  static constexpr std::uint8_t kMarker[] = {'\n', '-', '-', '-', ' '};
  if (kept.size() < sizeof kMarker) throw CoreError(Code::InvalidInput);
  const auto mac_line = std::search(kept.begin(), kept.end(), std::begin(kMarker), std::end(kMarker));
  if (mac_line == kept.end()) throw CoreError(Code::InvalidInput);
  const auto line_end = std::find(mac_line + 1, kept.end(), '\n');
  if (line_end == kept.end()) throw CoreError(Code::InvalidInput);
  // For example, a MAC line whose final line feed is at index 167 gives 167 + 1 + 16 = 184 bytes.
  const std::uint64_t length = static_cast<std::uint64_t>(line_end - kept.begin()) + 1 + 16;
  // The nonce must lie wholly inside the kept bytes, because finish_payload copies this many bytes
  // from them.
  if (length > kept.size() || length < kMinPrefix || length > kMaxPrefix) throw CoreError(Code::InvalidInput);
  return length;
}

// The parts written are exactly the parts of the layout.
void check_part_lengths(const std::vector<PayloadPart>& parts, const PayloadLayout& layout) {
  if (parts.size() != layout.partLengths.size()) throw CoreError(Code::SizeMismatch);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].length != layout.partLengths[i]) throw CoreError(Code::SizeMismatch);
  }
}

// Owns the payload, so a throw before the commit destroys it and with it the part files.
CreatedPayload finish_payload(std::unique_ptr<core::PendingPayload> pending, const crypto::Bytes& expected) {
  // Queued blocks must be in the hash before it is closed, and the worker must no longer touch it.
  io([&] { pending->plain_worker.drain(); });
  const crypto::Digest plain_digest = pending->plain_hasher.finish();
  if (expected.size() != kDigestLength || !crypto::constant_time_equal(plain_digest, expected)) {
    throw CoreError(Code::DigestMismatch);
  }
  core::PayloadWriter::Result written = io([&] { return pending->stream->finish(); });

  const std::uint64_t prefix_length = find_prefix_length(written.kept);
  const PayloadLayout layout = payload_layout(pending->appended, written.cipher_bytes);
  // The prefix length is found twice, from the header bytes and from the two sizes, and both must
  // agree.
  if (layout.prefixLength != prefix_length) throw CoreError(Code::SizeMismatch);
  check_part_lengths(written.parts, layout);
  // From here on the part files survive the destruction of the writer, so this comes after the
  // digest and length checks.
  io([&] { pending->stream->commit(); });

  CreatedPayload created;
  created.descriptor.identity = core::identity_text(pending->identity);
  created.descriptor.size = pending->appended;
  created.descriptor.plainDigest.assign(plain_digest.begin(), plain_digest.end());
  created.descriptor.cipherSize = written.cipher_bytes;
  created.prefix.assign(written.kept.begin(), written.kept.begin() + static_cast<std::ptrdiff_t>(prefix_length));
  const crypto::Digest prefix_digest = crypto::sha256(created.prefix);
  created.descriptor.prefixDigest.assign(prefix_digest.begin(), prefix_digest.end());
  created.parts = std::move(written.parts);
  return created;
}

}  // namespace

CreateSession::CreateSession(std::unique_ptr<core::PendingPayload> pending, std::uint64_t declared_size)
    : pending_(std::move(pending)), declared_size_(declared_size) {}

CreateSession::~CreateSession() { abort(); }

std::shared_ptr<CreateSession> CreateSession::begin(std::uint64_t size, const std::string& outputDirectory) try {
  if (size > kFileAllowance) throw CoreError(Code::InvalidInput);
  core::fs::HeldDirectory directory = core::fs::open_directory(outputDirectory, true);
  auto pending = start_payload(std::move(directory));
  return std::shared_ptr<CreateSession>(new CreateSession(std::move(pending), size));
} catch (...) {
  rethrow_at_boundary();
}

void CreateSession::append(crypto::Bytes bytes) try {
  // Wrapped before the lock and the closed check, so the bytes are wiped even when the session
  // refuses them.
  auto block = std::make_shared<WipedBytes>(std::move(bytes));
  std::lock_guard lock(mutex_);
  if (!pending_) throw CoreError(Code::SessionClosed);
  try {
    // This check keeps the total at or below the declared size, so the subtraction cannot wrap.
    // With 5 declared and 4 appended, 1 byte still fits and 2 do not.
    if (block->bytes.size() > declared_size_ - pending_->appended) throw CoreError(Code::SizeMismatch);
    append_plaintext(*pending_, std::move(block));
  } catch (...) {
    // Drops the part files before the caller sees the error; later calls then find a null pointer.
    pending_.reset();
    throw;
  }
} catch (...) {
  rethrow_at_boundary();
}

CreatedPayload CreateSession::finish(crypto::Bytes plainDigest) try {
  std::unique_ptr<core::PendingPayload> pending;
  {
    // Only the handover needs the lock: a concurrent append or abort then finds the session closed
    // and need not wait for the slow work. The checks follow it, so even a bad digest length
    // closes the session.
    std::lock_guard lock(mutex_);
    pending = std::move(pending_);
  }
  if (!pending) throw CoreError(Code::SessionClosed);
  if (plainDigest.size() != kDigestLength) throw CoreError(Code::InvalidInput);
  if (pending->appended != declared_size_) throw CoreError(Code::SizeMismatch);
  return finish_payload(std::move(pending), plainDigest);
} catch (...) {
  rethrow_at_boundary();
}

void CreateSession::abort() noexcept {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

namespace {

// The source's name still leads to the opened file, and the file is as it
// was when opened.
bool check_source_unchanged(int parent, const std::string& name, int source, const struct stat& opened) {
  return core::fs::still_same_file(parent, name, source, opened);
}

}  // namespace

CreatedPayload create_payload_from_file(const std::string& sourcePath, std::uint64_t size,
                                        crypto::Bytes plainDigest, const std::string& outputDirectory) try {
  if (size > kFileAllowance || plainDigest.size() != kDigestLength) throw CoreError(Code::InvalidInput);
  if (!core::fs::check_path(sourcePath)) throw CoreError(Code::InvalidInput);
  const std::size_t slash = sourcePath.rfind('/');
  const std::string parent_path = sourcePath.substr(0, slash);
  const std::string name = sourcePath.substr(slash + 1);
  if (parent_path.empty() || name.empty()) throw CoreError(Code::InvalidInput);

  const core::fs::HeldDirectory parent = core::fs::open_directory(parent_path, false);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
  // refuses it.
  const core::fs::FileDescriptor source = converting_io_errors(
      [&] { return core::fs::open_file_at(parent.descriptor.get(), name, O_RDONLY | O_NONBLOCK); }, from_open_error);
  const struct stat opened = io([&] { return core::fs::stat_of(source.get()); });
  if (!S_ISREG(opened.st_mode)) throw CoreError(Code::InvalidInput);
  if (static_cast<std::uint64_t>(opened.st_size) != size) throw CoreError(Code::SizeMismatch);

  core::fs::HeldDirectory output = core::fs::open_directory(outputDirectory, true);
  std::unique_ptr<core::PendingPayload> pending = start_payload(std::move(output));
  std::size_t block_index = 0;
  for (;;) {
    if (!check_source_unchanged(parent.descriptor.get(), name, source.get(), opened)) {
      throw CoreError(Code::SourceChanged);
    }
    // A new block each round, because the worker may still be hashing the last one.
    auto block = std::make_shared<WipedBytes>(crypto::Bytes(kSourceBlock));
    const ssize_t n = io([&] {
      ssize_t got;
      do {
        got = ::read(source.get(), block->bytes.data(), block->bytes.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw IoError::from_errno(errno);
      return got;
    });
    if (core::seams::source_block_read) core::seams::source_block_read(block_index++);
    if (!check_source_unchanged(parent.descriptor.get(), name, source.get(), opened)) {
      throw CoreError(Code::SourceChanged);
    }
    if (n > 0) {
      block->bytes.resize(static_cast<std::size_t>(n));
      append_plaintext(*pending, std::move(block));
      continue;
    }
    if (pending->appended != size) throw CoreError(Code::SourceChanged);
    if (!check_source_unchanged(parent.descriptor.get(), name, source.get(), opened)) {
      throw CoreError(Code::SourceChanged);
    }
    return finish_payload(std::move(pending), plainDigest);
  }
} catch (...) {
  rethrow_at_boundary();
}

}  // namespace riduve
