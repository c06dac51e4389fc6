// What the tool needs of the real images (--images), in a part of its own. The emulator and
// disassembler libraries cost a one-boot run most of its start-up while a host boot never calls
// them, so `boardsim` does not link them: a run that needs the images hands itself over to
// `boardsim-images` beside it (the same tool, the same command line, linked with them; exec, so
// it is the same process to whoever started it). image_support.cpp is this part in
// boardsim-images, image_support_elsewhere.cpp in boardsim.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tools/boardsim/command.h"
#include "tools/boardsim/workers.h"

namespace boardsim {

// The stub could not be set up (a port in use); the message says why.
struct GdbSetUpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The images of `folder`, with coverage counting if asked, under gdb if asked. Throws
// GdbSetUpError, or std::runtime_error naming an image or line table that cannot be read.
LoadedImages LoadImages(const std::string &folder, bool coverage, const GdbRequest &gdb);

// The run is over: a connected gdb hears its exit status.
void FinishGdb(const LoadedImages &images, int exit_status);

// How worker processes hand the images' coverage counts over; nullopt without coverage.
std::optional<WorkerCounts> ImageCoverageCounts(const LoadedImages &images);
// The lcov tracefile of what the images' processors ran.
std::string ImageCoverageTracefile(const LoadedImages &images);

}  // namespace boardsim
