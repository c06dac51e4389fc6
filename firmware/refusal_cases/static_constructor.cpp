// Host-only construct kept out of module code: a static constructor with a side effect. No
// firmware loader runs constructors before the entry point, so the image checks must refuse it.
#include "hw/hw.h"

namespace {

struct EarlyPostCode {
  EarlyPostCode() { hw::IoWrite8(0x80, 0x5A); }
};

EarlyPostCode gEarlyPostCode;

}  // namespace
