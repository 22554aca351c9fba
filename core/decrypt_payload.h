// Whole-payload decryption into a new file, and the clean-up of partial files
// that ended processes left behind.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"

namespace riduve {

// Decrypts the payload whose part files are `parts` (in order, all in one
// directory) into a new file at `destination`, which must not exist. Every
// part's length, digest and identity are verified while it streams; the
// plaintext goes to a partial file in the destination's directory that gets
// the final name (never replacing one) only when it is complete, has the
// expected size and SHA-256, and is synced. The identity is wiped on every
// way out. Throws CoreError:
//   InvalidInput   bad digests, sizes, paths or part lists; identity text
//                  not valid; a part that is a link or not a regular file
//   NotFound       a missing directory or part file
//   SizeMismatch   part lengths that are not the payload's layout, a part
//                  file of another size, plaintext of another size, data
//                  left after the stream
//   DigestMismatch prefix, part or plaintext SHA-256
//   SourceChanged  a part file replaced or modified while read
//   AlreadyExists  the destination exists (before, or at publication)
//   DecryptionFailed  header, identity or a chunk does not open
//   StorageFailed  writing, syncing or publishing the result failed
// After a failure the destination is untouched and no partial file remains.
void decrypt_payload(PayloadDescriptor descriptor, std::vector<PayloadPart> parts, const std::string& destination);

namespace core::decrypt {

// The parts' common directory and their file names, in order.
struct CheckedParts {
  std::string directory;
  std::vector<std::string> names;
};

// The checks of decrypt_payload's arguments that touch no file, in its
// order: digests and size, cipher size, part count, destination path, part
// lengths forming a layout, part paths and digests, destination not a part.
// Throws CoreError InvalidInput or SizeMismatch as decrypt_payload does.
CheckedParts check_arguments(const PayloadDescriptor& descriptor, const std::vector<PayloadPart>& parts,
                             const std::string& destination);

}  // namespace core::decrypt

// Removes from `directory` the partial files of processes that have ended.
// Throws CoreError InvalidInput (bad path) or NotFound; what it cannot
// remove is left alone silently.
void remove_abandoned_partials(const std::string& directory);

}  // namespace riduve
