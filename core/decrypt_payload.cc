/*
 * Turns a list of encrypted part files into one plaintext file that gets its final name only after
 * the checks have passed. decrypt_payload checks the arguments, opens both directories and reads
 * the prefix through a PartReader, then has decrypt_into stream the rest into a partial file.
 * There one thread reads ahead, the calling thread decrypts, and two workers hash and write the
 * same blocks. Plaintext size, digest, the end of the parts and the flush all come before
 * publication; a failure while decrypting or publishing removes the partial file.
 */
#include "core/decrypt_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/age_x25519.h"
#include "core/buffer_pool.h"
#include "core/byte_source.h"
#include "core/core_error.h"
#include "core/identity.h"
#include "core/partial_files.h"
#include "core/payload_layout.h"
#include "core/prefetch_source.h"
#include "core/safe_fs.h"
#include "core/serial_worker.h"
#include "core/test_seams.h"
#include "platform/crypto/sha256.h"

namespace riduve {

using Code = CoreError::Code;

namespace core::decrypt {
namespace {

[[noreturn]] void fail_with(CoreError error) { throw IoError::carrying(error); }

// The payload's bytes, read from its part files in order. Each part must be
// a regular file of its declared length when opened and still the same,
// unchanged file at its end, where its SHA-256 is checked. Failures carry
// the CoreError they stand for.
class PartReader final : public ByteSource {
 public:
  PartReader(const std::vector<PayloadPart>& parts, std::vector<std::string> names, const fs::HeldDirectory& directory)
      : parts_(parts), names_(std::move(names)), directory_(directory) {}

  // Opens parts on demand and returns bytes of one part at a time, so a short count does not mean
  // the end; 0 for a non-empty `out` does. A part is judged one read after its last byte, when the
  // file yields 0.
  std::size_t read(std::span<std::uint8_t> out) override {
    while (index_ < parts_.size()) {
      if (!file_.valid()) open_part();
      ssize_t n;
      do {
        n = ::read(file_.get(), out.data(), out.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) fail_with(from_io_error(IoError::from_errno(errno)));
      // A zero-length request also gets 0 from ::read; taking that for the end of the part would
      // fail its length check.
      if (n > 0 || out.empty()) {
        hasher_.update(out.first(static_cast<std::size_t>(n)));
        count_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      end_of_part();
    }
    return 0;
  }

  // True once every part has been read to its end and checked.
  bool all_read() const { return index_ == parts_.size(); }

 private:
  void open_part() {
    try {
      // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check
      // below then refuses it.
      file_ = fs::open_file_at(directory_.descriptor.get(), names_[index_], O_RDONLY | O_NONBLOCK);
    } catch (const IoError& error) {
      fail_with(from_open_error(error));
    }
    try {
      opened_ = fs::stat_of(file_.get());
    } catch (const IoError& error) {
      fail_with(from_io_error(error));
    }
    if (!S_ISREG(opened_.st_mode)) fail_with(CoreError(Code::InvalidInput));
    if (static_cast<std::uint64_t>(opened_.st_size) != parts_[index_].length) fail_with(CoreError(Code::SizeMismatch));
    hasher_.reset();
    count_ = 0;
    if (seams::part_opened) seams::part_opened(index_);
  }

  // Tests for a changed file first, so a modified part gives SourceChanged even if its length or
  // digest no longer fits either. A throw leaves index_ on this part, and all_read stays false.
  void end_of_part() {
    const PayloadPart& part = parts_[index_];
    if (!fs::still_same_file(directory_.descriptor.get(), names_[index_], file_.get(), opened_)) {
      fail_with(CoreError(Code::SourceChanged));
    }
    if (count_ != part.length) fail_with(CoreError(Code::SizeMismatch));
    if (!crypto::constant_time_equal(hasher_.finish(), part.digest)) fail_with(CoreError(Code::DigestMismatch));
    file_.reset();
    ++index_;
  }

  // Held by reference, like the directory below: both must outlive the reader.
  const std::vector<PayloadPart>& parts_;
  const std::vector<std::string> names_;
  const fs::HeldDirectory& directory_;
  std::size_t index_ = 0;
  fs::FileDescriptor file_;
  struct stat opened_ {};
  crypto::Sha256 hasher_;
  std::uint64_t count_ = 0;
};

constexpr std::size_t kBlock = 262'144;
constexpr std::size_t kAhead = 1 << 20;
constexpr std::size_t kAheadDepth = 4;
constexpr std::size_t kBlocksInFlight = 6;
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Decrypts the stream after `prefix` into `output`. Plaintext blocks are
// hashed and written on two workers while the next ones are decrypted.
void decrypt_into(crypto::ByteView prefix, PartReader& parts, const crypto::SecretBytes& identity,
                  std::uint64_t size, const crypto::Bytes& plain_digest, int output) {
  // Reads run ahead of decryption on their own thread; the part checks run
  // there too.
  PrefetchSource ahead(parts, kAhead, kAheadDepth);
  // The caller has already taken the prefix out of `parts`, so it is put in front again for the
  // header to be parsed from its first byte.
  ChainedSource source(prefix, ahead);
  std::optional<age::StreamOpener> stream;
  try {
    const age::Header header = age::read_header(source);
    const crypto::SecretBytes key = age::open_prefix(header, identity);
    stream.emplace(key, source, age::StreamOpener::TrailingData::leave);
  } catch (const IoError& error) {
    throw from_decrypt_error(error);
  } catch (const age::AgeError&) {
    throw CoreError(Code::DecryptionFailed);
  }

  crypto::Sha256 hasher;
  std::uint64_t total = 0;
  {
    // Declared ahead of the workers, and so destroyed after them, because the write jobs hold
    // references to these counters.
    std::uint64_t written = 0, flushed = 0, awaited = 0;  // by the write worker only
    BufferPool pool(kBlock, kBlocksInFlight);
    SerialWorker hash_worker;
    SerialWorker write_worker;
    auto check_writes = [&] { converting_io_errors([&] { write_worker.check(); }, from_io_error); };
    for (;;) {
      std::shared_ptr<BufferPool::Buffer> block = pool.acquire();
      // Asks for up to one byte more than declared, which exposes an overlong stream without
      // decrypting all of it. For size 1,000 the first round wants 1,001 bytes and gets 1,000; the
      // second wants 1 and gets 0. The loop ends once total exceeds size, so the subtraction
      // cannot reach zero.
      const std::uint64_t wanted = std::min<std::uint64_t>(kBlock, size + 1 - total);
      try {
        block->used = read_full(*stream, std::span(block->bytes).first(static_cast<std::size_t>(wanted)));
      } catch (const IoError& error) {
        throw from_decrypt_error(error);
      } catch (const age::AgeError&) {
        throw CoreError(Code::DecryptionFailed);
      }
      if (block->used == 0) break;
      total += block->used;
      // Both jobs share ownership of the block, which keeps it alive until the slower one is done;
      // its bytes must not change from here on.
      hash_worker.submit([&hasher, block] { hasher.update(block->view()); });
      write_worker.submit([output, block, &written, &flushed, &awaited] {
        fs::write_all(output, block->bytes.data(), block->used);
        written += block->used;
        // Writing back as we go keeps the final flush short: each step is
        // started when written and waited for one step later, so the disk
        // works alongside decryption and little is left for the end.
        if (written - flushed >= kWritebackStep) {
          // At 8 MiB written this starts 0-8 and waits for nothing; at 16 MiB it starts 8-16 and
          // waits for 0-8; at 24 MiB it starts 16-24 and waits for 8-16.
          fs::start_writeback(output, flushed, written - flushed);
          if (flushed > 0) fs::await_writeback(output, awaited, flushed - awaited);
          awaited = flushed;
          flushed = written;
        }
      });
      // Surfaces a failed write in a later round, so a full disk ends the loop before the whole
      // payload is decrypted.
      check_writes();
      if (total > size) break;
    }
    hash_worker.drain();
    converting_io_errors([&] { write_worker.drain(); }, from_io_error);
  }
  if (total != size) throw CoreError(Code::SizeMismatch);
  if (!crypto::constant_time_equal(hasher.finish(), plain_digest)) throw CoreError(Code::DigestMismatch);
  std::uint8_t probe;
  // Getting a byte here means that data follows the final chunk. Getting none means that the
  // source is at its end, and errors from the last part's checks come out here at the latest.
  const std::size_t extra = converting_io_errors([&] { return ahead.read({&probe, 1}); }, from_decrypt_error);
  if (extra != 0 || !parts.all_read()) throw CoreError(Code::SizeMismatch);
  converting_io_errors([&] { fs::full_flush(output); }, from_io_error);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The declared lengths are 8 MiB each but the last, which holds the rest.
// Checked by arithmetic alone, total first, so that no declared length
// decides how much work or memory the check takes.
bool forms_layout(const std::vector<PayloadPart>& parts) {
  constexpr std::uint64_t kMaxTotal = kMaxParts * kPartSize;
  std::uint64_t sum = 0;
  for (const PayloadPart& part : parts) {
    // Comparing with the room left, before adding, keeps the sum from wrapping; sum never exceeds
    // kMaxTotal, so the subtraction cannot go below zero.
    if (part.length > kMaxTotal - sum) return false;
    sum += part.length;
  }
  // Rounds up: 8,388,608 + 11,392 = 8,400,000 needs two parts, and the second must be 8,400,000 -
  // 8,388,608 = 11,392. A single part of length 0 fails, since a sum of 0 needs no parts.
  if (parts.size() != (sum + kPartSize - 1) / kPartSize) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].length != std::min(kPartSize, sum - i * kPartSize)) return false;
  }
  return true;
}

}  // namespace

CheckedParts check_arguments(const PayloadDescriptor& descriptor, const std::vector<PayloadPart>& parts,
                             const std::string& destination) {
  if (descriptor.plainDigest.size() != kDigestLength || descriptor.prefixDigest.size() != kDigestLength ||
      descriptor.size > kFileAllowance) {
    throw CoreError(Code::InvalidInput);
  }
  checked_prefix_length(descriptor.size, descriptor.cipherSize);
  if (parts.empty() || parts.size() > kMaxParts) throw CoreError(Code::InvalidInput);
  if (!fs::check_path(destination)) throw CoreError(Code::InvalidInput);
  if (!forms_layout(parts)) throw CoreError(Code::InvalidInput);

  CheckedParts checked;
  checked.directory = parent_of(parts.front().path);
  std::set<std::string> seen;
  for (const PayloadPart& part : parts) {
    if (!fs::check_path(part.path) || fs::components(parent_of(part.path)) != fs::components(checked.directory) ||
        !seen.insert(part.path).second || part.digest.size() != kDigestLength) {
      throw CoreError(Code::InvalidInput);
    }
    checked.names.push_back(name_of(part.path));
  }
  if (seen.count(destination)) throw CoreError(Code::InvalidInput);
  return checked;
}

}  // namespace core::decrypt

void decrypt_payload(PayloadDescriptor descriptor, std::vector<PayloadPart> parts, const std::string& destination) try {
  using namespace core;
  std::string identity_text = std::move(descriptor.identity);
  ScopedWipe wipe_identity(identity_text);
  wipe_string(descriptor.identity);

  decrypt::CheckedParts checked = decrypt::check_arguments(descriptor, parts, destination);
  const std::uint64_t prefix_length = checked_prefix_length(descriptor.size, descriptor.cipherSize);

  const fs::HeldDirectory part_dir = fs::open_directory(checked.directory, false);
  const fs::HeldDirectory dest_dir = fs::open_directory(decrypt::parent_of(destination), true);
  const std::string dest_name = decrypt::name_of(destination);
  // A finished file with this prefix could be taken for an abandoned partial file and removed by a
  // later scan.
  if (dest_name.starts_with(decrypt::kPartialPrefix)) throw CoreError(Code::InvalidInput);
  decrypt::scan_partials(dest_dir);

  // The lengths are known to form some layout; here they must form the one that cipherSize gives.
  const std::vector<std::uint64_t> expected = part_lengths(descriptor.cipherSize);
  if (expected.size() != parts.size()) throw CoreError(Code::SizeMismatch);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].length != expected[i]) throw CoreError(Code::SizeMismatch);
  }
  const crypto::SecretBytes identity = parse_identity(identity_text);
  // Refuses early, before any decryption. A destination that appears later is caught by
  // publish_partial.
  if (fs::entry_exists(dest_dir, dest_name)) throw CoreError(Code::AlreadyExists);

  decrypt::PartReader reader(parts, std::move(checked.names), part_dir);
  crypto::Bytes prefix(prefix_length);
  // Reading through the reader makes the prefix count towards the first part's digest as well. Its
  // own digest is checked before a partial file exists, so a refusal here leaves nothing to
  // remove.
  const std::size_t got = converting_io_errors([&] { return read_full(reader, prefix); }, from_decrypt_error);
  if (got != prefix_length) throw CoreError(Code::DecryptionFailed);
  if (!crypto::constant_time_equal(crypto::sha256(prefix), descriptor.prefixDigest)) {
    throw CoreError(Code::DigestMismatch);
  }

  decrypt::PartialFile partial = converting_io_errors([&] { return decrypt::create_partial_file(dest_dir); },
                                                      from_io_error);
  struct stat created {};
  try {
    created = fs::stat_of(partial.descriptor.get());
  } catch (const IoError& error) {
    // Without its identity the file cannot be removed safely; a later scan
    // removes it once this process has ended.
    throw from_io_error(error);
  }
  try {
    decrypt::decrypt_into(prefix, reader, identity, descriptor.size, descriptor.plainDigest,
                          partial.descriptor.get());
    converting_io_errors([&] { decrypt::publish_partial(dest_dir, partial.name, dest_name); }, from_io_error);
    partial.descriptor.reset();
  } catch (...) {
    partial.descriptor.reset();
    // Device and inode must match what was created, so a different file that has taken the name is
    // left alone.
    fs::remove_if_same(dest_dir, partial.name, created.st_dev, created.st_ino);
    ::fsync(dest_dir.descriptor.get());
    throw;
  }
  ::fsync(dest_dir.descriptor.get());
} catch (...) {
  // The locals are already destroyed when this handler runs, so descriptors are closed before the
  // error is passed on.
  rethrow_at_boundary();
}

void remove_abandoned_partials(const std::string& directory) {
  const core::fs::HeldDirectory held = core::fs::open_directory(directory, false);
  core::decrypt::scan_partials(held);
}

}  // namespace riduve
