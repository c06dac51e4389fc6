// What one boot did, as the boot flow saw it: its phases with their virtual times, what the
// modules' entries and the board-hook consumers got back, the MAC lists, how the boot ended and
// what it left behind (tokens, halts, Setup questions suppressed, SMBIOS structures). The boot
// flow fills it in as the boot goes; device models and cores keep their own typed state beside
// it. sim/report turns both into the JSON report; a sweep reads its outcome fields from here
// alone, long after the boot's machine is gone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/faults.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"
#include "sim/machine/module_calls.h"
#include "uefi/base.h"

namespace sim {

struct BootRecord {
  struct Phase {
    std::string name;
    uint64_t start_ns = 0;
    std::optional<uint64_t> end_ns;  // none: the boot ended inside the phase
  };

  // A consumer looks a board hook up, then calls its entries one by one: a boot can end between
  // any two of them.
  enum class HookLookup { kNotReached, kLookedUp, kNotInstalled };

  // Another PEI module's view of the board-hook PPI.
  struct BoardHookPpi {
    HookLookup lookup = HookLookup::kNotReached;
    // All three entries answered (the consumer reads them together).
    struct Answers {
      BOOLEAN entry0 = 0;
      EFI_STATUS entry3_status = 0;
      std::array<uint8_t, 4> entry3_output{};
      uint8_t entry3_flag = 0;
      BOOLEAN entry4 = 0;
    };
    std::optional<Answers> answers;
  };

  // The DXE consumers of the board-hook protocol, slot by slot.
  struct BoardHookProtocol {
    HookLookup lookup = HookLookup::kNotReached;
    std::optional<BOOLEAN> slot0;
    std::optional<UINTN> slot1;
    std::optional<BOOLEAN> slot2;
    std::optional<BOOLEAN> slot5;
  };

  // The two MAC lists slot 4 filled: each in room for the most the call can write, pre-filled
  // with the board's byte so that what the call wrote shows.
  struct MacLists {
    EFI_STATUS status = 0;
    uint8_t fill = 0;
    std::vector<uint8_t> first;
    size_t first_length = 0;
    std::vector<uint8_t> second;
    size_t second_length = 0;
    // The bus accesses of the call, for telling where each entry came from (detailed runs only).
    std::vector<Machine::MmioAccess> accesses;
    // Which of LAN ports 1 to 4 have a controller below their root port, as the board describes
    // them: the second list skips the empty ones, and so tells its ports only with this.
    std::array<bool, 4> ports_fitted{};
  };

  // A halt code the POST-code display showed, and what became of the loop that showed it.
  struct Halt {
    uint32_t code = 0;
    std::string outcome;
  };

  // What went wrong without ending the boot: kind ("entry-error", "callback-error",
  // "registers-unwritten", "mac-all-ones", "peer-silent", "fault-injected") and what it was.
  struct Warning {
    std::string kind;
    std::string detail;
    bool operator==(const Warning &) const = default;
  };

  unsigned index = 0;
  std::vector<Phase> phases;

  // PEI and DXE ran to their last phase.
  bool pei_completed = false;
  bool dxe_completed = false;

  std::optional<EFI_STATUS> pei_entry_status;
  std::vector<std::string> ppis_not_modelled;
  BoardHookPpi board_hook_ppi;

  std::optional<EFI_STATUS> dxe_entry_status;
  BoardHookProtocol board_hook;
  std::optional<MacLists> macs;
  // Where another module's save operations put the S3 save table, or why they did not.
  std::optional<std::string> s3_table;
  // The setup-control and SMBIOS services were offered (DXE started).
  bool outside_dxe_services_offered = false;

  BootEnd end;
  std::vector<ModuleFinding> findings;
  // The injected faults that fired, in order.
  std::vector<Faults::Fired> faults_fired;
  uint64_t virtual_time_ns = 0;
  std::map<uint32_t, uint64_t> tokens;
  std::vector<uint16_t> suppressed_questions;
  size_t smbios_structures = 0;
  std::vector<Halt> halts;
  std::vector<Warning> warnings;

  // The name of the phase the boot is in, or the last it was in ("" before the first).
  std::string CurrentPhase() const { return phases.empty() ? "" : phases.back().name; }
};

}  // namespace sim
