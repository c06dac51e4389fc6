// The service tables, PPIs and protocols that an image reaches, described slot by slot, so that
// the runner can build each one as the image expects it: the 32-bit layout for the IA-32 PEI
// image, the host's own layout for the x86-64 DXE image, every function slot pointing at a stub
// that calls the virtual board's implementation with the arguments converted.
//
// A function's signature is a string: its result, a colon, one letter per argument.
//   results:   s EFI_STATUS, v nothing, b/w/d/q an 8/16/32/64-bit integer, n UINTN
//   arguments: b/w/d/q an 8/16/32/64-bit integer, n UINTN, p a pointer to data the service may
//              follow (passed as the image placed it), T an interface (This, the services
//              pointer: the image's twin stands for the platform's table), h a handle or
//              function the service only keeps (an event, a notify function), G a pointer to a
//              GUID the service reads, N a pointer to a UINTN (in and out), D a pointer to a
//              UINT32 (in and out), O a pointer to a pointer the service fills in
#pragma once

#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim::cpu {

struct Slot {
  enum Kind {
    kBytes,     // copied as they are (a table header, a GUID)
    kPointer,   // an unused service or a reserved field: copied as a pointer
    kUintn,     // data of the pointer's width
    kFunction,  // a service
  };
  // Services whose arguments are lists in the caller's own layout.
  enum Special { kNone, kInstallPpi, kNotifyPpi };

  Kind kind;
  unsigned bytes = 0;
  const char *name = "";
  const char *signature = "";
  Special special = kNone;
};

struct Layout {
  const char *name;
  std::vector<Slot> slots;
};

// The offset of every slot, for pointers of pointer_bytes (4 or 8).
std::vector<unsigned> SlotOffsets(const Layout &layout, unsigned pointer_bytes);
unsigned LayoutSize(const Layout &layout, unsigned pointer_bytes);

const Layout &PeiServicesLayout();
const Layout &BootServicesLayout();
// The layout of a PPI (PEI) or protocol (DXE) the platform installs, or nullptr when the
// interface holds no function the image can call (it is handed over as it is).
const Layout *PlatformPpiLayout(const EFI_GUID &guid);
const Layout *PlatformProtocolLayout(const EFI_GUID &guid);
// The layout of a PPI the PEI image installs, which the platform calls, or nullptr.
const Layout *ModulePpiLayout(const EFI_GUID &guid);

}  // namespace sim::cpu
