#include "shared/account/signature_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "shared/foundation/helper_pool.h"
#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

// Below this many items the threads cost more than they save.
constexpr std::size_t kSerialBelow = 64;
constexpr unsigned kMostThreads = 8;
// Slices per thread: verified signatures cost almost nothing and new ones
// gather at the end of a history, so small slices keep threads busy alike.
constexpr std::size_t kSlicesPerThread = 4;

unsigned threadCount() {
  return std::min<unsigned>(kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// Calls work(from, to) on contiguous slices covering [0, count): one slice
// inline when the count is small, else slices spread over the pool. The
// first exception a slice throws is rethrown once every slice has ended.
void forEachSlice(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
  const unsigned threads = threadCount();
  if (count < kSerialBelow || threads == 1) {
    work(0, count);
    return;
  }
  // Kept for the life of the process; its helpers end before a fork and
  // only run while a caller waits here.
  static HelperPool* const pool = new HelperPool(threads - 1);
  const std::size_t slices = std::min(count, threads * kSlicesPerThread);
  const std::size_t size = (count + slices - 1) / slices;
  std::mutex failed;
  std::exception_ptr failure;
  pool->run((count + size - 1) / size, [&](std::size_t s) {
    try {
      work(s * size, std::min(count, (s + 1) * size));
    } catch (...) {
      const std::lock_guard lock(failed);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void forEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  forEachSlice(count, [&work](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) work(i);
  });
}

VerifiedSignatures& VerifiedSignatures::shared() {
  static VerifiedSignatures* const instance = new VerifiedSignatures();
  return *instance;
}

VerifiedSignatures::VerifiedSignatures(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

std::size_t VerifiedSignatures::Hash::operator()(const Key& key) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void VerifiedSignatures::add(const Key& entry) {
  const std::lock_guard lock(mutex_);
  if (auto found = entries_.find(entry); found != entries_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  if (entries_.size() == capacity_) {
    entries_.erase(*order_.back());
    order_.pop_back();
  }
  auto added = entries_.emplace(entry, Order::iterator()).first;
  order_.push_front(&added->first);
  added->second = order_.begin();
}

bool VerifiedSignatures::contains(const Key& entry) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(entry);
  if (found == entries_.end()) return false;
  order_.splice(order_.begin(), order_, found->second);
  return true;
}

std::size_t VerifiedSignatures::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void VerifiedSignatures::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
}

void SignatureBatch::add(std::size_t index, crypto::ByteView frame, crypto::ByteView signingPublic,
                         const crypto::Digest& bodyDigest) {
  if (items_.size() <= index) items_.resize(index + 1);
  Item& item = items_[index];
  item = Item{true, signingPublic.size() == 32, frame, {}, bodyDigest};
  if (item.keyValid) std::copy(signingPublic.begin(), signingPublic.end(), item.key.begin());
}

void SignatureBatch::walk(std::size_t count, const std::function<void(std::size_t)>& step,
                          const std::function<void()>& badSignature) {
  items_.assign(count, Item{});  // sized up front: steps only write their own item
  std::vector<std::exception_ptr> failures(count);
  // A step stops early once a lower step has failed: its outcome no longer
  // counts.
  std::atomic<std::size_t> firstFailed{count};
  forEachInParallel(count, [&](std::size_t i) {
    if (i > firstFailed.load(std::memory_order_relaxed)) return;
    try {
      step(i);
    } catch (...) {
      failures[i] = std::current_exception();
      std::size_t seen = firstFailed.load();
      while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
      }
    }
  });
  const std::size_t reached = firstFailed.load();
  if (firstInvalid(reached)) badSignature();
  if (reached < count) std::rethrow_exception(failures[reached]);
}

std::optional<std::size_t> SignatureBatch::firstInvalid(std::size_t limit) const {
  const std::size_t count = std::min(limit, items_.size());

  // A chain has few signers (a roster of at most 16 devices and the
  // recovery key): each key is decoded once, not once per frame.
  std::vector<std::array<std::uint8_t, 32>> signers;
  std::vector<std::size_t> signerOf(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!items_[i].queued || !items_[i].keyValid) continue;
    // Runs of frames by one signer are the common case.
    if (i > 0 && items_[i - 1].queued && items_[i - 1].keyValid && items_[i - 1].key == items_[i].key) {
      signerOf[i] = signerOf[i - 1];
      continue;
    }
    auto known = std::find(signers.begin(), signers.end(), items_[i].key);
    if (known == signers.end()) known = signers.insert(signers.end(), items_[i].key);
    signerOf[i] = static_cast<std::size_t>(known - signers.begin());
  }
  std::vector<crypto::Ed25519PublicKey> keys;
  keys.reserve(signers.size());
  for (const auto& signer : signers) keys.emplace_back(signer);

  const auto valid = [&](std::size_t i) {
    const Item& item = items_[i];
    if (!item.queued) return true;  // nothing to check
    if (!item.keyValid || item.frame.size() <= kFrameSignatureSize) return false;
    const crypto::ByteView signature = frameSignature(item.frame);
    VerifiedSignatures::Key entry;
    auto out = std::copy(item.key.begin(), item.key.end(), entry.begin());
    out = std::copy(item.bodyDigest.begin(), item.bodyDigest.end(), out);
    std::copy(signature.begin(), signature.end(), out);
    if (verified_.contains(entry)) return true;
    if (!keys[signerOf[i]].verify(signedBodyView(item.frame), signature)) return false;
    verified_.add(entry);
    return true;
  };

  // A slice stops at its own first failure, and at any index above a
  // failure another slice has already found.
  std::atomic<std::size_t> lowest{count};
  forEachSlice(count, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < lowest.load(std::memory_order_relaxed); ++i) {
      if (!valid(i)) {
        std::size_t seen = lowest.load();
        while (i < seen && !lowest.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  });
  if (lowest.load() == count) return std::nullopt;
  return lowest.load();
}

}  // namespace riduve
