// The journal's lock, as the journal and each of its parts hold it.
#pragma once

#include <mutex>

namespace riduve {

// The journal's lock, in two parts. A change holds both: the first, so
// that one change runs at a time, across its reads and writes of the disk
// too; the second, the view, while it edits the state in memory. A look
// at the state (an entry, a name, a folder's listing) takes the view
// alone, so that it waits only while a change edits that memory, never
// while a change writes to disk what it has edited: the files a program
// appends to, each line written to disk under the lock, stay as quick to
// look at as any other. Lock order: the first part, then the view; a look
// takes nothing else while it holds the view.
class NativeFSJournalMutex {
 public:
  void lock() {
    changes_.lock();
    view_.lock();
  }
  void unlock() {
    view_.unlock();
    changes_.unlock();
  }
  // The view, for a look that reads the state and takes nothing more.
  std::unique_lock<std::mutex> looking() { return std::unique_lock(view_); }

 private:
  friend class NativeFSJournalShown;
  std::mutex changes_;
  std::mutex view_;
};

// The journal's lock, as every part holds it.
using NativeFSJournalLock = std::unique_lock<NativeFSJournalMutex>;

// With the lock held, lets looks at the state in while the holder writes
// to disk what it edited: the state in memory must not change until this
// ends (it takes the view back, on every path).
class NativeFSJournalShown {
 public:
  explicit NativeFSJournalShown(NativeFSJournalLock& lock) : view_(lock.mutex()->view_) { view_.unlock(); }
  ~NativeFSJournalShown() { view_.lock(); }
  NativeFSJournalShown(const NativeFSJournalShown&) = delete;
  NativeFSJournalShown& operator=(const NativeFSJournalShown&) = delete;

 private:
  std::mutex& view_;
};

// Releases the journal's mutex for a wait and takes it back, on every path.
class NativeFSJournalUnlocked {
 public:
  explicit NativeFSJournalUnlocked(NativeFSJournalLock& lock) : lock_(lock) { lock_.unlock(); }
  ~NativeFSJournalUnlocked() { lock_.lock(); }
  NativeFSJournalUnlocked(const NativeFSJournalUnlocked&) = delete;
  NativeFSJournalUnlocked& operator=(const NativeFSJournalUnlocked&) = delete;

 private:
  NativeFSJournalLock& lock_;
};

}  // namespace riduve
