// Points inside long operations where a test can act at a known moment, for
// example change a file the operation is reading, instead of racing it from
// another thread. Empty in normal use. Set them only while no operation runs
// and clear them afterwards; a seam may be called on a worker thread.
#pragma once

#include <cstddef>
#include <functional>

namespace riduve::core::seams {

// decrypt_payload: part `index` was opened and its status recorded.
inline std::function<void(std::size_t index)> part_opened;

// create_payload_from_file: block `index` of the source was read.
inline std::function<void(std::size_t index)> source_block_read;

}  // namespace riduve::core::seams
