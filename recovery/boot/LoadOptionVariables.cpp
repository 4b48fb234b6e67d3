// Load options backed by the variable store: Boot####/Driver####, BootOrder, BootNext and the
// maker's ZK_UefiBootOrder.
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "recovery/core/RecoveryVariables.h"

namespace zk::recovery {
namespace {

const CHAR16* OrderName(bool driverOrder) { return driverOrder ? u"DriverOrder" : u"BootOrder"; }

// An order variable as UINT16 numbers; absent gives an empty order with EFI_NOT_FOUND.
EFI_STATUS ReadOrder(bool driverOrder, PoolPtr<UINT8>* data, UINTN* count) {
  UINTN size = 0;
  // The division drops an odd last byte, so 5 bytes give 2 numbers. A failed read gives count 0,
  // which lets a caller carry on with an empty order.
  const EFI_STATUS status = ReadVariable(OrderName(driverOrder), gEfiGlobalVariableGuid, data, &size);
  *count = EFI_ERROR(status) ? 0 : size / sizeof(UINT16);
  return status;
}

// Order variables hold unaligned UINT16s as far as the store is concerned; pool buffers are
// aligned, so the numbers can be used in place.
Span<UINT16> AsNumbers(const PoolPtr<UINT8>& data, UINTN count) {
  // The span borrows the buffer, so data must outlive it.
  return Span<UINT16>(reinterpret_cast<UINT16*>(data.Get()), count);
}

}  // namespace

// Read and parse failures are passed on unchanged, because GetBootOptions decides by the status
// whether the number is dropped from BootOrder.
EFI_STATUS ReadLoadOptionVariable(const CHAR16* name, LoadOption* option) {
  if (name == nullptr || option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> data;
  UINTN size = 0;
  EFI_STATUS status = ReadVariable(name, gEfiGlobalVariableGuid, &data, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  LoadOptionView view{};
  status = ParseLoadOptionBytes(ConstByteSpan(data.Get(), size), &view);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT64 number = 0;
  UINT32 type = 0;
  ParseOptionName(name, &number, &type);
  // The description lies unaligned in the variable; the record gets an aligned copy.
  PoolPtr<CHAR16> description(static_cast<CHAR16*>(AllocatePool(view.DescriptionBytes)));
  if (!description) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(description.Get(), view.Description, view.DescriptionBytes);
  // view points into data, and data and description are both freed on return, so neither may be
  // used beyond this call.
  return InitializeLoadOption(option, number, type, view.Attributes, description.Get(), view.FilePath,
                              view.OptionalData, view.OptionalDataSize, view.HasTrailer ? &view.Trailer : nullptr);
}

EFI_STATUS ReadBootOption(UINT16 number, LoadOption* option) {
  CHAR16 name[kOptionNameChars];
  FormatOptionName(number, kLoadOptionTypeBoot, name);
  return ReadLoadOptionVariable(name, option);
}

// Writes the option variable alone. BootOrder is not touched, so GetBootOptions does not see a new
// option until its number is listed there.
EFI_STATUS WriteLoadOptionVariable(const LoadOption* option) {
  // The number is checked here because it is narrowed to UINT16 for the name below.
  if (option == nullptr || option->OptionNumber >= kUnassignedOptionNumber || option->FilePath == nullptr ||
      option->OptionType > kLoadOptionTypeDriver) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN size = LoadOptionVariableSize(*option);
  if (size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> buffer(static_cast<UINT8*>(AllocatePool(size)));
  if (!buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS status = BuildLoadOptionBytes(*option, ByteSpan(buffer.Get(), size));
  if (EFI_ERROR(status)) {
    return status;
  }
  CHAR16 name[kOptionNameChars];
  FormatOptionName(static_cast<UINT16>(option->OptionNumber), option->OptionType, name);
  return gRT->SetVariable(name, &gEfiGlobalVariableGuid, kNvBsRt, size, buffer.Get());
}

// Returns the readable options in BootOrder's order, packed without gaps, for the caller to
// release with FreeLoadOptions. It can also change the store: numbers whose variable is missing or
// malformed are taken out of the boot order. With 1, 2, 3 listed and 2 missing, it returns options
// 1 and 3.
LoadOption* GetBootOptions(UINTN* count) {
  if (count == nullptr) {
    return nullptr;
  }
  *count = 0;
  PoolPtr<UINT8> order;
  UINTN entries = 0;
  if (EFI_ERROR(ReadOrder(false, &order, &entries)) || entries == 0) {
    return nullptr;
  }
  PoolPtr<LoadOption> options(static_cast<LoadOption*>(AllocateZeroPool(entries * sizeof(LoadOption))));
  if (!options) {
    return nullptr;
  }
  UINTN valid = 0;
  bool outOfMemory = false;
  for (UINT16 number : AsNumbers(order, entries)) {
    // valid advances only on success, so the next option reuses the slot of a failed one.
    const EFI_STATUS status = ReadBootOption(number, &options[valid]);
    if (!EFI_ERROR(status)) {
      ++valid;
    } else if (status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER) {
      // DeleteOptionNumber reads and writes BootOrder through its own buffer, so the copy this
      // loop walks does not shift.
      DeleteOptionNumber(number, false);
    } else if (status == EFI_OUT_OF_RESOURCES) {
      // Not the variable's fault: it stays listed, and the caller sees no options at all.
      outOfMemory = true;
      break;
    }
    // Any other failure (a store error) skips the option but keeps its number.
  }
  if (outOfMemory || valid == 0) {
    // Release gives up ownership, so the array is not freed a second time by options. Only the
    // first valid records were filled.
    FreeLoadOptions(options.Release(), valid);
    return nullptr;
  }
  *count = valid;
  return options.Release();
}

// Tries the option's own number first, which avoids loading the whole list. If that variable is
// gone or differs, the first equal option in BootOrder wins; this fallback calls GetBootOptions
// and so may prune stale numbers.
UINT64 FindBootOptionNumber(const LoadOption* option) {
  if (option == nullptr) {
    return kUnassignedOptionNumber;
  }
  if (option->OptionNumber < kUnassignedOptionNumber) {
    LoadOption stored{};
    if (!EFI_ERROR(ReadBootOption(static_cast<UINT16>(option->OptionNumber), &stored))) {
      const bool equal = LoadOptionsEqual(*option, stored, false);
      // The comparison reads memory that stored owns, so its result is taken before the record is
      // freed.
      FreeLoadOption(&stored);
      if (equal) {
        return option->OptionNumber;
      }
    }
  }
  UINTN count = 0;
  LoadOption* options = GetBootOptions(&count);
  UINT64 found = kUnassignedOptionNumber;
  for (UINTN i = 0; i < count; ++i) {
    if (LoadOptionsEqual(*option, options[i], true)) {
      found = options[i].OptionNumber;
      break;
    }
  }
  if (options != nullptr) {
    FreeLoadOptions(options, count);
  }
  return found;
}

// Nothing is reserved: until the number is entered in BootOrder or BootNext, a second call returns
// the same one.
EFI_STATUS GetFreeBootOptionNumber(UINT16* number) {
  if (number == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> order;
  UINTN entries = 0;
  EFI_STATUS status = ReadOrder(false, &order, &entries);
  // An absent BootOrder is normal and leaves entries at 0. A failed allocation says nothing about
  // which numbers are used, so it ends the call.
  if (status == EFI_OUT_OF_RESOURCES) {
    return status;
  }
  PoolPtr<UINT8> next;
  UINTN nextSize = 0;
  status = ReadVariable(u"BootNext", gEfiGlobalVariableGuid, &next, &nextSize);
  if (status == EFI_OUT_OF_RESOURCES) {
    return status;
  }
  // BootNext may name an option that BootOrder does not list. Handing out its number would make
  // the next boot start the new option instead.
  const bool hasNext = !EFI_ERROR(status) && nextSize >= sizeof(UINT16);
  const UINT16 bootNext = hasNext ? ReadLe16(next.Get()) : 0;
  PoolPtr<UINT8> bitmap(static_cast<UINT8*>(AllocatePool(kOptionNumberBitmapBytes)));
  if (!bitmap) {
    return EFI_OUT_OF_RESOURCES;
  }
  return FindFreeOptionNumber(Span<const UINT16>(AsNumbers(order, entries).Data(), entries),
                              hasNext ? &bootNext : nullptr, ByteSpan(bitmap.Get(), kOptionNumberBitmapBytes), number);
}

// Takes the first occurrence of the number out of the order variable and, for boot options, out of
// the maker's record. The Boot#### or Driver#### variable itself is not deleted.
EFI_STATUS DeleteOptionNumber(UINT64 number, BOOLEAN driverOrder) {
  if (number >= kUnassignedOptionNumber) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT16 value = static_cast<UINT16>(number);
  PoolPtr<UINT8> order;
  UINTN entries = 0;
  EFI_STATUS status = ReadOrder(driverOrder, &order, &entries);
  if (EFI_ERROR(status)) {
    return status == EFI_OUT_OF_RESOURCES ? status : EFI_NOT_FOUND;
  }
  Span<UINT16> numbers = AsNumbers(order, entries);
  const UINTN index = FindOptionNumber(Span<const UINT16>(numbers.Data(), entries), value);
  // A number that is not listed returns here, before either variable is written.
  if (index == entries) {
    return EFI_NOT_FOUND;
  }
  RemoveOrderEntry(numbers, index);
  // The shortened length drops the stale last slot. Removing the only entry makes the size 0,
  // which deletes the variable.
  status = gRT->SetVariable(OrderName(driverOrder), &gEfiGlobalVariableGuid, kNvBsRt, (entries - 1) * sizeof(UINT16),
                            order.Get());

  // ZK_UefiBootOrder lists boot options only; a driver number is no entry of it.
  if (!driverOrder) {
    UefiBootOrderRecord record{};
    // The record is written back only if it was usable and listed the number, which spares a
    // needless store write.
    if (!EFI_ERROR(ReadUefiBootOrder(&record)) && RemoveFromUefiBootOrder(&record, value)) {
      // BootOrder decides what boots; a stale number in the maker's record names an option that
      // no longer exists, which its readers skip. The caller hears of the BootOrder write.
      static_cast<void>(
          gRT->SetVariable(kUefiBootOrderName, &gZkVendorVariableGuid, kNvBsRt, sizeof(record), &record));
    }
  }
  return status;
}

EFI_STATUS ReadUefiBootOrder(UefiBootOrderRecord* record) {
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // GetVariable takes the buffer size in and gives the stored size back, so a shorter variable is
  // still read and must be judged by its size below.
  UINTN size = sizeof(*record);
  const EFI_STATUS status = gRT->GetVariable(kUefiBootOrderName, &gZkVendorVariableGuid, nullptr, &size, record);
  if (EFI_ERROR(status)) {
    return status;
  }
  // *record is already filled when this check fails, so callers must go by the status.
  return IsUsableUefiBootOrder(size, *record) ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

BOOLEAN IsUsbOption(const LoadOption* option) { return option != nullptr && IsUsbPath(option->FilePath); }

BOOLEAN IsNetworkOption(const LoadOption* option) { return option != nullptr && IsNetworkPath(option->FilePath); }

}  // namespace zk::recovery
