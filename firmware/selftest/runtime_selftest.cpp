// Runs the images' runtime (firmware/runtime.cpp) and the parts of the real-instruction hardware
// access that user mode allows (CPUID, RDTSC, PAUSE) as a static Linux program without a C
// library, built with the images' own compile flags for IA-32 and for x86-64. Exits 0 when every
// case holds; prints each case that does not.
//
// With an argument it divides by zero through the IA-32 helper instead, which must fault the way
// a native division does (SIGFPE on Linux).
#include "hw/hw.h"

extern "C" {
void *memset(void *Buffer, int Value, UINTN Length);
void *memcpy(void *Destination, const void *Source, UINTN Length);
void *memmove(void *Destination, const void *Source, UINTN Length);
int memcmp(const void *Left, const void *Right, UINTN Length);
}

#if defined(__i386__)
// The helpers under the names the compiler calls them by, with the convention it uses.
extern "C" __attribute__((stdcall)) UINT64 UnsignedDivide(UINT64, UINT64) asm("__aulldiv");
extern "C" __attribute__((stdcall)) UINT64 UnsignedRemainder(UINT64, UINT64) asm("__aullrem");
extern "C" __attribute__((stdcall)) INT64 SignedDivide(INT64, INT64) asm("__alldiv");
extern "C" __attribute__((stdcall)) INT64 SignedRemainder(INT64, INT64) asm("__allrem");
#endif

namespace {

// ---- the way out: Linux system calls -------------------------------------------------------

#if defined(__x86_64__)
long SystemCall(long Number, long First, long Second, long Third) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(Number), "D"(First), "S"(Second), "d"(Third)
               : "rcx", "r11", "memory");
  return result;
}
constexpr long kWrite = 1;
#else
long SystemCall(long Number, long First, long Second, long Third) {
  long result;
  asm volatile("int $0x80"
               : "=a"(result)
               : "a"(Number), "b"(First), "c"(Second), "d"(Third)
               : "memory");
  return result;
}
constexpr long kWrite = 4;
#endif

void Print(const char *Text) {
  UINTN length = 0;
  while (Text[length] != 0) ++length;
  SystemCall(kWrite, 2, (long)Text, (long)length);
}

void PrintHex(UINT64 Value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789ABCDEF"[(Value >> (60 - 4 * i)) & 0xF];
  text[18] = 0;
  Print(text);
}

int gFailures;

void Expect(bool Holds, const char *Case, UINT64 Got, UINT64 Want) {
  if (Holds) return;
  ++gFailures;
  Print("FAIL ");
  Print(Case);
  Print(": got ");
  PrintHex(Got);
  Print(", want ");
  PrintHex(Want);
  Print("\n");
}

// ---- memory functions, each inside a guarded buffer ----------------------------------------

constexpr UINT8 kGuard = 0xA5;
constexpr UINTN kRoom = 96;

void FillPattern(UINT8 *Buffer, UINTN Length, UINT8 Seed) {
  for (UINTN i = 0; i < Length; ++i) Buffer[i] = (UINT8)(Seed + 7 * i);
}

void CheckGuards(const UINT8 *Buffer, UINTN Start, UINTN Length, const char *Case) {
  for (UINTN i = 0; i < kRoom; ++i) {
    if (i >= Start && i < Start + Length) continue;
    Expect(Buffer[i] == kGuard, Case, i, kGuard);
  }
}

void TestMemset() {
  const UINTN lengths[] = {0, 1, 7, 8, 9, 33};
  for (UINTN length : lengths) {
    UINT8 room[kRoom];
    for (UINTN i = 0; i < kRoom; ++i) room[i] = kGuard;
    // Only the low byte of the value counts.
    void *result = memset(room + 11, 0x13C, length);
    Expect(result == room + 11, "memset returns its buffer", (UINTN)result, (UINTN)(room + 11));
    for (UINTN i = 0; i < length; ++i) Expect(room[11 + i] == 0x3C, "memset byte", i, 0x3C);
    CheckGuards(room, 11, length, "memset guard");
  }
}

void TestMemcpy() {
  const UINTN lengths[] = {0, 1, 7, 8, 9, 33};
  for (UINTN length : lengths) {
    UINT8 source[kRoom];
    UINT8 room[kRoom];
    FillPattern(source, kRoom, 0x40);
    for (UINTN i = 0; i < kRoom; ++i) room[i] = kGuard;
    void *result = memcpy(room + 5, source + 3, length);
    Expect(result == room + 5, "memcpy returns its destination", (UINTN)result, (UINTN)(room + 5));
    for (UINTN i = 0; i < length; ++i)
      Expect(room[5 + i] == source[3 + i], "memcpy byte", i, source[3 + i]);
    CheckGuards(room, 5, length, "memcpy guard");
  }
}

// Each row moves Length bytes from Source to Destination inside one buffer; the ranges overlap
// in either direction, touch, coincide or stay apart.
struct MoveRow {
  const char *name;
  UINTN destination, source, length;
};

void TestMemmove() {
  const MoveRow rows[] = {
      {"memmove up, overlapping", 20, 10, 30}, {"memmove down, overlapping", 10, 20, 30},
      {"memmove up by one", 11, 10, 40},       {"memmove down by one", 10, 11, 40},
      {"memmove onto itself", 10, 10, 30},     {"memmove apart", 60, 10, 20},
      {"memmove touching", 30, 10, 20},        {"memmove nothing", 20, 10, 0},
  };
  for (const MoveRow &row : rows) {
    UINT8 room[kRoom];
    UINT8 expected[kRoom];
    FillPattern(room, kRoom, 0x10);
    FillPattern(expected, kRoom, 0x10);
    // What the destination must hold: the source bytes as they were before the move.
    UINT8 original[kRoom];
    for (UINTN i = 0; i < row.length; ++i) original[i] = room[row.source + i];
    for (UINTN i = 0; i < row.length; ++i) expected[row.destination + i] = original[i];
    void *result = memmove(room + row.destination, room + row.source, row.length);
    Expect(result == room + row.destination, row.name, (UINTN)result,
           (UINTN)(room + row.destination));
    for (UINTN i = 0; i < kRoom; ++i) Expect(room[i] == expected[i], row.name, i, expected[i]);
  }
}

struct CompareRow {
  const char *name;
  UINT8 left[4], right[4];
  UINTN length;
  int sign;
};

void TestMemcmp() {
  const CompareRow rows[] = {
      {"memcmp equal", {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
      {"memcmp nothing", {1}, {2}, 0, 0},
      {"memcmp first byte lower", {1, 9, 9, 9}, {2, 0, 0, 0}, 4, -1},
      {"memcmp last byte higher", {1, 2, 3, 5}, {1, 2, 3, 4}, 4, 1},
      {"memcmp bytes are unsigned", {0x80}, {0x01}, 1, 1},
      {"memcmp stops at the length", {1, 2, 3, 4}, {1, 2, 9, 9}, 2, 0},
  };
  for (const CompareRow &row : rows) {
    int result = memcmp(row.left, row.right, row.length);
    int sign = result < 0 ? -1 : result > 0 ? 1 : 0;
    Expect(sign == row.sign, row.name, (UINT64)(INT64)result, (UINT64)(INT64)row.sign);
  }
}

// ---- 64-bit division helpers (IA-32) -------------------------------------------------------

#if defined(__i386__)

// The expected values are computed by the compiler while it builds this table, not by the
// helpers under test.
struct UnsignedRow {
  UINT64 dividend, divisor, quotient, remainder;
};
constexpr UnsignedRow U(UINT64 Dividend, UINT64 Divisor) {
  return {Dividend, Divisor, Dividend / Divisor, Dividend % Divisor};
}
struct SignedRow {
  INT64 dividend, divisor, quotient, remainder;
};
constexpr SignedRow S(INT64 Dividend, INT64 Divisor) {
  return {Dividend, Divisor, Dividend / Divisor, Dividend % Divisor};
}

constexpr UINT64 kMax = ~(UINT64)0;
constexpr INT64 kMin = (INT64)((UINT64)1 << 63);

constexpr UnsignedRow kUnsignedRows[] = {
    U(0, 1),
    U(1, 1),
    U(100, 7),
    U(0xFFFFFFFF, 1),
    U(0xFFFFFFFF, 0xFFFFFFFF),
    U(0x100000000, 3),
    U(7, 0x100000000),
    U(0x123456789ABCDEF0, 0x100000000),
    U(0x123456789ABCDEF0, 0xFFFFFFFF),
    U(0x123456789ABCDEF0, 0x12345),
    U(kMax, 1),
    U(kMax, 3),
    U(kMax, kMax),
    U(kMax - 1, kMax),
    U(kMax, 0x8000000000000001),  // divisors above 2^63
    U(0x8000000000000000, 0x8000000000000001),
    U(200000000ull * 0x30 * 1000, 1000000),  // the P-state wait: f x t / 10^6
};

constexpr SignedRow kSignedRows[] = {
    S(7, 2),
    S(-7, 2),
    S(7, -2),
    S(-7, -2),
    S(-1, 0x100000000),
    S(-0x123456789ABCDEF, 0x12345),
    S(0x123456789ABCDEF, -0x100000000),
    S(kMin, 1),
    S(kMin, 3),
    S(kMin, kMin),
    S(0x7FFFFFFFFFFFFFFF, -1),
};

// The helpers pop their own arguments: the stack pointer is where it was after each call.
UINTN StackPointer() {
  UINTN esp;
  asm volatile("mov %%esp, %0" : "=r"(esp));
  return esp;
}

void TestDivisionHelpers() {
  for (const UnsignedRow &row : kUnsignedRows) {
    UINTN before = StackPointer();
    UINT64 quotient = UnsignedDivide(row.dividend, row.divisor);
    UINT64 remainder = UnsignedRemainder(row.dividend, row.divisor);
    UINTN after = StackPointer();
    Expect(quotient == row.quotient, "__aulldiv", quotient, row.quotient);
    Expect(remainder == row.remainder, "__aullrem", remainder, row.remainder);
    Expect(before == after, "unsigned helpers keep the stack", after, before);
  }
  for (const SignedRow &row : kSignedRows) {
    UINTN before = StackPointer();
    INT64 quotient = SignedDivide(row.dividend, row.divisor);
    INT64 remainder = SignedRemainder(row.dividend, row.divisor);
    UINTN after = StackPointer();
    Expect(quotient == row.quotient, "__alldiv", (UINT64)quotient, (UINT64)row.quotient);
    Expect(remainder == row.remainder, "__allrem", (UINT64)remainder, (UINT64)row.remainder);
    Expect(before == after, "signed helpers keep the stack", after, before);
  }
}

#endif

// ---- CPUID with SI, TSC, PAUSE -------------------------------------------------------------

#if defined(__i386__)
// Calls hw::CpuidReadSi(0, 0x12345678, 0xBEEF) with markers in every register the caller
// keeps (EBX, ESI, EDI, EBP) and returns 1 when all of them hold their marker afterwards.
extern "C" __attribute__((naked)) UINT32 CallerRegistersKept() {
  asm("push %ebx\n\tpush %esi\n\tpush %edi\n\tpush %ebp\n\t"
      "mov $0x5A5A5A01, %ebx\n\tmov $0x5A5A5A02, %esi\n\t"
      "mov $0x5A5A5A03, %edi\n\tmov $0x5A5A5A04, %ebp\n\t"
      "push $0xBEEF\n\tpush $0x12345678\n\tpush $0\n\t"
      "call _ZN2hw11CpuidReadSiEjjt\n\t"
      "add $12, %esp\n\t"
      "xor %eax, %eax\n\t"
      "cmp $0x5A5A5A01, %ebx\n\tjne 1f\n\t"
      "cmp $0x5A5A5A02, %esi\n\tjne 1f\n\t"
      "cmp $0x5A5A5A03, %edi\n\tjne 1f\n\t"
      "cmp $0x5A5A5A04, %ebp\n\tjne 1f\n\t"
      "mov $1, %eax\n"
      "1:\n\tpop %ebp\n\tpop %edi\n\tpop %esi\n\tpop %ebx\n\tret");
}
#else
extern "C" __attribute__((naked)) UINT32 CallerRegistersKept() {
  asm("push %rbx\n\tpush %rbp\n\tpush %r12\n\tpush %r13\n\tpush %r14\n\tpush %r15\n\t"
      "sub $8, %rsp\n\t"
      "mov $0x5A5A5A5A5A5A5A01, %rbx\n\tmov $0x5A5A5A5A5A5A5A02, %rbp\n\t"
      "mov $0x5A5A5A5A5A5A5A03, %r12\n\tmov $0x5A5A5A5A5A5A5A04, %r13\n\t"
      "mov $0x5A5A5A5A5A5A5A05, %r14\n\tmov $0x5A5A5A5A5A5A5A06, %r15\n\t"
      "xor %edi, %edi\n\tmov $0x12345678, %esi\n\tmov $0xBEEF, %edx\n\t"
      "call _ZN2hw11CpuidReadSiEjjt\n\t"
      "xor %eax, %eax\n\t"
      "mov $0x5A5A5A5A5A5A5A01, %rcx\n\tcmp %rcx, %rbx\n\tjne 1f\n\t"
      "mov $0x5A5A5A5A5A5A5A02, %rcx\n\tcmp %rcx, %rbp\n\tjne 1f\n\t"
      "mov $0x5A5A5A5A5A5A5A03, %rcx\n\tcmp %rcx, %r12\n\tjne 1f\n\t"
      "mov $0x5A5A5A5A5A5A5A04, %rcx\n\tcmp %rcx, %r13\n\tjne 1f\n\t"
      "mov $0x5A5A5A5A5A5A5A05, %rcx\n\tcmp %rcx, %r14\n\tjne 1f\n\t"
      "mov $0x5A5A5A5A5A5A5A06, %rcx\n\tcmp %rcx, %r15\n\tjne 1f\n\t"
      "mov $1, %eax\n"
      "1:\n\tadd $8, %rsp\n\t"
      "pop %r15\n\tpop %r14\n\tpop %r13\n\tpop %r12\n\tpop %rbp\n\tpop %rbx\n\tret");
}
#endif

void TestProcessorAccess() {
  // A processor leaves SI alone, so the value given comes back, whatever the leaf.
  const UINT16 values[] = {0, 1, 0xBEEF, 0xFFFF};
  for (UINT16 si : values) {
    UINT16 got = hw::CpuidReadSi(0, 0x12345678, si);
    Expect(got == si, "CpuidReadSi returns SI", got, si);
    got = hw::CpuidReadSi(1, 0, si);
    Expect(got == si, "CpuidReadSi returns SI after leaf 1", got, si);
  }
  Expect(CallerRegistersKept() == 1, "CpuidReadSi keeps the caller's registers", 0, 1);

  UINT64 first = hw::ReadTsc();
  hw::CpuPause();
  UINT64 second = hw::ReadTsc();
  Expect(first != 0, "ReadTsc counts", first, 1);
  Expect(second > first, "ReadTsc advances", second, first + 1);
}

}  // namespace

extern "C" int SelftestMain(int ArgumentCount) asm("selftest_main");

extern "C" int SelftestMain(int ArgumentCount) {
#if defined(__i386__)
  if (ArgumentCount > 1) return (int)UnsignedDivide(1, 0);
  TestDivisionHelpers();
#endif
  TestMemset();
  TestMemcpy();
  TestMemmove();
  TestMemcmp();
  TestProcessorAccess();
  if (gFailures == 0) Print("image runtime: all cases hold\n");
  return gFailures == 0 ? 0 : 1;
}

// Process entry: argc on top of the stack; the result of selftest_main becomes the exit status.
#if defined(__i386__)
extern "C" __attribute__((naked, noreturn)) void _start() {
  asm("xor %ebp, %ebp\n\t"
      "mov (%esp), %eax\n\t"
      "and $-16, %esp\n\t"
      "sub $12, %esp\n\t"
      "push %eax\n\t"
      "call selftest_main\n\t"
      "mov %eax, %ebx\n\t"
      "mov $1, %eax\n\t"
      "int $0x80");
}
#else
extern "C" __attribute__((naked, noreturn)) void _start() {
  asm("xor %ebp, %ebp\n\t"
      "mov (%rsp), %rdi\n\t"
      "and $-16, %rsp\n\t"
      "call selftest_main\n\t"
      "mov %eax, %edi\n\t"
      "mov $60, %eax\n\t"
      "syscall");
}
#endif
