#include "extension/journal/read_ahead.h"

#include <algorithm>
#include <deque>

namespace riduve {

namespace {

struct Window {
  std::uint64_t start = 0;
  std::shared_ptr<const crypto::Bytes> bytes;

  std::uint64_t end() const { return start + bytes->size(); }
};

}  // namespace

struct NativeReadAhead::Stream {
  explicit Stream(const NativeConfirmedVersion& v) : version(v) {}

  // Where the bytes held from `offset` on end without a gap (with
  // `fetched`, counting the window being fetched); `offset` when none are.
  std::uint64_t reach(std::uint64_t offset, bool fetched) const {
    std::uint64_t cursor = offset;
    for (const Window& window : windows) {
      if (window.start <= cursor && cursor < window.end()) cursor = window.end();
    }
    if (fetched && fetching && fetchStart <= cursor && cursor < fetchEnd) cursor = fetchEnd;
    return cursor;
  }

  // [offset, offset + length), which the windows hold.
  crypto::Bytes take(std::uint64_t offset, std::uint64_t length) const {
    crypto::Bytes bytes;
    bytes.reserve(length);
    for (const Window& window : windows) {
      const std::uint64_t cursor = offset + bytes.size();
      if (window.start > cursor || cursor >= window.end()) continue;
      const std::uint64_t stop = std::min(offset + length, window.end());
      const auto from = window.bytes->begin() + static_cast<std::ptrdiff_t>(cursor - window.start);
      bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(stop - cursor));
    }
    return bytes;
  }

  const NativeConfirmedVersion version;
  std::uint64_t next = 0;    // where a read that continues the last one starts
  std::uint64_t window = 0;  // the length of the last window asked for; 0: none yet
  // The windows held, in order and back to back: the one being read and
  // the one after it.
  std::deque<Window> windows;
  // The window being fetched, [fetchStart, fetchEnd).
  bool fetching = false;
  std::uint64_t fetchStart = 0;
  std::uint64_t fetchEnd = 0;
  bool dropped = false;  // cleared or given way: keeps nothing more
  Task<void> ahead;      // the fetch of the next window, in the background
};

std::shared_ptr<NativeReadAhead::Stream> NativeReadAhead::find(const NativeConfirmedVersion& version) {
  const auto found = std::find_if(streams_.begin(), streams_.end(),
                                  [&](const auto& stream) { return stream->version == version; });
  if (found == streams_.end()) return nullptr;
  streams_.splice(streams_.begin(), streams_, found);
  return streams_.front();
}

void NativeReadAhead::begin(Stream& stream, std::uint64_t offset, std::uint64_t wanted) {
  stream.window = std::min(kLargestWindow, std::max(wanted, stream.window == 0 ? kFirstWindow : 2 * stream.window));
  stream.fetching = true;
  stream.fetchStart = offset;
  stream.fetchEnd = offset + std::min(stream.window, stream.version.size - offset);
}

void NativeReadAhead::end(Stream& stream, std::shared_ptr<const crypto::Bytes> bytes) {
  stream.fetching = false;
  if (stream.dropped || !bytes) return;
  stream.windows.push_back(Window{stream.fetchStart, std::move(bytes)});
  if (stream.windows.size() > 2) stream.windows.pop_front();
}

void NativeReadAhead::fetchAhead(const std::shared_ptr<Stream>& stream, const Fetch& fetch) {
  if (stream->dropped || stream->fetching || stream->windows.empty()) return;
  const std::uint64_t from = stream->windows.back().end();
  if (from >= stream->version.size) return;
  begin(*stream, from, 0);
  const std::uint64_t length = stream->fetchEnd - from;
  stream->ahead = startTask([this, stream, fetch, from, length] {
    std::shared_ptr<const crypto::Bytes> bytes;
    try {
      bytes = std::make_shared<const crypto::Bytes>(fetch(from, length));
    } catch (...) {
      // Read ahead for nobody yet: the read that needs these bytes fetches
      // them itself and meets the failure then.
    }
    {
      const std::lock_guard lock(mutex_);
      end(*stream, std::move(bytes));
    }
    fetched_.notifyAll();
  });
}

crypto::Bytes NativeReadAhead::read(const NativeConfirmedVersion& version, std::uint64_t offset, std::size_t count,
                                    const Fetch& fetch) {
  if (count == 0 || offset >= version.size || count > kLargestWindow) return fetch(offset, count);
  const std::uint64_t wanted = std::min<std::uint64_t>(count, version.size - offset);
  Task<void> givenWay;  // joined once the mutex is released
  std::shared_ptr<Stream> stream;
  std::uint64_t length = 0;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      stream = find(version);
      if (!stream) break;
      if (stream->reach(offset, false) >= offset + wanted) {
        crypto::Bytes bytes = stream->take(offset, wanted);
        stream->next = offset + wanted;
        // A read in the newest window asks for the one after it.
        if (offset + wanted > stream->windows.back().start) fetchAhead(stream, fetch);
        return bytes;
      }
      if (stream->reach(offset, true) < offset + wanted) break;
      // Then looked at again: a failed fetch leaves no window, and the read
      // goes on by itself.
      fetched_.wait(lock, [&] { return !stream->fetching || stream->dropped; });
    }
    bool continues = false;
    if (stream) {
      continues = offset == stream->next && !stream->fetching;
    } else {
      stream = std::make_shared<Stream>(version);
      streams_.push_front(stream);
      if (streams_.size() > kStreams) {
        streams_.back()->dropped = true;
        givenWay = std::move(streams_.back()->ahead);
        streams_.pop_back();
        fetched_.notifyAll();
      }
    }
    stream->next = offset + wanted;
    if (!continues) {
      lock.unlock();
      return fetch(offset, count);
    }
    stream->windows.clear();
    begin(*stream, offset, wanted);
    length = stream->fetchEnd - offset;
  }
  std::shared_ptr<const crypto::Bytes> held;
  try {
    held = std::make_shared<const crypto::Bytes>(fetch(offset, length));
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      end(*stream, nullptr);
    }
    fetched_.notifyAll();
    throw;
  }
  {
    const std::lock_guard lock(mutex_);
    end(*stream, held);
    fetchAhead(stream, fetch);
  }
  fetched_.notifyAll();
  return crypto::Bytes(held->begin(), held->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(wanted, held->size())));
}

void NativeReadAhead::clear() {
  std::vector<Task<void>> ahead;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
      stream->dropped = true;
      stream->windows.clear();
      ahead.push_back(std::move(stream->ahead));
    }
    streams_.clear();
  }
  fetched_.notifyAll();
  // Each fetch ahead is cancelled and waited for here, with the mutex free
  // for it to end.
  ahead.clear();
}

NativeReadAhead::~NativeReadAhead() { clear(); }

}  // namespace riduve
