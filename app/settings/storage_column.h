// The two texts the storage comparison shows for one grant: its size and
// the date it ends.
#pragma once

#include <optional>
#include <string>

#include "app/status/formatting.h"
#include "shared/account/entitlement_documents.h"

namespace riduve {

struct RiduveStorageColumn {
  std::string storage;
  std::optional<std::string> until;

  // "None" and no date for a grant without an end (no storage); else the
  // size and the abbreviated date.
  static RiduveStorageColumn of(const NativeStorageGrant& grant, const RiduveTextLocale& locale = {});

  friend bool operator==(const RiduveStorageColumn&, const RiduveStorageColumn&) = default;
};

// The byte count of a grant as the settings show it, clamped to the largest
// signed 64-bit count.
std::string grantSizeText(std::uint64_t bytes, const RiduveTextLocale& locale = {});

}  // namespace riduve
