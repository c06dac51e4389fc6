// The real images on the virtual board: BoardDetectPei.efi on an IA-32 processor,
// BoardPolicyDxe.efi on an x86-64 one, against the same machine, cores and devices as the host
// build.
//
// Every boot loads both images afresh into a region of firmware memory of their own (apart from
// the pools, so that the pool addresses the report shows are those of the host build), with
// their stubs, the tables they see and a stack each. The platform's calls into the modules come
// through CallModule (sim/machine/module_calls.h) and run on the processor of the image that
// holds the function. The calls out go through stubs to the cores' own services.
//
// What only an image run can see is reported as findings of the boot: a write outside the
// image, its stack and its pools (the boot goes on), and a stack overflow, a fault or an
// instruction the board does not model (the boot ends there, as "fault").
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "sim/boot/boot.h"
#include "sim/cpu/instruction_sites.h"
#include "sim/cpu/link_map.h"
#include "sim/cpu/pe_image.h"

namespace sim::cpu {

class CodeCoverage;
class GdbStub;

struct ImageFile {
  ImageFile(PeImage pe_in, LinkMap map_in) : pe(std::move(pe_in)), map(std::move(map_in)) {}

  PeImage pe;
  LinkMap map;
  InstructionTable instructions;  // of every function in the map, by offset from the image base
  // The image's instruction sites, found once with the image loaded at `sites_base`: without and
  // with whole busy waits. A boot moves them to where it loads the image; sites_move is false
  // when one of them names an absolute address, and a boot then finds them again.
  std::vector<Site> sites[2];
  uint64_t sites_base = 0;
  bool sites_move = true;
};

struct ImageRunOptions {
  // Busy waits (hw::SpinUntilTscPast) worked out at once by the machine, as the host build does
  // them: the same report, far fewer instructions. Off, every instruction of the images runs.
  bool whole_waits = true;
  // gdb's stub: every boot's processor for its module is handed to it, and that module runs
  // every instruction (a breakpoint in a wait must be hit).
  std::shared_ptr<GdbStub> gdb = {};
  // --coverage: what every boot's processors ran is added here when the boot ends.
  std::shared_ptr<CodeCoverage> coverage = {};
};

class FirmwareImages {
 public:
  // Reads BoardDetectPei.efi and BoardPolicyDxe.efi, and the linker map beside each, from the
  // folder `make images` writes; throws std::runtime_error naming what is missing or wrong.
  explicit FirmwareImages(const std::string &folder);

  const ImageFile &Pei() const { return *pei_; }
  const ImageFile &Dxe() const { return *dxe_; }

  // What Boot needs to run these images instead of the host build.
  ImageRunnerFactory Factory(ImageRunOptions options = {}) const;

 private:
  std::shared_ptr<const ImageFile> pei_;
  std::shared_ptr<const ImageFile> dxe_;
};

}  // namespace sim::cpu
