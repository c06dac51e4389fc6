#include "sim/machine/firmware_memory.h"

#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <vector>

#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"
#include "sim/machine/module_calls.h"

namespace sim {

namespace {

// A loaded segment of the program itself.
struct ProgramSegment {
  uint64_t begin;
  uint64_t end;
  bool writable;
  bool executable;
};

// The program's loaded segments, read once: the first object the dynamic linker lists is the
// program.
const std::vector<ProgramSegment> &ProgramSegments() {
  static const std::vector<ProgramSegment> segments = [] {
    std::vector<ProgramSegment> found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
          auto &list = *static_cast<std::vector<ProgramSegment> *>(out);
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &h = info->dlpi_phdr[i];
            if (h.p_type != PT_LOAD) continue;
            uint64_t begin = info->dlpi_addr + h.p_vaddr;
            list.push_back(
                {begin, begin + h.p_memsz, (h.p_flags & PF_W) != 0, (h.p_flags & PF_X) != 0});
          }
          return 1;  // the program only
        },
        &found);
    return found;
  }();
  return segments;
}

bool InProgram(uint64_t address, uint64_t bytes, FirmwareAccess access) {
  for (const ProgramSegment &s : ProgramSegments())
    if (address >= s.begin && bytes <= s.end - address && address < s.end)
      return access == FirmwareAccess::kRead || s.writable;
  return false;
}

bool InArena(const LowMemory &memory, uint64_t address, uint64_t bytes) {
  return memory.BlockHolding(address, bytes) != nullptr;
}

}  // namespace

bool FirmwareHolds(const Machine &machine, uint64_t address, uint64_t bytes,
                   FirmwareAccess access) {
  if (bytes == 0) return true;
  if (address + bytes < address) return false;
  if (const ModuleRunner *runner = machine.module_runner)
    return runner->Holds(address, bytes, access == FirmwareAccess::kWrite);
  return InArena(machine.Memory(), address, bytes) || InProgram(address, bytes, access);
}

bool HostFirmwareCodeAt(uint64_t address) {
  for (const ProgramSegment &s : ProgramSegments())
    if (s.executable && address >= s.begin && address < s.end) return true;
  return false;
}

void OutsideFirmwareMemory(const void *caller, const char *what, uint64_t address, uint64_t bytes) {
  // Formatted by ModelFault into its own frame: this one is left behind when the boot ends, and
  // must own nothing on the host heap.
  if (bytes == UINT64_MAX)
    FirmwareContext::ModelFault(
        caller, "{} is 0x{:X}, with a size past the end of memory, which is not firmware memory",
        what, address);
  if (bytes > 1)
    FirmwareContext::ModelFault(caller, "{} is 0x{:X}: its {} bytes are not firmware memory", what,
                                address, bytes);
  FirmwareContext::ModelFault(caller, "{} is 0x{:X}, which is not firmware memory", what, address);
}

void *CheckedFirmwareRange(uint64_t address, uint64_t bytes, FirmwareAccess access,
                           const char *what, const void *caller) {
  auto *host = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  if (address == 0 || !FirmwareContext::Active()) return host;
  const Machine *machine = Machine::CurrentOrNull();
  if (!machine) return host;
  // Where the real images run, a service's arguments are the firmware's only when an image
  // called it: the board's own calls hand over its own memory (its stack among it).
  if (caller && machine->module_runner && !machine->module_runner->ServingImage()) return host;
  if (FirmwareHolds(*machine, address, bytes, access)) return host;
  OutsideFirmwareMemory(caller, what, address, bytes);
}

}  // namespace sim
