// The virtual board's side of platform/hw: every access goes to the active machine.
#include "hw/hw.h"
#include "sim/machine/machine.h"

namespace hw {

using sim::Machine;

// The machine masks the value to the access width, so the cast loses nothing; an unclaimed port
// reads 0xFF.
UINT8 IoRead8(UINT16 port) {
  return static_cast<UINT8>(Machine::Current().IoRead(port, 1));
}
UINT16 IoRead16(UINT16 port) {
  return static_cast<UINT16>(Machine::Current().IoRead(port, 2));
}
UINT32 IoRead32(UINT16 port) {
  return Machine::Current().IoRead(port, 4);
}
// A write to a port nobody claims is traced and dropped.
void IoWrite8(UINT16 port, UINT8 value) {
  Machine::Current().IoWrite(port, 1, value);
}
void IoWrite16(UINT16 port, UINT16 value) {
  Machine::Current().IoWrite(port, 2, value);
}
void IoWrite32(UINT16 port, UINT32 value) {
  Machine::Current().IoWrite(port, 4, value);
}

// A claimed device range answers first, then host memory; an address that neither can serve reads
// as all ones.
UINT8 MmioRead8(UINTN a) {
  return static_cast<UINT8>(Machine::Current().MemRead(a, 1));
}
UINT16 MmioRead16(UINTN a) {
  return static_cast<UINT16>(Machine::Current().MemRead(a, 2));
}
UINT32 MmioRead32(UINTN a) {
  return static_cast<UINT32>(Machine::Current().MemRead(a, 4));
}
void MmioWrite8(UINTN a, UINT8 v) {
  Machine::Current().MemWrite(a, 1, v);
}
void MmioWrite16(UINTN a, UINT16 v) {
  Machine::Current().MemWrite(a, 2, v);
}
void MmioWrite32(UINTN a, UINT32 v) {
  Machine::Current().MemWrite(a, 4, v);
}

// An MSR that was never set reads as 0.
UINT64 ReadMsr(UINT32 index) {
  return Machine::Current().ReadMsr(index);
}
// Writing a P-state MSR folds the ticks counted so far, so the new rate applies only from here on.
void WriteMsr(UINT32 index, UINT64 value) {
  Machine::Current().WriteMsr(index, value);
}
UINTN ReadCr4() {
  return Machine::Current().Cpu().cr4;
}
void WriteCr4(UINTN value) {
  Machine::Current().Cpu().cr4 = value;
}
UINTN ReadDr2() {
  return Machine::Current().Cpu().dr2;
}
UINTN ReadDr3() {
  return Machine::Current().Cpu().dr3;
}
UINTN ReadDr7() {
  return Machine::Current().Cpu().dr7;
}
void WriteDr2(UINTN value) {
  Machine::Current().Cpu().dr2 = value;
}
// Bit 10 of DR7 always reads as one, so writing 0 reads back as 0x400.
void WriteDr7(UINTN value) {
  Machine::Current().Cpu().dr7 = value | 0x400;
}

UINT64 ReadTsc() {
  return Machine::Current().ReadTsc();
}
void CpuPause() {
  Machine::Current().Pause();
}
// Waits until the counter is strictly above target. The machine may jump to the end of the wait in
// one go, with clock and steps advanced as if each read and pause had run.
void SpinUntilTscPast(UINT64 target) {
  Machine::Current().SpinUntilTscPast(target);
}

UINT16 CpuidReadSi(UINT32 eax, UINT32 ebx, UINT16 si) {
  return Machine::Current().CpuidReadSi(eax, ebx, si);
}

void ReadIdtr(IA32_DESCRIPTOR *idtr) {
  auto &cpu = Machine::Current().Cpu();
  idtr->Limit = cpu.idt_limit;
  idtr->Base = static_cast<UINTN>(cpu.idt_base);
}

// The trap listener sees all three registers first, then eax goes to the port in the low 16 bits
// of edx: 0x12340080 writes port 0x80.
void TrapOut32(UINT32 eax, UINT32 ebx, UINT32 edx) {
  Machine::Current().TrapOut32(eax, ebx, edx);
}

}  // namespace hw
