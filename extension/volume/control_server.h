// The daemon's end of the control socket ("fs.sock" in the app-group
// container; protocol in shared/fs/control_socket.h): it answers the
// application's status, sync, refresh and quit-pause requests.
//
// One request per connection: the line is read one byte per call (never a
// byte past the line feed) and judged on at most its first 129 bytes; a
// malformed, undecodable, cut-off or silent request (5 s) is answered with
// EINVAL. A command's failure is answered with its POSIX error number, any
// other failure with EIO. The connection is closed after the reply.
//
// At most kConnectionLimit connections are served at once, each on a thread
// of its own: while that many are, accepting waits and further clients wait
// in the listen backlog. A client that never finishes its line holds its
// thread only until its time-out.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/crypto/secret.h"
#include "platform/fs/file_descriptor.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/condition.h"
#include "shared/foundation/uuid.h"
#include "shared/fs/control_socket.h"

namespace riduve {

class RiduveControlServer {
 public:
  using Command = ControlCommand;
  // Runs one command and yields the reply's payload; may throw. Called on
  // the connection's own thread, several at once.
  using Handler = std::function<crypto::Bytes(Command)>;

  // How long a connection may stay silent, or refuse the reply, before it
  // is given up.
  static constexpr std::chrono::seconds kIOTimeout{5};
  // How long accepting pauses when the process or system is out of
  // descriptors or memory: connections then wait in the backlog instead of
  // failing to be accepted in a busy loop.
  static constexpr std::chrono::milliseconds kExhaustedPause{100};
  // Connections served at once at most (as many as the listen backlog).
  static constexpr std::size_t kConnectionLimit = 16;

  // Creates the socket at `path` (whatever stands there is removed first),
  // mode 0600, and starts accepting. PosixError: ENAMETOOLONG for a path of
  // more than 103 bytes (after a log line), otherwise the failing call's
  // errno (a socket already bound at the path stays).
  static std::unique_ptr<RiduveControlServer> start(const std::filesystem::path& path, const Uuid& installationID,
                                                    Handler handler, Clock& clock = Clock::system());

  // stop(), then waits for connections still being served.
  ~RiduveControlServer();
  RiduveControlServer(const RiduveControlServer&) = delete;
  RiduveControlServer& operator=(const RiduveControlServer&) = delete;

  // Stops accepting and removes the socket file when it is still the one
  // this server made (a later server's file at the same path stays).
  // Idempotent; connections already accepted are still answered. An
  // accept loop that ends on its own (a failing poll) does the same, so a
  // client meets no socket rather than one nobody answers.
  void stop();

  const std::filesystem::path& path() const { return path_; }

  // Tests only: replaces accept4 on the listening socket (arguments: the
  // listening descriptor; result and errno as accept4's).
  void setAcceptForTesting(std::function<int(int)> accept);
  // Tests only: the time-out of connections accepted from now on.
  void setIOTimeoutForTesting(std::chrono::milliseconds timeout);
  // Tests only: replaces poll in the accept loop (arguments and result as
  // poll's), and waits until the accept loop has ended (false when it has
  // not by `patience` on the server's clock).
  void setPollForTesting(std::function<int(pollfd*, nfds_t, int)> poll);
  [[nodiscard]] bool waitForAcceptLoopEndForTesting(Duration patience);
  // Tests only: waits until accepting waits for a connection to end, with
  // `count` connections served (false when not by `patience`).
  [[nodiscard]] bool waitForConnectionLimitForTesting(std::size_t count, Duration patience);

 private:
  RiduveControlServer(std::filesystem::path path, ino_t node, posix::FileDescriptor listener, Uuid installationID,
                      Handler handler, Clock& clock);
  void acceptLoop(std::stop_token stop);
  void acceptUntilStopped(std::stop_token stop);
  // Closes the listener and removes the socket file when it is still the
  // one this server made; whoever ends first, the accept loop or stop().
  void closeListener();
  // One pass: accepts until nothing is pending. False when accepting must
  // pause (descriptors or memory exhausted).
  bool acceptConnections();
  void serve(posix::FileDescriptor connection);
  std::optional<Command> readRequestLine(int fd) const;
  // Drops the connections whose serving has ended; the number still
  // served.
  std::size_t reapFinished();
  // Waits while kConnectionLimit connections are served; false when the
  // server stopped meanwhile.
  bool awaitConnectionSlot();

  const std::filesystem::path path_;
  const ino_t node_;
  posix::FileDescriptor listener_;
  posix::FileDescriptor wake_;  // eventfd that ends the accept loop
  const Uuid installationID_;
  const Handler handler_;
  Clock& clock_;

  std::mutex mutex_;
  Condition changed_;
  bool stopped_ = false;                  // guarded by mutex_
  std::function<int(int)> accept_;        // guarded by mutex_
  std::function<int(pollfd*, nfds_t, int)> poll_;  // guarded by mutex_
  bool loopEnded_ = false;                // guarded by mutex_
  bool atLimit_ = false;                  // guarded by mutex_: accepting waits for a slot
  std::chrono::milliseconds ioTimeout_ = kIOTimeout;  // guarded by mutex_
  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections_;     // guarded by mutex_
  std::jthread acceptor_;
};

// The error number a failure is answered with (posix::errorNumberOf): a
// POSIX error's own number, EIO for every other failure.
std::uint32_t controlErrorNumber(const std::exception_ptr& error);

}  // namespace riduve
