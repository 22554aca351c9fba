/*
 * Serves control requests on a Unix socket. One acceptor thread polls the listener together with
 * an eventfd and gives each connection a thread, which reads one line, runs the handler and writes
 * the reply. The threads share their state under mutex_, and changed_ announces a stop, a finished
 * connection or the loop's end. stop() ends and joins the acceptor; the destructor calls it first
 * and then joins the connection threads.
 */
#include "extension/volume/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/error_number.h"
#include "platform/log/log.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

const Logger& log() {
  static const Logger logger("Riduve", "control");
  return logger;
}

// Bytes of a request line judged at most: one more than the longest line
// a client sends plus room for extra blanks.
constexpr std::size_t kLineLimit = 128;

bool isExhaustion(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

[[noreturn]] void throwErrnoOr(const char* call) { throwErrno(call); }

}  // namespace

std::uint32_t controlErrorNumber(const std::exception_ptr& error) {
  return static_cast<std::uint32_t>(posix::errorNumberOf(error));
}

std::unique_ptr<RiduveControlServer> RiduveControlServer::start(const std::filesystem::path& path,
                                                                const Uuid& installationID, Handler handler,
                                                                Clock& clock) {
  // Worked out first: if the path is refused here, whatever stands at it has not been removed yet.
  const ControlSocketAddress address = controlSocketAddress(path);
  posix::FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throwErrnoOr("socket");
  // A stale socket of an earlier run, or anything else, gives way.
  unlink(path.c_str());
  if (bind(listener.get(), address.get(), address.length) != 0) throwErrnoOr("bind");
  // The container is private (0700), so nobody else reaches the socket in
  // the moment before its own mode is narrowed.
  if (chmod(path.c_str(), 0600) != 0) throwErrnoOr("chmod");
  // The inode is kept so that closeListener() can tell this socket file from one made later at the
  // same path.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throwErrnoOr("lstat");
  if (listen(listener.get(), 16) != 0) throwErrnoOr("listen");
  // acceptConnections() accepts until nothing is pending; on a blocking listener its last accept
  // would hang and never see a stop.
  if (fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) throwErrnoOr("fcntl");
  std::unique_ptr<RiduveControlServer> server(
      new RiduveControlServer(path, st.st_ino, std::move(listener), installationID, std::move(handler), clock));
  // Started once the server is fully built. The raw pointer stays valid because the destructor
  // joins this thread through stop().
  server->acceptor_ = std::jthread([raw = server.get()](std::stop_token stop) { raw->acceptLoop(stop); });
  return server;
}

RiduveControlServer::RiduveControlServer(std::filesystem::path path, ino_t node, posix::FileDescriptor listener,
                                         Uuid installationID, Handler handler, Clock& clock)
    : path_(std::move(path)),
      node_(node),
      listener_(std::move(listener)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      installationID_(installationID),
      handler_(std::move(handler)),
      clock_(clock),
      changed_(clock),
      accept_([](int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }),
      poll_(::poll) {
  if (!wake_.valid()) throwErrnoOr("eventfd");
}

RiduveControlServer::~RiduveControlServer() {
  stop();
  std::list<Connection> connections;
  {
    // Moved out under the lock but joined after it: a connection's thread takes mutex_ as it ends,
    // so joining with it held would deadlock.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  connections.clear();  // joins
}

void RiduveControlServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  changed_.notifyAll();
  // The notification above reaches an acceptor waiting for a slot or pausing; this reaches one in
  // poll. The eventfd is never read, so it stays readable and a stop just before the poll is not
  // missed.
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  closeListener();
}

void RiduveControlServer::closeListener() {
  // The accept loop has normally closed it already when stop() comes here, and the path is then
  // left alone.
  if (!listener_.valid()) return;
  listener_.reset();
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_ino == node_) unlink(path_.c_str());
}

void RiduveControlServer::setPollForTesting(std::function<int(pollfd*, nfds_t, int)> poll) {
  // The loop copies poll_ anew each round, so a poll already under way is not replaced.
  std::lock_guard lock(mutex_);
  poll_ = std::move(poll);
}

bool RiduveControlServer::waitForAcceptLoopEndForTesting(Duration patience) {
  std::unique_lock lock(mutex_);
  return changed_.waitUntil(lock, clock_.now() + patience, [&] { return loopEnded_; });
}

void RiduveControlServer::setAcceptForTesting(std::function<int(int)> accept) {
  std::lock_guard lock(mutex_);
  accept_ = std::move(accept);
}

void RiduveControlServer::setIOTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  ioTimeout_ = timeout;
}

void RiduveControlServer::acceptLoop(std::stop_token stop) {
  acceptUntilStopped(stop);
  // The listener is this thread's until the loop ends; stop() joins the
  // loop before it closes anything itself.
  closeListener();
  {
    // Set after the listener is closed, so whoever waits for the loop's end finds the socket file
    // already dealt with.
    std::lock_guard lock(mutex_);
    loopEnded_ = true;
  }
  changed_.notifyAll();
}

void RiduveControlServer::acceptUntilStopped(std::stop_token stop) {
  bool exhausted = false;  // within an episode of exhaustion, logged once
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    std::function<int(pollfd*, nfds_t, int)> poll;
    {
      // Copied so that the call runs without the mutex: poll waits without limit, and stop() needs
      // the mutex to begin.
      std::lock_guard lock(mutex_);
      poll = poll_;
    }
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log().error("Control socket watch ended: poll failed (errno %d)", errno);
      return;
    }
    // Looked at before the listener, so a stop wins over clients still pending.
    if (fds[1].revents != 0) return;
    if (acceptConnections()) {
      exhausted = false;
      continue;
    }
    if (!exhausted) {
      log().error("Control socket accept paused: out of descriptors or memory");
      exhausted = true;
    }
    std::unique_lock lock(mutex_);
    // A stop cuts the pause short. `exhausted` survives it, so ten pauses in a row give one log
    // line; a pass that ends normally allows the next.
    changed_.waitUntil(lock, clock_.now() + kExhaustedPause, [&] { return stopped_; });
  }
}

bool RiduveControlServer::waitForConnectionLimitForTesting(std::size_t count, Duration patience) {
  std::unique_lock lock(mutex_);
  return changed_.waitUntil(lock, clock_.now() + patience, [&] {
    const auto served = std::count_if(connections_.begin(), connections_.end(),
                                      [](const Connection& connection) { return !connection.done->load(); });
    // atLimit_ is needed besides the count: the last connection may be served before the acceptor
    // has come round to wait.
    return atLimit_ && static_cast<std::size_t>(served) == count;
  });
}

bool RiduveControlServer::awaitConnectionSlot() {
  // Only finished connections leave the list. If one of 16 ends during the wait below, the next
  // client makes 17 entries, of which at most 16 are being served; the next call drops the
  // finished one.
  if (reapFinished() < kConnectionLimit) return true;
  std::unique_lock lock(mutex_);
  atLimit_ = true;
  changed_.notifyAll();
  // Each connection's thread notifies as it ends.
  changed_.wait(lock, [&] {
    return stopped_ || std::any_of(connections_.begin(), connections_.end(),
                                   [](const Connection& connection) { return connection.done->load(); });
  });
  atLimit_ = false;
  return !stopped_;
}

bool RiduveControlServer::acceptConnections() {
  for (;;) {
    // True here means only that no pause is needed: the caller goes back to its loop, where the
    // stop ends it.
    if (!awaitConnectionSlot()) return true;
    std::function<int(int)> accept;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return true;
      accept = accept_;
    }
    const int fd = accept(listener_.get());
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN, the usual end of a pass, gives true and the caller polls again; EMFILE, for one,
      // gives false and the caller pauses.
      return !isExhaustion(errno);
    }
    // Owns the descriptor until the thread has started, so a failed start closes it.
    posix::FileDescriptor connection(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
    try {
      thread = std::jthread([this, fd, done] {
        serve(posix::FileDescriptor(fd));
        {
          // Taken although the flag is atomic: otherwise it could change between
          // awaitConnectionSlot()'s check and its sleep, and the notification would be lost.
          const std::lock_guard lock(mutex_);
          *done = true;
        }
        changed_.notifyAll();
      });
    } catch (const std::system_error&) {
      // No thread to serve it (a flood of connections): the connection is
      // dropped and accepting pauses as for exhausted descriptors.
      return false;
    }
    connection.release();  // the thread owns it now
    // The thread may have finished before it is listed; its flag is shared, so the next
    // reapFinished() still finds it.
    std::lock_guard lock(mutex_);
    connections_.push_back(Connection{std::move(thread), std::move(done)});
  }
}

std::size_t RiduveControlServer::reapFinished() {
  std::list<Connection> finished;
  std::size_t served = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (*it->done) {
        // `it++` steps on before the node moves; afterwards the old iterator would walk `finished`
        // instead.
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
    served = connections_.size();
  }
  // Joined here, without the mutex: their threads have ended or are ending.
  return served;
}

void RiduveControlServer::serve(posix::FileDescriptor connection) {
  const int fd = connection.get();
  // Blocking mode, as the time-outs set below have no effect on a non-blocking socket.
  fcntl(fd, F_SETFL, 0);
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mutex_);
    limit = ioTimeout_;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  const timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const std::optional<Command> command = readRequestLine(fd);
  if (!command) {
    writeAll(controlReply(EINVAL), fd);
    return;
  }
  crypto::Bytes reply;
  // Catches whatever the handler throws, since an exception leaving the thread's function would
  // end the process.
  try {
    reply = controlReply(0, handler_(*command));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const std::uint32_t code = controlErrorNumber(failure);
    // The client learns only the number: what failed is said here.
    log().error("Control command %s failed (errno %u): %s", std::string(controlCommandWord(*command)).c_str(), code,
                describeFailure(failure).c_str());
    reply = controlReply(code);
  }
  writeAll(reply, fd);
}

std::optional<RiduveControlServer::Command> RiduveControlServer::readRequestLine(int fd) const {
  std::string line;
  for (;;) {
    // A line of 128 bytes can still be ended by its line feed; a 129th byte of another kind ends
    // the reading.
    if (line.size() > kLineLimit) break;
    char byte = 0;
    const ssize_t count = read(fd, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    // End of stream, time-out or another error before the line feed: what was read so far is
    // discarded, even if it spells a command.
    if (count <= 0) return std::nullopt;
    if (byte == '\n') break;
    line.push_back(byte);
  }
  return controlRequestCommand(line, installationID_);
}

}  // namespace riduve
