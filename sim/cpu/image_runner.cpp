#include "sim/cpu/image_runner.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "sim/cpu/code_coverage.h"
#include "sim/cpu/emulator.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/instruction_sites.h"
#include "sim/cpu/service_layouts.h"
#include "sim/io/input_file.h"
#include "sim/machine/low_memory.h"
#include "sim/machine/sanitizer.h"
#include "sim/pcd/token_table.h"
#include "uefi/boot_services.h"
#include "uefi/pei_services.h"

#if defined(BOARD_ASAN)
#include <sanitizer/asan_interface.h>
#define REGION_POISONED(p, n) (__asan_region_is_poisoned(p, n) != nullptr)
#else
#define REGION_POISONED(p, n) ((void)(p), (void)(n), false)
#endif

namespace sim::cpu {

namespace {

constexpr uint64_t kPage = 0x1000;

// The images' region of firmware memory, from its first page: a stub page per image, the tables
// the images see, the two images, and a stack for each with an unmapped page below and above.
constexpr uint64_t kPeiStubs = 0x0;
constexpr uint64_t kDxeStubs = 0x1000;
constexpr uint64_t kTables = 0x2000;
constexpr uint64_t kTablesSize = 0xE000;
constexpr uint64_t kPeiImage = 0x10000;
constexpr uint64_t kPeiImageRoom = 0x10000;
constexpr uint64_t kDxeImage = 0x20000;
constexpr uint64_t kDxeImageRoom = 0x80000;
constexpr uint64_t kPeiStack = 0xA1000;
constexpr uint64_t kPeiStackSize = 0x10000;
constexpr uint64_t kDxeStack = 0xB2000;
constexpr uint64_t kDxeStackSize = 0x40000;
constexpr uint64_t kLayoutSize = 0xF3000;
// The region's arena: the layout and room to align it to a page.
constexpr size_t kRegionSize = kLayoutSize + 2 * kPage;
// Calls out of an image in progress at once (a service that calls back into an image that calls
// a service...), and the slots each has for what it hands the platform.
constexpr unsigned kScratchFrames = 32;
constexpr unsigned kScratchSlots = 8;
// Each frame: a slot per argument, then room for a GUID per argument.
constexpr unsigned kScratchFrameSlots = 3 * kScratchSlots;
// A list of PPI or notify descriptors longer than this has lost its end marker.
constexpr unsigned kMaxDescriptors = 64;

uint64_t PageUp(uint64_t v) {
  return (v + kPage - 1) & ~(kPage - 1);
}

using HostFunction = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                         uint64_t, uint64_t, uint64_t, uint64_t);

// Far above what either image may grow to in its flash room, so that a wrong file is refused
// before it fills memory.
constexpr size_t kMaxImageBytes = 16u << 20;

std::vector<uint8_t> ReadImageFile(const std::string &path) {
  std::string bytes =
      ReadInputFile(path, {.what = "a firmware image", .max_bytes = kMaxImageBytes});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The functions of an image loaded at `base`, from its map.
std::vector<CodeRange> FunctionsOf(const ImageFile &file, uint64_t base) {
  std::vector<CodeRange> functions;
  for (const MapPiece &piece : file.map.Pieces())
    if (piece.output_section == ".text")
      functions.push_back({base + piece.rva, piece.size, FunctionName(piece.symbol)});
  return functions;
}

std::shared_ptr<const ImageFile> ReadImage(const std::string &folder, const std::string &name,
                                           uint16_t machine) {
  std::string path = folder + "/" + name + ".efi";
  auto image = std::make_shared<ImageFile>(PeImage(ReadImageFile(path), path),
                                           LinkMap::FromFile(folder + "/" + name + ".map"));
  if (image->pe.Machine() != machine)
    throw std::runtime_error(path + ": not built for the processor this module runs on");
  image->map.CheckWithin(image->pe.SizeOfImage());
  // The instructions are decoded once here, from a copy loaded as a boot loads it.
  std::vector<uint8_t> loaded(image->pe.SizeOfImage());
  uint64_t base = reinterpret_cast<uint64_t>(loaded.data());
  image->pe.Load(loaded.data(), base);
  bool is64 = machine == PeImage::kMachineX64;
  image->instructions = InstructionTable(loaded.data(), base, FunctionsOf(*image, base), is64);
  SiteOptions options;
  options.is64 = is64;
  std::vector<CodeRange> functions = FunctionsOf(*image, base);
  image->sites[false] = FindSites(loaded.data(), base, functions, options);
  image->sites[true] = WithWholeWaits(image->sites[false], functions);
  for (const Site &site : image->sites[false])
    if (site.memory.base == 0 && site.memory.index == 0 && site.memory.displacement != 0)
      image->sites_move = false;
  image->sites_base = base;
  return image;
}

// IA-32 statuses keep the error flag in bit 31, the host build's in bit 63.
uint64_t StatusToHost(uint64_t status32) {
  status32 &= 0xFFFFFFFFu;
  return status32 & 0x80000000u ? (status32 & 0x7FFFFFFFu) | (1ull << 63) : status32;
}
uint64_t StatusToGuest32(uint64_t status) {
  return (status & 0x7FFFFFFFu) | ((status >> 63) << 31);
}

uint64_t Read(uint64_t address, unsigned bytes) {
  uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void *>(address), bytes);
  return v;
}
void Write(uint64_t address, unsigned bytes, uint64_t value) {
  std::memcpy(reinterpret_cast<void *>(address), &value, bytes);
}

class ImageRunner;

// A processor kept from one boot for the next (per factory): a new processor costs more than a
// boot, mostly in translating the image's code again. It is taken only where the next boot maps
// the same memory at the same addresses (the arenas sit at fixed addresses, so every boot of a
// run does), with the sites its hooks point at.
struct KeptEngine {
  struct Where {
    uint64_t layout = 0;
    uint64_t pool_base = 0;
    uint64_t pool_size = 0;
    std::pair<uint64_t, uint64_t> board_stack;
    bool operator==(const Where &) const = default;
  };
  std::unique_ptr<Emulator> emulator;
  std::vector<Site> sites;
  Where where;
};
struct KeptEngines {
  std::optional<KeptEngine> side[2];  // PEI, DXE
  // The images' region, kept with the processors (whose mappings point into it), so that a boot
  // does not fault its pages in again; each boot leaves it as it found it (ClearForNextBoot).
  std::unique_ptr<LowMemory> region;
  uint64_t layout = 0;
};

// One image on its processor, with the tables and translations of its side.
struct Side {
  const ImageFile *file = nullptr;
  std::string name;
  bool is32 = false;
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t stack_bottom = 0;
  uint64_t stack_top = 0;
  std::unique_ptr<Emulator> emulator;
  std::vector<Site> sites;
  // Platform object <-> what this image sees in its place.
  std::unordered_map<uint64_t, uint64_t> to_guest;
  std::unordered_map<uint64_t, uint64_t> to_host;

  unsigned PointerBytes() const { return is32 ? 4 : 8; }
  bool Holds(uint64_t address) const { return address >= base && address < base + size; }
  void Pair(uint64_t host, uint64_t guest) {
    to_guest[host] = guest;
    to_host[guest] = host;
  }
  uint64_t ToHost(uint64_t guest) const {
    auto it = to_host.find(guest);
    return it == to_host.end() ? guest : it->second;
  }
};

class ImageRunner : public ModuleRunner {
 public:
  ImageRunner(Boot &boot, std::shared_ptr<const ImageFile> pei,
              std::shared_ptr<const ImageFile> dxe, ImageRunOptions options,
              std::shared_ptr<KeptEngines> engines);
  ~ImageRunner() override;

  uint64_t Call(uint64_t function, std::span<const uint64_t> args, unsigned result_bytes) override;
  uint64_t Entry(FirmwareModule module) override {
    const Side &side = module == FirmwareModule::kBoardDetectPei ? pei_ : dxe_;
    return side.base + side.file->pe.EntryRva();
  }
  const std::vector<ModuleFinding> &Findings() const override { return findings_; }
  std::string FunctionAt(uint64_t address) const override;
  bool Holds(uint64_t address, uint64_t bytes, bool write) const override {
    if (address == 0 || address + bytes < address) return false;
    if (InRegion(address)) return InRegionPart(address, bytes);
    PoolUse use = PoolUseOf(address, bytes);
    return write ? use == PoolUse::kData : use == PoolUse::kData || use == PoolUse::kRecord;
  }
  bool ServingImage() const override {
    Emulator *innermost = Emulator::Innermost();
    return innermost && (innermost == pei_.emulator.get() || innermost == dxe_.emulator.get()) &&
           innermost->InStub();
  }
  // Where an image called the service a stub serves: the address the call returns to (the stub
  // itself when the stack cannot be read), so that a finding names the image's code.
  static uint64_t ServiceSite(Emulator &e) {
    return e.StubReturnAddress().value_or(e.ProgramCounter());
  }
  std::string ServiceCaller() const override {
    Emulator *innermost = Emulator::Innermost();
    if (!innermost || (innermost != pei_.emulator.get() && innermost != dxe_.emulator.get()))
      return "";
    std::optional<uint64_t> back = innermost->StubReturnAddress();
    return back ? Where(*back) : "";
  }

 private:
  void Load(Side &side, const ImageFile &file, uint64_t image_offset, uint64_t room, uint64_t stubs,
            uint64_t stack, uint64_t stack_size, bool is32);
  void MapImage(Side &side);
  void WatchWrites(Side &side);
  Emulator::WriteCheck WriteCheckFor(Side &side);
  bool CheckWrite(Side &side, uint64_t address, unsigned bytes, Emulator &e);
  // What pool memory at a range is to the images: nothing (a gap, a red zone, a freed block),
  // the platform's own (its service tables, the board's stack: neither read nor written through
  // a pointer of theirs), one of the platform's records (read, not written), or the firmware's
  // (pool buffers, PEI's pool, the board's room, buffers handed over).
  enum class PoolUse { kOutside, kPlatform, kRecord, kData };
  PoolUse PoolUseOf(uint64_t address, uint64_t bytes) const;
  // The pages of the board's stack, which the images neither see nor may hand the platform
  // (whole pages: FirmwareContext places it so).
  std::pair<uint64_t, uint64_t> BoardStackPages() const {
    FirmwareContext &context = boot_.Context();
    return {context.StackBegin(), context.StackEnd()};
  }
  // Slots for what a call out of an image hands the platform's function in place of the
  // image's own (a 32-bit pointer widened, an out parameter): in the tables, not on the board's
  // stack, one frame of slots per call in progress.
  uint64_t *ScratchFrame();
  bool InRegion(uint64_t address) const {
    return address >= layout_ && address < layout_ + kLayoutSize;
  }
  bool InRegionPart(uint64_t address, uint64_t bytes) const;
  void ClearForNextBoot();

  uint64_t AllocateTable(uint64_t bytes);
  uint64_t Twin(Side &side, uint64_t host, const Layout &layout);
  uint64_t ModulePpiTwin(Side &side, uint64_t guest, const Layout &layout);
  uint64_t ToGuest(Side &side, uint64_t host);
  void BuildPeiServices();
  void BuildSystemTable();
  void RefreshSystemTable();

  void RunStub(Side &side, Emulator &e, HostFunction function, const Slot &slot);
  uint64_t InstallPpiList(Side &side, Emulator &e, uint64_t list, HostFunction install,
                          uint64_t services);
  uint64_t NotifyPpiList(Side &side, Emulator &e, uint64_t list, HostFunction notify,
                         uint64_t services);
  bool ValidPointer(uint64_t guest, uint64_t bytes) const;
  EFI_GUID *GuidCopy(uint64_t guest);
  // Whether a pointer the image handed a service reaches outside what it may hand over (to be
  // written: what the firmware owns); stops the run when it does.
  bool BadArgument(Emulator &e, const Slot &slot, uint64_t value, uint64_t bytes,
                   bool written = false);

  [[noreturn]] void Leave();
  void AddFinding(const std::string &kind, uint64_t address, const std::string &detail);
  std::string Where(uint64_t address) const;
  GdbStub::Attachment GdbAttachment(const Side &side);

  Boot &boot_;
  std::shared_ptr<const ImageFile> pei_file_;
  std::shared_ptr<const ImageFile> dxe_file_;
  std::shared_ptr<GdbStub> gdb_;
  std::shared_ptr<CodeCoverage> coverage_;
  bool whole_waits_;
  std::shared_ptr<KeptEngines> engines_;
  std::unique_ptr<LowMemory> region_;
  uint64_t layout_ = 0;
  uint64_t tables_used_ = 0;
  Side pei_;
  Side dxe_;
  uint64_t system_table_twin_ = 0;
  uint64_t boot_services_twin_ = 0;
  uint64_t scratch_ = 0;
  unsigned scratch_depth_ = 0;
  std::optional<BootEnd> pending_end_;
  // The boot is being ended for a finding already recorded.
  bool end_found_ = false;
  std::optional<std::pair<uint64_t, std::string>> hang_at_;  // address, instruction
  std::vector<ModuleFinding> findings_;
  std::set<std::pair<std::string, uint64_t>> written_from_;  // (image, pc) of each write found
};

ImageRunner::ImageRunner(Boot &boot, std::shared_ptr<const ImageFile> pei,
                         std::shared_ptr<const ImageFile> dxe, ImageRunOptions options,
                         std::shared_ptr<KeptEngines> engines)
    : boot_(boot),
      pei_file_(std::move(pei)),
      dxe_file_(std::move(dxe)),
      gdb_(std::move(options.gdb)),
      coverage_(std::move(options.coverage)),
      whole_waits_(options.whole_waits),
      engines_(std::move(engines)) {
  if (engines_->region) {
    region_ = std::move(engines_->region);
    layout_ = engines_->layout;
  } else {
    region_ = std::make_unique<LowMemory>(kRegionSize);
    void *block = region_->Allocate(kLayoutSize + kPage);
    if (!block) throw std::runtime_error("no firmware memory for the images");
    layout_ = PageUp(reinterpret_cast<uint64_t>(block));
  }
  Load(pei_, *pei_file_, kPeiImage, kPeiImageRoom, kPeiStubs, kPeiStack, kPeiStackSize, true);
  Load(dxe_, *dxe_file_, kDxeImage, kDxeImageRoom, kDxeStubs, kDxeStack, kDxeStackSize, false);
  scratch_ = AllocateTable(kScratchFrames * kScratchFrameSlots * sizeof(uint64_t));
  BuildPeiServices();
  BuildSystemTable();
  // The boot ends deep inside a device model: first out of the emulators, then off the
  // firmware stack.
  boot_.Context().before_leaving = [this](const BootEnd &reason) {
    pending_end_ = reason;
    // A model that caught the images doing what would fault on hardware (a bad pointer, a token
    // of the wrong width) ends the boot from a service: that is a finding of the images too.
    if (reason.kind == BootEnd::kFault && !end_found_) {
      std::string caller = ServiceCaller();
      findings_.push_back(
          {"fault", caller.empty() ? "the platform" : caller, reason.detail, boot_.CurrentPhase()});
    }
    end_found_ = false;
    // A bound of the boot that ran out in a device model or service: where the image was.
    if (Emulator *innermost = Emulator::Innermost(); innermost && reason.kind == BootEnd::kHang) {
      uint64_t pc = innermost->ProgramCounter();
      hang_at_ = std::pair{pc, innermost->DescribeInstruction(pc)};
    }
    Emulator::UnwindForBootEnd();
  };
}

ImageRunner::~ImageRunner() {
  boot_.Context().before_leaving = nullptr;
  if (coverage_)
    for (Side *side : {&pei_, &dxe_})
      if (side->emulator)
        coverage_->AddLog(side->name, side->base, side->size, side->emulator->TakeBlockLog());
  if (gdb_)
    for (Side *side : {&pei_, &dxe_})
      if (side->emulator) gdb_->Release(*side->emulator);
  // A processor gdb did not hold waits for the next boot, with its translated code.
  for (Side *side : {&pei_, &dxe_}) {
    if (!side->emulator || (gdb_ && gdb_->Target().Debugs(!side->is32))) continue;
    LowMemory &pool = boot_.machine.Memory();
    engines_->side[side->is32 ? 0 : 1] =
        KeptEngine{std::move(side->emulator), std::move(side->sites),
                   KeptEngine::Where{layout_, pool.Base(), pool.Size(), BoardStackPages()}};
  }
  ClearForNextBoot();
  engines_->region = std::move(region_);
  engines_->layout = layout_;
}

// What a boot may have written in the region, cleared: the tables it used and both stacks. The
// images are loaded again and the stub pages written again by the next boot, and nothing else
// of the region is written (the platform takes no pointer into it, InRegionPart).
void ImageRunner::ClearForNextBoot() {
  std::memset(reinterpret_cast<void *>(layout_ + kTables), 0, tables_used_);
  std::memset(reinterpret_cast<void *>(layout_ + kPeiStack), 0, kPeiStackSize);
  std::memset(reinterpret_cast<void *>(layout_ + kDxeStack), 0, kDxeStackSize);
}

void ImageRunner::Load(Side &side, const ImageFile &file, uint64_t image_offset, uint64_t room,
                       uint64_t stubs, uint64_t stack, uint64_t stack_size, bool is32) {
  side.file = &file;
  side.name = file.pe.Name().substr(file.pe.Name().rfind('/') + 1);
  side.name = side.name.substr(0, side.name.rfind('.'));
  side.is32 = is32;
  side.base = layout_ + image_offset;
  side.size = file.pe.SizeOfImage();
  if (side.size > room)
    throw std::runtime_error(side.name + ": image larger than its room in firmware memory");
  file.pe.Load(reinterpret_cast<uint8_t *>(side.base), side.base);
  side.stack_bottom = layout_ + stack;
  side.stack_top = side.stack_bottom + stack_size;

  Machine &machine = boot_.machine;
  bool debugged = gdb_ && gdb_->Target().Debugs(!is32);
  LowMemory &pool = machine.Memory();
  KeptEngine::Where where{layout_, pool.Base(), pool.Size(), BoardStackPages()};
  std::optional<KeptEngine> &kept = engines_->side[is32 ? 0 : 1];
  if (!debugged && kept && kept->where == where) {
    side.emulator = std::move(kept->emulator);
    side.sites = std::move(kept->sites);
    kept.reset();
    side.emulator->Reuse(machine);
    side.emulator->ReplaceWriteChecks(WriteCheckFor(side));
    side.emulator->KeepBlockLog(coverage_ != nullptr);
    return;
  }
  side.emulator =
      std::make_unique<Emulator>(is32 ? Emulator::Mode::k32 : Emulator::Mode::k64, machine);
  Emulator &e = *side.emulator;
  // gdb's hook goes first, so that it stops before an instruction site's hook does the work.
  if (debugged) gdb_->Attach(e, GdbAttachment(side));
  e.SetStubPage(layout_ + stubs, reinterpret_cast<uint8_t *>(layout_ + stubs), kPage);
  MapImage(side);
  e.Map(side.stack_bottom, stack_size, reinterpret_cast<void *>(side.stack_bottom),
        UC_PROT_READ | UC_PROT_WRITE);
  e.SetStack(side.stack_bottom, side.stack_top);
  e.Map(layout_ + kTables, kTablesSize, reinterpret_cast<void *>(layout_ + kTables),
        UC_PROT_READ | UC_PROT_WRITE);
  // The pool, but not the board's own stack in it: its frames are the host's, and nothing of the
  // images may reach them.
  auto [hidden_from, hidden_to] = BoardStackPages();
  for (auto [from, to] :
       {std::pair{pool.Base(), hidden_from}, std::pair{hidden_to, pool.Base() + pool.Size()}})
    if (to > from)
      e.Map(from, to - from, reinterpret_cast<void *>(from), UC_PROT_READ | UC_PROT_WRITE);

  SiteOptions options;
  options.is64 = !is32;
  options.whole_waits = whole_waits_ && !debugged;
  if (file.sites_move) {
    side.sites = file.sites[options.whole_waits];
    for (Site &site : side.sites) site.address += side.base - file.sites_base;
  } else {
    side.sites = FindSites(reinterpret_cast<const uint8_t *>(side.base), side.base,
                           FunctionsOf(file, side.base), options);
  }
  e.AddSites(side.sites);
  e.CountWith(&file.instructions, side.base);
  e.KeepBlockLog(coverage_ != nullptr);
  WatchWrites(side);
}

// Pages take the permissions of the sections on them (the headers are read-only); the PEI
// image's sections share pages, so its pages are readable and executable, and it has no
// writable section.
void ImageRunner::MapImage(Side &side) {
  const PeImage &pe = side.file->pe;
  uint64_t pages = PageUp(side.size) / kPage;
  std::vector<uint32_t> permissions(pages, UC_PROT_READ);
  for (const PeSection &s : pe.Sections()) {
    uint32_t p =
        UC_PROT_READ | (s.Executable() ? UC_PROT_EXEC : 0) | (s.Writable() ? UC_PROT_WRITE : 0);
    for (uint64_t page = s.rva / kPage;
         page < PageUp(uint64_t{s.rva} + s.Size()) / kPage && page < pages; ++page)
      permissions[page] |= p;
  }
  for (uint64_t first = 0; first < pages;) {
    uint64_t last = first;
    while (last + 1 < pages && permissions[last + 1] == permissions[first]) ++last;
    uint64_t at = side.base + first * kPage;
    side.emulator->Map(at, (last - first + 1) * kPage, reinterpret_cast<void *>(at),
                       permissions[first]);
    first = last + 1;
  }
}

// Writes into pool memory and into the tables of the images' region are checked. The rest of
// the region needs no watch: the image's own writable sections and its stack are its own, and
// everything else is read-only or not mapped at all, so a write there faults.
void ImageRunner::WatchWrites(Side &side) {
  LowMemory &pool = boot_.machine.Memory();
  side.emulator->WatchWrites(pool.Base(), pool.Base() + pool.Size(), WriteCheckFor(side));
  side.emulator->WatchWrites(layout_ + kTables, layout_ + kTables + kTablesSize,
                             WriteCheckFor(side));
}

Emulator::WriteCheck ImageRunner::WriteCheckFor(Side &side) {
  Side *s = &side;
  return [this, s](uint64_t address, unsigned bytes, Emulator &e) {
    return CheckWrite(*s, address, bytes, e);
  };
}

ImageRunner::PoolUse ImageRunner::PoolUseOf(uint64_t address, uint64_t bytes) const {
  auto [stack_from, stack_to] = BoardStackPages();
  if (address < stack_to && address + bytes > stack_from) return PoolUse::kPlatform;
  // Under AddressSanitizer, a poisoned part of a block (a red zone) holds nothing.
  if (REGION_POISONED(reinterpret_cast<void *>(address), bytes)) return PoolUse::kOutside;
  // PEI's pool and the board's room are arenas inside blocks of their own, all the firmware's.
  for (const LowMemory *inner : {&boot_.pei->Memory(), &boot_.Context().Room()})
    if (inner->BlockHolding(address, bytes)) return PoolUse::kData;
  const auto *block = boot_.machine.Memory().BlockHolding(address, bytes);
  if (!block) return PoolUse::kOutside;
  // What of those two blocks no allocation of theirs holds.
  uint64_t stack = boot_.Context().StackBegin();
  if (block->first == reinterpret_cast<uint64_t>(boot_.pei->Memory().Base()) ||
      (block->first <= stack && stack - block->first < block->second.size))
    return PoolUse::kOutside;
  if (LowMemory::IsServiceTable(block->second.tag)) return PoolUse::kPlatform;
  return block->second.tag == LowMemory::kFirmwareDataTag ? PoolUse::kData : PoolUse::kRecord;
}

// Of the images' region only the tables are watched, and a write there is the image's mistake;
// in pool memory, a write outside the firmware's blocks is. A write into the platform's own
// memory (its tables and records, the board's stack) is refused: it ends the boot, and nothing
// of the platform changes.
bool ImageRunner::CheckWrite(Side &side, uint64_t address, unsigned bytes, Emulator &e) {
  PoolUse use = InRegion(address) ? PoolUse::kOutside : PoolUseOf(address, bytes);
  if (use == PoolUse::kData) return true;
  uint64_t pc = e.WritingInstruction(address);
  if (use == PoolUse::kPlatform || use == PoolUse::kRecord) {
    e.StopRun({"fault", pc, e.DescribeInstruction(pc),
               fmt::format("a write of {} bytes at 0x{:X}, into the platform's own memory", bytes,
                           address)});
    return false;
  }
  if (!written_from_.insert({side.name, pc}).second) return true;  // one finding per instruction
  AddFinding("write outside the image, its stack and its pools", pc,
             fmt::format("{} bytes written at 0x{:X}", bytes, address));
  return true;
}

// A descriptor's GUID as the platform reads it: copied into the tables, where it is aligned as a
// GUID must be (an image may place it anywhere); nullptr when the image's pointer reaches no
// firmware memory.
EFI_GUID *ImageRunner::GuidCopy(uint64_t guest) {
  if (guest == 0 || !ValidPointer(guest, sizeof(EFI_GUID))) return nullptr;
  auto *copy = reinterpret_cast<EFI_GUID *>(AllocateTable(sizeof(EFI_GUID)));
  std::memcpy(copy, reinterpret_cast<const void *>(guest), sizeof(EFI_GUID));
  return copy;
}

bool ImageRunner::ValidPointer(uint64_t guest, uint64_t bytes) const {
  return guest == 0 || Holds(guest, bytes, false);
}

// The parts of the images' region that hold something: the stub pages, the tables, each image
// and each stack. A pointer into the rest points at nothing the images may hand the platform.
bool ImageRunner::InRegionPart(uint64_t address, uint64_t bytes) const {
  const std::pair<uint64_t, uint64_t> parts[] = {
      {kPeiStubs, kPage},        {kDxeStubs, kPage},     {kTables, kTablesSize},
      {kPeiImage, pei_.size},    {kDxeImage, dxe_.size}, {kPeiStack, kPeiStackSize},
      {kDxeStack, kDxeStackSize}};
  uint64_t offset = address - layout_;
  for (const auto &[start, size] : parts)
    if (offset >= start && bytes <= size && offset - start <= size - bytes) return true;
  return false;
}

uint64_t *ImageRunner::ScratchFrame() {
  if (scratch_depth_ == kScratchFrames) return nullptr;
  auto *frame = reinterpret_cast<uint64_t *>(scratch_) + kScratchFrameSlots * scratch_depth_++;
  std::memset(frame, 0, kScratchFrameSlots * sizeof(uint64_t));
  return frame;
}

uint64_t ImageRunner::AllocateTable(uint64_t bytes) {
  bytes = (bytes + 15) & ~uint64_t{15};
  if (tables_used_ + bytes > kTablesSize)
    throw std::runtime_error("no room left for the images' tables");
  uint64_t at = layout_ + kTables + tables_used_;
  tables_used_ += bytes;
  std::memset(reinterpret_cast<void *>(at), 0, bytes);
  return at;
}

// The table an image sees in place of a platform table: the same slots in the image's layout,
// each service a stub that calls the platform's function in the table it came from.
uint64_t ImageRunner::Twin(Side &side, uint64_t host, const Layout &layout) {
  unsigned word = side.PointerBytes();
  auto host_offsets = SlotOffsets(layout, 8);
  auto guest_offsets = SlotOffsets(layout, word);
  uint64_t twin = AllocateTable(LayoutSize(layout, word));
  for (size_t i = 0; i < layout.slots.size(); ++i) {
    const Slot &slot = layout.slots[i];
    uint64_t from = host + host_offsets[i], to = twin + guest_offsets[i];
    switch (slot.kind) {
      case Slot::kBytes:
        std::memcpy(reinterpret_cast<void *>(to), reinterpret_cast<const void *>(from), slot.bytes);
        break;
      case Slot::kPointer:
      case Slot::kUintn:
        Write(to, word, Read(from, 8));
        break;
      case Slot::kFunction: {
        // The platform's function, taken now: a table in firmware memory is never read again
        // for where to call.
        auto function = reinterpret_cast<HostFunction>(Read(from, 8));
        if (!function) break;
        Side *s = &side;
        uint64_t stub = side.emulator->AddStub(
            [this, s, function, &slot](Emulator &e) { RunStub(*s, e, function, slot); });
        Write(to, word, stub);
        break;
      }
    }
  }
  side.Pair(host, twin);
  return twin;
}

// The host's view of a PPI the PEI image installs: the same entries, pointer-wide, each still
// the image's address (the platform's calls go through CallModule to the image).
uint64_t ImageRunner::ModulePpiTwin(Side &side, uint64_t guest, const Layout &layout) {
  auto host_offsets = SlotOffsets(layout, 8);
  auto guest_offsets = SlotOffsets(layout, 4);
  if (!ValidPointer(guest, LayoutSize(layout, 4))) return guest;
  uint64_t twin = AllocateTable(LayoutSize(layout, 8));
  for (size_t i = 0; i < layout.slots.size(); ++i)
    Write(twin + host_offsets[i], 8, Read(guest + guest_offsets[i], 4));
  side.Pair(twin, guest);
  return twin;
}

// What the image sees in place of a platform pointer: the twin of a table that has one (built
// when first needed), else the pointer itself.
uint64_t ImageRunner::ToGuest(Side &side, uint64_t host) {
  if (host == 0) return 0;
  auto it = side.to_guest.find(host);
  if (it != side.to_guest.end()) return it->second;
  if (side.is32) {
    for (const auto &p : boot_.pei->Ppis()) {
      if (reinterpret_cast<uint64_t>(p.ppi) == host) {
        if (const Layout *layout = PlatformPpiLayout(p.guid)) return Twin(side, host, *layout);
        return host;
      }
      if (reinterpret_cast<uint64_t>(p.descriptor) == host) {
        // A 32-bit copy of a platform's descriptor.
        uint64_t copy = AllocateTable(12);
        Write(copy, 4, p.descriptor->Flags);
        Write(copy + 4, 4, reinterpret_cast<uint64_t>(p.descriptor->Guid));
        Write(copy + 8, 4, ToGuest(side, reinterpret_cast<uint64_t>(p.ppi)));
        side.Pair(host, copy);
        return copy;
      }
    }
  } else {
    for (const auto &p : boot_.dxe->Protocols())
      if (reinterpret_cast<uint64_t>(p.interface) == host) {
        if (const Layout *layout = PlatformProtocolLayout(p.guid)) return Twin(side, host, *layout);
        return host;
      }
  }
  return host;
}

// The PEI services table in the IA-32 layout, the pointer to it, and that pointer's address in
// the four bytes below the IDT, where the image looks for it.
void ImageRunner::BuildPeiServices() {
  uint64_t host_pointer = reinterpret_cast<uint64_t>(boot_.pei->Services());
  uint64_t host_table = Read(host_pointer, 8);
  uint64_t table = Twin(pei_, host_table, PeiServicesLayout());
  uint64_t pointer = AllocateTable(4);
  Write(pointer, 4, table);
  pei_.Pair(host_pointer, pointer);
  uint64_t idt = boot_.machine.Cpu().idt_base;
  Write(idt - 4, 4, pointer);
}

// The system table is the platform's own in the image's layout; only its boot services are
// stubs. It is copied anew before every call, as the platform may add configuration tables.
void ImageRunner::BuildSystemTable() {
  uint64_t host_services = reinterpret_cast<uint64_t>(boot_.dxe->SystemTable()->BootServices);
  boot_services_twin_ = Twin(dxe_, host_services, BootServicesLayout());
  system_table_twin_ = AllocateTable(sizeof(EFI_SYSTEM_TABLE));
  dxe_.Pair(reinterpret_cast<uint64_t>(boot_.dxe->SystemTable()), system_table_twin_);
  RefreshSystemTable();
}

void ImageRunner::RefreshSystemTable() {
  auto *twin = reinterpret_cast<EFI_SYSTEM_TABLE *>(system_table_twin_);
  *twin = *boot_.dxe->SystemTable();
  twin->BootServices = reinterpret_cast<EFI_BOOT_SERVICES *>(boot_services_twin_);
}

uint64_t ImageRunner::Call(uint64_t function, std::span<const uint64_t> args,
                           unsigned result_bytes) {
  Side *side = pei_.Holds(function) ? &pei_ : dxe_.Holds(function) ? &dxe_ : nullptr;
  if (!side) {
    findings_.push_back({"fault", fmt::format("0x{:X}", function),
                         "the platform called an address in neither image", boot_.CurrentPhase()});
    end_found_ = true;
    boot_.Context().End(
        {BootEnd::kFault, fmt::format("call to 0x{:X}, in neither image", function)});
  }
  // An array: the boot can end inside the call, and this frame with it.
  std::array<uint64_t, 8> guest{};
  if (args.size() > guest.size())
    throw std::logic_error("a module call with more than eight arguments");
  for (size_t i = 0; i < args.size(); ++i) {
    guest[i] = ToGuest(*side, args[i]);
    if (side->is32 && guest[i] > 0xFFFFFFFFu) {
      AddFinding("fault", function,
                 fmt::format("argument 0x{:X} does not fit the IA-32 image", guest[i]));
      end_found_ = true;
      boot_.Context().End(
          {BootEnd::kFault, findings_.back().where + ": " + findings_.back().detail});
    }
  }
  if (side == &dxe_) RefreshSystemTable();
  auto result =
      side->emulator->Call(function, std::span<const uint64_t>(guest.data(), args.size()));
  if (!result) Leave();
  if (!side->emulator->ConventionBreak().empty())
    AddFinding("calling convention", function, side->emulator->ConventionBreak());
  uint64_t v = *result;
  if (side->is32) v = result_bytes == 8 ? StatusToHost(v) : v & 0xFFFFFFFFu;
  if (result_bytes && result_bytes < 8) v &= (1ull << (8 * result_bytes)) - 1;
  return v;
}

// A run stopped: the boot ends, for the reason a device model gave (a reset, a halt) or for
// what the processor ran into.
void ImageRunner::Leave() {
  // The strings go into the BootEnd before End: End leaves this frame behind for good.
  BootEnd end;
  if (Emulator::Unwinding() && pending_end_) {
    end = std::move(*pending_end_);
    pending_end_.reset();
    if (hang_at_) {
      AddFinding("hang", hang_at_->first, end.detail + "; " + hang_at_->second);
      end.detail = fmt::format("hang at {}: {}", findings_.back().where, end.detail);
      hang_at_.reset();
    }
  } else if (!Emulator::Stopped()) {
    end = {BootEnd::kFault, "the emulated processor stopped for no reason"};
  } else {
    const Stop &stop = *Emulator::Stopped();
    AddFinding(stop.kind, stop.address,
               stop.instruction.empty() ? stop.detail : stop.detail + "; " + stop.instruction);
    end = {stop.kind == "hang" ? BootEnd::kHang : BootEnd::kFault,
           fmt::format("{} at {}: {}", stop.kind, findings_.back().where, findings_.back().detail)};
  }
  end_found_ = true;
  boot_.Context().End(std::move(end));
}

std::string ImageRunner::FunctionAt(uint64_t address) const {
  for (const Side *side : {&pei_, &dxe_}) {
    if (!side->Holds(address)) continue;
    const MapPiece *piece = side->file->map.PieceAt(static_cast<uint32_t>(address - side->base));
    if (piece && piece->rva == address - side->base) return FunctionName(piece->symbol);
  }
  return "";
}

// What gdb's stub is told of a processor it holds: where the image lies, its functions, and the
// board's view of the boot for the monitor commands.
GdbStub::Attachment ImageRunner::GdbAttachment(const Side &side) {
  GdbStub::Attachment a;
  a.entry = side.base + side.file->pe.EntryRva();
  a.base = side.base;
  for (const PeSection &s : side.file->pe.Sections())
    a.sections.push_back({s.name, side.base + s.rva});
  a.functions = FunctionsOf(*side.file, side.base);
  Boot &boot = boot_;
  a.board.phase = [&boot] {
    return fmt::format("{}, at {:.6f} ms of virtual time\n",
                       boot.CurrentPhase().empty() ? "no phase" : boot.CurrentPhase(),
                       static_cast<double>(boot.machine.NowNs()) / 1e6);
  };
  a.board.tokens = [&boot] {
    std::string out;
    for (const auto &[token, value] : boot.tokens.Values()) {
      const TokenInfo *info = FindToken(token);
      out +=
          fmt::format("{:>5} 0x{:x}{}{}\n", token, value, info ? "  " : "", info ? info->name : "");
    }
    return out.empty() ? std::string("no token has a value yet\n") : out;
  };
  a.board.boot = [&boot] {
    return fmt::format(
        "boot {} of the run{}\n", boot.index,
        boot.index ? fmt::format(" (after {} reset{})", boot.index, boot.index == 1 ? "" : "s")
                   : "");
  };
  a.board.function_at =
      [this](uint64_t address) -> std::optional<std::pair<std::string, uint64_t>> {
    for (const Side *s : {&pei_, &dxe_})
      if (s->Holds(address))
        if (const MapPiece *piece = s->file->map.PieceAt(static_cast<uint32_t>(address - s->base)))
          return std::pair{FunctionName(piece->symbol), s->base + piece->rva};
    return std::nullopt;
  };
  return a;
}

std::string ImageRunner::Where(uint64_t address) const {
  for (const Side *side : {&pei_, &dxe_}) {
    if (!side->Holds(address)) continue;
    uint32_t rva = static_cast<uint32_t>(address - side->base);
    std::string where = fmt::format("{}+0x{:X}", side->name, rva);
    if (const MapPiece *piece = side->file->map.PieceAt(rva))
      where += fmt::format(" ({}+0x{:X})", FunctionName(piece->symbol), rva - piece->rva);
    return where;
  }
  if (address >= layout_ + kPeiStubs && address < layout_ + kPeiStubs + kPage)
    return "the PEI image's stub page";
  if (address >= layout_ + kDxeStubs && address < layout_ + kDxeStubs + kPage)
    return "the DXE image's stub page";
  return fmt::format("0x{:X}", address);
}

void ImageRunner::AddFinding(const std::string &kind, uint64_t address, const std::string &detail) {
  findings_.push_back({kind, Where(address), detail, boot_.CurrentPhase()});
}

bool ImageRunner::BadArgument(Emulator &e, const Slot &slot, uint64_t value, uint64_t bytes,
                              bool written) {
  if (value == 0 || Holds(value, bytes, written)) return false;
  e.StopRun({"fault", ServiceSite(e), "",
             fmt::format("{} was handed 0x{:X}, which points at {}", slot.name, value,
                         written && Holds(value, bytes, false)
                             ? "the platform's own memory, not the firmware's to write"
                             : "no firmware memory")});
  return true;
}

// A call out of an image: the arguments by the image's convention, converted to the host's,
// the platform's function, and its results converted back.
void ImageRunner::RunStub(Side &side, Emulator &e, HostFunction function, const Slot &slot) {
  const char *signature = slot.signature;
  char result_kind = signature[0];
  const char *kinds = signature + 2;
  uint64_t raw[8] = {}, host[8] = {}, before[8] = {};
  uint64_t *temp = ScratchFrame();
  if (!temp) {
    e.StopRun({"fault", ServiceSite(e), "",
               fmt::format("{} was called with {} calls out of the images in progress", slot.name,
                           kScratchFrames)});
    return;
  }
  struct Release {
    unsigned &depth;
    ~Release() { --depth; }
  } release{scratch_depth_};
  unsigned count = static_cast<unsigned>(std::strlen(kinds));
  unsigned stack_slot = 0;
  for (unsigned i = 0; i < count; ++i) {
    char kind = kinds[i];
    if (side.is32) {
      raw[i] = e.StackSlot32(stack_slot++);
      if (kind == 'q') raw[i] |= uint64_t{e.StackSlot32(stack_slot++)} << 32;
    } else {
      raw[i] = e.Argument(i);
    }
    switch (kind) {
      case 'b':
        host[i] = raw[i] & 0xFF;
        break;
      case 'w':
        host[i] = raw[i] & 0xFFFF;
        break;
      case 'd':
        host[i] = raw[i] & 0xFFFFFFFFu;
        break;
      case 'n':
        host[i] = side.is32 ? raw[i] & 0xFFFFFFFFu : raw[i];
        break;
      case 'q':
      case 'h':
        host[i] = raw[i];
        break;
      case 'T':
        // An interface (This, the services pointer): the image's twin stands for the
        // platform's table.
        if (BadArgument(e, slot, raw[i], 1)) return;
        host[i] = side.ToHost(raw[i]);
        break;
      case 'p':
        // Data, as the image placed it: a twin handed as data stays the image's own memory.
        if (BadArgument(e, slot, raw[i], 1)) return;
        host[i] = raw[i];
        break;
      // What the service reads and writes in place through a pointer of the image's goes
      // through a slot of the frame: the image's pointer may be misaligned, and is written
      // back only where the image may write.
      case 'N':
      case 'D':
      case 'O': {
        unsigned bytes = kind == 'D' ? 4 : side.PointerBytes();
        if (BadArgument(e, slot, raw[i], bytes, true)) return;
        if (raw[i]) {
          temp[i] = before[i] = Read(raw[i], bytes);
          host[i] = reinterpret_cast<uint64_t>(&temp[i]);
        }
        break;
      }
      case 'G':
        // A GUID, read where the image placed it, handed over as an aligned copy.
        if (BadArgument(e, slot, raw[i], sizeof(EFI_GUID))) return;
        if (raw[i]) {
          std::memcpy(&temp[kScratchSlots + 2 * i], reinterpret_cast<const void *>(raw[i]),
                      sizeof(EFI_GUID));
          host[i] = reinterpret_cast<uint64_t>(&temp[kScratchSlots + 2 * i]);
        }
        break;
    }
  }
  uint64_t result;
  if (slot.special == Slot::kInstallPpi)
    result = InstallPpiList(side, e, raw[1], function, host[0]);
  else if (slot.special == Slot::kNotifyPpi)
    result = NotifyPpiList(side, e, raw[1], function, host[0]);
  else
    result = function(host[0], host[1], host[2], host[3], host[4], host[5], host[6], host[7]);
  if (e.Stopped()) return;  // a list the image handed over was broken
  for (unsigned i = 0; i < count; ++i) {
    if ((kinds[i] == 'N' || kinds[i] == 'D') && raw[i] && temp[i] != before[i])
      Write(raw[i], kinds[i] == 'D' ? 4 : side.PointerBytes(), temp[i]);
    if (kinds[i] == 'O' && raw[i] && temp[i] != before[i]) {
      uint64_t g = ToGuest(side, temp[i]);
      if (side.is32 && g > 0xFFFFFFFFu) {
        e.StopRun(
            {"fault", ServiceSite(e), "",
             fmt::format("{} returned 0x{:X}, which the IA-32 image cannot hold", slot.name, g)});
        return;
      }
      Write(raw[i], side.PointerBytes(), g);
    }
  }
  switch (result_kind) {
    case 's':
      result = side.is32 ? StatusToGuest32(result) : result;
      break;
    case 'b':
      result &= 0xFF;
      break;
    case 'w':
      result &= 0xFFFF;
      break;
    case 'd':
      result &= 0xFFFFFFFFu;
      break;
    case 'n':
      result = side.is32 ? result & 0xFFFFFFFFu : result;
      break;
    default:
      break;
  }
  e.Return(result);
}

// InstallPpi with a list of 32-bit descriptors: the platform gets pointer-wide copies; a PPI
// whose layout is known (the board-hook PPI) gets a host view whose entries lead back into the
// image.
uint64_t ImageRunner::InstallPpiList(Side &side, Emulator &e, uint64_t list, HostFunction install,
                                     uint64_t services) {
  if (list == 0) return install(services, 0, 0, 0, 0, 0, 0, 0);
  uint64_t host = AllocateTable(kMaxDescriptors * sizeof(EFI_PEI_PPI_DESCRIPTOR));
  for (unsigned i = 0;; ++i) {
    uint64_t d = list + 12 * i;
    if (i == kMaxDescriptors || !ValidPointer(d, 12)) {
      e.StopRun({"fault", ServiceSite(e), "", "InstallPpi was handed a list without an end"});
      return 0;
    }
    auto *out = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(host) + i;
    out->Flags = static_cast<UINTN>(Read(d, 4));
    out->Guid = GuidCopy(Read(d + 4, 4));
    if (!out->Guid) {
      e.StopRun({"fault", ServiceSite(e), "", "InstallPpi was handed a descriptor without a GUID"});
      return 0;
    }
    uint64_t ppi = Read(d + 8, 4);
    uint64_t host_ppi = side.ToHost(ppi);
    if (ppi != 0 && host_ppi == ppi)
      if (const Layout *layout = ModulePpiLayout(*out->Guid)) {
        // The platform calls into a PPI of the module's: it must be the module's memory.
        if (!ValidPointer(ppi, LayoutSize(*layout, 4))) {
          e.StopRun({"fault", ServiceSite(e), "",
                     fmt::format("InstallPpi was handed {} at 0x{:X}, which points at no firmware "
                                 "memory",
                                 GuidName(*out->Guid), ppi)});
          return 0;
        }
        host_ppi = ModulePpiTwin(side, ppi, *layout);
      }
    out->Ppi = reinterpret_cast<VOID *>(host_ppi);
    side.Pair(reinterpret_cast<uint64_t>(out), d);
    if (out->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return install(services, host, 0, 0, 0, 0, 0, 0);
}

// NotifyPpi with a list of 32-bit notify descriptors: pointer-wide copies whose Notify is the
// image's function, which the PEI core calls through CallModule.
uint64_t ImageRunner::NotifyPpiList(Side &side, Emulator &e, uint64_t list, HostFunction notify,
                                    uint64_t services) {
  if (list == 0) return notify(services, 0, 0, 0, 0, 0, 0, 0);
  uint64_t host = AllocateTable(kMaxDescriptors * sizeof(EFI_PEI_NOTIFY_DESCRIPTOR));
  for (unsigned i = 0;; ++i) {
    uint64_t d = list + 12 * i;
    if (i == kMaxDescriptors || !ValidPointer(d, 12)) {
      e.StopRun({"fault", ServiceSite(e), "", "NotifyPpi was handed a list without an end"});
      return 0;
    }
    auto *out = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(host) + i;
    out->Flags = static_cast<UINTN>(Read(d, 4));
    out->Guid = GuidCopy(Read(d + 4, 4));
    if (!out->Guid) {
      e.StopRun({"fault", ServiceSite(e), "", "NotifyPpi was handed a descriptor without a GUID"});
      return 0;
    }
    out->Notify = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(Read(d + 8, 4));
    side.Pair(reinterpret_cast<uint64_t>(out), d);
    if (out->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return notify(services, host, 0, 0, 0, 0, 0, 0);
}

}  // namespace

FirmwareImages::FirmwareImages(const std::string &folder)
    : pei_(ReadImage(folder, "BoardDetectPei", PeImage::kMachineIa32)),
      dxe_(ReadImage(folder, "BoardPolicyDxe", PeImage::kMachineX64)) {}

ImageRunnerFactory FirmwareImages::Factory(ImageRunOptions options) const {
  auto pei = pei_;
  auto dxe = dxe_;
  auto engines = std::make_shared<KeptEngines>();
  return [pei, dxe, options, engines](Boot &boot) -> std::unique_ptr<ModuleRunner> {
    return std::make_unique<ImageRunner>(boot, pei, dxe, options, engines);
  };
}

}  // namespace sim::cpu
