// The HOB list, the heap-buffer list of another module, the POST-code display and the halt probe
// on the virtual board: their board-file sections, their models in a boot, and their report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/board/board_config.h"

namespace sim {

class Boot;
class TomlSection;

// Board-file sections [hob] (with [[hob.heap_buffer]] and [[hob.other]]), [heap_buffer_list]
// (with [[heap_buffer_list.buffer]]) and [halt].
void ParseHobSection(TomlSection &section, BoardConfig &config);
void ParseHeapBufferListSection(TomlSection &section, BoardConfig &config);
void ParseHaltSection(TomlSection &section, BoardConfig &config);

// At power-on: the POST-code display and the halt probe; the HOB list in the configuration table
// and, when the board says so, the heap-buffer list protocol of another module.
void AttachHobAndHaltModels(Boot &boot);
// At the end of a boot: what the board offered, the heap buffers on the list, POST codes, halts.
void ReportHobAndHaltModels(Boot &boot);
// The text report's section for the above.
void HobAndHaltReportText(const nlohmann::json &boot, std::string &out);

}  // namespace sim
