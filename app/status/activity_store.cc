/*
 * Keeps the activity log in one encrypted file and runs its loads and saves one after another on a
 * worker. The file is a salt, a nonce and the AES-256-GCM sealed JSON record, under a key derived
 * with that salt. Each access takes a lock in the directory first, and a save with no known stored
 * state loads before it writes, so a file that was refused is not overwritten. The queue opens the
 * store on its first job, reports each result on the main actor and folds saves that still wait
 * into one.
 */
#include "app/status/activity_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/fs/file_descriptor.h"
#include "platform/runtime/main_actor.h"
#include "platform/runtime/task_local.h"
#include "shared/account/account_client.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

// The view borrows the text, which has to outlive it.
crypto::ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Passes only with no permission bit for group or others: 0600 and 0700 do, while 0640 fails
// because 0640 & 077 leaves 040.
bool isPrivateOwned(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

RiduveActivityStore::RiduveActivityStore(fs::path directory, NativeDeviceAccess keys, Uuid installationID)
    : directory_(std::move(directory)), keys_(std::move(keys)), installationID_(installationID) {}

// Goes into both the key derivation and the seal, so a file made for another account or
// installation does not open. Changing the order or any part makes existing files unreadable.
crypto::Bytes RiduveActivityStore::context() const {
  crypto::Bytes context(kLabel.begin(), kLabel.end());
  context.push_back(0);
  const auto& account = keys_.identity.account;
  context.insert(context.end(), account.begin(), account.end());
  const std::string installation = installationID_.text();
  context.insert(context.end(), installation.begin(), installation.end());
  return context;
}

// The salt is stored in the clear at the head of the file. Each write draws a new one and so seals
// under a new key.
crypto::SecretBytes RiduveActivityStore::fileKey(crypto::ByteView salt) const {
  return crypto::hkdf_sha256(keys_.effectiveJournalKey().view(), salt, context(), crypto::kAeadKeySize);
}

// Runs work with the lock held. The descriptor passed to work is closed on return, so work must
// not keep it.
template <typename Work>
auto RiduveActivityStore::locked(Work&& work) {
  mainActor::enterOffMainActor("activity store");
  posix::FileDescriptor directory(NativeSource::openDirectory(directory_, true));
  // Checks the directory already opened, not its path, so what is checked is what the lock and the
  // later calls use.
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0 || !isPrivateOwned(status)) {
    throw NativeFailure::validation(kUnit, kDirectory);
  }
  posix::FileDescriptor lock(::openat(directory.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) throw NativeFailure::validation(kUnit, kLockOpen);
  // Does not wait: if another descriptor holds the lock, even one in this process, the caller gets
  // Busy at once.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw Busy();
    throw NativeFailure::unavailable();
  }
  // Closing the descriptor releases the lock on every path.
  throwIfCancelled();
  // Like the cancel check, this runs under the lock and before the work, so a throw leaves the
  // activity file as it was.
  NativeSignOut::requireNotSignedOut(keys_, directory_);
  return work(directory.get());
}

RiduveActivityLog RiduveActivityStore::load() {
  return locked([&](int directory) { return read(directory); });
}

void RiduveActivityStore::save(const RiduveActivityLog& log) {
  // This load takes and releases the lock by itself. Inside the locked call below it would meet
  // the lock already held and throw Busy.
  if (!saved_ && readable_) load();
  locked([&](int directory) { write(directory, log); });
}

RiduveActivityLog RiduveActivityStore::read(int directory) {
  // A file that is refused (its shape, owner or mode, its seal, its record)
  // makes the store unreadable; a failing system call does not: the next
  // read tries again.
  auto refuse = [this](auto&& failure) {
    readable_ = false;
    throw failure;
  };
  // A symbolic link is described as itself, not as its target, and so fails the regular-file test
  // below.
  struct stat status {};
  if (::fstatat(directory, kFileName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      // No file means an empty log, remembered as the saved state; saving an empty log afterwards
      // writes nothing.
      saved_ = RiduveActivityLog{};
      return *saved_;
    }
    throw NativeFailure::validation(kUnit, kFileShape);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (!S_ISREG(status.st_mode) || !isPrivateOwned(status) || size < kMinFile || size > kMaxFile) {
    refuse(NativeFailure::validation(kUnit, kFileShape));
  }
  const crypto::Bytes file = NativeProfile::readFile(directory_ / kFileName, kMaxFile);
  // The file may have shrunk since its size was taken, and the cuts below need at least kMinFile
  // bytes.
  if (file.size() < kMinFile) refuse(NativeFailure::validation(kUnit, kFileShape));
  const crypto::ByteView bytes(file);
  const crypto::ByteView salt = bytes.first(kSaltSize);
  const crypto::ByteView nonce = bytes.subspan(kSaltSize, crypto::kAeadNonceSize);
  const crypto::ByteView sealed = bytes.subspan(kSaltSize + crypto::kAeadNonceSize);
  const crypto::SecretBytes key = fileKey(salt);
  // No value comes back when the key, the context or any sealed byte does not match; these cases
  // cannot be told apart.
  std::optional<crypto::SecretBytes> json =
      crypto::aead_open(crypto::AeadAlgorithm::aes_256_gcm, key.view(), nonce, context(), sealed);
  if (!json) refuse(NativeFailure::validation(kUnit, kSealed));
  const crypto::ByteView plain = json->view();
  try {
    RiduveActivityLog log =
        decodeRecord(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    saved_ = log;
    return log;
  } catch (...) {
    readable_ = false;
    throw;
  }
}

void RiduveActivityStore::write(int directory, const RiduveActivityLog& log) {
  // Once a file has been refused, this store object writes nothing more, which leaves the refused
  // file in place.
  if (!readable_) throw NativeFailure::validation(kUnit, kUnreadable);
  if (saved_ && *saved_ == log) return;
  // The reader applies the same entry check, so a log that fails it must not reach the disk, where
  // it would make the store unreadable.
  RiduveActivityLog::validateEntries(log.entries);
  const std::string json = encodeRecord(log);
  if (json.size() > kMaxJSON) throw NativeFailure::validation(kUnit, kTooLarge);

  // Holds only the salt until the key is derived from it; the nonce and the sealed bytes may be
  // appended only after that.
  crypto::Bytes file = NativeProfile::randomBytes(kSaltSize);
  const crypto::Bytes nonce = NativeProfile::randomBytes(crypto::kAeadNonceSize);
  const crypto::SecretBytes key = fileKey(file);
  const crypto::Bytes sealed =
      crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, key.view(), nonce, context(), bytesOf(json));
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed.begin(), sealed.end());

  const std::string temporary = ".activity-" + Uuid::random().text();
  // Set up before the file is created, so a half-written one is removed too. After a successful
  // rename the temporary name no longer exists and nothing is left to remove.
  struct RemoveTemporary {
    fs::path path;
    ~RemoveTemporary() { removeItemQuietly(path); }
  } cleanup{directory_ / temporary};
  NativeProfile::createFile(file, cleanup.path);
  if (::renameat(directory, temporary.c_str(), directory, kFileName) != 0) {
    throw NativeFailure::validation(kUnit, kRename);
  }
  // Makes the rename itself durable. If this throws, saved_ keeps its old value, so saving the
  // same log again is not skipped as unchanged.
  if (!NativeProfile::syncDirectory(directory)) throw PosixError(errno, "fsync");
  saved_ = log;
}

std::string RiduveActivityStore::encodeRecord(const RiduveActivityLog& log) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["version"] = 1;
  record["log"] = log.toJson();
  return platformJson(record, JsonKeyOrder::sorted);
}

RiduveActivityLog RiduveActivityStore::decodeRecord(std::string_view json) {
  return readingJson([&] {
    const nlohmann::json record = readJson(json);
    const auto& object = jsonfield::object(record);
    const auto& version = jsonfield::required(object, "version");
    // The type is tested before the value, so a version held as text or as a floating-point number
    // is refused, not converted.
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
      throw NativeFailure::validation(kUnit, kVersion);
    }
    RiduveActivityLog log = RiduveActivityLog::fromJson(jsonfield::required(object, "log"));
    RiduveActivityLog::validateEntries(log.entries);
    return log;
  });
}

// ---- The queue ------------------------------------------------------------

struct RiduveActivityQueue::State {
  struct Job {
    std::optional<RiduveActivityLog> save;  // nothing: a load
    // More than one when saves were folded together; each of them gets the same result.
    std::vector<Done> done;
    bool started = false;
  };

  // Made and used by one worker at a time: each job starts on the main
  // actor after the one before has reported there.
  using Holder = std::shared_ptr<std::unique_ptr<RiduveActivityStore>>;

  std::function<std::unique_ptr<RiduveActivityStore>()> open;
  Holder store = std::make_shared<std::unique_ptr<RiduveActivityStore>>();
  // A load clears it, so a save asked after a load is never folded into one queued before it.
  std::shared_ptr<Job> lastSave;  // the last job queued when it is a save
  // Whether a job runs, and who waits for its end: held by the job too, so
  // it can be waited for after the queue is gone.
  struct Running {
    bool busy = false;
    std::vector<std::function<void()>> waiters;
  };
  std::shared_ptr<Running> running = std::make_shared<Running>();
  WorkerQueue worker;

  // The job holds the store, the opener and the running state itself but the queue only weakly, so
  // a started save finishes even if the queue is dropped.
  void queue(std::shared_ptr<Job> job, std::weak_ptr<State> self) {
    worker.add([store = store, open = open, running = running, job,
                self = std::move(self)](WorkerQueue::Finished finished) {
      // What the job saves is taken now: a save asked until here replaced it.
      job->started = true;
      running->busy = true;
      runOnWorker(
          [store, open, log = job->save] {
            Result result;
            try {
              // If opening throws, the holder stays empty and the next job tries again.
              if (!*store) *store = open();
              if (log) {
                (*store)->save(*log);
              } else {
                result.log = (*store)->load();
              }
            } catch (...) {
              result.error = std::current_exception();
            }
            // A store that could not be opened counts as readable, since no file has been refused.
            result.readable = !*store || (*store)->readable();
            return result;
          },
          [job, self, running, finished](riduve::Outcome<Result> outcome) {
            const Result result = outcome.ok() ? outcome.get() : Result{outcome.error(), std::nullopt, true};
            // A dropped queue reports nothing more.
            if (self.lock()) {
              for (const auto& each : job->done) each(result);
            }
            running->busy = false;
            // The list is taken out first, so a waiter that leads to a new entry does not change
            // the list being walked. The next job cannot start before finished() below.
            for (const auto& waiter : std::exchange(running->waiters, {})) waiter();
            finished();
          });
    });
  }
};

RiduveActivityQueue::RiduveActivityQueue(std::function<std::unique_ptr<RiduveActivityStore>()> open)
    : state_(std::make_shared<State>()) {
  state_->open = std::move(open);
}

RiduveActivityQueue::~RiduveActivityQueue() = default;

void RiduveActivityQueue::load(Done done) {
  state_->lastSave.reset();
  state_->queue(std::make_shared<State::Job>(State::Job{std::nullopt, {std::move(done)}}), state_);
}

void RiduveActivityQueue::save(RiduveActivityLog log, Done done) {
  // With one save running and B waiting, a save of C replaces B's log: C is written once and both
  // callers hear of it. A started save has already handed over its log, so a new job is needed.
  if (auto& last = state_->lastSave; last && !last->started) {
    last->save = std::move(log);
    last->done.push_back(std::move(done));
    return;
  }
  state_->lastSave = std::make_shared<State::Job>(State::Job{std::move(log), {std::move(done)}});
  state_->queue(state_->lastSave, state_);
}

void RiduveActivityQueue::whenIdle(std::function<void()> then) { state_->worker.whenIdle(std::move(then)); }

bool RiduveActivityQueue::idle() const { return state_->worker.idle(); }

// Waits for the job now running, not for those queued behind it. The returned function holds only
// the running state and can be called after the queue is gone.
RiduveActivityQueue::JobWait RiduveActivityQueue::jobUnderWay() const {
  return [running = state_->running](std::function<void()> then) {
    if (!running->busy) return then();
    running->waiters.push_back(std::move(then));
  };
}

}  // namespace riduve
