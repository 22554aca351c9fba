/*
 * Sends one request and returns its body only after the status, headers and length have been
 * checked. send() counts itself as in progress, takes the session for its traffic kind and lets
 * AnswerReader judge the answer as it arrives; the reader refuses by throwing out of its
 * callbacks. A 429 becomes either a busy failure or a wait followed by nullopt in place of a body.
 * Destruction stops the waits, invalidates the sessions and blocks until the count of sends is
 * zero, with lock_ guarding both the count and the session map.
 */
#include "shared/foundation/signed_http.h"

#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/storage_body_observation.h"

namespace riduve {

using namespace std::chrono_literals;

// The text is built from the member path_, because the parameter has been moved from by then. This
// needs path_ to be declared before text_.
NativeSignedHTTP::Status::Status(std::string path, int code)
    : path_(std::move(path)), code_(code), text_("HTTP status " + std::to_string(code) + " for " + path_) {}

NativeSignedHTTP::NativeSignedHTTP(Url endpoint, std::filesystem::path directory, SignOutGate signOutGate,
                                   Clock& clock)
    : endpoint_(std::move(endpoint)), directory_(std::move(directory)), signOutGate_(std::move(signOutGate)),
      clock_(clock) {}

NativeSignedHTTP::~NativeSignedHTTP() {
  closing_.request_stop();  // ends every 429 wait
  // A new send tests closing_ under this same lock, so once it is held here no further send can be
  // counted and the number can only fall.
  std::unique_lock lock(lock_);
  for (auto& [traffic, session] : sessions_) session->invalidate();
  // The wait releases the lock, which the leaving sends need in order to lower the count.
  ended_.wait(lock, [this] { return sendsInProgress_ == 0; });
}

HttpSessionOptions NativeSignedHTTP::configuration(Traffic traffic) {
  HttpSessionOptions options;
  options.requestTimeout = 30s;
  options.resourceTimeout = traffic == Traffic::account ? Duration(30s) : Duration(60s);
  return options;
}

std::shared_ptr<HttpSession> NativeSignedHTTP::session(Traffic traffic) {
  std::lock_guard lock(lock_);
  // Indexing inserts an empty pointer on first use, so a session is created when its traffic kind
  // is first needed and reused afterwards.
  std::shared_ptr<HttpSession>& session = sessions_[traffic];
  if (!session) session = std::make_shared<HttpSession>(configuration(traffic));
  return session;
}

// Accepts whole seconds from 1 to 30 and answers 1 second for anything else. "30" gives 30
// seconds, while "31", "0" and an HTTP date each give 1.
Duration NativeSignedHTTP::retryAfterDelay(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 1s;
  std::uint64_t seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 1s;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    if (seconds > 30) return 1s;  // also keeps long digit runs from overflowing
  }
  return seconds >= 1 ? Duration(std::chrono::seconds(seconds)) : Duration(1s);
}

namespace {

// Thrown out of the head callback to stop a 429 transfer at once.
struct BusyAnswer {
  std::optional<std::string> retryAfter;
};

// Checks the answer as it arrives and collects the body.
class AnswerReader final : public HttpReceiver {
 public:
  // The path and content type are kept as views and the clock as a reference, so a reader must not
  // outlive the arguments it was built from.
  AnswerReader(NativeSignedHTTP::Traffic traffic, std::string_view path, std::string_view contentType,
               std::int64_t limit, std::optional<WallTime> deadline, const Clock& clock)
      : traffic_(traffic), path_(path), contentType_(contentType), limit_(limit), deadline_(deadline), clock_(clock) {}

  void head(const HttpHead& head) override {
    // Tested first, so a busy answer is recognised even when its length or other headers would be
    // refused.
    if (head.status == 429) throw BusyAnswer{head.headers.value("Retry-After")};
    std::optional<std::uint64_t> length;
    if (auto text = head.headers.value("Content-Length")) length = NativeProfile::canonicalUInt64(*text);
    // A negative limit is caught before the cast, which would turn it into a huge unsigned number
    // and let any length pass.
    bool lengthFailed = !length || limit_ < 0 || *length > static_cast<std::uint64_t>(limit_);
    // Account traffic refuses a bad length before looking at the status, while storage traffic
    // reports the status first. A 404 without Content-Length is therefore invalidInput for account
    // and Status 404 for storage.
    if (lengthFailed && traffic_ == NativeSignedHTTP::Traffic::account) throw NativeFailure::invalidInput();
    if (head.status != 200) throw NativeSignedHTTP::Status(std::string(path_), head.status);
    // A missing header compares unequal to the expected text and is refused like a wrong one.
    // Content-Encoding must be absent altogether.
    if (head.headers.value("Content-Type") != contentType_ ||
        head.headers.value("X-Content-Type-Options") != "nosniff" ||
        head.headers.value("Cache-Control") != "no-store, no-transform" ||
        head.headers.value("Content-Encoding").has_value()) {
      throw NativeFailure::validation("NativeSignedHTTP", 92);
    }
    if (lengthFailed) throw NativeFailure::invalidInput();
    // Set only after the checks above, so a value here marks an accepted head. The reservation
    // below is thereby bounded by the limit.
    declared_ = static_cast<std::size_t>(*length);
    body_.reserve(*declared_);
  }

  void body(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return;
    throwIfCancelled();
    // Only account traffic is held to the deadline while the body arrives. Having exactly no time
    // left already counts as late.
    if (traffic_ == NativeSignedHTTP::Traffic::account && deadline_ && *deadline_ - clock_.wallNow() <= Duration::zero()) {
      throw NativeFailure::validation("NativeSignedHTTP", 100);
    }
    // Relies on head() having accepted the answer, since declared_ is dereferenced without a test.
    std::size_t room = *declared_ - body_.size();
    std::size_t take = std::min(room, bytes.size());
    // The bytes that fit are kept before the excess is refused, so the observer's count includes
    // them. With 10 declared, 8 collected and 5 arriving, 2 are added and then the failure is
    // thrown.
    body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (take < bytes.size()) throw NativeFailure::validation("NativeSignedHTTP", 100);
  }

  void excess() override { throw NativeFailure::validation("NativeSignedHTTP", 100); }

  // A length the HTTP layer cannot even frame the body by: the same refusal
  // as any other bad length, in the same order against the status.
  void unframedLength(int status) override {
    if (traffic_ == NativeSignedHTTP::Traffic::storage && status != 200) {
      throw NativeSignedHTTP::Status(std::string(path_), status);
    }
    throw NativeFailure::invalidInput();
  }

  // After the stream ended: the body must be exactly as long as declared.
  void requireComplete(bool truncated) const {
    // Reached with no value when the transfer ended without an accepted head.
    if (!declared_) throw NativeFailure::unavailable();
    if (truncated || body_.size() != *declared_) throw NativeFailure::validation("NativeSignedHTTP", 103);
  }

  crypto::Bytes& collected() { return body_; }

 private:
  NativeSignedHTTP::Traffic traffic_;
  std::string_view path_;
  std::string_view contentType_;
  std::int64_t limit_;
  std::optional<WallTime> deadline_;
  const Clock& clock_;
  std::optional<std::size_t> declared_;
  crypto::Bytes body_;
};

// Reports exactly one "finished" to the observer on every way out. The
// report is made while the send ends, possibly by an exception, so an
// exception from the observer at that point is dropped: the send's own
// outcome stands.
class ObserverReport {
 public:
  explicit ObserverReport(const NativeStorageBodyObservation::Observer* observer) : observer_(observer) {
    // If the observer throws here, construction fails, the destructor does not run and no finished
    // event follows.
    if (observer_) (*observer_)(NativeStorageBodyObservation::Event::started());
  }
  ~ObserverReport() {
    if (!observer_) return;
    try {
      (*observer_)(NativeStorageBodyObservation::Event::finished(consumed_, complete_));
    } catch (...) {
    }
  }
  ObserverReport(const ObserverReport&) = delete;
  ObserverReport& operator=(const ObserverReport&) = delete;

  // The last call before destruction decides what is reported. Without a call the report is zero
  // bytes and incomplete.
  void set(std::size_t consumed, bool complete) {
    consumed_ = static_cast<std::int64_t>(consumed);
    complete_ = complete;
  }

 private:
  const NativeStorageBodyObservation::Observer* observer_;
  std::int64_t consumed_ = 0;
  bool complete_ = false;
};

}  // namespace

// Counts one send in progress for as long as it lives, so the destructor can
// wait for every send to leave.
class NativeSignedHTTP::SendInProgress {
 public:
  explicit SendInProgress(NativeSignedHTTP& owner) : owner_(owner) {
    std::lock_guard lock(owner_.lock_);
    // Tested under the lock together with the increment, so a send is either refused or counted
    // before the destructor begins its wait.
    if (owner_.closing_.stop_requested()) throw TransportError(TransportError::Code::cancelled);
    ++owner_.sendsInProgress_;
  }
  ~SendInProgress() {
    std::lock_guard lock(owner_.lock_);
    // Notifying under the lock keeps the waiting destructor from going on to destroy ended_ during
    // the call.
    if (--owner_.sendsInProgress_ == 0) owner_.ended_.notify_all();
  }
  SendInProgress(const SendInProgress&) = delete;
  SendInProgress& operator=(const SendInProgress&) = delete;

 private:
  NativeSignedHTTP& owner_;
};

void NativeSignedHTTP::waitOutBusy(Duration delay) {
  // Ends early when the calling task is stopped or the owner is destroyed.
  std::stop_source wake;
  // Both stop signals feed one source because the clock waits on a single token. A stop that was
  // requested earlier runs the callback during construction, so it is not missed. `wake` is
  // declared first and so outlives the callbacks that refer to it.
  std::stop_callback onTaskStop(currentStopToken(), [&] { wake.request_stop(); });
  std::stop_callback onClosing(closing_.get_token(), [&] { wake.request_stop(); });
  if (clock_.waitUntil(clock_.now() + delay, wake.get_token())) return;
  // When the owner is closing and the task is stopped as well, closing decides which exception is
  // thrown.
  if (closing_.stop_requested()) throw TransportError(TransportError::Code::cancelled);
  throw Cancelled();
}

std::optional<crypto::Bytes> NativeSignedHTTP::send(const HttpRequest& request, std::string_view path,
                                                    Traffic traffic, std::string_view contentType,
                                                    std::int64_t limit, std::optional<WallTime> deadline,
                                                    bool retryWhenBusy) {
  // Declared first and so destroyed last: the observer's finished event is delivered while this
  // send still counts, and the owner's destructor waits for it.
  const SendInProgress inProgress(*this);
  const NativeStorageBodyObservation::Observer& bound = NativeStorageBodyObservation::observer().get();
  ObserverReport report(traffic == Traffic::storage && bound ? &bound : nullptr);

  std::shared_ptr<HttpSession> transport = session(traffic);
  // Lives outside the try block so that the handlers can still read how many bytes were collected.
  AnswerReader reader(traffic, path, contentType, limit, deadline, clock_);
  HttpSession::Outcome outcome;
  try {
    outcome = transport->perform(request, reader, currentStopToken());
  } catch (const BusyAnswer& busy) {
    if (!retryWhenBusy) throw NativeStorageFailure(NativeStorageFailure::Case::busy);
    Duration delay = retryAfterDelay(busy.retryAfter);
    // Fails at once when the wait would use up the remaining time: with 5 seconds left, a delay of
    // 5 is already too long.
    if (deadline && *deadline - clock_.wallNow() <= delay) {
      throw TransportError(TransportError::Code::timedOut, "Retry-After reaches past the deadline");
    }
    waitOutBusy(delay);
    return std::nullopt;
  } catch (const TransportError& error) {
    // Leaves without setting the report, so an observer sees zero bytes and incomplete.
    if (error.code() == TransportError::Code::unsupportedURL) throw NativeFailure::unavailable();
    report.set(reader.collected().size(), false);
    throw;
  } catch (...) {
    report.set(reader.collected().size(), false);
    throw;
  }
  // Recorded as incomplete first, so that a throw from requireComplete() still reports the bytes
  // received.
  report.set(reader.collected().size(), false);
  reader.requireComplete(outcome.truncated);
  report.set(reader.collected().size(), true);
  // Runs after the body is complete and before it is handed over, so a gate that throws withholds
  // the answer.
  if (traffic == Traffic::account && signOutGate_) signOutGate_(directory_);
  // collected() returns a reference, so the explicit move is what avoids copying the body. The
  // report already holds the size as a number and is not affected.
  return std::move(reader.collected());
}

}  // namespace riduve
