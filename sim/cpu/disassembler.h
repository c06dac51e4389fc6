// A capstone handle for x86 code with instruction details on, opened for 32-bit or 64-bit code
// and closed with the object.
#pragma once

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim::cpu {

struct Disassembler {
  csh handle = 0;
  explicit Disassembler(bool is64) {
    if (cs_open(CS_ARCH_X86, is64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
      throw std::runtime_error("capstone: cannot open an x86 disassembler");
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~Disassembler() { cs_close(&handle); }
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;
};

}  // namespace sim::cpu
