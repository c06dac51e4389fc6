// A static ELF program (32 or 64-bit x86) for the emulator: its loadable segments and its
// function symbols. The images' runtime self-test is such a program; the emulator runs it the
// way it runs the images, so the test runs where the host cannot execute IA-32 programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpu/instruction_sites.h"

namespace sim::cpu {

struct ElfSegment {
  uint64_t address = 0;
  uint64_t memory_size = 0;
  std::vector<uint8_t> bytes;  // the file's part; the rest of memory_size is zero
  bool executable = false;
  bool writable = false;
};

class ElfProgram {
 public:
  // Reads the file; throws std::runtime_error naming what is wrong with it.
  explicit ElfProgram(const std::string &path);

  bool Is64() const { return is64_; }
  const std::vector<ElfSegment> &Segments() const { return segments_; }
  // Every function symbol with its size, demangled ("hw::ReadTsc", "selftest_main").
  const std::vector<CodeRange> &Functions() const { return functions_; }
  // The address of the function with this name; throws when there is none.
  uint64_t FunctionAddress(const std::string &name) const;

 private:
  bool is64_ = false;
  std::vector<ElfSegment> segments_;
  std::vector<CodeRange> functions_;
};

}  // namespace sim::cpu
