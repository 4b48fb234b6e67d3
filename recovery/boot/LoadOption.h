// Load options: the in-memory record, the Boot####/Driver#### variables behind it, the boot
// order and the maker's permission rules for booting an option.
//
// Every variable written here carries the maker's eight-byte OptionTrailer after the optional
// data; variables without it are read as plain UEFI load options.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/BootRecords.h"

namespace zk::recovery {

inline constexpr UINT64 kUnassignedOptionNumber = 0x10000;

inline constexpr UINT32 kLoadOptionTypeBoot = 0;
inline constexpr UINT32 kLoadOptionTypeDriver = 1;

struct LoadOption {
  UINT64 OptionNumber;  // kUnassignedOptionNumber when none
  UINT32 OptionType;    // kLoadOptionTypeBoot or kLoadOptionTypeDriver
  UINT32 Attributes;
  CHAR16* Description;                 // owned, pool
  EFI_DEVICE_PATH_PROTOCOL* FilePath;  // owned, pool
  UINT8* OptionalData;                 // owned, pool; nullptr exactly when OptionalDataSize is 0
  UINT32 OptionalDataSize;
  UINT32 OptionFlags;
  UINT32 TrailerTag;  // kOptionTrailerTag once initialised
  BOOLEAN IsBootNext;
  EFI_STATUS BootStatus;
  void* ExitData;
  UINTN ExitDataSize;
};

// Fills a record with copies of its parts. EFI_INVALID_PARAMETER: no record, description or
// path, an invalid path, or optional data without a size (or a size without data).
// EFI_OUT_OF_RESOURCES: a copy failed; the record then owns nothing.
EFI_STATUS InitializeLoadOption(LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes,
                                const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                                const void* optionalData, UINT32 optionalDataSize, const OptionTrailer* trailer);

// Frees what the record owns (description, path, optional data) and zeroes it; ExitData stays
// with whoever took it from StartImage. EFI_INVALID_PARAMETER for nullptr.
EFI_STATUS FreeLoadOption(LoadOption* option);
// Frees each of count records, then the array itself (pool).
EFI_STATUS FreeLoadOptions(LoadOption* options, UINTN count);

// Reads "Boot####" or "Driver####" (global variable GUID) into a fresh record.
//   EFI_NOT_FOUND          the variable does not exist
//   EFI_INVALID_PARAMETER  malformed content (or a null argument)
//   EFI_OUT_OF_RESOURCES   no pool for the read or the record
EFI_STATUS ReadLoadOptionVariable(const CHAR16* name, LoadOption* option);
// Reads Boot#### for a number.
EFI_STATUS ReadBootOption(UINT16 number, LoadOption* option);

// Writes the record as its Boot#### or Driver#### variable, trailer included.
// EFI_INVALID_PARAMETER for an unassigned number, a missing or invalid path, a type above 1.
EFI_STATUS WriteLoadOptionVariable(const LoadOption* option);

// The valid boot options in BootOrder order (pool array, free with FreeLoadOptions), or
// nullptr with *count 0 when BootOrder is absent or empty. Numbers whose Boot#### is missing
// or malformed are removed from BootOrder and ZK_UefiBootOrder; when memory runs out nothing
// is removed and nullptr is returned.
LoadOption* GetBootOptions(UINTN* count);

// The number of the boot option equal to the record, or kUnassignedOptionNumber.
UINT64 FindBootOptionNumber(const LoadOption* option);

// The lowest number neither in BootOrder nor BootNext. EFI_OUT_OF_RESOURCES when all are used
// (or no memory is left to look).
EFI_STATUS GetFreeBootOptionNumber(UINT16* number);

// ZK_UefiBootOrder, the one reader of it: EFI_SUCCESS only for a usable record
// (IsUsableUefiBootOrder); the GetVariable status, or EFI_BAD_BUFFER_SIZE for a record that
// lists more than it holds. A record of any other size than 104 bytes is never read.
EFI_STATUS ReadUefiBootOrder(UefiBootOrderRecord* record);

// Removes the first occurrence of number from BootOrder (or DriverOrder), and for boot options
// also from ZK_UefiBootOrder. Returns the status of the order write; EFI_NOT_FOUND when the
// order does not list the number; EFI_INVALID_PARAMETER for numbers above 0xFFFF.
EFI_STATUS DeleteOptionNumber(UINT64 number, BOOLEAN driverOrder);

BOOLEAN IsUsbOption(const LoadOption* option);
BOOLEAN IsNetworkOption(const LoadOption* option);
// Whether the maker's settings let the option boot (see BootPermission.cpp).
BOOLEAN IsBootAllowed(const LoadOption* option);

}  // namespace zk::recovery
