// The next catalog revision: where each item goes, whether a catalog that
// holds the pending changes could still be read back, and the building of
// the revision itself.
//
// prepare() turns one change into a signed, sealed, not yet sent revision:
// the candidate checkpoint, every new metadata object as a file of the
// operation directory, hard links to the payload parts and the publication
// record that reserves and publishes them. Nothing is sent; the same
// prepared mutation can be committed again after a crash without being
// rebuilt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extension/content/payload_preparation.h"
#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/fs/namespace_index.h"
#include "shared/storage/collection.h"

namespace riduve {

struct NativeCatalogRevision {
  // An item's place in the next catalog.
  struct Placement {
    crypto::Bytes parentID;  // catalog id of the parent folder; empty when it has none
    std::string name;

    friend bool operator==(const Placement&, const Placement&) = default;
  };
  using PlacementMap = std::unordered_map<crypto::Bytes, Placement, NativeBytesHash>;

  struct Capacity {
    std::uint64_t objects = 0;  // catalog objects of the next revision, at most
    std::uint64_t bytes = 0;    // their sealed bytes, at most
  };

  // Hard limits and upper estimates for a catalog holding `collection`
  // plus files of `newSizes` (plaintext sizes), `furtherEntries` folders,
  // and the files of `pendingSizes` (file id to planned size) grown to
  // those sizes (a smaller planned size never lowers the estimate).
  // Throws PosixError ENOSPC above 10000 new files, 20000 further entries,
  // 20000 collection entries, 10000 files or 20000 items after the change;
  // EIO for a published manifest reference whose length lies outside
  // 146..65536. Reads the collection only.
  static Capacity checkCapacity(
      const NativeCollection& collection, const std::vector<std::uint64_t>& newSizes,
      std::uint64_t furtherEntries,
      const std::unordered_map<crypto::Bytes, std::uint64_t, NativeBytesHash>& pendingSizes);

  // ---- Building a revision ----

  static constexpr std::string_view kUnit = "NativeCatalogRevision";
  static constexpr unsigned kLineEpoch = 24;          // the catalog's epoch is not the access's
  static constexpr unsigned kLineHistory = 26;        // the catalog history would outgrow what readers accept
  static constexpr unsigned kLineConsistency = 31;    // collection and checkpoint disagree
  static constexpr unsigned kLineContent = 85;        // parent, name or plaintext digest of a content change
  static constexpr unsigned kLineLayout = 87;         // size and cipher size form no payload layout
  static constexpr unsigned kLineContentPath = 88;    // cycle, too deep or too long a path
  static constexpr unsigned kLinePartDigest = 102;    // a part digest of the wrong length
  static constexpr unsigned kLineLink = 109;          // a part file that cannot be linked
  static constexpr unsigned kLineLimits = 128;        // entries or plans beyond the catalog's limits
  static constexpr unsigned kLineReaderLimits = 130;  // objects or bytes beyond what a reader loads
  static constexpr unsigned kLinePlacementCount = 229;
  static constexpr unsigned kLinePlacementKind = 231;  // a file key that is no published file, or the reverse
  static constexpr unsigned kLinePlacementID = 235;    // an id not 32 bytes, or all zero
  static constexpr unsigned kLinePlacementName = 237;  // the root id, a bad name, or a name taken in its parent
  static constexpr unsigned kLinePlacementPath = 238;  // cycle, too deep or too long a path
  static constexpr unsigned kLineDuplicatePlan = 248;
  static constexpr unsigned kLineSharedPlan = 253;
  static constexpr unsigned kLineUnusedPlan = 256;

  // A reader loads at most this many catalog objects, of at most this many
  // bytes in all; a revision beyond either could be committed but never
  // read back.
  static constexpr std::size_t kMaxReadableObjects = 20000;
  static constexpr std::uint64_t kMaxReadableBytes = 33554432;
  // Every checkpoint carries its whole catalog history, and readers accept
  // at most 8,192 frames: no revision is built on sequence 8,191 or later.
  static constexpr std::uint64_t kLastBuildableSequence = 8190;

  struct Change {
    enum class Kind { content, placements, reset };
    Kind kind = Kind::reset;
    // content: a new version of a file named `name` in `parentID`, made on
    // `base` (absent for a file never published).
    crypto::Bytes parentID;
    std::string name;
    std::optional<NativeConfirmedVersion> base;
    NativePreparedPayload payload;
    // placements: the complete namespace, published files by file id and
    // folders by folder id.
    PlacementMap files;
    PlacementMap folders;

    static Change content(crypto::Bytes parentID, std::string name, std::optional<NativeConfirmedVersion> base,
                          NativePreparedPayload payload);
    static Change placements(PlacementMap files, PlacementMap folders);
    static Change reset();
  };

  // Builds the next revision of `collection` for `change` into
  // `operationDirectory` (fresh, empty, created 0700 by the caller). On
  // success the directory holds "identity" (operation id then revision
  // nonce), one hard link per payload part named by its object id in hex,
  // a ".reserve" marker per sealed object and the sealed objects' files.
  // Throws NativeFailure: validation (kUnit, line) with the lines above;
  // invalidInput for an unreadable or maximal sequence number, a missing
  // folder on a path, a file whose plan is missing; conflict when the base
  // no longer matches the published file or the name is taken in the
  // parent. The (NativeProfile, 47 / 61) failures of the prefix and its
  // layout, PosixError EEXIST from the create-only writes and the record
  // check's failures pass through. A failed build leaves what it wrote;
  // the caller owns the directory. The sequence, consistency, placement
  // and reader-limit checks come before anything is signed or any object
  // file is written.
  static NativePreparedMutation prepare(const Change& change, const NativeCollection& collection,
                                        const NativeDeviceAccess& access,
                                        const std::filesystem::path& operationDirectory);
};

}  // namespace riduve
