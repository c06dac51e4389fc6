// Multi-byte values in byte buffers at any address. ReadLe/WriteLe handle the little-endian
// fields of records that other modules lay out (the HDT buffer, the S3 save table and its close
// message) byte by byte, whatever the alignment. The UNALIGNED_ types move a value with one load
// or store of exactly its width.
#pragma once

#include "uefi/base.h"

typedef UINT16 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT16;
typedef UINT32 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT32;
typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT64;

inline UINT16 ReadLe16(const UINT8 *At) {
  return (UINT16)(At[0] | (At[1] << 8));
}
inline UINT32 ReadLe32(const UINT8 *At) {
  return (UINT32)ReadLe16(At) | ((UINT32)ReadLe16(At + 2) << 16);
}
inline UINT64 ReadLe64(const UINT8 *At) {
  return (UINT64)ReadLe32(At) | ((UINT64)ReadLe32(At + 4) << 32);
}

inline VOID WriteLe16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}
inline VOID WriteLe32(UINT8 *At, UINT32 Value) {
  WriteLe16(At, (UINT16)Value);
  WriteLe16(At + 2, (UINT16)(Value >> 16));
}
inline VOID WriteLe64(UINT8 *At, UINT64 Value) {
  WriteLe32(At, (UINT32)Value);
  WriteLe32(At + 4, (UINT32)(Value >> 32));
}
