// What a file of a mounted volume may hold after its daemon is killed, and
// what another installation may read of it, as a program's operations on
// the file go: the expectations riduve-exercise holds the volume to. The
// program reports each operation that changes the file, ends or syncs its
// writes, with the content the file has after it (its twin's).
//
// What the volume promises (docs/limits.md), and so what is held here:
// - An fsync returns once the file's writes are durable, and so does the
//   close of a descriptor of a writing open; a crash loses only writes
//   nothing returned for.
// - A rewrite in place (an open that truncates, or a size change through a
//   descriptor that drops bytes of the version the file had when its
//   writers began, not bytes they appended since; perhaps one that drops
//   bytes the cutting open found, which another open appended) and the
//   first writes of a new file are one unit: it ends at an fsync, or when
//   the file's last writing open ends (its last descriptor and mapping
//   gone).
//   Until then a crash leaves the version the file had: closing one of
//   several descriptors (a duplicate, a child's copy) ends nothing, and
//   neither does an fsync through a descriptor that does not write.
// - A crash may also leave a beginning of what was being written, listed
//   as damaged: of a new file, of writes that cut nothing of the version
//   the file had (never shorter than it), or of a rewrite whose cut drops
//   nothing the volume holds (a file it holds empty). A rewrite that drops
//   held bytes goes in ahead only for what the volume gathers in memory:
//   past 8 MiB of a file its first installation takes 8 MiB of the
//   writes, in file order from where the rewrite began, so what it leaves
//   ends between 8 MiB and 8 MiB past that start (exactly at 8 MiB for a
//   file emptied by its rewrite), and further only once a sync installed
//   what followed; past twice that for a file, or 64 MiB in all, any
//   beginning that holds more than the cut (the installation takes the
//   cut with the bytes gathered that continue it; the cut alone only when
//   a gap follows it). A beginning is the bytes the file kept of its
//   version, then the pages written since (the kernel sends whole pages),
//   without a gap: never zeros a size change set ahead of the writes with
//   nothing written in their pages.
// - Writes in place (no rewrite under way) of which the volume installed
//   part ahead of their end (the pages the kernel sent, in its own order)
//   leave, after a crash or a refusal, the version the file had partly
//   written over, listed damaged: each page that version's or one written
//   since, never shorter than it.
// - A damaged file (a beginning a crash or a refusal left) stays damaged,
//   and unpublished, through every write into it until it is emptied; a
//   close or fsync that answered for writes into it made them durable,
//   as for any file, the whole of its content with them.
// - A size change by path is durable when it returns, made on what was
//   installed (which may hold a beginning of writes not yet ended: an
//   upload of the file takes what its writers wrote so far): writes not
//   yet ended stay for their close or fsync, cut to the new size; during a rewrite it joins the rewrite and ends with it,
//   so a crash still leaves the version the rewrite replaces, whole.
// - The end of a rewrite or of a new file's writes at their last writer's
//   release is installed a moment after that program's close returned
//   (the kernel sends the release on its own, and the volume answers
//   requests on several threads): until it was taken in, a crash may still
//   leave the version the rewrite replaced (for a new file, its emptiness),
//   whatever the program did since (a later open, read or size change by
//   path proves nothing: a size change by path then joins the rewrite, and
//   so does an open that comes first, whose close then ends nothing, its
//   writes going in ahead as the rewrite's do).
//   The volume's status (which a sync prints too) says when it was: a file
//   it does not name as still being written has no rewrite under way, and
//   the release of each of its earlier writers was installed; so does an
//   fsync through a writer, which installs the rewrite itself.
// - A sync installs what a writer keeping the file open appended or wrote
//   in place (a version a crash may leave, though no program ended it),
//   and waits for the releases of files just closed (for 5 s at most):
//   once its status does not name a file no program writes as still being
//   written, the file is durable as it stands. What a sync installed is no
//   version a later cut drops bytes of: writes after it stay in place, and
//   their close makes them durable.
//
// Where the program cannot know which way the volume sees the file (a
// version published or not, a cut of one of two versions a crash may
// leave), the expectation takes both ways.
//
// Not thread-safe: one program's view of one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace riduve::tools {

class ExpectedStates {
 public:
  // What the volume gathers in memory before it installs a file's writes
  // ahead of their close, one file and all together; and what one file
  // gathers at most while a gap keeps its writes from continuing it.
  static constexpr std::uint64_t kFileGathering = 8 << 20;
  static constexpr std::uint64_t kTotalGathering = 64 << 20;
  static constexpr std::uint64_t kFileCap = 2 * kFileGathering;

  // A file holding `content` durably. `created`: made just now, empty, by
  // an open that writes; its first writes are one unit (a file an open
  // that only reads made is an empty version of its own). Nothing of it is
  // known published yet.
  ExpectedStates(std::string content, bool created);

  // The shortest and the longest a crash may leave of the file.
  using Held = std::pair<std::size_t, std::size_t>;

  // An open of the file (`writing`: for writing, or truncating). Returns
  // what the file held when it began, for its cuts.
  Held opened(bool writing);
  // The content became `now` through a descriptor or a mapping, `length`
  // bytes written at `at`.
  void changed(const std::string& now, std::uint64_t at, std::uint64_t length);
  // A size change through a descriptor, or an open that truncates
  // (`opening`); `now` is the content after it. `begun`: what the file held
  // when the descriptor's open began (opened()).
  void cut(const std::string& now, bool opening = false, std::optional<Held> begun = std::nullopt);
  // A size change by path; `now` is the content after it. `answered`: it
  // returned success (one that failed may or may not have been made).
  void truncatedByPath(const std::string& now, bool answered = true);
  // A descriptor of a writing open was closed (one of several, or the
  // last), the file then holding `now`; `answered`: the close returned
  // success (a close that failed, or whose answer nobody saw, may or may
  // not have installed the writes).
  void closedWriter(const std::string& now, bool answered = true);
  // The file's last writing open ended.
  void released(const std::string& now);
  // An fsync of the file returned; `writing`: through a descriptor of a
  // writing open (a reader's fsync leaves a rewrite to its writers).
  void synced(const std::string& now, bool writing = true);
  // The volume's sync ran (riduve-account sync), the file then holding
  // `now`; `succeeded`: it returned success; `writing`: the status it
  // printed names the file as still being written (or it printed none).
  void syncRan(const std::string& now, bool succeeded, bool writing = false);
  // The volume's status (riduve-account status) named the file as still
  // being written (`writing`) or not, the file then holding `now`: not
  // named, every release of its earlier writers has been taken in.
  void statusSeen(const std::string& now, bool writing);

  // Whether the remounted volume may show the file as `found` after a
  // kill, `damaged` when status lists it so; `pastTotal` when all files
  // together may have gathered more than kTotalGathering.
  bool mayHoldAfterCrash(const std::string& found, bool damaged, bool pastTotal) const;
  // The file as the remounted volume holds it: durable, nothing open; a
  // `damaged` one is not published, as it stands nor as it is written
  // into, until it is emptied.
  void recovered(const std::string& found, bool damaged);

  // Whether another installation may read the file as `seen` while the
  // account may lag behind this computer; `open`: a program here still has
  // it open.
  bool mayBePublished(const std::string& seen, bool open) const;
  // Whether the account may still lack the file.
  bool mayBeUnpublished() const { return !confirmed_; }
  // A rename over `replaced` gave the file the account's record of that
  // one (see the volume's rename): where the account has none of it yet,
  // the file goes out as a new one, which the account may lack until a
  // sync leaves nothing pending.
  void tookOver(const ExpectedStates& replaced) { confirmed_ = confirmed_ && replaced.confirmed_; }
  // A sync left nothing pending and nothing holds the file open: the
  // account, and the volume, hold `content`.
  void published(const std::string& content);

  // The contents a crash may leave (for reports).
  const std::vector<std::string>& durable() const { return durable_; }
  // The sizes of the contents the account may hold (for reports).
  std::vector<std::size_t> publishableSizes() const;
  // Bytes the volume may hold of what was written since the file was last
  // known durable: every page written, each counted once.
  std::uint64_t gathered() const;
  // Whether a rewrite or a new file's writes are under way.
  bool rewriting() const { return rewriting_; }

 private:
  struct Written {
    std::string content;
    bool rewriting;
    // Where the beginning of what was written ends in it (see the top).
    std::uint64_t beginning = 0;
    // A rewrite's: where it began (the bytes its cut keeps), and what the
    // volume may have installed of it ahead of its end when it held this:
    // a first installation of 8 MiB (`passed`), any part of it (`capped`:
    // past kFileCap), and the rest after that first (`spread`: a sync).
    std::uint64_t from = 0;
    bool passed = false;
    bool capped = false;
    bool spread = false;
    // Bytes gathered, none of them continuing the cut: an installation
    // ahead may take the cut alone, the bytes past the gap cut away after
    // a crash.
    bool gapAfterCut = false;
    // Written before a close that may have joined a rewrite whose release
    // was on its way: kept until that release is known taken in.
    bool joined = false;
  };
  using Digest = std::pair<std::size_t, std::size_t>;  // hash, size

  static Digest digestOf(std::string_view content);
  void add(const std::string& content);
  void known(const std::string& content);
  void wrote(const std::string& now);
  // Written, `length` bytes at `at`; and cut at `size`.
  void held(std::uint64_t at, std::uint64_t length);
  void cutPages(std::uint64_t size);
  // Where the beginning of what was written ends in content of `size`
  // bytes: the version's bytes kept (base_), then the pages written.
  std::uint64_t beginningOf(std::uint64_t size) const;
  // Every release of the file's earlier writers was taken in: what their
  // rewrites replaced is gone.
  void forgetReplaced();
  // known(), but what the last release's writes replaced stays while that
  // release may be on its way.
  void knownKeepingReplaced(const std::string& content);
  bool replaced(const std::string& content) const { return replaced_.contains(digestOf(content)); }
  void mayPublish(const std::string& content) {
    if (!damaged_) publishable_.insert(digestOf(content));
  }
  // The shortest version a crash may leave, of those a program made.
  std::size_t shortest() const;
  std::size_t longest() const;
  // Every version a crash may leave is empty, but those a save replaced.
  bool nothingToLose() const;
  // Never shorter than a version a crash may leave, each page of `found`
  // that version's or one written in place since.
  bool partlyWrittenOver(const std::string& found) const;
  bool bySync(const std::string& content) const { return bySync_.contains(digestOf(content)); }

  std::vector<std::string> durable_;  // what a crash may leave, whole
  std::vector<Written> written_;      // every content since the file was last known durable
  bool rewriting_ = false;            // a rewrite or a new file's first writes, not yet ended
  bool maybeUnit_ = false;            // the volume may hold the writes as one unit
  bool writer_ = false;               // a writing open began and its file's last one has not ended
  // The shortest and longest of durable_ when the first of them began.
  Held begun_;
  bool unanswered_ = false;            // a close or size change whose answer is not known
  std::map<std::uint64_t, std::uint64_t> pages_;  // byte ranges written since last durable, whole pages: start -> end
  std::set<Digest> bySync_;           // durable only because a sync installed them
  // Durable only while the release that ends a rewrite or a new file's
  // writes may still be on its way: the versions it replaces.
  std::set<Digest> replaced_;
  std::uint64_t base_ = 0;            // the bytes of a version the writes since keep
  std::uint64_t rewriteFrom_ = 0;     // where the rewrite under way began
  std::set<Digest> publishable_;      // what the account may hold
  bool confirmed_ = false;            // a sync found the file published
  // Damaged: nothing of it is published until it is written anew
  // (emptied first).
  bool damaged_ = false;
};

}  // namespace riduve::tools
