/*
 * Turns a compile-time macro into a linkable constant.
 */
#include "version.h"

namespace boardsim {

// Being const, it has external linkage only if declared extern earlier.
const char *const kDriverBuild = BOARDSIM_DRIVER_BUILD;

}  // namespace boardsim
