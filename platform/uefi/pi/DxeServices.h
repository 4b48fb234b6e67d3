// DXE services table (UEFI PI specification, volume 2 section 9.1), found in the system
// configuration table, with the global coherency domain types it uses.
#pragma once

#include "platform/uefi/Base.h"

// Declares the binary interface to the DXE core's services for managing the processor's address
// space and dispatching drivers. A caller finds the table by this GUID among the configuration
// table entries, then calls through its function pointers. Memory and I/O ranges follow the same
// cycle: add a range, allocate from it, free it, remove it, with descriptors reporting the current
// state. The dispatcher calls build on each other too: processing a firmware volume yields the
// handle that scheduling needs, and a later dispatch runs the drivers. Firmware supplies the
// table, so slot order, enum values and struct layouts are fixed.
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Stored little-endian, the lowest byte 0x44 comes first in memory, so the table begins with the
// text "DXE_SERV".
#define DXE_SERVICES_SIGNATURE 0x565245535F455844ULL  // "DXE_SERV"

// The fixed UINT32 base keeps the type 4 bytes wide in descriptors and calls. Values count up from
// 0, so inserting a name in the middle would renumber those after it; the Maximum entry is a
// bound, not a memory type.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent = 0,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
};

// Selects how an allocation treats the address passed in: ignored for the AnySearch kinds, an
// upper limit for the MaxAddress kinds, the exact base for EfiGcdAllocateAddress. The suffix gives
// the direction of the search.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp = 0,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
};

// Describes one range starting at BaseAddress and ending just before BaseAddress + Length: base
// 0x100000 with length 0x100000 ends at 0x1FFFFF. The struct is not packed; 4 bytes of padding
// after the type put ImageHandle at offset 40.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // The attributes the range can support; Attributes holds the ones currently set.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(EFI_OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

// The I/O counterpart has no capabilities or attributes, so its type sits at offset 16 and, after
// 4 bytes of padding, the handles at 24 and 32.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);

typedef EFI_STATUS(EFIAPI* EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 UINT64 Length, UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4096-byte boundary.
// BaseAddress is both input and output, so set it before the call when the allocation kind uses
// it; on success it receives the allocated base.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment, UINT64 Length,
                                                      EFI_PHYSICAL_ADDRESS* BaseAddress, EFI_HANDLE ImageHandle,
                                                      EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Removing takes the range out of the map altogether, whereas freeing leaves it present for
// another allocation. An allocated range must be freed first.
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
// Attributes must lie within the range's capabilities, otherwise the call fails.
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// The count is in descriptors, not bytes. The callee allocates the array and the caller releases
// it with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_SPACE_MAP)(UINTN* NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
typedef EFI_STATUS(EFIAPI* EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI* EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
typedef EFI_STATUS(EFIAPI* EFI_GET_IO_SPACE_MAP)(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);
// Runs the drivers whose dependencies are now met; EFI_NOT_FOUND when none was dispatched.
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)();
// Marks a driver that waits for an explicit request as ready; it runs only in a later EFI_DISPATCH
// call.
typedef EFI_STATUS(EFIAPI* EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
typedef EFI_STATUS(EFIAPI* EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
// Takes a volume image already in memory and returns a new handle for it, which EFI_SCHEDULE
// accepts as its first argument.
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);

// Each member after the header is an 8-byte pointer called by position: 7 memory slots fill
// offsets 24 to 79 and 6 I/O slots 80 to 127. Swapping two slots of the same group would still
// pass the asserts yet call the wrong service.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Belongs with the memory calls by purpose but must stay in the last slot, at offset 160,
  // because moving it up would shift the slots in between.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, AddMemorySpace) == 24);
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, AddIoSpace) == 80);
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, Dispatch) == 128);
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 152);
static_assert(sizeof(EFI_DXE_SERVICES) == 168);
