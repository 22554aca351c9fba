// A file-system daemon serving a memory volume, for tests of whoever spawns
// daemons. The resource must be a readable file; each load appends a line
// to "<resource>.loads" naming the serving process, so a test can count the
// daemons started and find them, and a daemon that served to its end adds
// "unloaded". Where "<resource>.hold" is a FIFO, a load waits after its
// line until a writer has opened the FIFO and closed it again, so a test
// can act while the daemon loads.
//
// Where "<resource>.stall" exists, the first read of a file never returns:
// it starts a change of that file's contents from elsewhere, whose
// invalidation of the kernel's pages then waits for the page being read
// (the kernel holds it locked until this read is answered), and logs
// "stalled". The daemon is then stuck until it is killed.
//
// Where "<resource>.stall-lookup" exists, the root folder holds a file
// "named", and a lookup of "stalled" never returns: it renames "named"
// from elsewhere, whose invalidation of the old name then waits for the
// root folder (the kernel holds it for the unanswered lookup), and logs
// "stalled". A program must have looked up "named" first, or the kernel
// holds no name to invalidate.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fskit/daemon.h"
#include "platform/fskit/testing/memory_volume.h"

namespace {

class MemoryFileSystem : public riduve::fskit::UnaryFileSystem {
 public:
  void probeResource(const riduve::fskit::Resource& resource) override {
    if (access(resource.path.c_str(), R_OK) != 0) throw std::system_error(errno, std::generic_category(), "probe");
  }
  std::shared_ptr<riduve::fskit::Volume> loadResource(const riduve::fskit::Resource& resource) override {
    probeResource(resource);
    record(resource, std::to_string(getpid()));
    hold(resource);
    auto volume = std::make_shared<riduve::fskit::testing::MemoryVolume>();
    if (access((resource.path.string() + ".stall").c_str(), F_OK) == 0) stall(*volume, resource);
    if (access((resource.path.string() + ".stall-lookup").c_str(), F_OK) == 0) stallLookup(*volume, resource);
    return volume;
  }
  // Served to the end: "<resource>.loads" gets the line "unloaded".
  void unloadResource(const riduve::fskit::Resource& resource) override { record(resource, "unloaded"); }

 private:
  static void hold(const riduve::fskit::Resource& resource) {
    const std::string fifo = resource.path.string() + ".hold";
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
  }
  static void stall(riduve::fskit::testing::MemoryVolume& volume, const riduve::fskit::Resource& resource) {
    volume.setBeforeRead([&volume, resource](riduve::fskit::ItemID item) {
      volume.setBeforeRead(nullptr);
      std::thread([&volume, item] { volume.replaceContents(item, {}); }).detach();
      record(resource, "stalled");
      for (;;) pause();
    });
  }
  static void stallLookup(riduve::fskit::testing::MemoryVolume& volume, const riduve::fskit::Resource& resource) {
    const riduve::fskit::ItemID named =
        volume.add(riduve::fskit::kRootItemID, "named", riduve::fskit::ItemType::file);
    volume.setBeforeLookup([&volume, resource, named](riduve::fskit::ItemID, std::string_view name) {
      if (name != "stalled") return;
      volume.setBeforeLookup(nullptr);
      std::thread([&volume, named] { volume.moveByItself(named, "renamed"); }).detach();
      record(resource, "stalled");
      for (;;) pause();
    });
  }
  static void record(const riduve::fskit::Resource& resource, const std::string& line) {
    const std::string loads = resource.path.string() + ".loads";
    const int fd = open(loads.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  MemoryFileSystem fileSystem;
  return riduve::fskit::daemonMain(argc, argv, fileSystem);
}
