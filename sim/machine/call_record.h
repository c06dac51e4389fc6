// A call the modules made of a core's service or of a PPI or protocol entry: when, which, a short
// detail (the GUID, the size, the event's TPL) and the status it returned. The PEI and the DXE
// core keep one list of them each, for the report and the trace.
#pragma once

#include <cstdint>
#include <string>

#include "uefi/base.h"

namespace sim {

struct CallRecord {
  uint64_t ns;
  std::string service;
  std::string detail;
  EFI_STATUS status;
};

}  // namespace sim
