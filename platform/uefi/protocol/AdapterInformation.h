// Adapter Information protocol (UEFI 2.x section 11.12) with the media-state record through
// which a network interface reports whether its cable is connected.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gEfiAdapterInformationProtocolGuid = {
    0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};
inline constexpr EFI_GUID gEfiAdapterInfoMediaStateGuid = {
    0xD7C74207, 0xA831, 0x4A26, {0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6}};

// EFI_SUCCESS: media present; EFI_NO_MEDIA: none; EFI_NOT_READY: still being detected.
struct EFI_ADAPTER_INFO_MEDIA_STATE {
  EFI_STATUS MediaState;
};
static_assert(sizeof(EFI_ADAPTER_INFO_MEDIA_STATE) == 8);

struct EFI_ADAPTER_INFORMATION_PROTOCOL;
// *InformationBlock is a new pool buffer the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_GET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                      const EFI_GUID* InformationType, VOID** InformationBlock,
                                                      UINTN* InformationBlockSize);
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_SET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                      const EFI_GUID* InformationType, const VOID* InformationBlock,
                                                      UINTN InformationBlockSize);
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                                 EFI_GUID** InfoTypesBuffer,
                                                                 UINTN* InfoTypesBufferCount);

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO GetInformation;
  EFI_ADAPTER_INFO_SET_INFO SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES GetSupportedTypes;
};
static_assert(sizeof(EFI_ADAPTER_INFORMATION_PROTOCOL) == 24);
