#include "platform/lib/HobLib.h"

#include "platform/lib/ConfigTable.h"
#include "platform/lib/Memory.h"

namespace zk {
namespace {

UINT8* HobList() {
  void* list = nullptr;
  return EFI_ERROR(GetConfigurationTable(gEfiHobListGuid, &list)) ? nullptr : static_cast<UINT8*>(list);
}

}  // namespace

bool GetBootMode(EFI_BOOT_MODE* mode) {
  const UINT8* list = HobList();
  if (list == nullptr) {
    return false;
  }
  if (ReadLe16(list + EFI_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobType)) != EFI_HOB_TYPE_HANDOFF ||
      ReadLe16(list + EFI_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength)) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return false;
  }
  *mode = ReadLe32(list + EFI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode));
  return true;
}

ByteSpan FindGuidHobData(const EFI_GUID& guid) {
  // Fields are read byte-wise: a damaged length can leave the next HOB unaligned.
  for (UINT8* hob = HobList(); hob != nullptr;) {
    const UINT16 type = ReadLe16(hob + EFI_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 length = ReadLe16(hob + EFI_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength));
    // A zero length would never advance: such a list is not walked further.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      break;
    }
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareMem(hob + EFI_OFFSET_OF(EFI_HOB_GUID_TYPE, Name), &guid, sizeof(EFI_GUID)) == 0) {
      return ByteSpan(hob + sizeof(EFI_HOB_GUID_TYPE), length - sizeof(EFI_HOB_GUID_TYPE));
    }
    hob += length;
  }
  return ByteSpan();
}

}  // namespace zk
