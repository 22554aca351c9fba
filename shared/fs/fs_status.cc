#include "shared/fs/fs_status.h"

#include <algorithm>
#include <limits>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

namespace {

using jsonfield::required;

std::int64_t clampedSize(std::uint64_t size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(size, kMax));
}

}  // namespace

std::int64_t jsonSigned64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw NativeFailure::invalidInput();
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw NativeFailure::invalidInput();
}

nlohmann::ordered_json NativeFSStatus::File::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["path"] = path;
  out["version"] = version;
  out["pending"] = pending;
  out["deleting"] = deleting;
  out["size"] = size;
  if (admitted) out["admitted"] = *admitted;
  return out;
}

NativeFSStatus::File NativeFSStatus::File::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  File file;
  file.id = jsonfield::text(required(object, "id"));
  file.name = jsonfield::text(required(object, "name"));
  file.path = jsonfield::text(required(object, "path"));
  file.version = jsonfield::text(required(object, "version"));
  file.pending = jsonfield::boolean(required(object, "pending"));
  file.deleting = jsonfield::boolean(required(object, "deleting"));
  file.size = jsonSigned64(required(object, "size"));
  if (const auto* admitted = jsonfield::member(object, "admitted")) {
    if (!admitted->is_number()) throw NativeFailure::invalidInput();
    file.admitted = admitted->get<double>();
  }
  return file;
}

std::vector<NativeFSStatus::File> NativeFSStatus::files(const NativeFSNamespace& index,
                                                        std::optional<std::uint64_t> uploadOwner,
                                                        std::optional<double> admitted) {
  struct Pair {
    const NativeFSNamespace::Entry* entry;
    bool pending;
  };
  std::vector<Pair> pairs;
  for (const auto& entry : index.entries()) {
    if (entry.isFolder() || index.isUnderSystemFolder(entry) || index.hasHiddenComponent(entry, false)) continue;
    bool pending = index.isPending(entry);
    if (entry.linked || pending) pairs.push_back({&entry, pending});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.pending != b.pending) return a.pending;
    return a.entry->modified > b.entry->modified;
  });
  if (pairs.size() > kMaxFiles) pairs.resize(kMaxFiles);

  std::vector<File> rows;
  rows.reserve(pairs.size());
  for (const auto& [entry, pending] : pairs) {
    File row;
    row.id = "fskit/" + std::to_string(entry->id);
    row.name = entry->name;
    row.path = index.path(*entry);
    if (entry->content) {
      row.version = "pending-" + std::to_string(entry->generation);
    } else if (!entry->file) {
      row.version = "local";
    } else {
      row.version = NativeProfile::hex(entry->file->versionID);
    }
    row.pending = pending;
    row.deleting = !entry->linked;
    row.size = clampedSize(entry->size);
    if (uploadOwner && *uploadOwner == entry->id) row.admitted = admitted;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace riduve
