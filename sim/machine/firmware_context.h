// Runs firmware code on a stack of its own in firmware memory. A reset or a halt loop on the
// virtual board ends the boot by leaving that stack for good: the runner gets control back with
// the reason, and the firmware frames are simply abandoned, as they are on a real reset.
#pragma once

#include <fmt/core.h>
#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sim/machine/low_memory.h"

namespace sim {

struct BootEnd {
  // kHang: past the boot's bounds of virtual time or steps. kFault: a device or service model
  // caught the firmware doing what would fault on hardware (a wrong interface pointer, a token
  // accessed at the wrong width), or the real images ran into one (an exception, a stack
  // overflow, an instruction the board does not model).
  enum Kind { kCompleted, kReset, kHalt, kHang, kFault } kind = kCompleted;
  std::string detail;
};
// "completed", "reset", "halt", "hang" or "fault", as reports write it.
const char *KindName(BootEnd::Kind kind);

class FirmwareContext {
 public:
  // The board's room for buffers it hands the firmware: the lowest bytes of the stack's block.
  // It sits apart from the stack, whose frames are the board's own (the host's, where the real
  // images run: those get a stack of their own, and see nothing of this one).
  static constexpr size_t kRoomBytes = 16u << 10;

  // One block of stack_size bytes of firmware memory: the room, then the stack.
  explicit FirmwareContext(LowMemory &memory, size_t stack_size = 1u << 20);
  ~FirmwareContext();
  FirmwareContext(const FirmwareContext &) = delete;
  FirmwareContext &operator=(const FirmwareContext &) = delete;

  // Memory for what the board hands the firmware to fill (the lists of a board-hook call), for
  // the length of the boot.
  LowMemory &Room() { return *room_; }
  // The stack itself, [StackBegin, StackEnd).
  uintptr_t StackBegin() const { return reinterpret_cast<uintptr_t>(stack_); }
  uintptr_t StackEnd() const { return StackBegin() + stack_size_; }

  // Runs body on the firmware stack until it returns or the boot is ended from inside.
  BootEnd Run(const std::function<void()> &body);

  // Ends the running firmware: control goes back to Run's caller and never returns here.
  [[noreturn]] void End(BootEnd reason);

  // The context running firmware right now, if any.
  static FirmwareContext *Active();

  // A model caught the firmware doing what would fault on hardware: ends the running boot as a
  // fault, naming what went wrong and the function that did it (found from the return address
  // of the model's entry; nullptr names none). Outside a boot it throws std::logic_error with
  // the same text.
  [[noreturn]] static void ModelFault(const void *return_address, const char *what);
  // The same with the complaint formatted into the caller's stack: the frames a fault abandons
  // must own nothing on the host heap.
  template <typename... A>
  [[noreturn]] static void ModelFault(const void *return_address, fmt::format_string<A...> format,
                                      A &&...args) {
    ModelFaultFormatted(return_address, format, fmt::make_format_args(args...));
  }
  // What the template above formats with: one body for every argument list, so the files that
  // report faults do not each compile the formatter.
  [[noreturn]] static void ModelFaultFormatted(const void *return_address, fmt::string_view format,
                                               fmt::format_args args);
  // The name of the function holding code_address, or its offset in the program when it has no
  // symbol.
  static std::string FunctionName(const void *code_address);
  // Who called the service whose return address this is: where the real images run, the
  // image's instruction that made the call (image+offset and function); else FunctionName.
  static std::string CallerName(const void *return_address);
  // The same, or "" when it has no symbol.
  static std::string SymbolName(const void *code_address);

  // Firmware that runs on an emulated processor must be left through the emulator's own frames:
  // while set, End first hands the reason to this, which unwinds the emulator (and calls End
  // again from outside it) or returns when no emulator is running.
  std::function<void(const BootEnd &reason)> before_leaving;

 private:
  static void Trampoline(unsigned lo, unsigned hi);
  [[noreturn]] void SwitchToHost();

  void *stack_ = nullptr;
  size_t stack_size_;
  std::unique_ptr<LowMemory> room_;
  ucontext_t host_{};
  ucontext_t firmware_{};
  const std::function<void()> *body_ = nullptr;
  BootEnd result_;
  const void *host_stack_bottom_ = nullptr;
  size_t host_stack_size_ = 0;
  FirmwareContext *previous_ = nullptr;
};

}  // namespace sim
