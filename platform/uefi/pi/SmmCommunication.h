// SMM Communication protocol, its message header and the communication region table
// (UEFI PI specification, volume 4).
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Memory.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// Configuration table describing the buffers through which SMM messages are passed.
inline constexpr EFI_GUID gSmmCommunicationRegionTableGuid = {
    0x4E28CA50, 0xD582, 0x44AC, {0xA1, 0x1F, 0xE3, 0xD5, 0x65, 0x26, 0xDB, 0x34}};

struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // Followed by MessageLength bytes of data.
};
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24);

struct EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE2)(EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer,
                                                 UINTN* CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

struct SMM_COMMUNICATION_REGION_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT64 DescriptorSize;
  // Followed by NumberOfEntries descriptors of DescriptorSize bytes each.
};
static_assert(sizeof(SMM_COMMUNICATION_REGION_TABLE) == 16);
