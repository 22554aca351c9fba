// HMAC-SHA256, one-shot and incremental.
#pragma once

#include <memory>

#include "platform/crypto/sha256.h"

namespace riduve::crypto {

Digest hmac_sha256(ByteView key, ByteView data);

class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void update(ByteView data);
  // May be called once.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace riduve::crypto
