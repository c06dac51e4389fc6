// The HOB list, heap-buffer list, POST-code and halt sections of a boot's report: what the board
// offered, the heap buffers on the list, the POST codes shown and every halt with its frames.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "sim/devices/post_code_display.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/hob_builder.h"
#include "sim/machine/module_calls.h"

namespace sim {

nlohmann::json HobListReport(const HobListPlan &hobs);
// The list as it stands at the end of the boot; one an image installed (runner given) is read
// only where the images' memory holds it.
nlohmann::json HeapBufferListReport(const DxeCore &dxe, const Machine &machine);
nlohmann::json PostCodesReport(const PostCodeDisplay &display);
nlohmann::json HaltsReport(const PostCodeDisplay &display);

}  // namespace sim
