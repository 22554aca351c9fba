// The program's bundle: the key/value manifest "riduve-bundle.json" that the
// build generates per program and flavour and installs beside the
// executable (identifier, app group, declared service environment,
// installation and volume names, keychain groups, display name, versions),
// plus the data files installed in the same directory.
//
// `Bundle::main()` is the running program's bundle. Tests point it at a
// manifest of their own with `Bundle::setMain`.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace riduve {

// A manifest file that exists but cannot be read or is not a JSON object.
class BundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Bundle {
 public:
  static constexpr std::string_view kManifestName = "riduve-bundle.json";

  // Reads the manifest at `manifest`; its directory is the bundle's.
  // Throws BundleError when the file is unreadable, larger than 64 KiB or
  // not a JSON object.
  static Bundle load(const std::filesystem::path& manifest);
  // A bundle with the given values in `directory` (tests and tools).
  Bundle(nlohmann::json values, std::filesystem::path directory);

  // The running program's bundle: the manifest beside the executable, or a
  // bundle without values when there is none. A manifest that is there but
  // malformed throws BundleError (a broken installation). Thread-safe.
  static std::shared_ptr<const Bundle> main();
  // Replaces what main() returns; nullptr goes back to the executable's.
  static void setMain(std::shared_ptr<const Bundle> bundle);

  // "CFBundleIdentifier" when it is text.
  std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }
  // The value of `key` when it is present and text; nothing otherwise.
  std::optional<std::string> string(std::string_view key) const;
  const nlohmann::json& values() const { return values_; }

  const std::filesystem::path& directory() const { return directory_; }
  // The data file "<name>.<extension>" in the bundle's directory, when it
  // exists as a regular file.
  std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension) const;

 private:
  nlohmann::json values_;
  std::filesystem::path directory_;
};

}  // namespace riduve
