// What `boardsim --version` prints and the report names: the tool's version and the tree's
// revision (version.cpp, rebuilt when the revision changes) and the build of the driver that
// this executable links (driver_build.cpp, compiled once for each executable). The rest of the
// tool is compiled once for both executables.
#pragma once

namespace boardsim {

extern const char *const kVersion;
extern const char *const kRevision;
// "release" or "debug".
extern const char *const kDriverBuild;

}  // namespace boardsim
