// Where the current software update stands in this process: accepted
// (armed), being prepared, prepared for a sealed build, and whether the
// update framework may already run its installer. It decides which offered
// builds may proceed or be installed. Nothing of it is persisted (the
// replacement lock and its markers are the persistent side). Main actor
// only; no lock.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace riduve {

class RiduveUpdateSafety {
 public:
  // The one refusal: an update or a quit may not proceed now. Its text is
  // what users see.
  class Failure : public std::exception {
   public:
    enum class Case { blocked };
    Case which() const { return Case::blocked; }
    const char* what() const noexcept override;
  };

  bool armed = false;
  bool preparing = false;
  bool prepared = false;
  std::optional<std::string> sealedBuild;
  bool helperMayExist = false;

  // Whether `build` may proceed: at least the reference build, which is the
  // sealed build (when prepared, or in recovery mode with a minimum build)
  // or else the minimum build; never without a reference. Both must be
  // build numbers. Changes nothing.
  bool isReady(const std::string& build, const std::optional<std::string>& minimumBuild) const;
  // Sets helperMayExist when `build` is ready; otherwise throws Failure and
  // changes nothing.
  void confirmInstall(const std::string& build, const std::optional<std::string>& minimumBuild);
  // Clears the update (armed, prepared, the sealed build); throws Failure
  // and changes nothing while preparing or once the installer may exist.
  void reset();
};

}  // namespace riduve
