/*
 * Opening takes the shared lock, looks for an armed marker, and then either reports a recovery,
 * stores the marker in its settled form or, when the caller skips the check, only verifies it.
 * Parsing a marker also checks that the running image is the recorded one, so no marker is judged
 * by a program that fails that check. Settlement works on JSON values alone, while marker writes
 * go through one function that demands the exclusive hold. Arming and disarming share two
 * remembered texts: the marker this process wrote and the one that stood before it. Callers
 * therefore take the exclusive hold, arm or disarm, and only then go back to the shared hold.
 */
#include "shared/foundation/replacement_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "platform/bundle/bundle.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve {
namespace {

using Json = nlohmann::json;

// Compared with the file's size before anything is read, so it also bounds the buffer that
// readExactly() allocates. A record of exactly this size still passes.
constexpr std::size_t kInstallRecordLimit = 65536;

// Being [[noreturn]], it can end a function that returns a value, as settle() does, and values
// tested just before a call may be used after it.
[[noreturn]] void refuse(int code, const char* what) { throw PosixError(code, what); }

// Markers and the install record are flat records: one nested deeper than
// any reader accepts is refused (EINVAL) before it is built, since settling
// copies and compares them recursively.
void requireFlat(std::string_view bytes, const char* what) {
  try {
    requireJsonDepth(bytes);
  } catch (const JsonReadError&) {
    refuse(EINVAL, what);
  }
}

// A marker's text as JSON (see requireFlat); the library's own errors pass.
nlohmann::json markerJson(std::string_view bytes, const char* what) {
  requireFlat(bytes, what);
  return nlohmann::json::parse(bytes);
}

// --- Files --------------------------------------------------------------------

// Reads all of an open descriptor, expecting exactly `size` bytes.
std::string readExactly(int fd, std::size_t size) {
  // The one extra byte detects growth. For a size of 10 the buffer holds 11: a file that has grown
  // to 12 fills it and gives done = 11, one that has shrunk to 8 ends with done = 8, and both are
  // refused.
  std::string bytes(size + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(EIO, "read marker");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) refuse(EIO, "marker size changed");
  bytes.resize(size);
  return bytes;
}

// Hex SHA-256 of a whole file (opened without following a final link).
// Read errors pass through as PosixError of their errno.
std::string fileDigest(const std::filesystem::path& file) {
  posix::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throwErrno("open executable");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno("fstat executable");
  // The type is taken from the open descriptor, so it describes the very file that is hashed
  // below. O_NONBLOCK above keeps the open from waiting on a FIFO before this test can reject it.
  if (!S_ISREG(st.st_mode)) throw PosixError(EINVAL, "executable is not a file");
  crypto::Sha256 hash;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("read executable");
    if (n == 0) break;
    hash.update({buffer, static_cast<std::size_t>(n)});
  }
  const auto digest = hash.finish();
  return NativeProfile::hex(digest);
}

// --- The running program --------------------------------------------------------

std::mutex& linkMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returns a reference to shared state, so linkMutex() must be held for as long as the caller uses
// it.
std::optional<std::filesystem::path>& runningLink() {
  static std::optional<std::filesystem::path> link;
  return link;
}

// Where the running executable's link points, as the kernel reports it
// (" (deleted)" appended once the file is gone).
std::string runningExecutableTarget() {
  std::filesystem::path link = "/proc/self/exe";
  {
    const std::lock_guard lock(linkMutex());
    if (runningLink()) link = *runningLink();
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink() cuts a long target without an error and adds no terminator. A result that fills all
  // 4096 bytes may be incomplete and is therefore refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) refuse(EACCES, "running executable");
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Gives the link itself rather than its target. Opening /proc/self/exe reaches the image that is
// really running, even when another file has since taken its path.
std::filesystem::path runningExecutableLink() {
  const std::lock_guard lock(linkMutex());
  return runningLink().value_or("/proc/self/exe");
}

// --- The bundle and its install record ------------------------------------------

struct Component {
  std::string identifier;
  std::filesystem::path executable;  // absolute
  // Only verifyRunningCode() compares against this value. currentRecord() ignores it and hashes
  // the executable afresh.
  std::string digest;                // as the install record gives it
};

// Turns a manifest failure into EINVAL, so callers have to deal with PosixError only.
std::shared_ptr<const Bundle> mainBundle() {
  try {
    return Bundle::main();
  } catch (const BundleError&) {
    refuse(EINVAL, "bundle manifest");
  }
}

// The bundle's location: its directory with links resolved.
std::filesystem::path bundleLocation(const Bundle& bundle) {
  std::error_code error;
  // Recovery and settlement compare this path as text, so a start through a symbolic link must
  // give the same string as a direct one.
  const std::filesystem::path location = std::filesystem::canonical(bundle.directory(), error);
  if (error) refuse(EINVAL, "bundle location");
  return location.lexically_normal();
}

// The components of the install record beside the bundle, in its order.
std::vector<Component> installedComponents(const std::filesystem::path& location) {
  const std::filesystem::path file = location / std::string(NativeReplacementAccess::kInstallRecordName);
  // A final symbolic link makes the open fail and ends as EINVAL below. Only a missing file gets
  // the separate NoInstallRecord type, which lets a caller tell the two apart.
  posix::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) throw NativeReplacementAccess::NoInstallRecord();
  if (!fd.valid()) refuse(EINVAL, "install record");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kInstallRecordLimit) {
    refuse(EINVAL, "install record");
  }
  const std::string bytes = readExactly(fd.get(), static_cast<std::size_t>(st.st_size));
  requireFlat(bytes, "install record");
  // With exceptions turned off, malformed text yields a discarded value. That value is not an
  // object, so the next test refuses it with EINVAL.
  const Json record = Json::parse(bytes, nullptr, false);
  if (!record.is_object() || record.value("version", Json()) != Json(1) || !record.contains("components") ||
      !record["components"].is_array()) {
    refuse(EINVAL, "install record");
  }
  std::vector<Component> components;
  for (const Json& entry : record["components"]) {
    if (!entry.is_object()) refuse(EINVAL, "install record entry");
    // A missing key becomes null through the default and then fails the is_string() test, so
    // absent and mistyped fields are refused alike.
    const Json id = entry.value("id", Json());
    const Json executable = entry.value("executable", Json());
    const Json digest = entry.value("sha256", Json());
    if (!id.is_string() || !executable.is_string() || !digest.is_string()) refuse(EINVAL, "install record entry");
    const std::filesystem::path relative = executable.get<std::string>();
    if (relative.empty() || relative.is_absolute()) refuse(EINVAL, "install record entry");
    components.push_back({id.get<std::string>(), (location / relative).lexically_normal(), digest.get<std::string>()});
  }
  return components;
}

// The pointer leads into `components` and is valid only while that vector lives unchanged. It is
// null when no identifier matches.
const Component* componentOf(const std::vector<Component>& components, const std::string& identifier) {
  for (const Component& component : components) {
    if (component.identifier == identifier) return &component;
  }
  return nullptr;
}

// --- JSON values ----------------------------------------------------------------

std::optional<std::string> text(const Json& object, const char* key) {
  // Missing and non-text values both give nothing. Where the difference matters, the caller has to
  // test for it separately, as parseMarker() does.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Builds are kept as text: "12" gives 12, while the JSON number 12 gives nothing.
std::optional<std::uint64_t> buildOf(const Json& object, const char* key) {
  const auto value = text(object, key);
  return value ? NativeReplacementAccess::buildNumber(*value) : std::nullopt;
}

// An empty object passes, so a caller that needs a certain key must still look for it.
bool isTextObject(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return false;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) return false;
  }
  return true;
}

// The value must be stored as an integer: 1.0 and "1" are both rejected.
bool isVersionOne(const Json& object) {
  const auto found = object.find("version");
  return found != object.end() && found->is_number_integer() && *found == 1;
}

// Works on its own copy, and erasing a key that is absent does nothing. The result is the form a
// manual-update marker must have to match a complete marker.
Json withoutUpdateKeys(Json marker) {
  marker.erase("phase");
  marker.erase("targetBuild");
  return marker;
}

}  // namespace

// --- Opening ----------------------------------------------------------------------

NativeReplacementAccess::NativeReplacementAccess(const std::filesystem::path& root, bool checkMarker) : root_(root) {
  open(checkMarker);
}

void NativeReplacementAccess::open(bool checkMarker) {
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    refuse(EACCES, "replacement root");
  }
  descriptor_ = posix::FileDescriptor(
      ::open(at(kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!descriptor_.valid()) refuse(EACCES, "open replacement.lock");
  // The mode given to open() applies only to a file it creates. A lock file that was already there
  // must be checked for type, owner and mode here.
  if (::fstat(descriptor_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0600) {
    descriptor_.reset();
    refuse(EBUSY, "replacement.lock");
  }
  // Taken before any marker is read: writeMarker() needs the exclusive hold, which no other
  // program can get while this shared one stands.
  lockShared();

  // Any failure from here on releases the object, and with it the hold.
  struct stat marker {};
  if (::stat(at(kArmedMarkerName).c_str(), &marker) == 0) {
    const std::string bytes = readMarkerFile(at(kArmedMarkerName));
    if (checkMarker) {
      const Json parsed = parseMarker(bytes);
      const Json current = currentRecord();
      // Recovery has to be tested before settling, because settle() refuses an armed marker whose
      // build equals the installed one.
      if (auto target = recoveryTarget(parsed, current)) {
        recoveryTargetBuild_ = std::move(target);
        return;  // the marker, the manual-update marker and the hold stay
      }
      const std::string settled = settledMarker(bytes);
      // Unchanged markers come back as the same bytes, so an ordinary start needs no exclusive
      // hold and works while other programs run. When settledMarker() has already converted the
      // hold, takeExclusive() below does nothing.
      if (settled != bytes) {
        takeExclusive();
        writeMarker(settled, kArmedMarkerName);
        removeManualUpdateMarker();
        if (::flock(descriptor_.get(), LOCK_SH | LOCK_NB) != 0) refuse(EBUSY, "flock replacement.lock");
        exclusive_ = false;
      }
    } else {
      verifyExtensionMarker(bytes);
    }
  }
  removeManualUpdateMarker();
}

void NativeReplacementAccess::lockShared() {
  // LOCK_NB makes a start fail at once rather than wait behind an exclusive holder. Only an
  // interrupted call is repeated.
  while (::flock(descriptor_.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    descriptor_.reset();
    refuse(EBUSY, "flock replacement.lock");
  }
}

// --- Holds ------------------------------------------------------------------------

namespace {

std::function<void()>& conversionRefusedHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void NativeReplacementAccess::setConversionRefusedHookForTesting(std::function<void()> hook) {
  conversionRefusedHook() = std::move(hook);
}

void NativeReplacementAccess::takeExclusive(std::chrono::milliseconds restoreWithin) {
  if (exclusive_) return;
  // flock() on the same descriptor converts the existing hold instead of adding a second one. It
  // is refused while any other open description of the file holds the lock.
  if (::flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0) {
    exclusive_ = true;
    return;
  }
  if (conversionRefusedHook()) conversionRefusedHook()();
  // Linux may drop the shared hold while converting: take it back, asking
  // again in short steps rather than waiting behind a program that now
  // holds the lock exclusively (for an update preparation of its own, say).
  constexpr auto kStep = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + restoreWithin;
  while (::flock(descriptor_.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) refuse(EIO, "flock replacement.lock");
    // The limit is tested after a failed attempt, so even a `restoreWithin` of zero tries once.
    // With 500 ms and steps of 5 ms there are at most about 100 pauses.
    if (std::chrono::steady_clock::now() >= until) refuse(EIO, "replacement.lock held exclusively elsewhere");
    if (errno == EWOULDBLOCK) std::this_thread::sleep_for(kStep);
  }
  // Reached only with the shared hold back in place. EBUSY therefore means the object is as it was
  // before the call, while the EIO cases above leave it without a confirmed hold.
  refuse(EBUSY, "replacement.lock held elsewhere");
}

void NativeReplacementAccess::releaseExclusive() {
  if (::flock(descriptor_.get(), LOCK_SH | LOCK_NB) != 0) refuse(EBUSY, "flock replacement.lock");
  // Cleared only after flock() has succeeded, so a refused change leaves the flag as it was.
  exclusive_ = false;
}

// --- Markers ----------------------------------------------------------------------

void NativeReplacementAccess::arm(const std::string& targetBuild) {
  // The record describes the build that is being replaced. Its digests are what recoveryTarget()
  // later compares to tell that the update never happened.
  Json record = currentRecord();
  const auto running = buildOf(record, "build");
  const auto target = buildNumber(targetBuild);
  // Running build 10 may arm 11 or later. Arming 10 or 9, or a text that is not a build number, is
  // refused before any file is touched.
  if (!running || !target || *running >= *target) refuse(EINVAL, "arm target build");
  record["targetBuild"] = targetBuild;
  record["phase"] = "armed";
  std::optional<std::string> prior = priorMarker_;
  // Only the first arming looks at the file. On a second one the stored marker is this process's
  // own, and remembering it would make disarm() restore an armed marker.
  if (!ownedMarker_) {
    struct stat st {};
    prior = ::lstat(at(kArmedMarkerName).c_str(), &st) == 0 ? std::optional(readMarkerFile(at(kArmedMarkerName)))
                                                              : std::nullopt;
  }
  std::string bytes = platformJson(record, JsonKeyOrder::sorted);
  writeMarker(bytes, kArmedMarkerName);
  // Recorded only once the marker is on disk: a failed write leaves this
  // process owning what it owned before, so a later disarm still works.
  priorMarker_ = std::move(prior);
  ownedMarker_ = std::move(bytes);
}

void NativeReplacementAccess::disarm() {
  if (!exclusive_ || !ownedMarker_) refuse(EBUSY, "disarm without an owned marker");
  std::string stored;
  try {
    stored = readMarkerFile(at(kArmedMarkerName));
  } catch (const PosixError&) {
    refuse(EBUSY, "armed marker gone");
  }
  // The comparison is byte for byte, so a marker that anything else has rewritten is left alone.
  if (stored != *ownedMarker_) refuse(EBUSY, "armed marker changed");
  const Json owned = markerJson(*ownedMarker_, "owned marker");
  // The installed bundle is read again here. If its build has changed since arming, the marker
  // describes an update that has begun and must stay for the next start to settle.
  if (!recoveryTarget(owned, currentRecord())) refuse(EBUSY, "marker no longer armed by this build");
  if (priorMarker_) {
    writeMarker(*priorMarker_, kArmedMarkerName);
  } else {
    if (::unlink(at(kArmedMarkerName).c_str()) != 0) refuse(EIO, "unlink armed marker");
    // writeMarker() syncs the directory itself, but a plain unlink() does not, so the removal
    // needs this to survive a crash.
    syncRoot();
  }
  ownedMarker_.reset();
  priorMarker_.reset();
}

void NativeReplacementAccess::removeManualUpdateMarker() {
  // A file that is already gone counts as success, and the directory is synced in that case too.
  if (::unlink(at(kManualMarkerName).c_str()) != 0 && errno != ENOENT) refuse(EIO, "unlink manual-update marker");
  syncRoot();
}

void NativeReplacementAccess::writeMarker(std::string_view bytes, std::string_view name) {
  if (!exclusive_) refuse(EBUSY, "marker write without the exclusive hold");
  // The temporary file lies in the same directory as the marker, so rename() stays within one file
  // system and replaces the old marker in one step.
  const std::filesystem::path temporary = at(".replacement-" + Uuid::random().text());
  posix::FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) refuse(EIO, "create marker");
  int failure = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`. Errors are noted
  // instead of thrown, so that the temporary file is still removed below.
  for (std::size_t done = 0; failure == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = EIO;
    else done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the marker's
  // name on an empty or partial file.
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = EIO;
  if (failure == 0 && ::rename(temporary.c_str(), at(name).c_str()) != 0) failure = EIO;
  // After a successful rename the temporary name is gone and the unlink() finds nothing, which is
  // why its result is ignored. After a failure it removes the leftover file.
  fd.reset();
  ::unlink(temporary.c_str());
  if (failure != 0) refuse(failure, "write marker");
  syncRoot();
}

void NativeReplacementAccess::syncRoot() {
  posix::FileDescriptor fd(::open(root_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) refuse(EIO, "sync replacement root");
}

std::string NativeReplacementAccess::readMarkerFile(const std::filesystem::path& file) {
  posix::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) refuse(EIO, "open marker");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) refuse(EIO, "fstat marker");
  // These tests use the open descriptor, so they hold for the file that is read next. The size
  // limit keeps the allocation in readExactly() small.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600 || st.st_size < 1 ||
      static_cast<std::size_t>(st.st_size) > kMarkerLimit) {
    refuse(EINVAL, "marker file");
  }
  return readExactly(fd.get(), static_cast<std::size_t>(st.st_size));
}

std::string NativeReplacementAccess::settledMarker(const std::string& bytes) {
  const Json marker = parseMarker(bytes);
  const Json current = currentRecord();
  std::optional<Json> manual;
  const auto phase = text(marker, "phase");
  const auto markerBuild = text(marker, "build");
  const auto currentBuild = text(current, "build");
  // This is the case of a build installed by hand over a completed one. Equal builds, and armed
  // markers, go straight to settle() without the manual-update marker.
  if (phase == "complete" && markerBuild != currentBuild) {
    const auto b = markerBuild ? buildNumber(*markerBuild) : std::nullopt;
    const auto c = currentBuild ? buildNumber(*currentBuild) : std::nullopt;
    // With a marker of build 12, an installed 15 goes on. An installed 11 is a step back and is
    // refused.
    if (!b || !c || *b >= *c) refuse(EBUSY, "complete marker of a later build");
    takeExclusive();
    // The conversion can drop the shared hold for a moment, and another program may have written
    // in between. The marker is therefore read again under the exclusive hold.
    if (readMarkerFile(at(kArmedMarkerName)) != bytes) refuse(EBUSY, "armed marker changed");
    // Without a manual-update marker this read throws EIO and the start fails. Content that is
    // valid JSON but no object leaves `manual` empty, and settle() then refuses with EBUSY.
    const Json decoded = markerJson(readMarkerFile(at(kManualMarkerName)), "manual-update marker");
    if (decoded.is_object()) manual = decoded;
  }
  const Json settled = settle(marker, current, manual);
  // The JSON values are compared, not the texts. A marker that differs only in spacing or key
  // order keeps its bytes and is not rewritten.
  if (settled == marker) return bytes;
  return platformJson(settled, JsonKeyOrder::sorted);
}

// --- The installed bundle record ----------------------------------------------------

std::optional<std::uint64_t> NativeReplacementAccess::buildNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With `value` at 1844674407370955161 a digit of 5
    // gives exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Leading zeros are accepted, so "012" and "12" give the same number although their texts
  // differ. "0" and "000" are refused.
  if (value == 0) return std::nullopt;
  return value;
}

nlohmann::json NativeReplacementAccess::currentRecord() {
  const auto bundle = mainBundle();
  const std::filesystem::path location = bundleLocation(*bundle);
  const auto identifier = bundle->identifier();
  const auto build = bundle->string("CFBundleVersion");
  const auto group = bundle->string("RiduveGroup");
  const auto environment = bundle->string("RiduveServiceEnvironment");
  if (!identifier || !build || !buildNumber(*build) || !group || !environment) refuse(EINVAL, "bundle identity");
  Json digests = Json::object();
  for (const Component& component : installedComponents(location)) {
    // Assigning a repeated identifier would silently replace the first digest, so duplicates are
    // refused before the file is hashed.
    if (component.identifier.empty() || digests.contains(component.identifier)) refuse(EINVAL, "component identifier");
    digests[component.identifier] = fileDigest(component.executable);
  }
  // The running program must itself be a listed component, otherwise the digests would say nothing
  // about it.
  if (!digests.contains(*identifier)) refuse(EINVAL, "bundle not in its install record");
  return Json{{"version", 1},          {"path", location.string()}, {"bundle", *identifier}, {"build", *build},
              {"group", *group},       {"environment", *environment}, {"digests", digests}};
}

nlohmann::json NativeReplacementAccess::parseMarker(std::string_view bytes) {
  const Json marker = markerJson(bytes, "marker nesting");
  if (!marker.is_object()) refuse(EINVAL, "marker is not an object");
  if (!isVersionOne(marker)) refuse(EINVAL, "marker version");
  const auto bundle = mainBundle();
  // Both sides are optional, so a key missing from the marker equals one missing from the bundle.
  if (text(marker, "group") != bundle->string("RiduveGroup")) refuse(EINVAL, "marker group");
  if (text(marker, "environment") != bundle->string("RiduveServiceEnvironment")) refuse(EINVAL, "marker environment");
  // A value that is there but not text differs from a missing one.
  for (const char* key : {"group", "environment"}) {
    if (marker.contains(key) && !marker[key].is_string()) refuse(EINVAL, "marker identity");
  }
  verifyRunningCode();
  return marker;
}

void NativeReplacementAccess::verifyRunningCode() {
  try {
    const auto bundle = mainBundle();
    const auto identifier = bundle->identifier();
    if (!identifier) refuse(EACCES, "bundle identifier");
    const std::filesystem::path location = bundleLocation(*bundle);
    const Component* self = nullptr;
    const auto components = installedComponents(location);
    self = componentOf(components, *identifier);
    if (self == nullptr) refuse(EACCES, "not in the install record");
    // The running image must still be the file on disk: a replaced or
    // deleted executable is no longer what the record describes.
    const std::string target = runningExecutableTarget();
    if (target.ends_with(" (deleted)")) refuse(EACCES, "running executable deleted");
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(target, error);
    // Both paths are resolved, so links on the way to either do not matter. If the recorded path
    // cannot be resolved, canonical() gives an empty path, which also counts as a mismatch.
    if (error || resolved != std::filesystem::canonical(self->executable, error) || error) {
      refuse(EACCES, "running executable elsewhere");
    }
    // The same path as the file on disk and not deleted: the running image
    // is that file, so one digest of it says whether it is the recorded one.
    if (fileDigest(runningExecutableLink()) != self->digest) refuse(EACCES, "running executable changed");
  } catch (const PosixError& failure) {
    // Every other code, such as EINVAL from the bundle or ENOENT for a missing install record,
    // becomes EACCES. Callers thus see a single code for a failed check.
    if (failure.errnoValue() == EACCES) throw;
    refuse(EACCES, "running code");
  }
}

void NativeReplacementAccess::setRunningExecutableLink(std::optional<std::filesystem::path> link) {
  const std::lock_guard lock(linkMutex());
  runningLink() = std::move(link);
}

// --- Settlement --------------------------------------------------------------------

std::optional<std::string> NativeReplacementAccess::recoveryTarget(const nlohmann::json& marker,
                                                                   const nlohmann::json& current) {
  if (text(marker, "phase") != "armed") return std::nullopt;
  const auto b = buildOf(marker, "build");
  const auto c = buildOf(current, "build");
  const auto t = buildOf(marker, "targetBuild");
  // Checked before the builds are compared, so an armed marker whose target is not above its own
  // build is refused whichever build is starting.
  if (!b || !c || !t || *b >= *t) refuse(EINVAL, "recovery build numbers");
  // For a marker of build 10 with target 12, a start of build 10 goes on to the identity checks
  // and returns "12". A start of build 12 returns nothing and is left to settle().
  if (text(current, "build") != text(marker, "build")) return std::nullopt;
  for (const char* key : {"bundle", "path", "group", "environment"}) {
    const auto ours = text(current, key);
    if (!ours || text(marker, key) != ours) refuse(EACCES, "recovery identity");
  }
  if (!isTextObject(marker, "digests") || !isTextObject(current, "digests") || marker["digests"] != current["digests"]) {
    refuse(EACCES, "recovery digests");
  }
  return text(marker, "targetBuild");
}

nlohmann::json NativeReplacementAccess::settle(const nlohmann::json& marker, const nlohmann::json& current,
                                               const std::optional<nlohmann::json>& manual) {
  // Even a newer build must keep the bundle identifier, location, group and environment. A marker
  // of another installation is never carried forward.
  for (const char* key : {"bundle", "path", "group", "environment"}) {
    if (text(marker, key) != text(current, key)) refuse(EINVAL, "settle identity");
  }
  const auto t = buildOf(marker, "targetBuild");
  const auto b = buildOf(marker, "build");
  const auto c = buildOf(current, "build");
  if (!t || !b || !c || !isTextObject(marker, "digests") || !isTextObject(current, "digests") ||
      !text(current, "bundle")) {
    refuse(EINVAL, "settle values");
  }
  const auto phase = text(marker, "phase");
  if (phase == "complete") {
    if (*b < *c && manual) {
      if (!isVersionOne(marker) || !isVersionOne(current) || *b < *t) refuse(EACCES, "manual update versions");
      // The manual-update marker must equal the stored one apart from `phase` and `targetBuild`,
      // digests included. This ties the clean quit to the very installation that the marker
      // describes.
      if (*manual != withoutUpdateKeys(marker)) refuse(EACCES, "manual update marker differs");
      Json armed = marker;
      // Treats the manual install as an update armed for the installed build. A complete marker of
      // build 12 with 15 installed becomes armed from 12 to 15, and settling it yields build 15
      // with target 15. The second call sees "armed", so it cannot recurse again.
      armed["phase"] = "armed";
      armed["targetBuild"] = *text(current, "build");
      return settle(armed, current, std::nullopt);
    }
    // The same build with other digests is refused: its executables changed without a new build
    // number.
    if (text(marker, "build") != text(current, "build") || *b < *t || marker["digests"] != current["digests"]) {
      refuse(EBUSY, "complete marker does not fit");
    }
    return marker;
  }
  if (phase == "armed") {
    // With marker build 10 and target 12, installed builds 12 and 13 both complete the update.
    // Build 11 is refused because it falls short of the target.
    if (*b >= *c || *c < *t) refuse(EBUSY, "armed marker build order");
    const Json& before = marker["digests"];
    const Json& now = current["digests"];
    // Only the identifiers are compared, since an update is expected to change the digests.
    for (const auto& [identifier, digest] : before.items()) {
      if (!now.contains(identifier)) refuse(EBUSY, "a bundle went away");
    }
    // The one component an update may add. For the bundle "a.b" this is "a.b.finder", and any
    // other new identifier is refused.
    const std::string finder = *text(current, "bundle") + ".finder";
    for (const auto& [identifier, digest] : now.items()) {
      if (!before.contains(identifier) && identifier != finder) refuse(EBUSY, "an unexpected bundle appeared");
    }
    // Starts from the installed record, so build and digests are the new ones. Only the target is
    // carried over from the marker.
    Json settled = current;
    settled["phase"] = "complete";
    settled["targetBuild"] = *text(marker, "targetBuild");
    return settled;
  }
  refuse(EBUSY, "marker phase");
}

void NativeReplacementAccess::verifyExtensionMarker(std::string_view bytes) {
  const Json marker = parseMarker(bytes);
  if (text(marker, "phase") != "complete") refuse(EBUSY, "an update is armed");
  try {
    const auto bundle = mainBundle();
    const auto own = bundle->identifier();
    const auto application = text(marker, "bundle");
    // The daemon's identifier must be the application's plus ".fs": for the application "a.b" only
    // "a.b.fs" passes.
    if (!own || !application || *own != *application + ".fs") refuse(EBUSY, "marker of another application");
    if (!isTextObject(marker, "digests") || !marker["digests"].contains(*own)) refuse(EBUSY, "marker digests");
    // Hashes the running image and compares it with the marker's digest rather than the install
    // record's, so a daemon from another build than the completed one is refused.
    if (fileDigest(runningExecutableLink()) != marker["digests"][*own].get<std::string>()) {
      refuse(EBUSY, "daemon digest differs");
    }
  } catch (const PosixError& failure) {
    // Inside this block other codes, such as a read error while hashing, are turned into EBUSY.
    if (failure.errnoValue() == EBUSY) throw;
    refuse(EBUSY, "daemon marker");
  }
}

}  // namespace riduve
