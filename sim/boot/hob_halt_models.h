// The HOB list, the heap-buffer list of another module, the POST-code display and the halt probe
// in a boot, built at power-on (sim/report/hob_halt_report.h reports them).
#pragma once

namespace sim {

class Boot;

// At power-on: the POST-code display and the halt probe; the HOB list in the configuration table
// and, when the board says so, the heap-buffer list protocol of another module.
void AttachHobAndHaltModels(Boot &boot);

}  // namespace sim
