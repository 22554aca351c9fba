// Two arbitrary small catalogs merged in turn into a volume, with local
// edits between them. The merge never refuses: whatever the catalogs hold
// (cycles, missing parents, equivalent names side by side, identifiers used
// twice), every linked entry must end reachable from the root, within the
// depth and length limits, under a name unique in its folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "extension/publication/testing/merge_scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string fault = riduve::testing::arbitraryMergeFault(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
