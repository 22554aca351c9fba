// What the mount client reads that others write: the system's mount table
// (parsed and searched for a volume's mount), a control request line as
// the volume's server judges it, and the volume's reply to a status
// request as the client takes it apart. Each either reads or refuses with
// its own failure; nothing crashes, and what reads is consistent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/fs/mount_table.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/control_socket.h"

namespace {

const riduve::Uuid kInstallation = *riduve::Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

void mountTable(std::string_view text) {
  const std::vector<riduve::MountRecord> records = riduve::parseMountInfo(text);
  // No record comes from a line with fewer than the ten fields of mountinfo.
  std::size_t lines = text.empty() ? 0 : 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (records.size() > lines) std::abort();
  for (const auto& record : records) {
    const auto found = riduve::findMount(records, record.type, record.source);
    if (!found) {
      // Only a source that standardizes differently as a URL can be missed.
      if (record.source.rfind("file://", 0) != 0) std::abort();
    }
  }
  (void)riduve::findMount(records, "fuse.riduve", "/var/lib/riduve/resource");
}

void requestLine(std::string_view line) {
  const auto command = riduve::controlRequestCommand(line, kInstallation);
  if (command && line.find(riduve::controlCommandWord(*command)) == std::string_view::npos) std::abort();
}

void statusReply(riduve::crypto::ByteView reply) {
  try {
    const riduve::crypto::Bytes payload = riduve::controlReplyPayload(reply);
    const nlohmann::json status = riduve::readJson(payload);
    const auto found = status.find("pendingCount");
    if (found != status.end() && found->is_number_unsigned()) (void)found->get<std::uint64_t>();
  } catch (const riduve::PosixError&) {
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: mountTable(text); break;
    case 1: requestLine(text); break;
    default: statusReply(riduve::crypto::ByteView(data + 1, size - 1)); break;
  }
  return 0;
}
