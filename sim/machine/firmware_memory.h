// What the firmware computes is outside input to the board, exactly as a board file is: a pointer
// in a token, a record or a descriptor, an interface it installs, a buffer it hands a service.
// The board reads or writes through such a value only after the whole range has been checked
// here; a range that reaches outside firmware memory ends the boot as a fault that names which
// value pointed where, and nothing on the host is read or written through it.
//
// Firmware memory is
// - the machine's firmware arena: its live blocks (pools, the firmware stack, service tables,
//   the HOB list, the PEI pool inside its block);
// - where the real images run, whatever their runner holds (the images, their stacks and
//   tables, the pools, and, to read, the platform's records: ModuleRunner::Holds);
// - for the host build, the program's own loaded image as well: the host build's module code,
//   constants and globals are linked into it (code and constants to read, globals to write).
//
// Outside a boot (a test that calls a core's service itself, with no firmware running) the
// caller is the board's own code, and nothing is checked; so where the real images run and the
// board itself calls a service. The firmware stack is firmware memory for the host build, whose
// modules run on it; the images have stacks of their own, and the board's stack, which holds the
// host's frames, is not theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sim {

class Machine;

enum class FirmwareAccess { kRead, kWrite };

// Whether [address, address + bytes) lies wholly in firmware memory, now; a range that wraps
// past the end of the address space never does. Zero bytes at any address do.
bool FirmwareHolds(const Machine &machine, uint64_t address, uint64_t bytes,
                   FirmwareAccess access = FirmwareAccess::kRead);

// Whether the host build's code holds `address`: where a function pointer the host build of a
// module handed the platform must point before the platform calls it.
bool HostFirmwareCodeAt(uint64_t address);

// Ends the running boot: `what` (a phrase, "token 584 (the AmdS3LibPrivateData record)") held
// `address`, and `bytes` from there are not firmware memory. `caller` is the return address of
// the service that was handed it, or nullptr when the board found the value itself.
[[noreturn]] void OutsideFirmwareMemory(const void *caller, const char *what, uint64_t address,
                                        uint64_t bytes);

// The range the board is about to read or write, checked: returns address as a host pointer;
// null stays null (a firmware's way to hand nothing, which each service treats as its interface
// says); a range outside firmware memory ends the boot.
void *CheckedFirmwareRange(uint64_t address, uint64_t bytes, FirmwareAccess access,
                           const char *what, const void *caller);

// `count` objects of T at p, for the board to read.
template <typename T>
const T *FirmwareIn(const T *p, const char *what, const void *caller, uint64_t count = 1) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) bytes = UINT64_MAX;
  return static_cast<const T *>(CheckedFirmwareRange(reinterpret_cast<uintptr_t>(p), bytes,
                                                     FirmwareAccess::kRead, what, caller));
}

// `count` objects of T at p, for the board to write (and read).
template <typename T>
T *FirmwareOut(T *p, const char *what, const void *caller, uint64_t count = 1) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) bytes = UINT64_MAX;
  return static_cast<T *>(CheckedFirmwareRange(reinterpret_cast<uintptr_t>(p), bytes,
                                               FirmwareAccess::kWrite, what, caller));
}

// Bytes at a firmware value that is an address (a token, a field of a record).
inline uint8_t *FirmwareBytes(uint64_t address, uint64_t bytes, FirmwareAccess access,
                              const char *what, const void *caller = nullptr) {
  return static_cast<uint8_t *>(CheckedFirmwareRange(address, bytes, access, what, caller));
}

// The length of a string the firmware handed over, each character checked, up to its
// terminator or max_chars, whichever comes first; 0 for null. Nothing is allocated: a check
// that ends the boot leaves the caller's frame behind.
template <typename Char>
size_t FirmwareStringLength(const Char *p, size_t max_chars, const char *what, const void *caller) {
  size_t length = 0;
  for (; p && length < max_chars; ++length) {
    // Read as bytes: the firmware may have placed the string anywhere.
    Char c;
    std::memcpy(&c, FirmwareIn(p + length, what, caller), sizeof c);
    if (c == 0) break;
  }
  return length;
}

}  // namespace sim
