// What a sanitizer build must catch, each shown by doing it once: a byte written past a pool
// block of the DXE core, the same in a board built after another (its firmware memory taken
// over from the board before), and a float converted to an integer it does not fit. Each case
// ends in a sanitizer report, which ctest looks for; reaching the end means the build misses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"

namespace {

void OverflowPoolBlock() {
  sim::BoardConfig config;
  sim::PersistentState persistent;
  sim::Boot boot(config, persistent);
  boot.Activate();
  VOID *block = nullptr;
  boot.dxe->SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 24, &block);
  volatile UINT8 *bytes = static_cast<UINT8 *>(block);
  bytes[24] = 0x5A;  // the first byte past the block
}

void OverflowPoolBlockOfASecondBoard() {
  {
    sim::BoardConfig config;
    sim::PersistentState persistent;
    sim::Boot first(config, persistent);
    first.Activate();
    VOID *block = nullptr;
    // A block that covers the place of the second board's block and its red zone.
    first.dxe->SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 4096, &block);
  }
  OverflowPoolBlock();
}

int FloatToInteger(const char *text) {
  volatile double value = std::strtod(text, nullptr);
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "pool") == 0) {
    OverflowPoolBlock();
  } else if (std::strcmp(what, "pool-after-a-board") == 0) {
    OverflowPoolBlockOfASecondBoard();
  } else if (std::strcmp(what, "float-to-integer") == 0) {
    std::printf("%d\n", FloatToInteger("4e93"));
  } else {
    std::fprintf(stderr, "usage: %s pool|pool-after-a-board|float-to-integer\n", argv[0]);
    return 2;
  }
  std::printf("%s: not caught\n", what);
  return 0;
}
