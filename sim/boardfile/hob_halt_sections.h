// Board-file sections of the HOB list, the heap-buffer list of another module and the halt probe.
#pragma once

#include "sim/boardfile/board_config.h"

namespace sim {

class TomlSection;

// Board-file sections [hob] (with [[hob.heap_buffer]] and [[hob.other]]), [heap_buffer_list]
// (with [[heap_buffer_list.buffer]]) and [halt].
void ParseHobSection(TomlSection &section, BoardConfig &config);
void ParseHeapBufferListSection(TomlSection &section, BoardConfig &config);
void ParseHaltSection(TomlSection &section, BoardConfig &config);

}  // namespace sim
