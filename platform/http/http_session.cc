/*
 * Runs HTTP requests over pooled libcurl handles and streams each answer to a receiver. perform()
 * borrows a handle, points libcurl's callbacks at a Transfer on its own stack, drives the transfer
 * until it ends or is stopped, gives the handle back, and turns the result into an Outcome or an
 * exception. Exceptions must not pass through libcurl's C frames, so one thrown by the receiver is
 * kept in the Transfer and rethrown after the loop. Concurrent calls share the idle pool, guarded
 * by the mutex, and the stop source that invalidate() triggers.
 */
#include "platform/http/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void initCurlOnce() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later sessions do not repeat the global set-up.
  static CurlGlobal global;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which a byte above 127
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Groups libcurl's results into the codes callers handle. perform() asks only about failures, and
// CURLE_PARTIAL_FILE gets here only when no final head was delivered; after a head it is a
// truncated Outcome instead.
TransportError::Code codeOf(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT: return TransportError::Code::timedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return TransportError::Code::unsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return TransportError::Code::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return TransportError::Code::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return TransportError::Code::badServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return TransportError::Code::secureConnectionFailed;
    default: return TransportError::Code::unknown;
  }
}

// The hosts the environment's proxy must not serve: the user's own list
// (no_proxy, else NO_PROXY, as libcurl reads them) and always the loopback
// interface, whose service is local by definition. Setting the option
// replaces libcurl's reading of the environment, so the user's list is kept
// here rather than dropped.
std::string noProxyList() {
  constexpr std::string_view loopback = "localhost,127.0.0.1,::1";
  const char* user = std::getenv("no_proxy");
  if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
  if (user == nullptr || *user == '\0') return std::string(loopback);
  std::string list(user);
  if (list == "*") return list;  // every host already
  return list + "," + std::string(loopback);
}

// Rounds up, since libcurl's low-speed time is in whole seconds and 0 would switch the check off:
// 1500 ms gives 2, 200 ms gives 1, and 0 gives 1.
long wholeSecondsAtLeastOne(Duration d) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<decltype(seconds)>(seconds, 1));
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  HttpReceiver* receiver = nullptr;
  // Atomic because the thread that requests the stop sets it while the performing thread reads it;
  // the other fields are touched by the performing thread alone.
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  HttpHeadReader head;
  bool headDelivered = false;
  bool excessSeen = false;  // reported once the body has been delivered

  // Runs a receiver call, keeping its exception for the caller. Returns
  // false when the transfer must stop.
  template <class F>
  bool call(F&& f) {
    // After the first exception the receiver is not called again, so the exception kept is the
    // first one.
    if (failure) return false;
    try {
      f();
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (t->headDelivered) return length;  // trailers of a chunked body
  if (t->head.add(std::string_view(data, length)) != HttpHeadReader::Line::complete) return length;
  t->headDelivered = true;
  // Any count other than the given length makes libcurl fail the transfer; perform() rethrows the
  // kept exception before it looks at that result.
  return t->call([&] { t->receiver->head(t->head.head()); }) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), length);
  return t->call([&] { t->receiver->body(bytes); }) ? length : CURL_WRITEFUNC_ERROR;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, so a stop
  // also takes effect inside curl_multi_perform, not just between its rounds.
  auto* t = static_cast<Transfer*>(user);
  return (t->stop.load() || t->failure) ? 1 : 0;
}

// libcurl reports two conditions of an answer only as info lines: bytes
// beyond the announced Content-Length (they are not part of the body and are
// never delivered), and a Content-Length it cannot read (it then ends the
// transfer as a weird server reply, before the header reaches onHeader).
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Header and body bytes pass through here too under other types; skipping them keeps an answer
  // that contains these phrases from being mistaken for libcurl's own message.
  if (type != CURLINFO_TEXT) return 0;
  std::string_view text(data, size);
  auto* t = static_cast<Transfer*>(user);
  // The match depends on libcurl's exact wording, so check both phrases when changing the library.
  // The excess is only noted here, because the receiver is to hear of it after the last body
  // piece.
  if (text.rfind("Excess found", 0) == 0) {
    t->excessSeen = true;
  } else if (text.rfind("Invalid Content-Length", 0) == 0 && t->head.inHead()) {
    // The status line has already been read, so the status is known although the head is
    // incomplete. If the receiver does not throw, the weird server reply becomes badServerResponse
    // in perform().
    t->call([&] { t->receiver->unframedLength(t->head.head().status); });
  }
  return 0;
}

}  // namespace

HttpHeadReader::Line HttpHeadReader::add(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // Starting afresh discards the headers of an interim answer that came before, so a 103
    // followed by a 200 leaves only the 200's headers.
    head_ = HttpHead{};
    inHead_ = true;
    std::size_t space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the blank is at 8, so indexes 9 to 11 are read and give 200. The
      // limit of three digits also keeps the int from overflowing.
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) break;
        status = status * 10 + (line[i] - '0');
      }
    }
    head_.status = status;
    return Line::more;
  }
  if (!inHead_) return Line::more;
  if (line.empty()) {
    inHead_ = false;
    return head_.status >= 100 && head_.status < 200 ? Line::interim : Line::complete;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::more;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  head_.headers.add(std::string(line.substr(0, colon)), std::string(value));
  return Line::more;
}

// Joins in arrival order: "Vary: a" and "vary: b" give "a, b". A header present with an empty
// value gives an empty string, an absent one gives nullopt.
std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : entries_) {
    if (!equalsIgnoringCase(key, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += value;
    } else {
      joined = value;
    }
  }
  return joined;
}

// One easy handle paired with its own multi handle. The multi holds the open connections, so
// reusing the pair is what reuses a connection. One perform() owns it at a time.
struct HttpSession::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {
    if (easy == nullptr || multi == nullptr) throw std::bad_alloc();
  }
  ~Handle() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

HttpSession::HttpSession(HttpSessionOptions options) : options_(options) { initCurlOnce(); }

HttpSession::~HttpSession() = default;

std::unique_ptr<HttpSession::Handle> HttpSession::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connection is the likeliest to be still open. A new
      // one is made outside the lock, so the pool has no upper limit and callers do not wait for
      // one another.
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void HttpSession::give(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  // Checked under the lock: a handle is either pushed before invalidate() clears the pool or sees
  // the stop and is destroyed here, so none stays behind.
  if (!invalidated_.stop_requested()) idle_.push_back(std::move(handle));
}

void HttpSession::invalidate() {
  // Must come before the clearing, or a transfer ending in between could put its handle back.
  // Requesting the stop also runs the wake callbacks of transfers in progress.
  invalidated_.request_stop();
  std::lock_guard lock(mutex_);
  idle_.clear();
}

HttpSession::Outcome HttpSession::perform(const HttpRequest& request, HttpReceiver& receiver, std::stop_token stop) {
  if (invalidated_.stop_requested()) throw TransportError(TransportError::Code::cancelled);
  if (stop.stop_requested()) throw Cancelled();

  std::unique_ptr<Handle> handle = take();
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;
  // A pooled handle still points at the previous call's Transfer, headers and body, which are
  // gone. The reset drops those options but keeps live connections.
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.receiver = &receiver;

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // A name with nothing after the colon tells libcurl to leave out its own header of that name.
  // Without "Expect:" a large body could be held back waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  struct SlistGuard {
    curl_slist* list;
    ~SlistGuard() { curl_slist_free_all(list); }
  } slistGuard{headers};

  Duration idle = request.timeout.value_or(options_.requestTimeout);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment may serve the service's origin, never the
  // loopback interface. Its answer to CONNECT is not the service's head.
  const std::string noProxy = noProxyList();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with transfers on many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so the
    // request must stay unchanged until perform() returns.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // Replaces just the method word; a PUT is still sent the way a POST with a body is.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()));
  // Less than 1 byte per second over the idle time ends the transfer as timedOut, so a slow but
  // steady answer is bounded by the resource time-out alone.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, wholeSecondsAtLeastOne(idle));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.resourceTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls the debug function only in verbose mode; without this, onDebug would see neither
  // condition.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &transfer);

  CURLcode result = CURLE_OK;
  {
    auto wake = [&] {
      // The flag is set before the wake-up so the woken loop finds it. A wake-up that comes before
      // the poll is not lost: the next poll returns at once.
      transfer.stop = true;
      curl_multi_wakeup(multi);
    };
    // If the stop was already requested, the constructor runs wake right here. Both callbacks are
    // destroyed at the end of this block, before the handle is given back, so neither can touch a
    // multi that another call has taken.
    std::stop_callback onStop(stop, wake);
    std::stop_callback onInvalidate(invalidated_.get_token(), wake);
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      CURLMcode m = curl_multi_perform(multi, &running);
      if (m != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Tested before the stop flag, so a transfer that finished in this round keeps its real
      // result.
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      if (transfer.stop || transfer.failure) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  give(std::move(handle));

  // Does nothing if the receiver has already thrown; if it throws here, the next line passes that
  // on.
  if (transfer.excessSeen) transfer.call([&] { receiver.excess(); });
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  // A stop that came after the answer was complete is ignored. When both stops were requested,
  // invalidation wins over Cancelled.
  if (result == CURLE_ABORTED_BY_CALLBACK || (transfer.stop && result != CURLE_OK)) {
    if (invalidated_.stop_requested()) throw TransportError(TransportError::Code::cancelled);
    throw Cancelled();
  }
  if (result == CURLE_PARTIAL_FILE && transfer.headDelivered) return Outcome{true};
  if (result != CURLE_OK) throw TransportError(codeOf(result), curl_easy_strerror(result));
  return Outcome{false};
}

}  // namespace riduve
