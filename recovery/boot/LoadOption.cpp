// The load option record's lifetime: copies in, pool out.
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "recovery/boot/LoadOptionFormat.h"

namespace zk::recovery {

EFI_STATUS InitializeLoadOption(LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes,
                                const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                                const void* optionalData, UINT32 optionalDataSize, const OptionTrailer* trailer) {
  // Data and size must be given together: nullptr with 0 is accepted, nullptr with 8 or a pointer
  // with 0 is not.
  if (option == nullptr || description == nullptr || filePath == nullptr ||
      (optionalData == nullptr) != (optionalDataSize == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN pathBytes = DevicePathBytes(filePath);
  if (pathBytes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN descriptionBytes = StrSize(description);

  // All copies are made before the record is touched, so a failed allocation leaves it as it was,
  // and the PoolPtrs free what was already allocated.
  PoolPtr<CHAR16> descriptionCopy(static_cast<CHAR16*>(AllocatePool(descriptionBytes)));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> pathCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocatePool(pathBytes)));
  PoolPtr<UINT8> dataCopy;
  if (optionalDataSize != 0) {
    dataCopy.Reset(static_cast<UINT8*>(AllocatePool(optionalDataSize)));
    if (!dataCopy) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(dataCopy.Get(), optionalData, optionalDataSize);
  }
  if (!descriptionCopy || !pathCopy) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(descriptionCopy.Get(), description, descriptionBytes);
  CopyMem(pathCopy.Get(), filePath, pathBytes);

  // Earlier contents are overwritten, not freed, so a record that still owns buffers must go
  // through FreeLoadOption first. Zeroing also gives IsBootNext, the exit data and, without a
  // trailer, OptionFlags their start values.
  ZeroMem(option, sizeof(*option));
  option->OptionNumber = number;
  option->OptionType = type;
  option->Attributes = attributes;
  option->Description = descriptionCopy.Release();
  option->FilePath = pathCopy.Release();
  option->OptionalData = dataCopy.Release();
  option->OptionalDataSize = optionalDataSize;
  if (trailer != nullptr) {
    option->OptionFlags = trailer->OptionFlags;
  }
  // Set with or without a trailer; only OptionFlags is taken from the one passed in.
  option->TrailerTag = kOptionTrailerTag;
  return EFI_SUCCESS;
}

EFI_STATUS FreeLoadOption(LoadOption* option) {
  if (option == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FreePool(option->Description);
  FreePool(option->FilePath);
  FreePool(option->OptionalData);
  // ExitData is cleared here without being freed, so its pointer must be taken out beforehand.
  ZeroMem(option, sizeof(*option));
  return EFI_SUCCESS;
}

EFI_STATUS FreeLoadOptions(LoadOption* options, UINTN count) {
  if (options == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The records lie inside the array, so the array goes last.
  for (UINTN i = 0; i < count; ++i) {
    FreeLoadOption(&options[i]);
  }
  FreePool(options);
  return EFI_SUCCESS;
}

}  // namespace zk::recovery
