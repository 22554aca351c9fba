// A thin HTTP client over libcurl for the one transport of the native layer.
//
// An HttpSession is a pool of connections with fixed time-outs. It follows
// no redirect, keeps no cookies and caches nothing; it sends only the
// headers the caller names (libcurl's default "Accept", "Expect" and form
// "Content-Type" are suppressed) and hands the answer to an HttpReceiver as
// it arrives: the head once, when the final status and headers are in, then
// the body in chunks. The receiver may throw at any point; the transfer then
// stops at once, nothing more is read, and the exception reaches the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"

namespace riduve {

struct HttpRequest {
  std::string url;                                           // absolute http or https URL
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::vector<std::uint8_t> body;
  // Longest wait for the connection or between two pieces of the answer;
  // the session's request time-out when not given.
  std::optional<Duration> timeout;
};

// Answer headers in arrival order; lookups ignore the case of names.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The value of `name`; several headers of one name are joined with ", ".
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;
};

// Collects an answer's head from its lines as they arrive (line ends
// included or not). A status line ("HTTP/...") starts a new head, whose
// status is its first three digits after the first blank (0 without them);
// "name: value" lines add a header (blanks and tabs before the value
// dropped; lines without ':' and lines before a status line are ignored);
// the empty line ends the head: an interim (1xx) one is dropped, a final
// one is complete.
class HttpHeadReader {
 public:
  enum class Line { more, interim, complete };
  Line add(std::string_view line);
  const HttpHead& head() const { return head_; }
  // Between a status line and the empty line that ends its head.
  bool inHead() const { return inHead_; }

 private:
  HttpHead head_;
  bool inHead_ = false;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // The final head (interim 1xx answers are skipped).
  virtual void head(const HttpHead& head) = 0;
  // The next piece of the body.
  virtual void body(std::span<const std::uint8_t> bytes) = 0;
  // More bytes arrived after the body than its Content-Length announced;
  // they are not delivered. Called at most once, after the last body piece.
  virtual void excess() {}
  // The answer with this status announced a Content-Length that cannot be
  // read as a length (negative, empty, not a number), so its body cannot be
  // framed; the transfer ends after this call. By default that is a
  // TransportError badServerResponse.
  virtual void unframedLength(int status) { (void)status; }
};

struct HttpSessionOptions {
  Duration requestTimeout = std::chrono::seconds(30);   // connect and idle limit
  Duration resourceTimeout = std::chrono::seconds(60);  // whole-transfer limit
};

class HttpSession {
 public:
  explicit HttpSession(HttpSessionOptions options);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  struct Outcome {
    // The connection ended before the body announced by Content-Length was
    // complete (the receiver has seen what did arrive).
    bool truncated = false;
  };

  // Sends `request` and streams its answer to `receiver`; returns once the
  // answer is complete. Safe to call from many threads at once. Throws what
  // the receiver throws; `Cancelled` when `stop` is requested before the
  // answer is complete; TransportError when the request cannot be sent or the
  // answer not received, or (code cancelled) when the session is invalidated.
  Outcome perform(const HttpRequest& request, HttpReceiver& receiver, std::stop_token stop);

  // Ends every transfer in progress and refuses new ones (TransportError
  // cancelled).
  void invalidate();

  const HttpSessionOptions& options() const { return options_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> handle);

  HttpSessionOptions options_;
  std::stop_source invalidated_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace riduve
