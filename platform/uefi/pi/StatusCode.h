// Status Code Runtime protocol and the status-code types and values the drivers report
// (UEFI PI specification, volume 2 section 14.2 and volume 3 chapter 6).
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Type: the code kind in the low byte, the severity of an error in the high byte.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000u
#define EFI_STATUS_CODE_RESERVED_MASK 0x00FFFF00u
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
#define EFI_ERROR_UNRECOVERED 0x90000000u
#define EFI_ERROR_UNCONTAINED 0xA0000000u

// Value: class (bits 24-31), subclass (16-23), operation (0-15).
#define EFI_STATUS_CODE_CLASS_MASK 0xFF000000u
#define EFI_STATUS_CODE_SUBCLASS_MASK 0x00FF0000u
#define EFI_STATUS_CODE_OPERATION_MASK 0x0000FFFFu
#define EFI_SOFTWARE 0x03000000u
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000u)
#define EFI_SUBCLASS_SPECIFIC 0x00001000u
#define EFI_OEM_SPECIFIC 0x00008000u

// Boot-stage codes of a boot-service driver that boots a load option.
#define EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT (EFI_SUBCLASS_SPECIFIC | 0x00000001u)
#define EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR (EFI_SUBCLASS_SPECIFIC | 0x00000002u)
#define EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED (EFI_SUBCLASS_SPECIFIC | 0x00000003u)
#define BOOT_STATUS_READY_TO_BOOT (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT)
#define BOOT_STATUS_LOAD_ERROR (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR)
#define BOOT_STATUS_START_ERROR (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED)
#define BOOT_STATUS_IMAGE_LOAD (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_OEM_SPECIFIC | 0x00000000u)
#define BOOT_STATUS_IMAGE_START (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_OEM_SPECIFIC | 0x00000001u)
#define BOOT_STATUS_SET_VARIABLE_ERROR (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_OEM_SPECIFIC | 0x00000002u)
static_assert(BOOT_STATUS_READY_TO_BOOT == 0x03051001u);
static_assert(BOOT_STATUS_LOAD_ERROR == 0x03051002u);
static_assert(BOOT_STATUS_START_ERROR == 0x03051003u);
static_assert(BOOT_STATUS_IMAGE_LOAD == 0x03058000u);
static_assert(BOOT_STATUS_IMAGE_START == 0x03058001u);
static_assert(BOOT_STATUS_SET_VARIABLE_ERROR == 0x03058002u);

// Extended data: this header, then Size bytes of the kind Type names.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

// Extended data of a failed variable write, followed by the UCS-2 name with its NUL and
// then the data.
inline constexpr EFI_GUID gStatusCodeDataTypeVariableGuid = {
    0xF6EE6DBB, 0xD67F, 0x4EA0, {0x8B, 0x96, 0x6A, 0x71, 0xB1, 0x9D, 0x84, 0xAD}};

struct EFI_PACKED VariableErrorStatusData {
  EFI_STATUS_CODE_DATA Header;
  EFI_GUID VendorGuid;
  UINT64 NameSize;  // bytes, with the NUL
  UINT64 DataSize;
  UINT64 SetStatus;
  UINT32 Attributes;
  UINT32 Reserved;
};
static_assert(EFI_OFFSET_OF(VariableErrorStatusData, VendorGuid) == 20);
static_assert(EFI_OFFSET_OF(VariableErrorStatusData, NameSize) == 36);
static_assert(EFI_OFFSET_OF(VariableErrorStatusData, SetStatus) == 52);
static_assert(EFI_OFFSET_OF(VariableErrorStatusData, Attributes) == 60);
static_assert(sizeof(VariableErrorStatusData) == 68);

// No interface argument.
typedef EFI_STATUS(EFIAPI* EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID* CallerId,
                                                   const EFI_STATUS_CODE_DATA* Data);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);
typedef EFI_STATUS_CODE_PROTOCOL EFI_STATUS_CODE_RUNTIME_PROTOCOL;
