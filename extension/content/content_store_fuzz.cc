// Content pages from an untrusted disk: reads, writes, truncations, a
// release and a mark-and-sweep over a tree of index and leaf pages of any
// shape either work or refuse with the store's own failures (never another
// exception, a crash or a hang).
//
// The input: byte 0 picks the operations; bytes 1-6 the snapshot's size
// (big-endian); bytes 7-8 an offset in chunks and byte 9 a count in KiB for
// the read (and the write); then up to eight pages, each a kind byte and
// its description, sealed into the store last first, the first being the
// root:
//   kind 0, an index page: a slot count byte (128 but for the values 1 to
//     4, which make 127, 129, 0 and 1 children), a pair count byte, then
//     pairs of (slot, reference): reference k below 8 names page k (a
//     later page; an earlier one names a page that is not there), 8 a
//     31-byte child, 9 a page id that is not there;
//   kind 1, a leaf: a length (two bytes; 0 is a whole chunk) and a fill
//     byte;
//   kind 2, a page of any JSON: a length byte and the text.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extension/content/content_store.h"
#include "platform/crypto/error.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/storage/collection_store.h"

namespace {

using riduve::NativeCollectionStore;
using riduve::NativeFSContentStore;
using riduve::crypto::Bytes;

// A scratch directory for one input, removed afterwards: in memory where
// it can be, since every page save syncs.
struct Scratch {
  std::filesystem::path directory;
  Scratch() {
    char memory[] = "/dev/shm/riduve-content-fuzz-XXXXXX";
    char disk[] = "/tmp/riduve-content-fuzz-XXXXXX";
    const char* pattern = ::mkdtemp(memory);
    if (pattern == nullptr) pattern = ::mkdtemp(disk);
    if (pattern == nullptr) std::abort();
    ::chmod(pattern, 0700);
    directory = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

const riduve::NativeDeviceAccess& keys() {
  static const riduve::NativeDeviceAccess access = [] {
    riduve::NativeDeviceAccess made;
    made.identity.account = Bytes(32, 0x11);
    made.epochKey = riduve::crypto::SecretBytes(Bytes(32, 0x42));
    return made;
  }();
  return access;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t number(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct PagePlan {
  std::uint8_t kind = 0;
  std::size_t slots = NativeFSContentStore::kSlots;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> references;
  std::size_t length = 0;
  std::uint8_t fill = 0;
  std::string json;
};

PagePlan readPlan(Input& input) {
  PagePlan plan;
  plan.kind = input.byte() % 3;
  if (plan.kind == 0) {
    const std::uint8_t shape = input.byte();
    plan.slots = shape == 1 ? 127 : shape == 2 ? 129 : shape == 3 ? 0 : shape == 4 ? 1 : NativeFSContentStore::kSlots;
    const std::uint8_t pairs = input.byte();
    for (std::uint8_t i = 0; i < pairs && !input.empty(); ++i) {
      const std::uint8_t slot = input.byte();
      plan.references.emplace_back(slot, input.byte());
    }
  } else if (plan.kind == 1) {
    const std::size_t length = static_cast<std::size_t>(input.number(2));
    plan.length = length == 0 ? NativeFSContentStore::kChunkSize : length;
    plan.fill = input.byte();
  } else {
    const std::uint8_t length = input.byte();
    for (std::uint8_t i = 0; i < length && !input.empty(); ++i) plan.json.push_back(static_cast<char>(input.byte()));
  }
  return plan;
}

NativeCollectionStore::Page pageOf(const PagePlan& plan, std::size_t self, const std::vector<Bytes>& ids) {
  NativeCollectionStore::Page page;
  if (plan.kind == 1) {
    page.bytes = Bytes(plan.length, plan.fill);
    return page;
  }
  std::vector<Bytes> children(plan.slots);
  for (const auto& [slot, reference] : plan.references) {
    if (children.empty()) break;
    Bytes& child = children[slot % children.size()];
    if (reference < 8) {
      child = reference > self && reference < ids.size() ? ids[reference] : Bytes(32, 0xEE);
    } else if (reference == 8) {
      child = Bytes(31, 0x01);
    } else {
      child = Bytes(32, 0x77);
    }
  }
  page.children = std::move(children);
  return page;
}

template <class Operation>
void refused(Operation&& operation) {
  try {
    operation();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::PosixError&) {
  } catch (const riduve::crypto::CryptoError&) {
  } catch (const riduve::JsonReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  Input input(data, size);
  const std::uint8_t operations = input.byte();
  NativeFSContentStore::Snapshot snapshot;
  snapshot.size = input.number(6);
  const std::uint64_t offset = input.number(2) * NativeFSContentStore::kChunkSize;
  const std::uint64_t count = (input.number(1) + 1) * 1024;

  std::vector<PagePlan> plans;
  while (!input.empty() && plans.size() < 8) plans.push_back(readPlan(input));

  const Scratch scratch;
  NativeFSContentStore store(scratch.directory, keys(), {});
  const NativeCollectionStore pages(store.pageDirectory().parent_path(), keys());

  std::vector<Bytes> ids(plans.size());
  for (std::size_t i = plans.size(); i-- > 0;) {
    try {
      if (plans[i].kind == 2) {
        NativeCollectionStore::Batch batch(pages);
        ids[i] = batch.addText(plans[i].json);
        batch.commit();
      } else {
        ids[i] = pages.save(pageOf(plans[i], i, ids));
      }
    } catch (const riduve::NativeFailure&) {
      ids[i] = Bytes(32, 0xEE);  // not storable: names a page that is not there
    }
  }
  if (!ids.empty()) snapshot.root = ids[0];

  refused([&] { (void)store.read(snapshot, offset, count); });
  if (operations & 1) {
    refused([&] { (void)store.write(Bytes(static_cast<std::size_t>(count), 0x5A), static_cast<std::int64_t>(offset), snapshot); });
  }
  if (operations & 2) {
    refused([&] { (void)store.truncate(snapshot, static_cast<std::int64_t>(offset / 3)); });
  }
  if (operations & 4) {
    refused([&] { store.collectGarbage(snapshot, {}); });
  } else if (operations & 8) {
    refused([&] { store.collectChunks({snapshot}); });
  }
  return 0;
}
