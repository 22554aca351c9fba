// The checks of decrypt_payload's arguments with arbitrary descriptors, part
// lists and destinations: every outcome is InvalidInput, SizeMismatch or a
// part list that forms a layout, quickly and in little memory, whatever the
// declared lengths say.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "core/core_error.h"
#include "core/decrypt_payload.h"
#include "core/payload_layout.h"

namespace riduve {
namespace {

// Mostly plausible values, so that the later checks are reached too.
std::uint64_t length_from(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return kPartSize;
    case 1: return input.ConsumeIntegralInRange<std::uint64_t>(0, kPartSize);
    case 2: return UINT64_MAX - input.ConsumeIntegralInRange<std::uint64_t>(0, kPartSize);
    default: return input.ConsumeIntegral<std::uint64_t>();
  }
}

std::string path_from(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: return "/parts/part-" + std::to_string(input.ConsumeIntegralInRange(0, 200));
    case 1: return "/other/part-" + std::to_string(input.ConsumeIntegralInRange(0, 3));
    default: return input.ConsumeRandomLengthString(64);
  }
}

crypto::Bytes digest_from(FuzzedDataProvider& input) {
  return crypto::Bytes(input.ConsumeBool() ? kDigestLength : input.ConsumeIntegralInRange<std::size_t>(0, 40), 7);
}

}  // namespace
}  // namespace riduve

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  FuzzedDataProvider input(data, size);
  PayloadDescriptor descriptor;
  descriptor.size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, kFileAllowance + 1)
                                        : input.ConsumeIntegral<std::uint64_t>();
  descriptor.cipherSize = input.ConsumeBool() ? core::stream_length(descriptor.size) +
                                                    input.ConsumeIntegralInRange<std::uint64_t>(0, 5000)
                                              : input.ConsumeIntegral<std::uint64_t>();
  descriptor.plainDigest = digest_from(input);
  descriptor.prefixDigest = digest_from(input);
  std::vector<PayloadPart> parts(input.ConsumeIntegralInRange<std::size_t>(0, 130));
  for (PayloadPart& part : parts) {
    part.path = path_from(input);
    part.length = length_from(input);
    part.digest = digest_from(input);
  }
  const std::string destination = input.ConsumeBool() ? "/out/plain" : input.ConsumeRandomLengthString(64);
  try {
    const core::decrypt::CheckedParts checked = core::decrypt::check_arguments(descriptor, parts, destination);
    // Accepted: the lengths are the layout of their own total.
    std::uint64_t total = 0;
    for (const PayloadPart& part : parts) total += part.length;
    const std::vector<std::uint64_t> expected = core::part_lengths(total);
    if (expected.size() != parts.size() || checked.names.size() != parts.size()) __builtin_trap();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].length != expected[i]) __builtin_trap();
    }
  } catch (const CoreError& error) {
    if (error.code() != CoreError::Code::InvalidInput && error.code() != CoreError::Code::SizeMismatch) {
      __builtin_trap();
    }
  }
  return 0;
}
