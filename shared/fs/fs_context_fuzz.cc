// An installation's volume context opened from untrusted local files: the
// volume's resource file, the journal's anchor and its pages. Opening
// either gives the context or refuses with the readers' own failures
// (never another exception, a crash or a hang).
//
// One installation is made once, with its device stored and its journal
// seeded from a small catalog. Byte 0 of the input picks the file the rest
// replaces for one opening (the original comes back afterwards):
//   0 the resource file, opened by its path;
//   1 the journal's anchor;
//   2.. the journal's page (byte 0 - 2 modulo their count, in name order).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/error.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_run_hooks.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/run_configuration.h"
#include "shared/fs/fs_context.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"
#include "shared/storage/testing/catalog_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace riduve;

nlohmann::json bundleValues() {
  auto values = testing::CredentialScratch::bundleValues();
  values["CFBundleIdentifier"] = "app.riduve.Riduve.dev";
  values["RiduveServiceEnvironment"] = "local";
  return values;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replace(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Installation {
  testing::CredentialScratch scratch;
  std::shared_ptr<const Bundle> bundle = std::make_shared<const Bundle>(scratch.bundle(bundleValues()));
  testing::LocalRunHooks hooks{bundle, scratch.keychain()};
  NativeRun run{&hooks, nullptr, bundle};
  Uuid id = run.currentInstallation();
  fs::path resource;
  fs::path anchor;
  std::vector<fs::path> pages;

  Installation() {
    testing::CatalogWriter writer;
    writer.writeTree({}, {{testing::idOf(0xA0, 1), writer.access().rootDirectoryID, "a.txt", 3}});
    const NativeCollection collection = writer.read();
    hooks.credentialStore(id).installDevice(writer.access());
    const fs::path state = run.stateDirectory(id, false);
    const fs::path journal = state / NativeFSJournalStore::kDirectoryName;
    fs::create_directory(journal);
    fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
    NativeCollectionStore store(journal, writer.access());
    NativeFSJournalStore(journal).writeSeed(collection, id, writer.access(), store);
    resource = NativeFSContext::bindResource(id, run, hooks);
    anchor = journal / NativeFSJournalStore::kAnchorName;
    for (const auto& entry : fs::directory_iterator(store.directory())) pages.push_back(entry.path());
    std::sort(pages.begin(), pages.end());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Installation installation;  // its scratch folder goes at exit
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path& target = data[0] == 0   ? installation.resource
                           : data[0] == 1 ? installation.anchor
                                          : installation.pages.at((data[0] - 2u) % installation.pages.size());
  const std::string original = contents(target);
  replace(target, text);
  try {
    if (data[0] == 0) {
      (void)NativeFSContext::open(installation.resource, installation.run, installation.hooks);
    } else {
      (void)NativeFSContext::open(installation.id, installation.run, installation.hooks);
    }
  } catch (const NativeFailure&) {
  } catch (const PosixError&) {
  } catch (const crypto::CryptoError&) {
  } catch (const JsonReadError&) {
  }
  replace(target, original);
  return 0;
}
