#include "core/payload_writer.h"

#include <algorithm>

#include "core/core_error.h"

namespace riduve::core {
namespace {

// Sixteen sealed chunks per batch, and a handful of batches in flight: enough
// for the workers to overlap, little enough to keep memory at a few MiB.
constexpr std::size_t kChunksPerBatch = 16;
constexpr std::size_t kBatches = 6;
constexpr std::size_t kKeptBytes = 4096;

}  // namespace

PayloadWriter::PayloadWriter(fs::HeldDirectory directory)
    : parts_(std::move(directory), flushers_), chunk_(age::kChunkSize), pool_(std::make_unique<BufferPool>(kChunksPerBatch * age::kSealedChunkSize, kBatches)) {
  parts_.open_next_part();
}

PayloadWriter::~PayloadWriter() {
  // Stop the workers before the part files go; member order then drops the
  // batches and finally the PartWriter, which removes unfinished parts.
  write_worker_.cancel();
  hasher_.cancel();
  for (SerialWorker& flusher : flushers_) flusher.cancel();
  batch_.reset();
}

void PayloadWriter::check_workers() {
  write_worker_.check();
  hasher_.check();
  for (SerialWorker& flusher : flushers_) flusher.check();
}

void PayloadWriter::start(crypto::ByteView prefix, const crypto::SecretBytes& stream_key) {
  sealer_ = std::make_unique<age::StreamSealer>(stream_key);
  batch_ = pool_->acquire();
  std::copy(prefix.begin(), prefix.end(), batch_->bytes.begin());
  batch_->used = prefix.size();
  cipher_bytes_ = prefix.size();
  kept_.assign(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(std::min(prefix.size(), kKeptBytes)));
}

void PayloadWriter::write(crypto::ByteView plaintext) {
  check_workers();
  while (!plaintext.empty()) {
    if (buffered_ == age::kChunkSize) {
      seal(chunk_.view(), false);
      buffered_ = 0;
    }
    if (buffered_ == 0 && plaintext.size() > age::kChunkSize) {
      // A whole chunk with more after it: seal it from the caller's bytes.
      seal(plaintext.first(age::kChunkSize), false);
      plaintext = plaintext.subspan(age::kChunkSize);
      continue;
    }
    const std::size_t n = std::min(age::kChunkSize - buffered_, plaintext.size());
    std::copy_n(plaintext.begin(), n, chunk_.data() + buffered_);
    buffered_ += n;
    plaintext = plaintext.subspan(n);
  }
}

void PayloadWriter::seal(crypto::ByteView chunk, bool last) {
  if (sealer_ == nullptr) throw CoreFault("payload stream not started");
  const std::size_t sealed = chunk.size() + crypto::kAeadTagSize;
  if (batch_ && batch_->room() < sealed) dispatch();
  if (!batch_) batch_ = pool_->acquire();
  std::uint8_t* out = batch_->bytes.data() + batch_->used;
  sealer_->seal(index_++, last, chunk, out);
  if (kept_.size() < kKeptBytes) {
    const std::size_t n = std::min(kKeptBytes - kept_.size(), sealed);
    kept_.insert(kept_.end(), out, out + n);
  }
  batch_->used += sealed;
  cipher_bytes_ += sealed;
  if (batch_->room() < age::kSealedChunkSize) dispatch();
}

void PayloadWriter::dispatch() {
  std::shared_ptr<BufferPool::Buffer> batch = std::move(batch_);
  if (!batch || batch->used == 0) return;
  hasher_.update(batch, dispatched_);
  dispatched_ += batch->used;
  write_worker_.submit([this, batch] { parts_.write(batch->view()); });
  check_workers();
}

PayloadWriter::Result PayloadWriter::finish() {
  seal(chunk_.view().first(buffered_), true);
  crypto::wipe(chunk_.data(), chunk_.size());
  buffered_ = 0;
  sealer_.reset();  // the stream key goes with the cipher context
  if (dispatched_ == 0) {
    // The whole payload is one batch (up to 1 MiB) and no worker has
    // started: writing, hashing and flushing it here costs less than
    // starting threads for it.
    std::shared_ptr<BufferPool::Buffer> batch = std::move(batch_);
    if (batch && batch->used > 0) {
      hasher_.update_here(batch->view(), 0);
      parts_.write(batch->view());
      dispatched_ = batch->used;
    }
    parts_.flush_here();
    parts_.close_part();
  } else {
    dispatch();
    write_worker_.submit([this] { parts_.close_part(); });
    write_worker_.drain();
    for (SerialWorker& flusher : flushers_) flusher.drain();
  }

  Result result{parts_.parts(), parts_.cipher_bytes(), kept_};
  const std::vector<crypto::Digest> digests = hasher_.finish();
  if (digests.size() != result.parts.size() || result.cipher_bytes != cipher_bytes_) {
    throw CoreFault("part hashes and part files disagree");
  }
  for (std::size_t i = 0; i < digests.size(); ++i) result.parts[i].digest.assign(digests[i].begin(), digests[i].end());
  return result;
}

void PayloadWriter::commit() {
  parts_.flush_directory();
  parts_.set_finished();
}

}  // namespace riduve::core
