// The one HTTPS transport of the native layer.
//
// The account and storage clients build each request themselves (URL,
// method, headers, body) and hand it to send(), which follows no redirect,
// accepts only a strictly shaped answer (status 200, exact headers, a
// declared length within the caller's limit and a body of exactly that
// length, checked as the answer arrives, so nothing is read past the limit)
// and returns the body. A 429 answer can be waited out once per call.
//
// One instance per account client. send() may run on any number of threads
// at once; the shared state is the table of sessions (one per traffic
// class, made on first use) and the count of sends in progress, held under
// a lock only while a session is looked up or made or the count changes.
//
// The owner outlives every send: destroying the instance ends every send in
// progress (its transfer, or its wait after a 429, ends with TransportError
// cancelled) and returns only once each has left send(), so none touches a
// destroyed member or calls the sign-out gate afterwards. Starting a send
// once destruction has begun is the caller's error; it is refused with
// TransportError cancelled if it gets that far; so is destroying it from
// its own sign-out gate (the destructor would wait for itself). The clock
// outlives the instance.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/crypto/secret.h"
#include "platform/http/http_session.h"
#include "platform/http/url.h"
#include "platform/runtime/clock.h"

namespace riduve {

class NativeSignedHTTP {
 public:
  // Selects the session and some rules of send(): account answers are read
  // within the caller's deadline and pass the sign-out gate; storage
  // answers get a 60 s resource time-out instead of 30 s.
  enum class Traffic { account, storage };

  // An answer with a status other than 200 (and other than a 429 that is
  // waited out), redirects included.
  class Status : public std::exception {
   public:
    Status(std::string path, int code);
    const std::string& path() const { return path_; }  // the path the caller named
    int code() const { return code_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const Status& a, const Status& b) { return a.path_ == b.path_ && a.code_ == b.code_; }

   private:
    std::string path_;
    int code_;
    std::string text_;
  };

  // Fails when a sign-out is in progress in the state directory; run on
  // every complete account answer before it is returned. The account layer
  // supplies it.
  using SignOutGate = std::function<void(const std::filesystem::path& directory)>;

  // `endpoint` is the service origin of the owner, `directory` its state
  // directory (handed to the gate).
  NativeSignedHTTP(Url endpoint, std::filesystem::path directory, SignOutGate signOutGate,
                   Clock& clock = Clock::system());
  ~NativeSignedHTTP();
  NativeSignedHTTP(const NativeSignedHTTP&) = delete;
  NativeSignedHTTP& operator=(const NativeSignedHTTP&) = delete;

  const Url& endpoint() const { return endpoint_; }
  const std::filesystem::path& directory() const { return directory_; }

  // The session of a traffic class: the same object on every call.
  std::shared_ptr<HttpSession> session(Traffic traffic);
  // Time-outs of a traffic class's session: 30 s to connect or between two
  // pieces of an answer; the whole transfer 30 s (account) or 60 s (storage).
  static HttpSessionOptions configuration(Traffic traffic);

  // Sends `request` and returns the answer's body, or nothing when the
  // service answered 429, `retryWhenBusy` was true and the Retry-After time
  // (1 to 30 s; anything else counts as 1 s) has been waited within
  // `deadline`: the caller may send again. Runs in the calling task; its
  // cancellation is noticed before every piece of the body and during the
  // wait. Throws, as the answer arrives:
  //   - TransportError, Cancelled: the request could not be sent or the
  //     answer not received; a URL that is not http(s): NativeFailure
  //     unavailable;
  //   - 429 without retryWhenBusy: NativeStorageFailure busy; 429 whose wait
  //     would reach `deadline`: TransportError timedOut;
  //   - Content-Length missing, not canonical decimal, or above `limit`:
  //     NativeFailure invalidInput (account traffic: before the status is
  //     looked at; storage traffic: after the header checks);
  //   - a status other than 200: Status(path, status);
  //   - Content-Type other than `contentType`, X-Content-Type-Options other
  //     than "nosniff", Cache-Control other than "no-store, no-transform", or
  //     any Content-Encoding: validation ("NativeSignedHTTP", 92);
  //   - more body bytes than declared, or (account traffic) `deadline`
  //     passed while reading: ("NativeSignedHTTP", 100); fewer: 103;
  //   - account traffic: the sign-out gate's failure.
  // Storage traffic reports to the task's body observer (see
  // storage_body_observation.h): started, then exactly one finished.
  std::optional<crypto::Bytes> send(const HttpRequest& request, std::string_view path, Traffic traffic,
                                    std::string_view contentType, std::int64_t limit,
                                    std::optional<WallTime> deadline, bool retryWhenBusy);

  // The wait a Retry-After value asks for.
  static Duration retryAfterDelay(const std::optional<std::string>& value);

 private:
  class SendInProgress;
  // The wait after a 429; throws Cancelled when the task is stopped,
  // TransportError cancelled when the owner is destroyed.
  void waitOutBusy(Duration delay);

  Url endpoint_;
  std::filesystem::path directory_;
  SignOutGate signOutGate_;
  Clock& clock_;
  std::stop_source closing_;  // requested once, by the destructor
  std::mutex lock_;
  std::condition_variable ended_;  // a send left; the destructor waits on it
  std::size_t sendsInProgress_ = 0;
  std::map<Traffic, std::shared_ptr<HttpSession>> sessions_;
};

}  // namespace riduve
