// Memory types, allocation kinds and the memory descriptor (UEFI 2.x section 7.2).
#pragma once

#include "platform/uefi/Base.h"

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12u
#define EFI_SIZE_TO_PAGES(s) (((UINTN)(s) + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT)

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(EFI_OFFSET_OF(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(EFI_OFFSET_OF(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(EFI_OFFSET_OF(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(EFI_OFFSET_OF(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// Memory-type statistics published by the platform as a configuration table
// (one entry per type, terminated by EfiMaxMemoryType).
struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);

// The memory-type statistics: current values as a configuration table, previous ones as a
// GUID HOB and as the MemoryTypeInformation variable.
inline constexpr EFI_GUID gEfiMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};
