// Checks many frame signatures at once, for the chain verifications.
//
// A chain of thousands of frames spends nearly all of its verification time
// in Ed25519 and in parsing each frame, and both are independent of the
// other frames once the frame's key is known. The verifications therefore collect (frame, key)
// pairs while they walk the chain and check them together, spread over a few
// threads. firstInvalid() reports the lowest index whose signature fails, so
// a caller can still report the failure of the first frame that fails, as a
// one-by-one walk would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

// Runs work(i) for every i below `count`, spread over a few threads (inline
// when `count` is small), and returns when all are done. If work throws, the
// first exception is rethrown after all threads have ended; callers that
// must report failures in item order keep each item's failure themselves.
void forEachInParallel(std::size_t count, const std::function<void(std::size_t)>& work);

class SignatureBatch {
 public:
  SignatureBatch() = default;
  SignatureBatch(const SignatureBatch&) = delete;
  SignatureBatch& operator=(const SignatureBatch&) = delete;

  // Queues the signature of `frame` (its last 64 bytes over the rest) under
  // the raw Ed25519 key `signingPublic` (a key that is not 32 bytes never
  // verifies), as item `index`. Indices must be added in ascending order.
  // `frame` must stay valid until firstInvalid() returns.
  void add(std::size_t index, crypto::ByteView frame, crypto::ByteView signingPublic);

  // The lowest index below `limit` whose signature does not verify, or
  // nothing. Items at or above `limit` are not checked.
  std::optional<std::size_t> firstInvalid(std::size_t limit) const;

  // Walks a chain of `count` frames: runs step(i) for each i in order, where
  // each step checks frame i and queues its signature as the frame's last
  // check. Stops at the first step that throws. Then throws what a
  // one-by-one walk would have thrown first: `badSignature` for the lowest
  // frame below the failed step whose signature fails, else the step's own
  // failure.
  void walk(std::size_t count, const std::function<void(std::size_t)>& step,
            const std::function<void()>& badSignature);

 private:
  struct Item {
    std::size_t index;
    crypto::ByteView frame;
    std::array<std::uint8_t, 32> key;
    bool keyValid;
  };
  static bool valid(const Item& item);

  std::vector<Item> items_;
};

}  // namespace riduve
