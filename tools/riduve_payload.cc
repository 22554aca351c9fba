// riduve-payload: the payload core from the command line, for tests,
// benchmarks and debugging.
//
//   riduve-payload create SOURCE OUTDIR
//       encrypts SOURCE into part files in OUTDIR and prints the payload as
//       {"descriptor":{...},"parts":[{"path","length","digest"}]}
//   riduve-payload decrypt DESCRIPTOR_JSON PARTS_DIR DEST
//       decrypts the payload described in DESCRIPTOR_JSON (the object create
//       printed), whose parts are found by name in PARTS_DIR, into DEST
//   riduve-payload read DESCRIPTOR_JSON PARTS_DIR OFFSET LENGTH
//       writes the plaintext bytes [OFFSET, OFFSET + LENGTH) to standard
//       output through ranged reads
//
// A failure prints the core's error text ("invalid input", "not found", ...)
// to standard error and exits with status 1. The descriptor holds the
// payload's secret identity: whoever has it can decrypt the payload.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/create_session.h"
#include "core/decrypt_payload.h"
#include "core/payload_layout.h"
#include "core/payload_reader.h"
#include "core/records.h"
#include "core/safe_fs.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "tools/source_pipeline.h"

namespace riduve {
namespace {

using nlohmann::json;
using Code = CoreError::Code;

constexpr const char* kUsage =
    "usage: riduve-payload create SOURCE OUTDIR\n"
    "       riduve-payload decrypt DESCRIPTOR_JSON PARTS_DIR DEST\n"
    "       riduve-payload read DESCRIPTOR_JSON PARTS_DIR OFFSET LENGTH\n";

// A wrong command line: reported as invalid input, with the usage.
struct UsageError {};

[[noreturn]] void invalid() { throw CoreError(Code::InvalidInput); }

// Paths are handed to the core as absolute paths, made so lexically: links
// and ".." stay in them, and the core refuses them.
std::string absolute(const std::string& path) {
  if (path.empty()) invalid();
  return path.front() == '/' ? path : (std::filesystem::current_path() / path).string();
}

using NativeProfile::hex;

// Lower-case hex, as create prints it.
crypto::Bytes unhex(const std::string& text) {
  try {
    return NativeProfile::data(text);
  } catch (const NativeFailure&) {
    invalid();
  }
}

// A canonical decimal: no sign, no leading zero, nothing else.
std::uint64_t number(const std::string& text) {
  const std::optional<std::uint64_t> value = NativeProfile::canonicalUInt64(text);
  if (!value) invalid();
  return *value;
}

// Fields in the order the descriptor declares them.
nlohmann::ordered_json to_json(const CreatedPayload& payload) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const PayloadPart& part : payload.parts) {
    parts.push_back({{"path", part.path}, {"length", part.length}, {"digest", hex(part.digest)}});
  }
  const PayloadDescriptor& d = payload.descriptor;
  return {{"descriptor",
           {{"identity", d.identity},
            {"size", d.size},
            {"plainDigest", hex(d.plainDigest)},
            {"cipherSize", d.cipherSize},
            {"prefixDigest", hex(d.prefixDigest)}}},
          {"parts", parts}};
}

struct Described {
  PayloadDescriptor descriptor;
  std::vector<PayloadPart> parts;
};

// Reads what `create` printed. Part files are looked up by their names in
// `parts_dir`, wherever they were created.
Described read_described(const std::string& file, const std::string& parts_dir) {
  std::ifstream in(file);
  if (!in) {
    throw from_open_error(IoError::from_errno(errno == 0 ? ENOENT : errno));
  }
  Described described;
  try {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json object = readJson(text);
    const json& d = object.at("descriptor");
    described.descriptor.identity = d.at("identity").get<std::string>();
    described.descriptor.size = d.at("size").get<std::uint64_t>();
    described.descriptor.plainDigest = unhex(d.at("plainDigest").get<std::string>());
    described.descriptor.cipherSize = d.at("cipherSize").get<std::uint64_t>();
    described.descriptor.prefixDigest = unhex(d.at("prefixDigest").get<std::string>());
    const std::string dir = absolute(parts_dir);
    for (const json& part : object.at("parts")) {
      const std::string path = part.at("path").get<std::string>();
      const std::string name = path.substr(path.rfind('/') + 1);
      described.parts.push_back(
          PayloadPart{dir + "/" + name, part.at("length").get<std::uint64_t>(), unhex(part.at("digest").get<std::string>())});
    }
  } catch (const json::exception&) {
    invalid();
  } catch (const JsonReadError&) {
    invalid();
  }
  return described;
}

// Opens the source the way the core opens files: every component without
// following links, so a link or ".." in the path is refused.
core::fs::FileDescriptor open_source(const std::string& path) {
  if (!core::fs::check_path(path)) invalid();
  const std::size_t slash = path.rfind('/');
  const core::fs::HeldDirectory parent = core::fs::open_directory(slash == 0 ? "" : path.substr(0, slash), false);
  return converting_io_errors(
      [&] { return core::fs::open_file_at(parent.descriptor.get(), path.substr(slash + 1), O_RDONLY | O_NONBLOCK); },
      from_open_error);
}

int create(const std::string& source_path, const std::string& output) {
  const core::fs::FileDescriptor source_file = open_source(absolute(source_path));
  const int source = source_file.get();
  struct stat status {};
  if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) invalid();
  auto session = CreateSession::begin(static_cast<std::uint64_t>(status.st_size), absolute(output));

  // Reading, hashing and encrypting overlap: one thread reads, one hashes,
  // this one appends.
  constexpr std::size_t kBlock = 4 << 20;
  const tools::PipedSource piped = converting_io_errors(
      [&] { return tools::pipe_source(source, kBlock, [&](crypto::Bytes bytes) { session->append(std::move(bytes)); }); },
      from_io_error);
  // A source that grew while read: more bytes than the size declared.
  if (piped.length != static_cast<std::uint64_t>(status.st_size)) throw CoreError(Code::SizeMismatch);
  const crypto::Digest& digest = piped.digest;
  const CreatedPayload payload = session->finish(crypto::Bytes(digest.begin(), digest.end()));
  std::cout << to_json(payload).dump() << "\n";
  return 0;
}

int decrypt(const std::string& descriptor_file, const std::string& parts_dir, const std::string& destination) {
  Described described = read_described(descriptor_file, parts_dir);
  decrypt_payload(std::move(described.descriptor), std::move(described.parts), absolute(destination));
  return 0;
}

crypto::Bytes read_extent(const std::vector<PayloadPart>& parts, const PartExtent& extent) {
  const PayloadPart& part = parts.at(extent.part);
  const int fd = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw from_open_error(IoError::from_errno(errno));
  crypto::Bytes bytes(extent.length);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                              static_cast<off_t>(extent.offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : 0;
      ::close(fd);
      throw error != 0 ? from_io_error(IoError::from_errno(error)) : CoreError(Code::SizeMismatch);
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

std::vector<CipherPart> fetch(const std::vector<PayloadPart>& parts, const std::vector<PartExtent>& extents) {
  std::vector<CipherPart> fetched;
  for (const PartExtent& extent : extents) {
    if (extent.part >= parts.size()) invalid();
    fetched.push_back(CipherPart{extent.part, extent.offset, read_extent(parts, extent)});
  }
  return fetched;
}

int read(const std::string& descriptor_file, const std::string& parts_dir, const std::string& offset_text,
         const std::string& length_text) {
  const std::uint64_t offset = number(offset_text);
  const std::uint64_t length = number(length_text);
  Described described = read_described(descriptor_file, parts_dir);
  const std::uint64_t size = described.descriptor.size;
  const std::vector<PartExtent> opening = open_extents(size, described.descriptor.cipherSize);
  if (opening.back().part >= described.parts.size()) invalid();
  auto reader = PayloadReader::open(std::move(described.descriptor), fetch(described.parts, opening));
  if (offset > size || length > size - offset) invalid();
  // The core reads at most 768 KiB per plan; longer ranges take several.
  for (std::uint64_t at = offset; at < offset + length;) {
    const std::uint64_t n = std::min<std::uint64_t>(kMaxRangeLength, offset + length - at);
    const crypto::Bytes plain = reader->read(at, n, fetch(described.parts, reader->plan(at, n)));
    if (std::fwrite(plain.data(), 1, plain.size(), stdout) != plain.size()) {
      throw from_io_error(IoError::from_errno(errno));
    }
    at += n;
  }
  if (std::fflush(stdout) != 0) throw from_io_error(IoError::from_errno(errno));
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{};
  const std::string& command = args[0];
  if (command == "create" && args.size() == 3) return create(args[1], args[2]);
  if (command == "decrypt" && args.size() == 4) return decrypt(args[1], args[2], args[3]);
  if (command == "read" && args.size() == 5) return read(args[1], args[2], args[3], args[4]);
  throw UsageError{};
}

}  // namespace
}  // namespace riduve

int main(int argc, char** argv) {
  // Plaintext blocks of a few MiB pass from thread to thread and are freed
  // where they were not allocated. Keep such blocks in the heap for reuse
  // instead of mapping and faulting in fresh pages for every one.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  try {
    return riduve::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const riduve::UsageError&) {
    std::cerr << riduve::CoreError(riduve::CoreError::Code::InvalidInput).what() << "\n" << riduve::kUsage;
  } catch (const riduve::CoreError& error) {
    std::cerr << error.what() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "internal fault: " << error.what() << "\n";
  }
  return 1;
}
