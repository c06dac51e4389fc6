// The real-instruction side of platform/hw, linked into both firmware images. Every function is
// one instruction (or a short fixed sequence) wrapped so the compiler can neither merge, split,
// reorder nor drop it.
#include "hw/hw.h"

// CPUID and the HDT trap need EBX loaded, but EBX may serve the compiler as a base or PIC
// register. The value travels in a register of the compiler's choosing and is exchanged with
// EBX around the instruction, so EBX is the same before and after.
#if defined(__x86_64__)
#define HW_XCHG_BX "xchg %q[bx], %%rbx\n\t"
#else
#define HW_XCHG_BX "xchg %k[bx], %%ebx\n\t"
#endif

namespace hw {

UINT8 IoRead8(UINT16 Port) {
  UINT8 value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(Port) : "memory");
  return value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(Port) : "memory");
  return value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 value;
  asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(Port) : "memory");
  return value;
}

void IoWrite8(UINT16 Port, UINT8 Value) {
  asm volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void IoWrite16(UINT16 Port, UINT16 Value) {
  asm volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void IoWrite32(UINT16 Port, UINT32 Value) {
  asm volatile("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

// A volatile access of the register's own width is one load or store of that width. The
// compiler barriers keep ordinary memory accesses on their side of the register access: a
// buffer filled before a doorbell write is in memory before the write, and a status read comes
// before the reads of what it announces.
namespace {

inline void CompilerBarrier() {
  asm volatile("" : : : "memory");
}

template <typename T>
T MmioRead(UINTN Address) {
  T value = *reinterpret_cast<volatile T *>(Address);
  CompilerBarrier();
  return value;
}

template <typename T>
void MmioWrite(UINTN Address, T Value) {
  CompilerBarrier();
  *reinterpret_cast<volatile T *>(Address) = Value;
}

}  // namespace

UINT8 MmioRead8(UINTN Address) {
  return MmioRead<UINT8>(Address);
}
UINT16 MmioRead16(UINTN Address) {
  return MmioRead<UINT16>(Address);
}
UINT32 MmioRead32(UINTN Address) {
  return MmioRead<UINT32>(Address);
}
void MmioWrite8(UINTN Address, UINT8 Value) {
  MmioWrite<UINT8>(Address, Value);
}
void MmioWrite16(UINTN Address, UINT16 Value) {
  MmioWrite<UINT16>(Address, Value);
}
void MmioWrite32(UINTN Address, UINT32 Value) {
  MmioWrite<UINT32>(Address, Value);
}

UINT64 ReadMsr(UINT32 Index) {
  UINT32 low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(Index) : "memory");
  return ((UINT64)high << 32) | low;
}

void WriteMsr(UINT32 Index, UINT64 Value) {
  asm volatile("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)) : "memory");
}

UINTN ReadCr4() {
  UINTN value;
  asm volatile("mov %%cr4, %0" : "=r"(value) : : "memory");
  return value;
}

void WriteCr4(UINTN Value) {
  asm volatile("mov %0, %%cr4" : : "r"(Value) : "memory");
}

UINTN ReadDr2() {
  UINTN value;
  asm volatile("mov %%dr2, %0" : "=r"(value) : : "memory");
  return value;
}

UINTN ReadDr3() {
  UINTN value;
  asm volatile("mov %%dr3, %0" : "=r"(value) : : "memory");
  return value;
}

UINTN ReadDr7() {
  UINTN value;
  asm volatile("mov %%dr7, %0" : "=r"(value) : : "memory");
  return value;
}

void WriteDr2(UINTN Value) {
  asm volatile("mov %0, %%dr2" : : "r"(Value) : "memory");
}
void WriteDr7(UINTN Value) {
  asm volatile("mov %0, %%dr7" : : "r"(Value) : "memory");
}

UINT64 ReadTsc() {
  UINT32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high) : : "memory");
  return ((UINT64)high << 32) | low;
}

void CpuPause() {
  asm volatile("pause" : : : "memory");
}

void SpinUntilTscPast(UINT64 Target) {
  while (ReadTsc() <= Target) CpuPause();
}

UINT16 CpuidReadSi(UINT32 Eax, UINT32 Ebx, UINT16 Si) {
  UINTN eax = Eax;
  UINTN bx = Ebx;
  UINTN si = Si;
  asm volatile(HW_XCHG_BX "cpuid\n\t" HW_XCHG_BX
               : "+a"(eax), [bx] "+r"(bx), "+S"(si)
               :
               : "ecx", "edx", "memory");
  return (UINT16)si;
}

void ReadIdtr(IA32_DESCRIPTOR *Idtr) {
  asm volatile("sidt %0" : "=m"(*Idtr) : : "memory");
}

void TrapOut32(UINT32 Eax, UINT32 Ebx, UINT32 Edx) {
  UINTN bx = Ebx;
  // The debugger reads the buffer named by EAX when the OUT traps: everything written before
  // must be in memory by then.
  asm volatile(HW_XCHG_BX "outl %%eax, %%dx\n\t" HW_XCHG_BX
               : [bx] "+r"(bx)
               : "a"(Eax), "d"(Edx)
               : "memory");
}

}  // namespace hw
