#include "sim/pcd/token_store.h"

#include <fmt/format.h>

#include "board_tokens.h"
#include "sim/machine/machine.h"
#include "sim/pcd/token_table.h"

namespace sim {

namespace {
TokenStore *g_active = nullptr;
}

TokenStore *TokenStore::Active() { return g_active; }

void TokenStore::Activate(Machine *machine, std::string phase) {
  machine_ = machine;
  phase_ = std::move(phase);
  g_active = this;
}

unsigned TokenStore::WidthOf(uint32_t token) {
  const TokenInfo *info = FindToken(token);
  return info ? info->bytes : 1;
}

uint64_t TokenStore::Get(uint32_t token) const {
  auto it = values_.find(token);
  return it == values_.end() ? 0 : it->second;
}

void TokenStore::Set(uint32_t token, uint64_t value, unsigned bytes) {
  values_[token] = value;
  uint64_t ns = machine_ ? machine_->NowNs() : 0;
  writes_.push_back({ns, token, value, bytes, phase_});
  if (machine_)
    machine_->GetTrace().Add(ns, "pcd", fmt::format("{}: token {} <- 0x{:X}", phase_, token, value));
}

uint64_t TokenStore::Read(UINTN token) {
  reads_.push_back(static_cast<uint32_t>(token));
  return Get(static_cast<uint32_t>(token));
}

UINT8 EFIAPI TokenStore::Get8(UINTN t) { return static_cast<UINT8>(g_active->Read(t)); }
UINT16 EFIAPI TokenStore::Get16(UINTN t) { return static_cast<UINT16>(g_active->Read(t)); }
UINT32 EFIAPI TokenStore::Get32(UINTN t) { return static_cast<UINT32>(g_active->Read(t)); }
UINT64 EFIAPI TokenStore::Get64(UINTN t) { return g_active->Read(t); }
EFI_STATUS EFIAPI TokenStore::Set8(UINTN t, UINT8 v) {
  g_active->Set(static_cast<uint32_t>(t), v, 1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenStore::Set16(UINTN t, UINT16 v) {
  g_active->Set(static_cast<uint32_t>(t), v, 2);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenStore::Set32(UINTN t, UINT32 v) {
  g_active->Set(static_cast<uint32_t>(t), v, 4);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TokenStore::Set64(UINTN t, UINT64 v) {
  g_active->Set(static_cast<uint32_t>(t), v, 8);
  return EFI_SUCCESS;
}

}  // namespace sim
