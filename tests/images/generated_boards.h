// Board files made from a seed, for the parity of the real images with the host build: the
// board inputs A and B, the tokens, the LAN ports' controllers and where they keep their MACs
// (VPD images included), HOBs and heap buffers, the BMC's behaviour, the platform PPIs' order and
// injected faults all vary. The same seed and number give the same board on every machine.
#pragma once

#include <cstdint>
#include <string>

namespace images_test {

std::string GeneratedBoard(uint32_t seed, unsigned number);

}  // namespace images_test
