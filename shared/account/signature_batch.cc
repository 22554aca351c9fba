#include "shared/account/signature_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "shared/foundation/signed_frame.h"

namespace riduve {
namespace {

// Below this many signatures the threads cost more than they save.
constexpr std::size_t kSerialBelow = 64;
constexpr unsigned kMostThreads = 8;

unsigned threadCount() {
  return std::min<unsigned>(kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
}

// Calls work(from, to) on contiguous slices covering [0, count): one slice
// inline when the count is small, else one slice per thread. The first
// exception a slice throws is rethrown once every slice has ended.
void forEachSlice(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
  const unsigned threads = threadCount();
  if (count < kSerialBelow || threads == 1) {
    work(0, count);
    return;
  }
  std::mutex mutex;
  std::exception_ptr failure;
  {
    std::vector<std::jthread> workers;
    const std::size_t slice = (count + threads - 1) / threads;
    for (std::size_t from = 0; from < count; from += slice) {
      const std::size_t to = std::min(count, from + slice);
      workers.emplace_back([&, from, to] {
        try {
          work(from, to);
        } catch (...) {
          const std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
        }
      });
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void forEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  forEachSlice(count, [&work](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) work(i);
  });
}

bool SignatureBatch::valid(const Item& item) {
  return item.keyValid && frameSignatureValid(item.frame, item.key);
}

void SignatureBatch::add(std::size_t index, crypto::ByteView frame, crypto::ByteView signingPublic) {
  Item item{index, frame, {}, signingPublic.size() == 32};
  if (item.keyValid) std::copy(signingPublic.begin(), signingPublic.end(), item.key.begin());
  items_.push_back(item);
}

void SignatureBatch::walk(std::size_t count, const std::function<void(std::size_t)>& step,
                          const std::function<void()>& badSignature) {
  std::size_t reached = count;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      step(i);
    } catch (...) {
      reached = i;
      failure = std::current_exception();
      break;
    }
  }
  if (firstInvalid(reached)) badSignature();
  if (failure) std::rethrow_exception(failure);
}

std::optional<std::size_t> SignatureBatch::firstInvalid(std::size_t limit) const {
  const auto end = std::lower_bound(items_.begin(), items_.end(), limit,
                                    [](const Item& item, std::size_t value) { return item.index < value; });
  const std::size_t count = static_cast<std::size_t>(end - items_.begin());
  // A slice stops at its own first failure, and at any index above a
  // failure another slice has already found.
  std::atomic<std::size_t> lowest{count};
  forEachSlice(count, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < lowest.load(std::memory_order_relaxed); ++i) {
      if (!valid(items_[i])) {
        std::size_t seen = lowest.load();
        while (i < seen && !lowest.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  });
  if (lowest.load() == count) return std::nullopt;
  return items_[lowest.load()].index;
}

}  // namespace riduve
