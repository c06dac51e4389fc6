/*
 * Defines kVersion and kRevision; the extern declarations in version.h give these const pointers
 * external linkage.
 */
#include "version.h"

#include "boardsim_revision.h"

namespace boardsim {

const char *const kVersion = BOARDSIM_VERSION;
const char *const kRevision = kBoardsimRevision;

}  // namespace boardsim
