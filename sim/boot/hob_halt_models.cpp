// The HOB list, the other module's heap-buffer list, the POST-code display and the halt probe in
// one boot, set up at power-on.
#include "sim/boot/hob_halt_models.h"

#include "board_guids.h"
#include "sim/boot/boot.h"
#include "sim/devices/halt_probe_leaf.h"
#include "sim/devices/post_code_display.h"
#include "sim/dxe/heap_buffer_list.h"
#include "sim/dxe/hob_builder.h"

namespace sim {

void AttachHobAndHaltModels(Boot &boot) {
  auto &display = boot.Add<PostCodeDisplay>(boot.machine);
  boot.post_codes = &display;
  boot.halt_probe = &boot.Add<HaltProbeLeaf>(boot.machine, display, boot.config.halt_probe);
  if (boot.config.hobs.present)
    boot.dxe->AddConfigurationTable(gEfiHobListGuid,
                                    BuildHobList(boot.config.hobs, boot.machine.Memory()).start);
  if (boot.config.heap_buffer_list.preinstalled)
    InstallForeignHeapBufferList(boot.config.heap_buffer_list.buffers, boot.machine.Memory(),
                                 *boot.dxe);
}

}  // namespace sim
