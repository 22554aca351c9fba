/*
 * Loads a manifest into a JSON object, answers lookups from it and holds the process's main
 * bundle. main() prefers the bundle given to setMain and otherwise loads the executable's on first
 * use and keeps it. One mutex guards both, and callers receive shared pointers, so a bundle in use
 * outlives its replacement.
 */
#include "platform/bundle/bundle.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace riduve {
namespace {

constexpr std::uintmax_t kManifestCap = 64 * 1024;

// An unreadable link gives an empty path, which main() treats as having no manifest.
std::filesystem::path executableDirectory() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

struct MainBundle {
  std::mutex mutex;
  std::shared_ptr<const Bundle> override;
  std::shared_ptr<const Bundle> fromExecutable;
};

MainBundle& mainBundle() {
  static MainBundle instance;
  return instance;
}

}  // namespace

Bundle::Bundle(nlohmann::json values, std::filesystem::path directory)
    : values_(std::move(values)), directory_(std::move(directory)) {}

Bundle Bundle::load(const std::filesystem::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) throw BundleError("cannot open bundle manifest " + manifest.string());
  // One byte more than the cap is requested: a file of 65536 bytes fills all but the last place
  // and passes, while 65537 bytes read mean it is too large, however long it really is.
  std::string text(kManifestCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kManifestCap) throw BundleError("bundle manifest too large: " + manifest.string());
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check catches it too.
  nlohmann::json values = nlohmann::json::parse(text, nullptr, false);
  if (!values.is_object()) throw BundleError("bundle manifest is not a JSON object: " + manifest.string());
  return Bundle(std::move(values), manifest.parent_path());
}

std::shared_ptr<const Bundle> Bundle::main() {
  MainBundle& m = mainBundle();
  std::lock_guard lock(m.mutex);
  if (m.override) return m.override;
  if (!m.fromExecutable) {
    std::filesystem::path directory = executableDirectory();
    std::filesystem::path manifest = directory / kManifestName;
    std::error_code error;
    if (!directory.empty() && std::filesystem::is_regular_file(manifest, error)) {
      // If load throws, nothing is kept and the next call tries again.
      m.fromExecutable = std::make_shared<const Bundle>(load(manifest));
    } else {
      m.fromExecutable = std::make_shared<const Bundle>(nlohmann::json::object(), directory);
    }
  }
  return m.fromExecutable;
}

// The executable's bundle stays cached beneath the override, so passing nullptr brings back the
// same object.
void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
  MainBundle& m = mainBundle();
  std::lock_guard lock(m.mutex);
  m.override = std::move(bundle);
}

std::optional<std::string> Bundle::string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::filesystem::path> Bundle::resource(std::string_view name, std::string_view extension) const {
  std::filesystem::path file = directory_ / (std::string(name) + "." + std::string(extension));
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace riduve
