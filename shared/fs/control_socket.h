// What both ends of the control socket share: the socket file's address,
// the five commands with their request words, the reply's framing, a
// write that delivers a whole buffer, and the name of the change notice.
//
// The protocol: one connection carries one request line
//   "<installation UUID> <command word>\n"
// and one reply: a 4-byte big-endian error number (0: success) followed, on
// success, by the payload, up to the end of the stream. Error numbers are
// this system's (both ends are ours).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle/bundle.h"
#include "platform/crypto/secret.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// The socket file's name in the app-group container.
inline constexpr std::string_view kControlSocketName = "fs.sock";

// The longest socket path accepted, in bytes. Shorter than the kernel's
// field, so that the path always ends in a zero byte.
inline constexpr std::size_t kControlSocketPathLimit = 103;

enum class ControlCommand : std::uint8_t { status = 0, sync = 1, refresh = 2, pauseQuit = 3, resumeQuit = 4 };

// "status", "sync", "refresh", "pause-quit", "resume-quit".
std::string_view controlCommandWord(ControlCommand command);
// The command of exactly that word (case-sensitive), or nothing.
std::optional<ControlCommand> controlCommand(std::string_view word);

struct ControlSocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The Unix-domain address of `path`. A path of more than 103 bytes is logged
// ("Control socket path is too long: <n> bytes", category "filesystem")
// and refused with PosixError ENAMETOOLONG; one holding a zero byte, EINVAL.
ControlSocketAddress controlSocketAddress(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, repeating after partial and interrupted
// writes, without raising SIGPIPE on a socket. Stops at a write that takes
// nothing or fails otherwise; reports nothing: the reader sees a short
// message.
void writeAll(crypto::ByteView bytes, int fd) noexcept;

// A reply: the error number big-endian, then the payload.
crypto::Bytes controlReply(std::uint32_t error, crypto::ByteView payload = {});

// The command a request line (without its "\n") asks of `installationID`:
// nothing unless the line is UTF-8 of exactly two blank-separated words,
// the installation's canonical UUID and a command word.
std::optional<ControlCommand> controlRequestCommand(std::string_view line, const Uuid& installationID);

// The payload of a whole reply. A reply of fewer than 4 bytes is PosixError
// EIO; a non-zero error number is PosixError with that number (EIO for a
// number the system does not know).
crypto::Bytes controlReplyPayload(crypto::ByteView reply);

// The change notice's name for an installation: the bundle's "RiduveGroup",
// ".fskit.changed.", the UUID's canonical text. PosixError EINVAL when the
// key is missing or not text.
std::string changedNotificationName(const Bundle& bundle, const Uuid& installationID);

}  // namespace riduve
