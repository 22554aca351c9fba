/*
 * Cuts a stream of ciphertext into part files and computes a SHA-256 digest for each part. The
 * writer opens a part when bytes arrive, fills it to the part size, then hands its descriptor to a
 * flusher or flushes it inline; it remembers the device and inode of each file for removal on
 * failure. The hasher splits the same stream at the same boundaries by absolute position, so its
 * digests line up with the writer's parts by index.
 */
#include "core/part_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/core_error.h"
#include "core/payload_layout.h"

namespace riduve::core {

std::string part_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "part-%03zu", index);
  return name;
}

PartWriter::PartWriter(fs::HeldDirectory directory, std::span<SerialWorker> flushers)
    : directory_(std::move(directory)), flushers_(flushers) {}

PartWriter::~PartWriter() {
  if (finished_) return;
  // Closes the part still being written before the files are removed.
  part_file_.reset();
  for (const Created& file : created_) fs::remove_if_same(directory_, file.name, file.device, file.inode);
  try {
    fs::full_flush(directory_.descriptor.get());
  } catch (const IoError&) {
  }
}

void PartWriter::open_next_part() {
  // The directory may have been moved or replaced since it was opened; new
  // parts must not land somewhere else under its old name.
  struct stat status {};
  // lstat() does not follow a link, so a symbolic link put in the directory's place fails the
  // S_ISDIR test.
  if (::lstat(directory_.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_dev != directory_.device || status.st_ino != directory_.inode) {
    throw IoError::carrying(CoreError(CoreError::Code::InvalidInput));
  }
  // The number of closed parts is the next index, so the previous part must be closed before
  // another is opened.
  const std::string name = part_name(parts_.size());
  fs::FileDescriptor file =
      fs::open_file_at(directory_.descriptor.get(), name, O_WRONLY | O_CREAT | O_EXCL);
  const struct stat created = fs::stat_of(file.get());
  created_.push_back(Created{name, created.st_dev, created.st_ino});
  part_bytes_ = 0;
  part_file_ = std::move(file);
}

void PartWriter::write(crypto::ByteView bytes) {
  while (!bytes.empty()) {
    if (!part_file_.valid()) open_next_part();
    // Never crosses a part's end: with 10 bytes of room and 30 to write, this pass takes 10,
    // closes the part, and the next pass puts 20 into a new one.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kPartSize - part_bytes_));
    fs::write_all(part_file_.get(), bytes.data(), n);
    part_bytes_ += n;
    // Let the disk start on the first half while the second is written; the
    // flush at the part's end then has less to wait for.
    if (part_bytes_ >= kPartSize / 2 && part_bytes_ - n < kPartSize / 2) {
      fs::start_writeback(part_file_.get(), 0, part_bytes_);
    }
    cipher_bytes_ += n;
    bytes = bytes.subspan(n);
    if (part_bytes_ == kPartSize) close_part();
  }
}

void PartWriter::close_part() {
  if (!part_file_.valid()) return;
  // The task shares ownership of the descriptor, which keeps the file open until its flush has
  // run.
  auto file = std::make_shared<fs::FileDescriptor>(std::move(part_file_));
  if (!flushers_.empty()) {
    flushers_[parts_.size() % flushers_.size()].submit([file] { fs::full_flush(file->get()); });
  } else {
    fs::full_flush(file->get());
  }
  // With flushers, the part is recorded once its flush is queued, not once it is done.
  parts_.push_back(PayloadPart{directory_.path + "/" + created_.back().name, part_bytes_, {}});
}

void PartWriter::flush_directory() { fs::full_flush(directory_.descriptor.get()); }

// `workers_` is declared after `parts_` and so destroyed first, while the hashers its tasks point
// to still exist.
PartHasher::~PartHasher() { cancel(); }

template <typename Hash>
void PartHasher::each_part(crypto::ByteView bytes, std::uint64_t position, Hash hash) {
  while (!bytes.empty()) {
    const std::uint64_t part = position / kPartSize;
    // A piece of 20 bytes at position 8,388,600 gives 8 bytes to part 0 and 12 to part 1.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), (part + 1) * kPartSize - position));
    while (parts_.size() <= part) parts_.emplace_back();
    hash(part, &parts_[part], bytes.first(n));
    position += n;
    bytes = bytes.subspan(n);
  }
}

void PartHasher::update(std::shared_ptr<BufferPool::Buffer> batch, std::uint64_t position) {
  each_part(batch->view(), position, [&](std::uint64_t part, crypto::Sha256* hasher, crypto::ByteView piece) {
    // All pieces of one part go to the same worker, which keeps them in order and its hasher on
    // one thread. Capturing `batch` keeps the bytes behind `piece` alive.
    workers_[part % 2].submit([hasher, batch, piece] { hasher->update(piece); });
  });
}

void PartHasher::update_here(crypto::ByteView bytes, std::uint64_t position) {
  each_part(bytes, position, [](std::uint64_t, crypto::Sha256* hasher, crypto::ByteView piece) { hasher->update(piece); });
}

std::vector<crypto::Digest> PartHasher::finish() {
  // The hashers may be read only after the workers are done with them.
  for (SerialWorker& worker : workers_) worker.drain();
  std::vector<crypto::Digest> digests;
  for (crypto::Sha256& part : parts_) digests.push_back(part.finish());
  return digests;
}

void PartHasher::check() {
  for (SerialWorker& worker : workers_) worker.check();
}

void PartHasher::cancel() {
  for (SerialWorker& worker : workers_) worker.cancel();
}

}  // namespace riduve::core
