// SHA-256, one-shot and incremental.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/crypto/secret.h"

namespace riduve::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);

// Incremental SHA-256. Move-only; `finish` may be called once, after which
// the hasher must not be used again until `reset`.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  Digest finish();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace riduve::crypto
