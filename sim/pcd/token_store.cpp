/*
 * Holds the token values of a boot and answers the firmware's PCD calls on them. The entries of
 * the service table are static functions without an object, so they reach the store through
 * g_active, and Activate must have run before the firmware calls one. Such a call first passes
 * CheckWidth; a read is then logged and looked up, while a write goes through fault injection
 * before Set changes the map and logs it. Direct calls of Get and Set skip the width check, the
 * read log and the fault injection.
 */
#include "sim/pcd/token_store.h"

#include <fmt/format.h>

#include "board_tokens.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"
#include "sim/pcd/token_table.h"

namespace sim {

namespace {
// Not owned; the store set here must outlive the firmware's calls through the table.
TokenStore *g_active = nullptr;
}

TokenStore *TokenStore::Active() {
  return g_active;
}

// Called again on a change of phase. Values and logs stay as they are, and only writes made from
// now on carry the new phase.
void TokenStore::Activate(Machine *machine, std::string phase) {
  machine_ = machine;
  phase_ = std::move(phase);
  g_active = this;
}

unsigned TokenStore::WidthOf(uint32_t token) {
  const TokenInfo *info = FindToken(token);
  return info ? info->bytes : 0;
}

// A PCD database knows each token's size and refuses an access of another; firmware that reads
// a 64-bit token with Get8, or writes it with Set8, is broken on a real board.
void TokenStore::CheckWidth(UINTN token, unsigned bytes, const char *access, const void *caller) {
  // A number above 32 bits counts as unknown before any cast: cut to 32 bits, 0x100000005 would
  // pass for token 5.
  if (machine_) machine_->Step();
  unsigned declared = token <= 0xFFFFFFFF ? WidthOf(static_cast<uint32_t>(token)) : 0;
  if (declared == bytes) return;
  if (declared == 0)
    FirmwareContext::ModelFault(
        caller, "token database: {} of token {}, which the database does not hold", access, token);
  FirmwareContext::ModelFault(caller, "token database: {} of token {}, which is {} bits wide",
                              access, token, declared * 8);
}

// An injected error returns before Set, so a refused write changes neither the values nor the
// write log and appears only in the trace. Without a machine there is neither fault injection nor
// trace.
EFI_STATUS TokenStore::Store(UINTN token, uint64_t value, unsigned bytes, const char *service) {
  if (machine_) {
    FaultedCall fault(machine_->GetFaults(), service);
    if (auto error = fault.Error()) {
      if (TraceEvent *e = machine_->GetTrace().Add(machine_->NowNs(), TraceCategory::kPcd,
                                                   "token write refused"))
        e->Arg("token", token)
            .HexArg("value", value)
            .Arg("bytes", bytes)
            .Arg("phase", phase_)
            .Arg("status", StatusText(*error));
      return *error;
    }
    Set(static_cast<uint32_t>(token), value, bytes);
    return fault.Finish(EFI_SUCCESS);
  }
  Set(static_cast<uint32_t>(token), value, bytes);
  return EFI_SUCCESS;
}

// A token never stored reads as 0; Has tells that apart from a stored 0.
uint64_t TokenStore::Get(uint32_t token) const {
  auto it = values_.find(token);
  return it == values_.end() ? 0 : it->second;
}

void TokenStore::Set(uint32_t token, uint64_t value, unsigned bytes) {
  values_[token] = value;
  uint64_t ns = machine_ ? machine_->NowNs() : 0;
  // The phase is copied into the entry, so a later Activate does not relabel it. Preset bypasses
  // this log.
  writes_.push_back({ns, token, value, bytes, phase_});
  if (machine_)
    if (TraceEvent *e = machine_->GetTrace().Add(ns, TraceCategory::kPcd, "token write"))
      e->Arg("token", token).HexArg("value", value).Arg("bytes", bytes).Arg("phase", phase_);
}

// Only firmware reads are logged here; the simulator's own lookups use Get and stay out of the
// list.
uint64_t TokenStore::Read(UINTN token) {
  reads_.push_back(static_cast<uint32_t>(token));
  return Get(static_cast<uint32_t>(token));
}

// A macro, because the return address must be taken in the service function itself to name the
// firmware code that called it.
#define CALLER __builtin_return_address(0)

UINT8 EFIAPI TokenStore::Get8(UINTN t) {
  g_active->CheckWidth(t, 1, "Get8", CALLER);
  return static_cast<UINT8>(g_active->Read(t));
}
UINT16 EFIAPI TokenStore::Get16(UINTN t) {
  g_active->CheckWidth(t, 2, "Get16", CALLER);
  return static_cast<UINT16>(g_active->Read(t));
}
UINT32 EFIAPI TokenStore::Get32(UINTN t) {
  g_active->CheckWidth(t, 4, "Get32", CALLER);
  return static_cast<UINT32>(g_active->Read(t));
}
UINT64 EFIAPI TokenStore::Get64(UINTN t) {
  g_active->CheckWidth(t, 8, "Get64", CALLER);
  return g_active->Read(t);
}
EFI_STATUS EFIAPI TokenStore::Set8(UINTN t, UINT8 v) {
  g_active->CheckWidth(t, 1, "Set8", CALLER);
  return g_active->Store(t, v, 1, "PcdSet8");
}
EFI_STATUS EFIAPI TokenStore::Set16(UINTN t, UINT16 v) {
  g_active->CheckWidth(t, 2, "Set16", CALLER);
  return g_active->Store(t, v, 2, "PcdSet16");  // no token is 16 bits wide: never reached
}
EFI_STATUS EFIAPI TokenStore::Set32(UINTN t, UINT32 v) {
  g_active->CheckWidth(t, 4, "Set32", CALLER);
  return g_active->Store(t, v, 4, "PcdSet32");
}
EFI_STATUS EFIAPI TokenStore::Set64(UINTN t, UINT64 v) {
  g_active->CheckWidth(t, 8, "Set64", CALLER);
  return g_active->Store(t, v, 8, "PcdSet64");
}

}  // namespace sim
