/*
 * Turns the control socket's commands, paths, requests and replies into their wire forms and back.
 * One table serves the lookup in both directions, and request parsing ends in that same lookup. A
 * reply opens with a 4-byte error number, which the payload reader checks before it hands anything
 * out. A bad path, reply or bundle key throws PosixError, while a bad request line just yields no
 * command.
 */
#include "shared/fs/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/utf8.h"
#include "platform/log/log.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/posix_error.h"
#include "platform/fs/text_words.h"

namespace riduve {
namespace {

// Both lookups read this table, so a new command needs a row here and a larger count. A count
// above the rows would add a zero command with an empty word, and an empty word would then be
// found as status.
constexpr std::array<std::pair<ControlCommand, std::string_view>, 5> kWords = {{
    {ControlCommand::status, "status"},
    {ControlCommand::sync, "sync"},
    {ControlCommand::refresh, "refresh"},
    {ControlCommand::pauseQuit, "pause-quit"},
    {ControlCommand::resumeQuit, "resume-quit"},
}};

}  // namespace

std::string_view controlCommandWord(ControlCommand command) {
  for (const auto& [value, word] : kWords) {
    if (value == command) return word;
  }
  return {};
}

std::optional<ControlCommand> controlCommand(std::string_view word) {
  for (const auto& [value, known] : kWords) {
    if (known == word) return value;
  }
  return std::nullopt;
}

ControlSocketAddress controlSocketAddress(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() > kControlSocketPathLimit) {
    const std::string subsystem = Bundle::main()->identifier().value_or("Riduve");
    Logger(subsystem, "filesystem").error("Control socket path is too long: %ld bytes", static_cast<long>(text.size()));
    throw PosixError(ENAMETOOLONG, "control socket path");
  }
  if (text.find('\0') != std::string::npos) throw PosixError(EINVAL, "control socket path");
  ControlSocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, text.data(), text.size());
  // The address was zeroed when declared, so the byte after the copied path is already the
  // terminator that the + 1 counts.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return result;
}

void writeAll(crypto::ByteView bytes, int fd) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // send works only on sockets; for a pipe or a file the same bytes go through write, from the
    // same offset.
    if (written < 0 && errno == ENOTSOCK) {
      const ssize_t plain = write(fd, bytes.data() + done, bytes.size() - done);
      if (plain < 0 && errno == EINTR) continue;
      if (plain <= 0) return;
      done += static_cast<std::size_t>(plain);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

crypto::Bytes controlReply(std::uint32_t error, crypto::ByteView payload) {
  NativeByteWriter writer;
  writer.appendInteger(error, 4);
  writer.append(payload);
  return writer.take();
}

std::optional<ControlCommand> controlRequestCommand(std::string_view line, const Uuid& installationID) {
  if (!core::valid_utf8(line)) return std::nullopt;
  const std::vector<std::string_view> pieces = blankSeparatedWords(line);
  // The UUID is compared as text, so one in another letter case than the canonical is refused.
  if (pieces.size() != 2 || pieces[0] != installationID.text()) return std::nullopt;
  return controlCommand(pieces[1]);
}

crypto::Bytes controlReplyPayload(crypto::ByteView reply) {
  if (reply.size() < 4) throw PosixError(EIO, "control reply");
  NativeByteReader reader(reply);
  const auto code = static_cast<int>(reader.readInteger(4));
  // A number above INT_MAX turns negative in the cast and so becomes EIO, as does one the C
  // library has no name for.
  if (code != 0) throw PosixError(code > 0 && strerrorname_np(code) != nullptr ? code : EIO, "control command");
  return reader.read(static_cast<std::int64_t>(reader.remaining()));
}

std::string changedNotificationName(const Bundle& bundle, const Uuid& installationID) {
  const std::optional<std::string> group = bundle.string("RiduveGroup");
  if (!group) throw PosixError(EINVAL, "RiduveGroup");
  return *group + ".fskit.changed." + installationID.text();
}

}  // namespace riduve
