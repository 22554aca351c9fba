#include "app/shell/update_framework.h"

#include "app/shell/update_configuration.h"
#include "platform/bundle/bundle.h"

namespace riduve {
namespace {

bool bundleHasUpdates() {
  try {
    const auto bundle = Bundle::main();
    return RiduveUpdateConfiguration::make(bundle->values(), bundle->identifier()).has_value();
  } catch (const BundleError&) {
    return false;  // a broken manifest configures nothing
  }
}

}  // namespace

std::unique_ptr<UpdateFramework> platformUpdateFramework(UpdateFrameworkDelegate&) {
  if (!bundleHasUpdates()) return nullptr;
  // Even a configured bundle gets no controller: no update framework
  // exists for this platform.
  return nullptr;
}

}  // namespace riduve
