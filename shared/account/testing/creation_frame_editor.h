// Test support: a creation frame taken apart, so that a test can change one
// item (re-signing what it changes, with the key it chooses) and put the
// package and its genesis checkpoint back together.
#pragma once

#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/account_records.h"

namespace riduve::testing {

class CreationFrameEditor {
 public:
  explicit CreationFrameEditor(const NativeBootstrap& bootstrap);

  // The twelve items; change them freely.
  std::vector<crypto::Bytes>& items() { return items_; }

  // Changes the statement in item `index` (0, 2, 4 or 6) and replaces its
  // signature (item index + 1) with one by `key`.
  void resign(std::size_t index, const Tamper& tamper, crypto::ByteView key);
  // Changes the catalog frame (item 9) and signs it again with `key`.
  void resignCatalog(const Tamper& tamper, crypto::ByteView key);

  // The grant-envelope statements of item 8, and a new item 8 of `grants`
  // (u16 count, then u32 length and bytes each).
  std::vector<crypto::Bytes> grants() const;
  void setGrants(const std::vector<crypto::Bytes>& grants);

  // The package of the items, with the checkpoint taken from items 2 + 3 and
  // item 9.
  NativeBootstrap bootstrap() const;

 private:
  std::vector<crypto::Bytes> items_;
};

}  // namespace riduve::testing
