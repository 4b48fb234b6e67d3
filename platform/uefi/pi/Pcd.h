// Platform configuration database: the PI EFI_PCD_PROTOCOL (by token space GUID and token
// number; UEFI PI specification, volume 3 chapter 8) and the firmware kit's PCD_PROTOCOL
// (by dynamic token number, with GUID forms after the plain ones). Neither takes an interface
// argument.
#pragma once

#include "platform/uefi/Base.h"

// ---------------------------------------------------------------------------------------------
// PI form

inline constexpr EFI_GUID gEfiPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

typedef VOID(EFIAPI* EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID* Guid, UINTN CallBackToken, VOID* TokenData,
                                                UINTN TokenDataSize);

struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID*(EFIAPI* GetPtr)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtr)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfValue, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* CallbackOnSet)
  (const EFI_GUID* Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI* CancelCallback)
  (const EFI_GUID* Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Guid);
};
static_assert(EFI_OFFSET_OF(EFI_PCD_PROTOCOL, GetBool) == 48);
static_assert(EFI_OFFSET_OF(EFI_PCD_PROTOCOL, SetBool) == 104);
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144);

// ---------------------------------------------------------------------------------------------
// Firmware-kit form

inline constexpr EFI_GUID gPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

typedef VOID(EFIAPI* PCD_PROTOCOL_CALLBACK)(const EFI_GUID* CallBackGuid, UINTN CallBackToken, VOID* TokenData,
                                            UINTN TokenDataSize);

struct PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(UINTN TokenNumber);
  VOID*(EFIAPI* GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
  UINT8(EFIAPI* Get8Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64Ex)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID*(EFIAPI* GetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSizeEx)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtr)(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* Set8Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64Ex)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtrEx)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBoolEx)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID* Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID* Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Guid);
};
static_assert(EFI_OFFSET_OF(PCD_PROTOCOL, GetBool) == 48);
static_assert(EFI_OFFSET_OF(PCD_PROTOCOL, GetBoolEx) == 104);
static_assert(EFI_OFFSET_OF(PCD_PROTOCOL, SetBool) == 160);
static_assert(EFI_OFFSET_OF(PCD_PROTOCOL, SetBoolEx) == 208);
static_assert(sizeof(PCD_PROTOCOL) == 248);
