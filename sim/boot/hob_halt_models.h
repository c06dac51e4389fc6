// The HOB list, the heap-buffer list of another module, the POST-code display and the halt probe
// in a boot: built at power-on, reported at the end.
#pragma once

namespace sim {

class Boot;

// At power-on: the POST-code display and the halt probe; the HOB list in the configuration table
// and, when the board says so, the heap-buffer list protocol of another module.
void AttachHobAndHaltModels(Boot &boot);
// At the end of a boot: what the board offered, the heap buffers on the list, POST codes, halts.
void ReportHobAndHaltModels(Boot &boot);

}  // namespace sim
