/*
 * Describes to a debugger how to unwind the emulated firmware, as DWARF call frame information
 * inside a small ELF file. DebugFrameSection writes one CIE with the rule at a function's entry,
 * then an FDE for each function, whose rows RowInstructions encodes as differences, and FDEs for
 * the platform's stub pages. WriteFramesFile wraps those bytes with sections and symbols for the
 * same addresses. It has libelf build the file in memory and hands the finished bytes to
 * WriteOutputFile, so a failure in libelf comes before the output path is touched.
 */
#include "sim/cpu/debug_frame.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sim/io/output_file.h"

namespace sim::cpu {

namespace {

// DWARF's call frame instructions used here.
constexpr uint8_t kAdvanceLoc = 0x40;  // | delta < 64
// The opcodes with the two high bits clear are followed by their operands; kAdvanceLoc, kOffset
// and kRestore hold the first operand in their low six bits, hence the limit of 64.
constexpr uint8_t kAdvanceLoc1 = 0x02;
constexpr uint8_t kAdvanceLoc2 = 0x03;
constexpr uint8_t kAdvanceLoc4 = 0x04;
constexpr uint8_t kOffset = 0x80;   // | register, ULEB factored offset
constexpr uint8_t kRestore = 0xC0;  // | register
constexpr uint8_t kUndefined = 0x07;
constexpr uint8_t kDefCfa = 0x0C;
constexpr uint8_t kDefCfaOffset = 0x0E;
constexpr uint8_t kDefCfaSf = 0x12;
constexpr uint8_t kOffsetExtendedSf = 0x11;
constexpr uint8_t kNop = 0x00;
// Offsets are written as they are: a data alignment factor of -1 (saves lie below the CFA).
constexpr int kDataAlignment = -1;

// DWARF register numbers of the i386 and x86-64 psABIs, and the return address column.
unsigned DwarfNumber(FrameRegister r, bool is64) {
  static constexpr unsigned kIa32[] = {0, 1, 2, 3, 4, 5, 6, 7};
  // Indexed by the FrameRegister value. DWARF orders the x86-64 registers differently from the
  // instruction encoding: entry 4, the stack pointer, is 7 here but 4 on i386. Frames of 32-bit
  // code may name only the first eight registers, as kIa32 ends there.
  static constexpr unsigned kX64[] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
  auto n = static_cast<unsigned>(r);
  return is64 ? kX64[n] : kIa32[n];
}
// The column stands for the return address, not for a general register: it is the number after
// r15, or after edi on i386.
unsigned ReturnColumn(bool is64) {
  return is64 ? 16 : 8;
}

// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// The loop tests at its end so that 0 still writes one byte.
void Uleb(std::string &out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    out += static_cast<char>(value ? byte | 0x80 : byte);
  } while (value);
}

void Sleb(std::string &out, int64_t value) {
  for (;;) {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    // Stops once the rest is only copies of bit 6, which the reader extends as the sign. So -1 is
    // the single byte 7F, but 64 needs C0 00, since 40 alone would read as -64.
    bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    out += static_cast<char>(done ? byte : byte | 0x80);
    if (done) return;
  }
}

void Little(std::string &out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A CIE or FDE: its length in front, padded with DW_CFA_nop to the address size.
void Entry(std::string &out, const std::string &body, unsigned address_size) {
  // The length does not count its own four bytes, though the padding does. A 14-byte body with
  // 8-byte addresses gets 6 nops: the length says 20 and the entry takes 24 bytes.
  std::string padded = body;
  while ((padded.size() + 4) % address_size) padded += static_cast<char>(kNop);
  Little(out, padded.size(), 4);
  out += padded;
}

// Picks the shortest form: 5 is the one byte 45, 100 is 02 64. The CIE's code alignment is 1, so
// the delta is in plain bytes, and it must fit in 32 bits.
void Advance(std::string &out, uint64_t delta) {
  if (delta < 64) {
    out += static_cast<char>(kAdvanceLoc | delta);
  } else if (delta < 0x100) {
    out += static_cast<char>(kAdvanceLoc1);
    Little(out, delta, 1);
  } else if (delta < 0x10000) {
    out += static_cast<char>(kAdvanceLoc2);
    Little(out, delta, 2);
  } else {
    out += static_cast<char>(kAdvanceLoc4);
    Little(out, delta, 4);
  }
}

// The plain forms take an unsigned offset in bytes. A negative one needs the signed form, which is
// factored, so -8 is written as 8, and which names the register even if it is unchanged.
void DefineCfa(std::string &out, unsigned reg, int32_t offset, bool same_register) {
  if (offset < 0) {
    out += static_cast<char>(kDefCfaSf);
    Uleb(out, reg);
    Sleb(out, offset / kDataAlignment);
  } else if (same_register) {
    out += static_cast<char>(kDefCfaOffset);
    Uleb(out, static_cast<uint64_t>(offset));
  } else {
    out += static_cast<char>(kDefCfa);
    Uleb(out, reg);
    Uleb(out, static_cast<uint64_t>(offset));
  }
}

// A register saved at CFA - 16 has the factored offset 16: for register 6 that is 86 10. A save
// above the CFA factors to a negative number, which the short form cannot hold.
void Saved(std::string &out, unsigned reg, int32_t offset) {
  int64_t factored = offset / kDataAlignment;
  if (reg < 64 && factored >= 0) {
    out += static_cast<char>(kOffset | reg);
    Uleb(out, static_cast<uint64_t>(factored));
  } else {
    out += static_cast<char>(kOffsetExtendedSf);
    Uleb(out, reg);
    Sleb(out, factored);
  }
}

// The instructions that take the CIE's rule (at a function's entry) through the function's rows.
std::string RowInstructions(const FunctionFrames &f, bool is64) {
  std::string out;
  // The state the CIE sets up: stack pointer plus one address, nothing saved. It must stay in step
  // with the CIE in DebugFrameSection, since what equals it is not written out.
  FrameRow last{f.offset, FrameRegister::kSp, is64 ? 8 : 4, {}};
  for (const FrameRow &row : f.rows) {
    // A skipped row leaves `last` alone, so the next advance is measured from the last row
    // written: rows at 0, 1 and 5 where the one at 1 changes nothing give a single advance of 5.
    if (row.SameRule(last)) continue;
    if (row.offset > last.offset) Advance(out, row.offset - last.offset);
    if (row.cfa_register != last.cfa_register || row.cfa_offset != last.cfa_offset)
      DefineCfa(out, DwarfNumber(row.cfa_register, is64), row.cfa_offset,
                row.cfa_register == last.cfa_register);
    for (const auto &[reg, offset] : row.saved) {
      auto was = last.saved.find(reg);
      if (was == last.saved.end() || was->second != offset)
        Saved(out, DwarfNumber(reg, is64), offset);
    }
    // A register no longer saved goes back to the CIE's rule for it; without this the debugger
    // would go on reading its old stack slot after an epilogue popped it.
    for (const auto &[reg, offset] : last.saved)
      if (!row.saved.count(reg)) out += static_cast<char>(kRestore | DwarfNumber(reg, is64));
    last = row;
  }
  return out;
}

void Fde(std::string &out, uint64_t start, uint64_t size, const std::string &instructions,
         unsigned address_size) {
  std::string body;
  Little(body, 0, 4);  // the CIE, at the section's start
  Little(body, start, address_size);
  Little(body, size, address_size);
  body += instructions;
  Entry(out, body, address_size);
}

}  // namespace

// The CIE has to be the first entry, because each FDE refers to it by section offset 0.
std::string DebugFrameSection(const DebugFrameInput &input) {
  bool is64 = input.is64;
  unsigned word = is64 ? 8 : 4;
  unsigned sp = DwarfNumber(FrameRegister::kSp, is64);
  std::string out;
  // The CIE: at a function's entry the CFA is the stack pointer plus the return address, which
  // lies just below it.
  std::string cie;
  // In .debug_frame this value where an FDE has its CIE offset marks the entry as a CIE.
  Little(cie, 0xFFFFFFFF, 4);
  cie += static_cast<char>(1);  // version
  cie += '\0';                  // no augmentation
  Uleb(cie, 1);                 // code alignment
  Sleb(cie, kDataAlignment);
  cie += static_cast<char>(ReturnColumn(is64));
  cie += static_cast<char>(kDefCfa);
  Uleb(cie, sp);
  Uleb(cie, word);
  // With the factor of -1 this puts the return address one word below the CFA. In 64-bit code the
  // CFA is rsp + 8 at entry, so the address is read at rsp itself.
  cie += static_cast<char>(kOffset | ReturnColumn(is64));
  Uleb(cie, word);
  Entry(out, cie, word);
  for (const FramesOfImage &image : input.images)
    for (const FunctionFrames &f : image.table->functions)
      Fde(out, image.base + f.offset, f.size, RowInstructions(f, is64), word);
  for (const PlatformPage &page : input.platform) {
    // The stubs return to their caller as a function's first instruction does; the sentinel has
    // no caller. A debugger looks up a caller's rule at its return address less one: the byte
    // before the sentinel goes with it (no stub lies there).
    std::string outermost(1, static_cast<char>(kUndefined));
    // An undefined return address tells the debugger that the stack ends here.
    Uleb(outermost, ReturnColumn(is64));
    // For a page at 0x1000 of size 0x1000 with its sentinel at 0x1800, the FDEs cover 0x1000 to
    // 0x17FF, 0x17FF to 0x1801 and 0x1801 to 0x2000, ends excluded. A sentinel at the page's start
    // has no byte before it to take. It must lie inside the page, or the last size wraps.
    uint64_t first = page.sentinel > page.address ? page.sentinel - 1 : page.sentinel;
    if (first > page.address) Fde(out, page.address, first - page.address, "", word);
    Fde(out, first, page.sentinel + 1 - first, outermost, word);
    Fde(out, page.sentinel + 1, page.address + page.size - page.sentinel - 1, "", word);
  }
  return out;
}

namespace {

// Releases both on each way out, as Lost leaves by an exception. The ELF handle goes before the
// descriptor it was opened on.
struct ElfWriter {
  int fd = -1;
  Elf *elf = nullptr;
  ~ElfWriter() {
    if (elf) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

[[noreturn]] void Lost(const std::string &path, const std::string &why) {
  throw OutputFileError(path, why);
}

Elf_Scn *AddSection(const std::string &path, Elf *elf, uint32_t name, uint32_t type, uint64_t flags,
                    uint64_t address, const void *bytes, size_t size, uint64_t entry_size = 0,
                    Elf_Type data_type = ELF_T_BYTE) {
  Elf_Scn *scn = elf_newscn(elf);
  Elf_Data *data = scn ? elf_newdata(scn) : nullptr;
  GElf_Shdr header;
  if (!data || !gelf_getshdr(scn, &header)) Lost(path, elf_errmsg(-1));
  // libelf keeps this pointer and does not copy the bytes, so each buffer passed in must stay
  // alive and in place until elf_update has written the file.
  data->d_buf = const_cast<void *>(bytes);
  data->d_size = size;
  data->d_type = data_type;
  data->d_align = 1;
  header.sh_name = name;
  header.sh_type = type;
  header.sh_flags = flags;
  header.sh_addr = address;
  header.sh_size = size;
  header.sh_entsize = entry_size;
  if (!gelf_update_shdr(scn, &header)) Lost(path, elf_errmsg(-1));
  return scn;
}

}  // namespace

void WriteFramesFile(const std::string &path, const DebugFrameInput &input) {
  std::string frames = DebugFrameSection(input);
  uint64_t low = UINT64_MAX, high = 0;
  for (const FramesOfImage &image : input.images)
    for (const FunctionFrames &f : image.table->functions) {
      low = std::min(low, image.base + f.offset);
      high = std::max(high, image.base + f.offset + f.size);
    }
  // Without a function low is still the maximum, and the subtraction for the .text size would
  // wrap; an empty section at 0 is written instead.
  if (low > high) low = high = 0;

  if (elf_version(EV_CURRENT) == EV_NONE) Lost(path, "libelf is out of date");
  ElfWriter w;
  // libelf writes to a descriptor, and a memory file gives it one without leaving a partial file
  // on disk.
  w.fd = memfd_create("boardsim-frames", MFD_CLOEXEC);
  if (w.fd < 0) Lost(path, strerror(errno));
  w.elf = elf_begin(w.fd, ELF_C_WRITE, nullptr);
  if (!w.elf || !gelf_newehdr(w.elf, input.is64 ? ELFCLASS64 : ELFCLASS32))
    Lost(path, elf_errmsg(-1));
  // A working copy: it goes back to libelf near the end, once the index of the section name table
  // is known.
  GElf_Ehdr eh;
  gelf_getehdr(w.elf, &eh);
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  // The section and symbol addresses are those in the emulated memory, so nothing is left to
  // relocate.
  eh.e_type = ET_EXEC;
  eh.e_machine = input.is64 ? EM_X86_64 : EM_386;
  eh.e_version = EV_CURRENT;

  // Section names, then the symbols' names.
  static const char kNames[] =
      "\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab\0.platform";
  // Offsets into kNames, to be recounted when a name changes: .text takes 1 to 5 and its
  // terminator 6, so .debug_frame starts at 7.
  enum : uint32_t {
    kText = 1,
    kDebugFrame = 7,
    kSymtab = 20,
    kStrtab = 28,
    kShstrtab = 36,
    kPlatform = 46
  };
  static const char kSymbolNames[] = "\0platform";
  // The images' code, and each stub page a section of its own: with both modules loaded, no
  // section of one module's file may span the other's code.
  AddSection(path, w.elf, kText, SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, low, nullptr, high - low);
  std::vector<size_t> platform_sections;
  for (const PlatformPage &page : input.platform)
    platform_sections.push_back(elf_ndxscn(AddSection(path, w.elf, kPlatform, SHT_NOBITS,
                                                      SHF_ALLOC | SHF_EXECINSTR, page.address,
                                                      nullptr, page.size)));
  AddSection(path, w.elf, kDebugFrame, SHT_PROGBITS, 0, 0, frames.data(), frames.size());
  size_t symbol_size = gelf_fsize(w.elf, ELF_T_SYM, 1, EV_CURRENT);
  // One entry more than there are pages: an ELF symbol table begins with a null symbol, which the
  // zeroed vector provides.
  std::vector<uint8_t> symbols(symbol_size * (1 + input.platform.size()));
  Elf_Scn *symtab = AddSection(path, w.elf, kSymtab, SHT_SYMTAB, 0, 0, symbols.data(),
                               symbols.size(), symbol_size, ELF_T_SYM);
  Elf_Scn *strtab =
      AddSection(path, w.elf, kStrtab, SHT_STRTAB, 0, 0, kSymbolNames, sizeof kSymbolNames);
  Elf_Scn *shstrtab = AddSection(path, w.elf, kShstrtab, SHT_STRTAB, 0, 0, kNames, sizeof kNames);
  Elf_Data *symbol_data = elf_getdata(symtab, nullptr);
  for (size_t i = 0; i < input.platform.size(); ++i) {
    GElf_Sym sym{};
    // The offset of "platform" in kSymbolNames; the pages share this name.
    sym.st_name = 1;
    sym.st_value = input.platform[i].address;
    sym.st_size = input.platform[i].size;
    sym.st_info = GELF_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = static_cast<uint16_t>(platform_sections[i]);
    // Entry 0 is the null symbol, so page i goes to entry i + 1.
    if (!gelf_update_sym(symbol_data, static_cast<int>(i + 1), &sym)) Lost(path, elf_errmsg(-1));
  }
  GElf_Shdr header;
  gelf_getshdr(symtab, &header);
  // Filled in afterwards because the string table's section did not exist when the symbol table
  // was added. Without the link a reader cannot find the symbols' names.
  header.sh_link = static_cast<uint32_t>(elf_ndxscn(strtab));
  header.sh_info = 1;  // the first global symbol
  gelf_update_shdr(symtab, &header);
  eh.e_shstrndx = static_cast<uint16_t>(elf_ndxscn(shstrtab));
  // The header has to be updated first; elf_update then lays out the file and writes it from the
  // buffers above.
  if (!gelf_update_ehdr(w.elf, &eh) || elf_update(w.elf, ELF_C_WRITE) < 0)
    Lost(path, elf_errmsg(-1));

  off_t size = lseek(w.fd, 0, SEEK_END);
  // A failed lseek gives -1; clamping it keeps the string's size sound until the next line reports
  // the error.
  std::string bytes(static_cast<size_t>(std::max<off_t>(size, 0)), '\0');
  // A short read counts as a failure too, so a truncated file is not passed on.
  if (size < 0 || pread(w.fd, bytes.data(), bytes.size(), 0) != size) Lost(path, strerror(errno));
  WriteOutputFile(path, bytes);
}

}  // namespace sim::cpu
