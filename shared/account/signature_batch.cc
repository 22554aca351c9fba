#include "shared/account/signature_batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

}  // namespace

void forEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  const unsigned threads = threadCount();
  if (count < kSerialBelow || threads == 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::jthread> workers;
  const std::size_t slice = (count + threads - 1) / threads;
  for (std::size_t from = 0; from < count; from += slice) {
    const std::size_t to = std::min(count, from + slice);
    workers.emplace_back([&work, from, to] {
      for (std::size_t i = from; i < to; ++i) work(i);
    });
  }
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
  const auto check = [this](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < to; ++i) {
      if (!valid(items_[i])) return i;
    }
    return std::nullopt;
  };

  const unsigned threads = threadCount();
  std::optional<std::size_t> first;
  if (count < kSerialBelow || threads == 1) {
    first = check(0, count);
  } else {
    // Contiguous slices; a slice stops at its own first failure, and a slice
    // wholly above a failure already found need not finish.
    std::atomic<std::size_t> lowest{count};
    {
      std::vector<std::jthread> workers;
      const std::size_t slice = (count + threads - 1) / threads;
      for (std::size_t from = 0; from < count; from += slice) {
        const std::size_t to = std::min(count, from + slice);
        workers.emplace_back([&, from, to] {
          for (std::size_t i = from; i < to && i < lowest.load(std::memory_order_relaxed); ++i) {
            if (!valid(items_[i])) {
              std::size_t seen = lowest.load();
              while (i < seen && !lowest.compare_exchange_weak(seen, i)) {
              }
              return;
            }
          }
        });
      }
    }
    if (lowest.load() < count) first = lowest.load();
  }
  if (!first) return std::nullopt;
  return items_[*first].index;
}

}  // namespace riduve
