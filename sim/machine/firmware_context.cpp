#include "sim/machine/firmware_context.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "sim/machine/module_calls.h"
#include "sim/machine/sanitizer.h"

#if defined(BOARD_ASAN)
#include <sanitizer/common_interface_defs.h>
#define START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
// The arguments are still evaluated, so variables kept only for the sanitizer do not count as
// unused.
#define START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace sim {

namespace {
// One per thread; Run saves and restores it, so a run started inside another gives the outer one
// back.
thread_local FirmwareContext *g_active = nullptr;
}

FirmwareContext::FirmwareContext(LowMemory &memory, size_t stack_size) {
  if (stack_size <= 2 * kRoomBytes) throw std::logic_error("a firmware stack without room");
  auto *block = static_cast<uint8_t *>(memory.Allocate(stack_size, /*tag=*/0x5354));
  if (!block) throw std::runtime_error("no firmware memory for the firmware stack");
  // The stack on whole pages of its own, so that an emulated processor can be kept from it
  // page by page; the room takes what is below, the few bytes past its last page stay unused.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(block);
  uintptr_t stack_begin = (begin + kRoomBytes + page - 1) & ~(page - 1);
  uintptr_t stack_end = (begin + stack_size) & ~(page - 1);
  room_ = std::make_unique<LowMemory>(block, stack_begin - begin);
  stack_ = reinterpret_cast<void *>(stack_begin);
  stack_size_ = stack_end - stack_begin;
}

FirmwareContext::~FirmwareContext() = default;

FirmwareContext *FirmwareContext::Active() {
  return g_active;
}

const char *KindName(BootEnd::Kind kind) {
  switch (kind) {
    case BootEnd::kCompleted:
      return "completed";
    case BootEnd::kReset:
      return "reset";
    case BootEnd::kHalt:
      return "halt";
    case BootEnd::kHang:
      return "hang";
    case BootEnd::kFault:
      return "fault";
  }
  return "?";
}

std::string FirmwareContext::SymbolName(const void *code_address) {
  Dl_info info{};
  if (dladdr(code_address, &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  // The demangler returns memory from malloc, hence std::free. A name it cannot demangle, such as
  // a plain C one, is used as it stands.
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && plain ? plain.get() : info.dli_sname;
  // The name alone: no parameter list.
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  return name;
}

std::string FirmwareContext::FunctionName(const void *code_address) {
  std::string name = SymbolName(code_address);
  if (!name.empty()) return name;
  // An offset into the program, not the address: address randomisation moves the program on
  // every run, and a report must read the same every run.
  Dl_info info{};
  if (dladdr(code_address, &info) != 0 && info.dli_fname && info.dli_fbase) {
    std::string file = info.dli_fname;
    file = file.substr(file.rfind('/') + 1);
    return fmt::format(
        "the code at {}+0x{:X}", file.empty() ? "the program" : file,
        reinterpret_cast<uintptr_t>(code_address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return "code outside the program";
}

std::string FirmwareContext::CallerName(const void *return_address) {
  // Where the real images run, the service was called from an image: the host's return address
  // is only the stub's handler.
  if (ModuleRunner *runner = ActiveModuleRunner()) {
    std::string where = runner->ServiceCaller();
    if (!where.empty()) return where;
  }
  return return_address ? FunctionName(return_address) : "";
}

void FirmwareContext::ModelFault(const void *return_address, const char *what) {
  std::string text = what;
  if (return_address || ActiveModuleRunner()) {
    std::string caller = CallerName(return_address);
    if (!caller.empty()) text += ", called from " + caller;
  }
  std::fprintf(stderr, "virtual board: fault: %s\n", text.c_str());
  if (!g_active) throw std::logic_error(text);
  g_active->End({BootEnd::kFault, std::move(text)});
}

void FirmwareContext::ModelFaultFormatted(const void *return_address, fmt::string_view format,
                                          fmt::format_args args) {
  // A plain array, because End would skip a string's destructor. Text past 255 characters is cut,
  // leaving room for the terminator.
  char what[256];
  *fmt::vformat_to_n(what, sizeof what - 1, format, args).out = '\0';
  ModelFault(return_address, static_cast<const char *>(what));
}

BootEnd FirmwareContext::Run(const std::function<void()> &body) {
  body_ = &body;
  result_ = BootEnd{};
  // makecontext needs a context that getcontext has filled in.
  getcontext(&firmware_);
  firmware_.uc_stack.ss_sp = stack_;
  firmware_.uc_stack.ss_size = stack_size_;
  // With no successor context, returning from Trampoline would end the thread, so it must leave
  // through SwitchToHost.
  firmware_.uc_link = nullptr;
  auto self = reinterpret_cast<uintptr_t>(this);
  // makecontext passes int arguments only, so the pointer travels as two halves: 0x7F1234567890
  // goes as 0x34567890 and 0x7F12.
  makecontext(&firmware_, reinterpret_cast<void (*)()>(&FirmwareContext::Trampoline), 2,
              static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
  previous_ = g_active;
  g_active = this;
  void *fake_stack = nullptr;
  START_SWITCH(&fake_stack, stack_, stack_size_);
  // Saves this point in host_; control comes back here when the boot ends.
  swapcontext(&host_, &firmware_);
  FINISH_SWITCH(fake_stack, nullptr, nullptr);
  g_active = previous_;
  return result_;
}

void FirmwareContext::Trampoline(unsigned lo, unsigned hi) {
  auto self = reinterpret_cast<FirmwareContext *>((static_cast<uintptr_t>(hi) << 32) | lo);
  // Must come first on the new stack: it completes the switch and records the host stack's bounds,
  // which SwitchToHost needs.
  FINISH_SWITCH(nullptr, &self->host_stack_bottom_, &self->host_stack_size_);
  (*self->body_)();
  self->result_.kind = BootEnd::kCompleted;
  self->SwitchToHost();
}

void FirmwareContext::End(BootEnd reason) {
  // Moved first: the caller's frame may be left behind below, and with it anything it owns. What
  // result_ held is released first: a move into it would hand that memory to the reason.
  { BootEnd previous = std::move(result_); }
  result_ = std::move(reason);
  // Still on the firmware stack, with the frames that led here intact.
  if (before_leaving) before_leaving(result_);
  SwitchToHost();
}

void FirmwareContext::SwitchToHost() {
  // Null save slot: this stack is left for good, its fake frames can go.
  START_SWITCH(nullptr, host_stack_bottom_, host_stack_size_);
  // Returns only on failure, and then there is no stack to go back to.
  setcontext(&host_);
  std::fputs("firmware context: setcontext failed\n", stderr);
  std::abort();
}

}  // namespace sim
