#include "sim/machine/firmware_context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace sim {

namespace {
thread_local FirmwareContext *g_active = nullptr;
}

FirmwareContext::FirmwareContext(LowMemory &memory, size_t stack_size) : stack_size_(stack_size) {
  stack_ = memory.Allocate(stack_size, /*tag=*/0x5354);
  if (!stack_) throw std::runtime_error("no firmware memory for the firmware stack");
}

FirmwareContext *FirmwareContext::Active() { return g_active; }

BootEnd FirmwareContext::Run(const std::function<void()> &body) {
  body_ = &body;
  result_ = BootEnd{};
  getcontext(&firmware_);
  firmware_.uc_stack.ss_sp = stack_;
  firmware_.uc_stack.ss_size = stack_size_;
  firmware_.uc_link = nullptr;
  auto self = reinterpret_cast<uintptr_t>(this);
  makecontext(&firmware_, reinterpret_cast<void (*)()>(&FirmwareContext::Trampoline), 2,
              static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
  previous_ = g_active;
  g_active = this;
  void *fake_stack = nullptr;
  START_SWITCH(&fake_stack, stack_, stack_size_);
  swapcontext(&host_, &firmware_);
  FINISH_SWITCH(fake_stack, nullptr, nullptr);
  g_active = previous_;
  return result_;
}

void FirmwareContext::Trampoline(unsigned lo, unsigned hi) {
  auto self = reinterpret_cast<FirmwareContext *>((static_cast<uintptr_t>(hi) << 32) | lo);
  FINISH_SWITCH(nullptr, &self->host_stack_bottom_, &self->host_stack_size_);
  (*self->body_)();
  self->result_.kind = BootEnd::kCompleted;
  self->SwitchToHost();
}

void FirmwareContext::End(BootEnd reason) {
  result_ = std::move(reason);
  SwitchToHost();
}

void FirmwareContext::SwitchToHost() {
  // Null save slot: this stack is left for good, its fake frames can go.
  START_SWITCH(nullptr, host_stack_bottom_, host_stack_size_);
  setcontext(&host_);
  std::fputs("firmware context: setcontext failed\n", stderr);
  std::abort();
}

}  // namespace sim
