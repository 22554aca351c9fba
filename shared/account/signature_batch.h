// Checks many frame signatures at once, for the chain verifications.
//
// A chain of thousands of frames spends nearly all of its verification time
// in Ed25519 and in parsing each frame, and both are independent of the
// other frames once the frame's key is known. The verifications therefore
// collect (frame, key) pairs while they walk the chain and check them
// together, spread over a small pool of threads that lives for the process.
// firstInvalid() reports the lowest index whose signature fails, so a
// caller can still report the failure of the first frame that fails, as a
// one-by-one walk would.
//
// A device checks the same history again and again, and the history only
// grows, so signatures that verified are remembered (VerifiedSignatures):
// a later check costs a verification only for frames it has not seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"

namespace riduve {

// Runs work(i) for every i below `count`, spread over the pool's threads and
// the calling one (inline when `count` is small), and returns when all are
// done. If work throws, the first exception is rethrown after all items
// have ended; callers that must report failures in item order keep each
// item's failure themselves. May be called from several threads at once.
void forEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work);

// Destroys the elements of `items` (leaving it empty) spread over the pool.
// A verified history leaves a few hundred thousand small blocks, allocated
// by the pool's threads; freeing them all on the calling thread would take
// longer than the rest of a repeated verification.
template <class T>
void releaseInParallel(std::vector<T>& items) {
  forEachInParallel(items.size(), [&items](std::size_t i) { [[maybe_unused]] const T dropped = std::move(items[i]); });
  items.clear();
}

// Signatures that verified in this process, each as the exact bytes of
// (raw public key, SHA-256 of the signed message, signature). Bounded: past
// `capacity` entries the least recently used is dropped. Thread-safe.
class VerifiedSignatures {
 public:
  // Room for every signature of the largest checkpoint (4,096 authority
  // and 8,192 catalog frames) and a quarter more.
  static constexpr std::size_t kCapacity = 16384;
  static constexpr std::size_t kKeySize = 32 + 32 + 64;
  using Key = std::array<std::uint8_t, kKeySize>;

  // The process-wide instance the verifications use.
  static VerifiedSignatures& shared();

  explicit VerifiedSignatures(std::size_t capacity = kCapacity);
  VerifiedSignatures(const VerifiedSignatures&) = delete;
  VerifiedSignatures& operator=(const VerifiedSignatures&) = delete;

  // Add only after `signature` verified over the message under `key`.
  void add(const Key& entry);
  // True only for an entry added before, byte for byte.
  bool contains(const Key& entry);
  std::size_t size() const;
  void clear();

 private:
  struct Hash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Order = std::list<const Key*>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Order::iterator, Hash> entries_;
  Order order_;
};

class SignatureBatch {
 public:
  explicit SignatureBatch(VerifiedSignatures& verified = VerifiedSignatures::shared()) : verified_(verified) {}
  SignatureBatch(const SignatureBatch&) = delete;
  SignatureBatch& operator=(const SignatureBatch&) = delete;

  // Queues the signature of `frame` (its last 64 bytes over the rest) under
  // the raw Ed25519 key `signingPublic` (a key that is not 32 bytes never
  // verifies), as item `index` (one signature per index). `bodyDigest` must
  // be the SHA-256 of the frame's signed body (all but the last 64 bytes):
  // it is how a signature verified before is recognised. `frame` must stay
  // valid until firstInvalid() returns. During walk(), each step adds its
  // own index, from whichever thread runs it.
  void add(std::size_t index, crypto::ByteView frame, crypto::ByteView signingPublic,
           const crypto::Digest& bodyDigest);

  // The lowest index below `limit` whose queued signature does not verify,
  // or nothing. Items at or above `limit` are not checked. Signatures that
  // verify are remembered in the batch's VerifiedSignatures.
  std::optional<std::size_t> firstInvalid(std::size_t limit) const;

  // Checks a chain of `count` frames: runs step(i) for every i, where step i
  // checks frame i and, as the frame's last check, queues its signature.
  // Steps run in parallel, so a step may only read what no step changes.
  // Then throws what a walk in order that stops at the first failing step
  // would have thrown first: `badSignature` for the lowest frame below the
  // first failing step whose signature fails, else that step's failure.
  // What the steps above the first failing one do or throw does not count.
  void walk(std::size_t count, const std::function<void(std::size_t)>& step,
            const std::function<void()>& badSignature);

 private:
  struct Item {
    bool queued = false;
    bool keyValid = false;
    crypto::ByteView frame;
    std::array<std::uint8_t, 32> key{};
    crypto::Digest bodyDigest{};
  };

  VerifiedSignatures& verified_;
  std::vector<Item> items_;  // by index
};

}  // namespace riduve
