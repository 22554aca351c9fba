// Sequential reads of remote file versions, served from a window of
// plaintext read ahead.
//
// The kernel reads a file from start to end in requests of 128 KiB, and a
// ranged reader answers each with at least one signed transfer read of its
// own: most of the cost of reading a remote file is per request, not per
// byte. So once a read continues where the previous read of the same
// version ended, the version is read ahead: the reader is asked for a
// window that starts at the read and reaches past it, and the reads that
// follow are answered from that window without a request. The first
// window holds 768 KiB (one piece of the reader: one ranged request); each
// later one twice the previous, up to 6 MiB, never beyond the version's end.
// Once a read reaches the newest window, the window after it is fetched in
// the background, so the reader keeps fetching while the kernel is answered
// from memory: never more than one window ahead of the reads. Reads that
// do not continue the previous one (random access) are passed on as they
// come, so they fetch no more than before.
//
// Windows are kept by file version (file id, catalog digest, plaintext
// digest and size): a version's bytes never change, so a window can never
// answer with another version's bytes. At most kStreams versions keep a
// window; the least recently read gives way. clear() drops them all.
//
// Threads: any number of threads may call read() at once. One mutex guards
// the windows and is never held while `fetch` runs. A read that falls in a
// window being fetched waits for it (and ends with Cancelled when its task
// is cancelled meanwhile); when that fetch fails, the read fetches its own
// bytes, so a failure reaches the read that met it and no other: a failed
// fetch ahead is dropped. A fetch ahead runs `fetch` on a task of its own
// with the values of the read that started it; clear() and the destructor
// cancel and wait for every fetch ahead, so neither may be called from
// within `fetch`.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/crypto/secret.h"
#include "platform/runtime/condition.h"
#include "platform/runtime/task.h"
#include "shared/foundation/account_records.h"

namespace riduve {

class NativeReadAhead {
 public:
  static constexpr std::uint64_t kFirstWindow = 786432;     // one piece of a ranged reader
  static constexpr std::uint64_t kLargestWindow = 6291456;  // eight pieces
  static constexpr std::size_t kStreams = 4;

  // The reader's answer for [offset, offset + count) of the version: at
  // most `count` bytes, fewer at the version's end. Kept by a fetch ahead
  // after read() returns, so it must own what it uses.
  using Fetch = std::function<crypto::Bytes(std::uint64_t offset, std::size_t count)>;

  NativeReadAhead() = default;
  ~NativeReadAhead();
  NativeReadAhead(const NativeReadAhead&) = delete;
  NativeReadAhead& operator=(const NativeReadAhead&) = delete;

  // The bytes of `version` from `offset`, at most `count` of them, as
  // `fetch` gives them: from a window when one holds them all, otherwise
  // through `fetch`, asked for a window when the read continues the
  // previous one and for exactly this range when it does not. A read of
  // nothing, at or past the version's end, or of more than a largest
  // window goes to `fetch` unchanged. Throws what `fetch` throws, and
  // Cancelled when the task is cancelled while it waits for a window.
  crypto::Bytes read(const NativeConfirmedVersion& version, std::uint64_t offset, std::size_t count,
                     const Fetch& fetch);

  // Drops every window; fetches in progress keep nothing.
  void clear();

 private:
  struct Stream;
  // With mutex_ held: the stream of a version, made the most recent;
  // starting a window fetch at `offset` of at least `wanted` bytes;
  // storing its bytes (none: failed);
  // starting the fetch of the window after the newest one.
  std::shared_ptr<Stream> find(const NativeConfirmedVersion& version);
  static void begin(Stream& stream, std::uint64_t offset, std::uint64_t wanted);
  static void end(Stream& stream, std::shared_ptr<const crypto::Bytes> bytes);
  void fetchAhead(const std::shared_ptr<Stream>& stream, const Fetch& fetch);

  std::mutex mutex_;
  Condition fetched_;                           // a window fetch ended
  std::list<std::shared_ptr<Stream>> streams_;  // most recently read first
};

}  // namespace riduve
