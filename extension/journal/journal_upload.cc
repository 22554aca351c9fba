// The upload pipeline: pending local changes become published catalog
// revisions, one attempt at a time.
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"

#include <cerrno>

#include "shared/foundation/posix_error.h"

namespace riduve {

void NativeFSJournal::upload() { fail(ENOSYS, "upload"); }

}  // namespace riduve
