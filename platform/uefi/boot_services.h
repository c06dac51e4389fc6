// The UEFI system table and boot-services table, with the event, TPL and memory-type values the
// modules use. Field order and widths are those of the UEFI service tables.
#pragma once

#include "base.h"

typedef UINTN EFI_ALLOCATE_TYPE;
typedef UINTN EFI_TIMER_DELAY;
typedef UINTN EFI_LOCATE_SEARCH_TYPE;

// The numbers are those of the UEFI specification, and the UINT32 base fixes the width of the
// PoolType argument of AllocatePool. The choice decides the lifetime: memory of the two run-time
// kinds stays reserved after ExitBootServices, while boot-services memory then goes to the
// operating system.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

// A higher level holds off notifications of the same and lower levels, so code at TPL_NOTIFY (16)
// is not interrupted by a TPL_CALLBACK (8) notification. At TPL_HIGH_LEVEL interrupts are off, so
// work there has to be short.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// These bits are combined by OR: a timer that calls its function when it fires is EVT_TIMER |
// EVT_NOTIFY_SIGNAL = 0x80000200. The two NOTIFY bits exclude each other, and CreateEvent rejects
// a type that holds both.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

// Context is the pointer given when the event was created, so what it points to must stay valid
// until the event is closed.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// One pointer wide, like the typed members, so a placeholder can be given its real signature
// without moving its neighbours.
typedef VOID *EFI_UNUSED_SERVICE;

// The firmware fills this table, so a member is found only by its position. Adding, dropping or
// swapping one would make every later call jump to the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Returns the level that was in force, which must be handed to RestoreTPL. NewTpl may not be
  // below the current level.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  EFI_UNUSED_SERVICE CheckEvent;
  // If *Handle is null on entry, a new handle is created and stored there; otherwise the protocol
  // is added to the given handle.
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_UNUSED_SERVICE HandleProtocol;
  // A slot that the UEFI specification leaves empty. It still has to be here, or
  // RegisterProtocolNotify and all that follow would move up by one pointer.
  VOID *Reserved;
  // The event is signalled for installations after this call, so a protocol that may already be
  // present also has to be looked up once with LocateProtocol.
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                             VOID **Registration);
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  // With a null Registration the first instance found is returned; with the value from
  // RegisterProtocolNotify only a newly installed one is.
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration,
                                     VOID **Interface);
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  VOID(EFIAPI *CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
  // Size comes before Value, the reverse of the C library's memset; swapped arguments would still
  // compile.
  VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  // Signalling one event of a group signals all events of that group, which is how ready-to-boot
  // reaches its listeners. With a null EventGroup it behaves like CreateEvent.
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                    const EFI_GUID *EventGroup, EFI_EVENT *Event);
};

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The modules use no run-time service; the table is only recorded.
};

// On a 64-bit build four bytes of padding follow FirmwareRevision, which puts ConsoleInHandle at
// 40 and BootServices at 96.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

#if defined(__x86_64__)
// The table header takes 24 bytes and each service 8, and 37 services precede LocateProtocol, so
// it lies at 320. The checks hold only for 8-byte pointers, hence the condition around them.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 8);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * 8);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
#endif

// {7739F24C-93D7-11D4-9A3A-0090273FC14D}: the HOB list in the configuration table.
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// {7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// {60FF8964-E906-41D0-AFED-F241E974E08E}
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
// {C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332}
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// SMM Communication protocol: one operation, Communicate.
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(const EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                  VOID *CommBuffer, UINTN *CommSize);
};

// Header of a buffer passed to Communicate; the message data follows it.
struct EFI_SMM_COMMUNICATE_HEADER {
  // Data starts at 24 on a 64-bit build (16 for the GUID, 8 for the length), but sizeof gives 32
  // because of Data and its padding. Sizes should be counted from the offset of Data: a 16-byte
  // message needs 40 bytes.
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
