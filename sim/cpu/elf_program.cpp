/*
 * Loads a static ELF executable into two lists, segments to map and functions to look up by name.
 * The constructor reads the whole file, checks the magic and picks the 32-bit or 64-bit header
 * types for one shared template, Read, which checks each range against the file size before
 * copying from it. An error leaves the constructor as an exception, so a finished object holds a
 * fully read program.
 */
#include "sim/cpu/elf_program.h"

#include <cxxabi.h>
#include <elf.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/cpu/link_map.h"
#include "sim/io/input_file.h"

namespace sim::cpu {

namespace {

std::string Demangled(const char *name) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free once FunctionName
  // has made a string of it.
  char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !text) return name;  // a C name
  std::string out = FunctionName(text);
  std::free(text);
  return out;
}

template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
void Read(const std::vector<uint8_t> &file, const std::string &path,
          std::vector<ElfSegment> &segments, std::vector<CodeRange> &functions) {
  auto fail = [&](const char *what) { throw std::runtime_error(path + ": " + what); };
  auto at = [&](uint64_t offset, uint64_t size) {
    // The second comparison catches wraparound: offset 0xFFFFFFFFFFFFFFF0 with size 0x20 sums to
    // 0x10, which passes the first test but is below the offset.
    if (offset + size > file.size() || offset + size < offset) fail("truncated");
    return file.data() + offset;
  };
  Ehdr eh;
  std::memcpy(&eh, at(0, sizeof eh), sizeof eh);
  if (eh.e_type != ET_EXEC) fail("not a static executable");
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    // Headers are copied out because their offsets in the file need not be aligned for the struct.
    // The step is e_phentsize, the file's own entry size, and not sizeof ph.
    std::memcpy(&ph, at(eh.e_phoff + uint64_t{i} * eh.e_phentsize, sizeof ph), sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) fail("segment larger in the file than in memory");
    const uint8_t *bytes = at(ph.p_offset, ph.p_filesz);
    segments.push_back({ph.p_vaddr, ph.p_memsz, std::vector<uint8_t>(bytes, bytes + ph.p_filesz),
                        (ph.p_flags & PF_X) != 0, (ph.p_flags & PF_W) != 0});
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    std::memcpy(&sh, at(eh.e_shoff + uint64_t{i} * eh.e_shentsize, sizeof sh), sizeof sh);
    // Names come from the full symbol table alone, so a stripped program loads with no functions
    // and FunctionAddress then throws for every name.
    if (sh.sh_type != SHT_SYMTAB) continue;
    Shdr strings;
    std::memcpy(&strings, at(eh.e_shoff + uint64_t{sh.sh_link} * eh.e_shentsize, sizeof strings),
                sizeof strings);
    const char *names = reinterpret_cast<const char *>(at(strings.sh_offset, strings.sh_size));
    for (uint64_t s = 0; s + sizeof(Sym) <= sh.sh_size; s += sizeof(Sym)) {
      Sym sym;
      std::memcpy(&sym, at(sh.sh_offset + s, sizeof sym), sizeof sym);
      unsigned type = sym.st_info & 0xF;
      if (type != STT_FUNC || sym.st_size == 0 || sym.st_name >= strings.sh_size) continue;
      functions.push_back(
          {sym.st_value, static_cast<uint32_t>(sym.st_size), Demangled(names + sym.st_name)});
    }
  }
}

}  // namespace

ElfProgram::ElfProgram(const std::string &path) {
  std::string bytes = ReadInputFile(path, {.what = "an ELF program", .max_bytes = 64u << 20});
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    throw std::runtime_error(path + ": not an ELF file");
  is64_ = file[EI_CLASS] == ELFCLASS64;
  if (is64_)
    Read<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(file, path, segments_, functions_);
  else
    Read<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(file, path, segments_, functions_);
}

uint64_t ElfProgram::FunctionAddress(const std::string &name) const {
  // The first match wins when several symbols demangle to the same name.
  for (const auto &f : functions_)
    if (f.name == name) return f.address;
  throw std::runtime_error("no function " + name + " in the program");
}

}  // namespace sim::cpu
