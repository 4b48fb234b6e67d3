#include "common/RegionBuffers.h"

#include "platform/lib/ConfigTable.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/SmmCommunication.h"

namespace zk::common {
namespace {

// The table is walked with the descriptor size its header gives; a header claiming less than
// a descriptor's size would make entries overlap, so such a table is not used at all.
SMM_COMMUNICATION_REGION_TABLE* RegionTable() {
  void* table = nullptr;
  if (EFI_ERROR(GetConfigurationTable(gSmmCommunicationRegionTableGuid, &table)) || table == nullptr) {
    return nullptr;
  }
  auto* header = static_cast<SMM_COMMUNICATION_REGION_TABLE*>(table);
  if (header->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return nullptr;
  }
  return header;
}

// Descriptors lie DescriptorSize bytes apart, which need not keep them aligned: each is copied
// out, and back when it was changed.
UINT8* EntryAt(SMM_COMMUNICATION_REGION_TABLE* table, UINT32 index) {
  return reinterpret_cast<UINT8*>(table + 1) + index * table->DescriptorSize;
}

EFI_MEMORY_DESCRIPTOR ReadEntry(SMM_COMMUNICATION_REGION_TABLE* table, UINT32 index) {
  EFI_MEMORY_DESCRIPTOR entry;
  CopyMem(&entry, EntryAt(table, index), sizeof(entry));
  return entry;
}

void WriteEntry(SMM_COMMUNICATION_REGION_TABLE* table, UINT32 index, const EFI_MEMORY_DESCRIPTOR& entry) {
  CopyMem(EntryAt(table, index), &entry, sizeof(entry));
}

}  // namespace

UINT64 RegionOwnerTag(const EFI_GUID& owner) { return ReadLe64(&owner); }

EFI_STATUS TakeRegionBuffer(UINT64 ownerTag, UINTN size, void** buffer) {
  if (size == 0 || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  TplGuard level(TPL_HIGH_LEVEL);
  SMM_COMMUNICATION_REGION_TABLE* table = RegionTable();
  if (table == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The first entry is never used.
  for (UINT32 i = 1; i < table->NumberOfEntries; ++i) {
    EFI_MEMORY_DESCRIPTOR entry = ReadEntry(table, i);
    if (entry.Type != EfiConventionalMemory || entry.NumberOfPages * EFI_PAGE_SIZE < size) {
      continue;
    }
    entry.Type = EfiReservedMemoryType;
    entry.VirtualStart = ownerTag;
    entry.Attribute = (static_cast<UINT64>(size) << 32) | 1;
    WriteEntry(table, i, entry);
    void* memory = reinterpret_cast<void*>(static_cast<UINTN>(entry.PhysicalStart));
    ZeroMem(memory, size);
    *buffer = memory;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

void ReleaseRegionBuffers(UINT64 ownerTag) {
  TplGuard level(TPL_HIGH_LEVEL);
  SMM_COMMUNICATION_REGION_TABLE* table = RegionTable();
  if (table == nullptr) {
    return;
  }
  for (UINT32 i = 1; i < table->NumberOfEntries; ++i) {
    EFI_MEMORY_DESCRIPTOR entry = ReadEntry(table, i);
    if (entry.Type == EfiConventionalMemory || entry.VirtualStart == 0 || entry.VirtualStart != ownerTag) {
      continue;
    }
    entry.VirtualStart = 0;
    entry.Type = EfiConventionalMemory;
    if (static_cast<UINT32>(entry.Attribute) == 1) {
      const UINT64 size = entry.Attribute >> 32;
      if (size != 0) {
        ZeroMem(reinterpret_cast<void*>(static_cast<UINTN>(entry.PhysicalStart)), size);
      }
      entry.Attribute = 0;
    }
    WriteEntry(table, i, entry);
  }
}

}  // namespace zk::common
