// Runs firmware code on a stack of its own in firmware memory. A reset or a halt loop on the
// virtual board ends the boot by leaving that stack for good: the runner gets control back with
// the reason, and the firmware frames are simply abandoned, as they are on a real reset.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <string>

#include "sim/machine/low_memory.h"

namespace sim {

struct BootEnd {
  enum Kind { kCompleted, kReset, kHalt } kind = kCompleted;
  std::string detail;
};

class FirmwareContext {
 public:
  explicit FirmwareContext(LowMemory &memory, size_t stack_size = 1u << 20);

  // Runs body on the firmware stack until it returns or the boot is ended from inside.
  BootEnd Run(const std::function<void()> &body);

  // Ends the running firmware: control goes back to Run's caller and never returns here.
  [[noreturn]] void End(BootEnd reason);

  // The context running firmware right now, if any.
  static FirmwareContext *Active();

 private:
  static void Trampoline(unsigned lo, unsigned hi);
  [[noreturn]] void SwitchToHost();

  void *stack_ = nullptr;
  size_t stack_size_;
  ucontext_t host_{};
  ucontext_t firmware_{};
  const std::function<void()> *body_ = nullptr;
  BootEnd result_;
  const void *host_stack_bottom_ = nullptr;
  size_t host_stack_size_ = 0;
  FirmwareContext *previous_ = nullptr;
};

}  // namespace sim
