#include "sim/cpu/gdb_stub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "sim/cpu/debug_frame.h"
#include "sim/cpu/emulator.h"
#include "sim/cpu/gdb_monitor.h"
#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"

namespace sim::cpu {

namespace {

struct RegisterSlot {
  int uc_reg;
  unsigned bytes;
};

// The registers of gdb's 'g' packet, in its order, for i386 and for amd64: the general
// registers, the program counter, the flags and the segment registers. The x87 and SSE
// registers that follow in gdb's layout are left out; gdb shows them as unavailable (the
// firmware is built without them).
constexpr RegisterSlot kIa32Registers[] = {
    {UC_X86_REG_EAX, 4}, {UC_X86_REG_ECX, 4},    {UC_X86_REG_EDX, 4}, {UC_X86_REG_EBX, 4},
    {UC_X86_REG_ESP, 4}, {UC_X86_REG_EBP, 4},    {UC_X86_REG_ESI, 4}, {UC_X86_REG_EDI, 4},
    {UC_X86_REG_EIP, 4}, {UC_X86_REG_EFLAGS, 4}, {UC_X86_REG_CS, 4},  {UC_X86_REG_SS, 4},
    {UC_X86_REG_DS, 4},  {UC_X86_REG_ES, 4},     {UC_X86_REG_FS, 4},  {UC_X86_REG_GS, 4}};
constexpr RegisterSlot kX64Registers[] = {
    {UC_X86_REG_RAX, 8}, {UC_X86_REG_RBX, 8},    {UC_X86_REG_RCX, 8}, {UC_X86_REG_RDX, 8},
    {UC_X86_REG_RSI, 8}, {UC_X86_REG_RDI, 8},    {UC_X86_REG_RBP, 8}, {UC_X86_REG_RSP, 8},
    {UC_X86_REG_R8, 8},  {UC_X86_REG_R9, 8},     {UC_X86_REG_R10, 8}, {UC_X86_REG_R11, 8},
    {UC_X86_REG_R12, 8}, {UC_X86_REG_R13, 8},    {UC_X86_REG_R14, 8}, {UC_X86_REG_R15, 8},
    {UC_X86_REG_RIP, 8}, {UC_X86_REG_EFLAGS, 4}, {UC_X86_REG_CS, 4},  {UC_X86_REG_SS, 4},
    {UC_X86_REG_DS, 4},  {UC_X86_REG_ES, 4},     {UC_X86_REG_FS, 4},  {UC_X86_REG_GS, 4}};

std::span<const RegisterSlot> RegistersOf(bool is64) {
  if (is64) return kX64Registers;
  return kIa32Registers;
}

bool IsProgramCounter(int uc_reg) {
  return uc_reg == UC_X86_REG_EIP || uc_reg == UC_X86_REG_RIP;
}

// How often a running processor looks for gdb's interrupt (Ctrl-C), in instructions.
constexpr uint64_t kInstructionsPerInterruptPoll = 1 << 12;
// The most memory one 'm' packet reads: its reply must fit the packet size.
constexpr uint64_t kMaxMemoryReply = GdbPacketReader::kMaxPayload / 2;

std::string LittleEndianHex(uint64_t value, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) out += fmt::format("{:02x}", (value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

GdbStub::GdbStub(uint16_t port, GdbTarget target) : target_(std::move(target)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw GdbStubError(fmt::format("cannot open a socket: {}", strerror(errno)));
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only: gdb can write memory
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    std::string why = strerror(errno);
    close(listener_);
    throw GdbStubError(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, why));
  }
  port_ = ntohs(address.sin_port);
}

GdbStub::~GdbStub() {
  Disconnect();
  if (listener_ >= 0) close(listener_);
}

bool GdbTarget::Debugs(bool is64) const {
  return Module(is64) != nullptr;
}

const GdbModule *GdbTarget::Module(bool is64) const {
  for (const GdbModule &m : modules)
    if (m.is64 == is64) return &m;
  return nullptr;
}

std::string GdbTarget::Names() const {
  std::string names;
  for (const GdbModule &m : modules) names += (names.empty() ? "" : " and ") + m.name;
  return names;
}

void GdbStub::Attach(Emulator &emulator, Attachment attachment) {
  Held &held = held_[emulator.Is64()];
  held.stub = this;
  held.emulator = &emulator;
  held.module = target_.Module(emulator.Is64());
  held.attachment = std::move(attachment);
  held.frames = &FramesAt(held);
  held.shadow.Clear();
  if (!now_) Select(held);
  if (detached_ || killed_) return;
  uc_hook h;
  if (uc_hook_add(emulator.Engine(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(&OnCode), &held, 1,
                  0) != UC_ERR_OK ||
      (held.hooks.push_back(h), false) ||
      uc_hook_add(emulator.Engine(), &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                  reinterpret_cast<void *>(&OnMemory), &held, 1, 0) != UC_ERR_OK)
    throw GdbStubError("unicorn: cannot hook the processor for gdb");
  held.hooks.push_back(h);
  emulator.returned_hook = [this, &held](Emulator &e) {
    Select(held);
    Returned(e);
  };
}

// The processor whose hook runs now: what gdb's packets reach while it stands.
void GdbStub::Select(Held &held) {
  now_ = &held;
}

// Every boot loads the image at the same address: its frame rules are worked out once.
const FrameTable &GdbStub::FramesAt(const Held &held) {
  std::unique_ptr<FrameTable> &table = frames_[held.attachment.base];
  if (!table)
    table = std::make_unique<FrameTable>(
        FindFrameRules(reinterpret_cast<const uint8_t *>(held.attachment.base),
                       held.attachment.base, held.attachment.functions, held.emulator->Is64()));
  return *table;
}

void GdbStub::Release(Emulator &emulator) {
  Held &held = held_[emulator.Is64()];
  if (held.emulator != &emulator) return;
  for (uc_hook h : held.hooks) uc_hook_del(emulator.Engine(), h);
  held.hooks.clear();
  emulator.returned_hook = nullptr;
  held.emulator = nullptr;
}

void GdbStub::Finish(int exit_status) {
  if (connection_ >= 0 && !detached_) Send(fmt::format("W{:02x}", exit_status & 0xFF));
  if (!waited_ && !killed_)
    fmt::print(stderr, "boardsim: gdb: the run ended before {} ran; gdb was not waited for\n",
               target_.Names());
  Disconnect();
}

void GdbStub::OnCode(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto &held = *static_cast<Held *>(user);
  GdbStub &self = *held.stub;
  self.Select(held);
  self.at_sentinel_ = address == held.emulator->Sentinel();
  self.Visit(address);
}

// Accesses to a watched range stop the processor before the next instruction, as a hardware
// watchpoint does. While a replay looks for the last stop before a position, a watched access
// is a candidate: the stop is then at the instruction that made it.
void GdbStub::OnMemory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                       void *user) {
  GdbStub &self = *static_cast<Held *>(user)->stub;
  if (!self.points_.HasWatches() || self.detached_) return;
  auto hit = self.points_.Watched(address, static_cast<uint64_t>(size), type == UC_MEM_WRITE);
  if (!hit) return;
  if (!self.replaying_) {
    self.watch_hit_ = hit;
  } else if (self.request_.kind == ReplayRequest::kFindLast && !self.request_.any_instruction) {
    self.found_ = true;
    self.found_at_ = self.current_;
    self.found_reply_ = *hit;
  }
}

// A call has come back to the sentinel: its visit, unless the code hook saw the processor get
// there already (one visit a return, so that positions and the shadow stack count it once).
void GdbStub::Returned(Emulator &emulator) {
  if (std::exchange(at_sentinel_, false)) return;
  Visit(emulator.ProgramCounter());
}

// Every instruction the processor is about to run, and the sentinel as a call returns to it.
void GdbStub::Visit(uint64_t address) {
  if (detached_ || killed_) return;
  // The instruction the processor fetches again after gdb wrote code was counted already.
  if (refetch_at_) {
    bool again = *refetch_at_ == address;
    refetch_at_.reset();
    if (again) {
      uint8_t byte = 0;
      // An INT3 gdb wrote where the processor stands: a stop, as it would be on hardware.
      if (Processor()->DebuggerRead(address, &byte, 1) == 1 && byte == 0xCC) Stop(address, "S05");
      return;
    }
  }
  uint64_t here = position_++;
  current_ = here;
  bool stub = Processor()->InStubPage(address) && address != Processor()->Sentinel();
  CallFlow flow = CallFlow::kNone;
  uint8_t size = 0;
  if (!stub && now_->frames && address >= now_->attachment.base) {
    auto it = now_->frames->flow.find(static_cast<uint32_t>(address - now_->attachment.base));
    if (it != now_->frames->flow.end()) std::tie(flow, size) = it->second;
  }
  now_->shadow.Before(address, Processor()->CallDepth(), flow, size, stub);
  // The stub page is the platform's side of the calls out: its INT3 bytes never run.
  if (stub) return;
  if (!waited_) {
    if (address == now_->attachment.entry) FirstStop(address, here);
    return;
  }
  if (now_ != gdb_held_) return SwitchModule(address, here);
  if (replaying_) return Replaying(address, here);
  if (watch_hit_) {
    std::string reply = *watch_hit_;
    watch_hit_.reset();
    Stop(address, reply);
  } else if (stepping_ || points_.IsBreakpoint(address) || here >= stop_at_) {
    // monitor stop-at: the first instruction gdb can stop at from that position on.
    stop_at_ = UINT64_MAX;
    Stop(address, "S05");
  } else if (++instructions_since_poll_ >= kInstructionsPerInterruptPoll) {
    instructions_since_poll_ = 0;
    if (InterruptPending()) Stop(address, "S02");
  }
}

// The first stop: gdb connects, and the history reverse execution replays starts here.
void GdbStub::FirstStop(uint64_t address, uint64_t here) {
  WaitForGdb(address);
  if (detached_ || killed_) return;
  gdb_held_ = now_;
  StartHistory(address, here, "S05", /*announce=*/false);  // gdb asks why with '?' once connected
}

// With both modules, the other processor runs: gdb hears of it as a new program (an exec event,
// naming the module's frames file), which has it load that module's target description and
// resume. Reverse execution goes back to here: gdb cannot go back across a change of
// architecture.
void GdbStub::SwitchModule(uint64_t address, uint64_t here) {
  gdb_held_ = now_;
  std::string path = FramesPath(*now_->module);
  StartHistory(address, here, fmt::format("T05exec:{};", GdbHexOf(path)), /*announce=*/true);
}

// The history reverse execution replays starts here: this process becomes its keeper, and the
// process that goes on (or a replay of it) stops here with `reply`.
void GdbStub::StartHistory(uint64_t address, uint64_t here, const std::string &reply,
                           bool announce) {
  history_start_ = here;
  const ReplayRequest *request = GdbReplay::Keep();
  history_ = request != nullptr;
  if (request && request->kind != ReplayRequest::kNone) {
    BeginReplay(*request);
    return Replaying(address, here);
  }
  Stop(address, reply, announce);
}

void GdbStub::BeginReplay(const ReplayRequest &request) {
  request_ = request;
  replaying_ = true;
  found_ = false;
  points_.Replace(request.Breakpoints(), request.Watches());
  stepping_ = false;
  watch_hit_.reset();
}

// A replay runs silently up to its position. Looking for the last stop before it, it notes each
// candidate on the way, and at the position asks to go to the last one (or to where the history
// starts, when there was none).
void GdbStub::Replaying(uint64_t address, uint64_t here) {
  if (here < request_.position) {
    if (request_.kind == ReplayRequest::kFindLast &&
        (request_.any_instruction || points_.IsBreakpoint(address))) {
      found_ = true;
      found_at_ = here;
      found_reply_ = "S05";
    }
    return;
  }
  if (request_.kind == ReplayRequest::kFindLast) {
    ReplayRequest next = request_;
    next.kind = ReplayRequest::kGoTo;
    next.position = found_ ? found_at_ : history_start_;
    std::string reply = found_ ? found_reply_ : "T05replaylog:begin;";
    std::snprintf(next.reply, sizeof next.reply, "%s", reply.c_str());
    GdbReplay::Ask(next);
  }
  replaying_ = false;
  Stop(address, request_.reply);
}

// The first stop: the command file for gdb, then the wait for gdb to connect.
void GdbStub::WaitForGdb(uint64_t pc) {
  waited_ = true;
  if (!target_.script_path.empty()) WriteScript(pc);
  fmt::print(stderr,
             "boardsim: gdb: {} stopped at its entry (0x{:x}); waiting for gdb on "
             "127.0.0.1:{}{}\n",
             now_->module->name, pc, port_,
             target_.script_path.empty() ? "" : fmt::format(" (gdb -x {})", target_.script_path));
  std::fflush(stderr);
  do {
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection_ < 0 && errno == EINTR);
  if (connection_ < 0) {
    fmt::print(stderr, "boardsim: gdb: cannot take gdb's connection: {}; the boot runs on\n",
               strerror(errno));
    detached_ = true;
    return;
  }
  int on = 1;
  setsockopt(connection_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
}

std::string GdbStub::FramesPath(const GdbModule &module) const {
  return fmt::format("{}.{}.frames", target_.script_path, module.name);
}

// gdb loads each module's symbols from its debug twin, each section where the image's section of
// that name was loaded (the PEI twin's headers are larger, so its sections lie elsewhere in the
// file), and its frame rules from the ELF file beside the command file, and connects.
// Confirmation is off while it loads: gdb -x FILE asks nothing.
void GdbStub::WriteScript(uint64_t pc) {
  std::string loads;
  std::vector<std::pair<std::string, DebugFrameInput>> frames;
  for (const GdbModule &module : target_.modules) {
    const Held &held = held_[module.is64];
    if (!held.emulator) continue;
    std::string sections;
    for (const Section &s : held.attachment.sections)
      if (s.name == ".text") sections = fmt::format(" 0x{:x}", s.address);
    for (const Section &s : held.attachment.sections)
      if (s.name != ".text" && s.name != ".reloc")
        sections += fmt::format(" -s {} 0x{:x}", s.name, s.address);
    loads += fmt::format("add-symbol-file {}{}\nadd-symbol-file {}\n", module.symbols_path,
                         sections, FramesPath(module));
    DebugFrameInput input{module.is64, {{held.frames, held.attachment.base}}, {}};
    input.platform.push_back(
        {held.emulator->StubPage(), held.emulator->StubPageSize(), held.emulator->Sentinel()});
    frames.emplace_back(FramesPath(module), std::move(input));
  }
  // One module: its architecture, set. Both: the architecture follows the processor (the stub
  // describes it), and the frames file of the module that stops first is the program, as the
  // other's is once the processor moves to it.
  std::string architecture =
      target_.modules.size() > 1
          ? fmt::format("file {}\n", FramesPath(*now_->module))
          : fmt::format("set architecture {}\n", now_->module->is64 ? "i386:x86-64" : "i386");
  std::string text = fmt::format(
      "# {} on the virtual board, stopped at {}'s entry (0x{:x}): gdb -x {}\n"
      "set confirm off\n"
      "{}"
      "{}"
      "set confirm on\n"
      "target remote 127.0.0.1:{}\n",
      target_.Names(), now_->module->name, pc, target_.script_path, architecture, loads, port_);
  // Written whole or not at all: whoever waits for the file never reads half of it. This runs
  // inside the processor's hook, where nothing may be thrown: a file that cannot be written
  // ends the run as a lost output.
  std::string failure;
  try {
    for (const auto &[path, input] : frames) WriteFramesFile(path, input);
    WriteOutputFile(target_.script_path, text);
  } catch (const OutputFileError &e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  fmt::print(stderr, "boardsim: --gdb-script {}\n", failure);
  std::fflush(nullptr);
  _exit(kExitOutputLost);
}

void GdbStub::Stop(uint64_t pc, std::string reply, bool announce) {
  stepping_ = false;
  last_stop_ = reply;
  stop_position_ = current_;
  if (connection_ < 0) return;
  if (announce) Send(reply);
  Resume resume = Serve(pc);
  TakeWrittenCode(pc);
  switch (resume) {
    case Resume::kStep:
      stepping_ = true;
      break;
    case Resume::kContinue:
    case Resume::kNone:
      break;
    case Resume::kDetach:
      detached_ = true;
      points_.Clear();
      Disconnect();
      break;
    case Resume::kKill:
      // As a killed process: no report, nothing more of the boot.
      killed_ = true;
      Disconnect();
      fmt::print(stderr, "boardsim: gdb killed the boot at 0x{:x}\n", pc);
      std::fflush(nullptr);
      _exit(kExitKilledByGdb);
  }
}

// gdb's packets, answered one by one, until one resumes the processor.
GdbStub::Resume GdbStub::Serve(uint64_t pc) {
  for (;;) {
    std::optional<GdbEvent> event = reader_.Next();
    if (!event) {
      if (!ReadMore()) return Resume::kDetach;  // gdb went away: the boot runs on
      continue;
    }
    switch (event->kind) {
      case GdbEvent::kAck:
      case GdbEvent::kNack:
      case GdbEvent::kInterrupt:  // already stopped
        continue;
      case GdbEvent::kMalformed:
        // A bad checksum asks for the packet again; anything else gets an error packet.
        if (event->detail.find("checksum") != std::string::npos) {
          if (send(connection_, "-", 1, MSG_NOSIGNAL) != 1) return Resume::kDetach;
        } else {
          if (send(connection_, "+", 1, MSG_NOSIGNAL) != 1) return Resume::kDetach;
          Send(kGdbBadPacket);
        }
        continue;
      case GdbEvent::kPacket:
        break;
    }
    if (send(connection_, "+", 1, MSG_NOSIGNAL) != 1) return Resume::kDetach;
    Resume resume = Resume::kNone;
    std::string reply = Answer(event->payload, pc, &resume);
    if (resume == Resume::kKill) return resume;
    if (resume == Resume::kNone || resume == Resume::kDetach) Send(reply);
    if (resume != Resume::kNone) return resume;
  }
}

std::string GdbStub::Answer(const std::string &packet, uint64_t pc, Resume *resume) {
  std::string_view p = packet;
  std::string_view args = p.empty() ? p : p.substr(1);
  switch (p.empty() ? '\0' : p[0]) {
    case '?':
      return last_stop_;
    case 'g':
      return ReadRegisters(pc);
    case 'G':
      return WriteRegisters(args);
    case 'p':
      return ReadRegister(args, pc);
    case 'P':
      return WriteRegister(args);
    case 'm':
      return ReadMemory(args);
    case 'M':
      return WriteMemory(args);
    case 'Z':
    case 'z':
      return points_.Set(args, p[0] == 'Z');
    case 'b':
      if (p == "bs" || p == "bc") return Reverse(p == "bs");
      return "";
    case 'c':
    case 'C':
      *resume = Resume::kContinue;
      return "";
    case 's':
    case 'S':
      *resume = Resume::kStep;
      return "";
    case 'D':
      *resume = Resume::kDetach;
      return "OK";
    case 'k':
      *resume = Resume::kKill;
      return "";
    case 'H':
    case 'T':
      return "OK";
    case 'v':
      if (p.starts_with("vKill")) {
        Send("OK");
        *resume = Resume::kKill;
      }
      return "";  // vCont, vMustReplyEmpty, vFile and the rest are not offered
    case 'q':
      if (p.starts_with("qSupported"))
        return fmt::format("PacketSize={:x};qXfer:features:read+{}{}", GdbPacketReader::kMaxPayload,
                           history_ ? ";ReverseStep+;ReverseContinue+" : "",
                           target_.modules.size() > 1 ? ";exec-events+" : "");
      if (p.starts_with("qXfer:features:read:target.xml:"))
        return TargetDescription(
            p.substr(std::string_view("qXfer:features:read:target.xml:").size()));
      if (p.starts_with("qRcmd,")) return Monitor(p.substr(6), pc);
      if (p == "qAttached") return "1";  // quitting gdb detaches: the boot runs on
      if (p.starts_with("qSymbol")) return "OK";
      return "";
    default:
      return "";
  }
}

std::string GdbStub::ReadRegisters(uint64_t pc) {
  std::string out;
  for (const RegisterSlot &r : RegistersOf(Processor()->Is64()))
    out += LittleEndianHex(IsProgramCounter(r.uc_reg) ? pc : Processor()->ReadRegister(r.uc_reg),
                           r.bytes);
  return out;
}

std::string GdbStub::WriteRegisters(std::string_view hex) {
  auto bytes = GdbHexBytes(hex);
  if (!bytes) return kGdbBadPacket;
  size_t at = 0;
  for (const RegisterSlot &r : RegistersOf(Processor()->Is64())) {
    if (at + r.bytes > bytes->size()) break;
    uint64_t value = 0;
    std::memcpy(&value, bytes->data() + at, r.bytes);
    at += r.bytes;
    if (!IsProgramCounter(r.uc_reg)) Processor()->WriteRegister(r.uc_reg, value);
  }
  return "OK";
}

std::string GdbStub::ReadRegister(std::string_view args, uint64_t pc) {
  auto number = GdbHexNumber(args);
  if (!number) return kGdbBadPacket;
  auto registers = RegistersOf(Processor()->Is64());
  // Registers beyond the general ones: gdb marks them unavailable.
  if (*number >= registers.size()) return "";
  const RegisterSlot &r = registers[*number];
  return LittleEndianHex(IsProgramCounter(r.uc_reg) ? pc : Processor()->ReadRegister(r.uc_reg),
                         r.bytes);
}

// The program counter stays where the stop is: moving it inside a hook would leave the
// instruction the hook stands before half done.
std::string GdbStub::WriteRegister(std::string_view args) {
  size_t equals = args.find('=');
  if (equals == std::string_view::npos) return kGdbBadPacket;
  auto number = GdbHexNumber(args.substr(0, equals));
  auto bytes = GdbHexBytes(args.substr(equals + 1));
  auto registers = RegistersOf(Processor()->Is64());
  if (!number || !bytes || *number >= registers.size()) return kGdbBadPacket;
  const RegisterSlot &r = registers[*number];
  if (bytes->size() != r.bytes || IsProgramCounter(r.uc_reg)) return kGdbBadPacket;
  uint64_t value = 0;
  std::memcpy(&value, bytes->data(), r.bytes);
  Processor()->WriteRegister(r.uc_reg, value);
  return "OK";
}

// As much of the range as can be read, from its start; an error when not even its first byte.
std::string GdbStub::ReadMemory(std::string_view args) {
  auto range = GdbHexPair(args);
  if (!range) return kGdbBadPacket;
  auto [address, length] = *range;
  length = std::min(length, kMaxMemoryReply);
  std::vector<uint8_t> bytes(length);
  size_t readable = Processor()->DebuggerRead(address, bytes.data(), length);
  if (length && readable == 0) return kGdbBadMemory;
  return GdbHexOf(std::string_view(reinterpret_cast<const char *>(bytes.data()), readable));
}

std::string GdbStub::WriteMemory(std::string_view args) {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kGdbBadPacket;
  auto range = GdbHexPair(args.substr(0, colon));
  auto bytes = GdbHexBytes(args.substr(colon + 1));
  if (!range || !bytes || bytes->size() != range->second) return kGdbBadPacket;
  if (bytes->empty()) return "OK";
  if (Processor()->DebuggerWrite(range->first, bytes->data(), bytes->size()) != bytes->size())
    return kGdbBadMemory;
  written_code_.emplace_back(range->first, range->first + bytes->size());
  return "OK";
}

// qXfer:features:read:target.xml:OFFSET,LENGTH: the architecture of the processor gdb is
// debugging now ('l' for the last piece).
std::string GdbStub::TargetDescription(std::string_view range) {
  auto at = GdbHexPair(range);
  if (!at || !now_ || !now_->module) return kGdbBadPacket;
  std::string xml = fmt::format(
      "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>"
      "<architecture>{}</architecture></target>",
      now_->module->is64 ? "i386:x86-64" : "i386");
  if (at->first >= xml.size()) return "l";
  std::string piece = xml.substr(at->first, at->second);
  return (at->first + piece.size() < xml.size() ? "m" : "l") + piece;
}

// gdb's reverse-stepi (bs) and reverse-continue (bc): this process hands the keeper what to
// look for and ends; the replay that finds it stops there and answers gdb. At the start of the
// history there is nothing to go back to, as gdb hears at once.
std::string GdbStub::Reverse(bool step) {
  if (!history_) return "";
  if (stop_position_ <= history_start_) return "T05replaylog:begin;";
  ReplayRequest request;
  request.kind = ReplayRequest::kFindLast;
  request.position = stop_position_;
  request.any_instruction = step;
  if (!request.TakePoints(points_)) return kGdbBadPacket;
  GdbReplay::Ask(request);
}

// qRcmd,HEX: the monitor command, answered with its text in hex.
std::string GdbStub::Monitor(std::string_view hex_command, uint64_t pc) {
  auto bytes = GdbHexBytes(hex_command);
  if (!bytes) return kGdbBadPacket;
  std::string command(bytes->begin(), bytes->end());
  GdbMonitorView view{now_->attachment.board.phase,
                      now_->attachment.board.tokens,
                      now_->attachment.board.boot,
                      [this, pc] { return CallsText(pc); },
                      [this](uint64_t position) {
                        if (position <= stop_position_)
                          return fmt::format(
                              "{} is not ahead of the processor ({}): reverse "
                              "execution goes back\n",
                              position, stop_position_);
                        stop_at_ = position;
                        return fmt::format("the processor stops before instruction {}\n", position);
                      },
                      stop_position_,
                      history_start_};
  return GdbHexOf(GdbMonitor(command, view));
}

// The shadow call stack as `monitor calls` shows it: the instruction the processor stands at,
// then each return address, the last the platform's.
std::string GdbStub::CallsText(uint64_t pc) {
  std::vector<uint64_t> frames{pc};
  // At the sentinel the platform's call is over: its frame is the only one.
  if (Processor() && pc != Processor()->Sentinel()) {
    for (uint64_t r : now_->shadow.ReturnAddresses()) frames.push_back(r);
    frames.push_back(Processor()->Sentinel());
  }
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    // A return address lies after its call: the function is the one that holds the call.
    uint64_t in = i == 0 ? frames[i] : frames[i] - 1;
    std::optional<std::pair<std::string, uint64_t>> function;
    if (Processor() && Processor()->InStubPage(frames[i]))
      function = std::pair{std::string("platform"), Processor()->StubPage()};
    else if (now_->attachment.board.function_at)
      function = now_->attachment.board.function_at(in);
    if (function)
      out += fmt::format("#{} 0x{:x} in {} (0x{:x})\n", i, frames[i], function->first,
                         function->second);
    else
      out += fmt::format("#{} 0x{:x} in ??\n", i, frames[i]);
  }
  return out;
}

// Code gdb wrote while the processor stood still: the translated code that holds it is dropped,
// and the processor fetches the instruction it stands at again (writing the program counter
// ends the translated block), so the new bytes run from the next instruction on, this one
// included.
void GdbStub::TakeWrittenCode(uint64_t pc) {
  if (written_code_.empty() || !Processor()) return;
  for (auto [begin, end] : written_code_) uc_ctl_remove_cache(Processor()->Engine(), begin, end);
  written_code_.clear();
  refetch_at_ = pc;
  Processor()->WriteRegister(Processor()->Is64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, pc);
}

// Ctrl-C: a 0x03 that came with the packet that resumed, or since.
bool GdbStub::InterruptPending() {
  if (connection_ < 0) return false;
  for (;;) {
    while (auto event = reader_.Next())
      if (event->kind == GdbEvent::kInterrupt) return true;
    pollfd fd{connection_, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || !ReadMore()) return false;
  }
}

void GdbStub::Send(const std::string &payload) {
  if (connection_ < 0) return;
  std::string packet = GdbPacket(payload);
  size_t sent = 0;
  while (sent < packet.size()) {
    ssize_t n = send(connection_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Disconnect();
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

// More of gdb's bytes for the reader; false when gdb has gone.
bool GdbStub::ReadMore() {
  if (connection_ < 0) return false;
  char buffer[4096];
  ssize_t n;
  do {
    n = recv(connection_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    Disconnect();
    return false;
  }
  reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  return true;
}

void GdbStub::Disconnect() {
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
}

}  // namespace sim::cpu
