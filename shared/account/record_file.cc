/*
 * Tests for, reads and replaces whole record files. replace writes the bytes under a random stage
 * name in the target directory, renames that over the record and then syncs the directory; this
 * order keeps a half-written record from appearing under the real name.
 */
#include "shared/account/record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve::NativeRecordFile {

bool isPresent(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  throwErrno("lstat");
}

nlohmann::json read(const std::filesystem::path& path, std::size_t maxBytes) {
  auto bytes = NativeProfile::readFile(path, maxBytes);
  try {
    return readJson(bytes);
  } catch (const JsonReadError&) {
    throw NativeFailure::invalidInput();
  }
}

void replace(crypto::ByteView bytes, const std::filesystem::path& directory, std::string_view stagePrefix,
             std::string_view name, const NativeFailure& renameFailure) {
  std::string stageName(stagePrefix);
  stageName += Uuid::random().text();
  const std::filesystem::path stage = directory / stageName;
  // Declared before createFile so that the stage is removed when a later step throws. After a
  // successful rename the stage name no longer exists and unlink fails without effect.
  struct RemoveQuietly {
    const std::filesystem::path& path;
    ~RemoveQuietly() { ::unlink(path.c_str()); }
  } cleanup{stage};
  NativeProfile::createFile(bytes, stage);
  if (::rename(stage.c_str(), (directory / std::string(name)).c_str()) != 0) throw renameFailure;
  NativeProfile::syncDirectory(directory);
}

}  // namespace riduve::NativeRecordFile
