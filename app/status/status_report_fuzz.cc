// A status report as the storage model takes it from the control socket:
// decoded, checked, folded into an observation and recorded into the
// activity log. Every step either takes the report or refuses it with its
// own failure; a refused step leaves its value unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/status/activity_log.h"
#include "app/status/status_report.h"
#include "app/status/storage_observation.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"

namespace {
const riduve::Uuid kInstallation = *riduve::Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  NativeFSStatus report;
  try {
    report = NativeFSStatus::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const NativeFailure&) {
    return 0;
  } catch (const JsonReadError&) {
    return 0;
  }
  report.installationID = kInstallation;
  try {
    StatusReport::validate(report, kInstallation);
  } catch (const NativeFailure&) {
    return 0;
  }
  RiduveStorageObservation observation;
  try {
    observation.apply(report, size % 2 == 0);
  } catch (const NativeFailure&) {
  }
  (void)observation.statusText();
  (void)observation.statusLines(true, {"en_US", "UTC"});
  (void)observation.availableText({"en_US", "UTC"});
  RiduveActivityLog log;
  const RiduveActivityLog before = log;
  try {
    log.record(report, {}, 1);
  } catch (const NativeFailure&) {
    if (log != before) std::abort();
    return 0;
  }
  RiduveActivityLog::validateEntries(log.entries);
  (void)log.recent();
  return 0;
}
