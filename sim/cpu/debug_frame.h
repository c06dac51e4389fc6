// The frame rules of the debugged images (frame_rules.h) as DWARF call frame information, in an
// ELF file of its own that gdb loads beside the debug twins (add-symbol-file FILE): the rules sit
// where the images were loaded, so gdb unwinds with them at every instruction. The platform's
// stub page is in it too, as the function "platform": a call the platform made into an image
// returns there, and its frame is the outermost (the return address is undefined), so a
// backtrace ends cleanly at the platform's call instead of running on into the board's stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpu/frame_rules.h"

namespace sim::cpu {

struct FramesOfImage {
  const FrameTable *table;
  uint64_t base;  // where the image was loaded: the table's offsets are from here
};

struct PlatformPage {
  uint64_t address;  // the stub page
  uint64_t size;
  uint64_t sentinel;  // where calls the platform made return
};

struct DebugFrameInput {
  bool is64 = false;
  std::vector<FramesOfImage> images;
  std::vector<PlatformPage> platform;
};

// The .debug_frame section: one CIE, one FDE per function and three per stub page.
std::string DebugFrameSection(const DebugFrameInput &input);

// The ELF file (32-bit i386 or 64-bit x86-64) with .debug_frame, a .text without bytes that spans
// what it describes, and the "platform" symbols; written whole or not at all. Throws
// OutputFileError when it cannot be written.
void WriteFramesFile(const std::string &path, const DebugFrameInput &input);

}  // namespace sim::cpu
