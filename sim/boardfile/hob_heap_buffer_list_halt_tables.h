// Board-file tables of the HOB list, the heap-buffer list of another module and the halt probe:
// [hob] (with [[hob.heap_buffer]] and [[hob.other]]), [heap_buffer_list] (with
// [[heap_buffer_list.buffer]]) and [halt].
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &HobTableSchema();
void ParseHobTable(TomlSection &s, BoardConfig &c);
const SchemaTable &HeapBufferListTableSchema();
void ParseHeapBufferListTable(TomlSection &s, BoardConfig &c);
const SchemaTable &HaltTableSchema();
void ParseHaltTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
