// A client end of the control socket for tests: one request, the whole
// reply.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/crypto/secret.h"
#include "shared/fs/control_socket.h"

namespace riduve::testing {

inline int connectTo(const std::filesystem::path& path) {
  const ControlSocketAddress address = controlSocketAddress(path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, address.get(), address.length) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    throw std::system_error(error, std::generic_category());
  }
  return fd;
}

inline crypto::Bytes readToEnd(int fd) {
  crypto::Bytes reply;
  std::uint8_t buffer[4096];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) reply.insert(reply.end(), buffer, buffer + count);
  return reply;
}

// Sends `request`, half-closes when asked, and returns the whole reply.
inline crypto::Bytes converse(const std::filesystem::path& path, const std::string& request,
                              bool closeAfter = false) {
  const int fd = connectTo(path);
  writeAll(crypto::bytes_of(request), fd);
  if (closeAfter) shutdown(fd, SHUT_WR);
  crypto::Bytes reply = readToEnd(fd);
  close(fd);
  return reply;
}

}  // namespace riduve::testing
