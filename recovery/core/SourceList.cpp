/*
 * Keeps a fixed array of source pointers in descending order of agent version. SourceInsertIndex
 * picks the slot, InsertSource makes room there and hands back the entry pushed out, and
 * NextSource steps along by comparing pointers. Nothing here frees a source.
 */
#include "recovery/core/SourceList.h"

namespace zk::recovery {

EFI_STATUS SourceInsertIndex(const SourceList& list, UINT16 version, UINTN* index) {
  if (index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < kSourceListSlots; ++i) {
    // With versions 9, 7, 7 in the list, a new 7 gets slot 3 and an 8 gets slot 1.
    if (list[i] == nullptr || version > list[i]->AgentVersion) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

void InsertSource(SourceList& list, UINTN index, RecoverySource* source, RecoverySource** dropped) {
  RecoverySource* out = nullptr;
  if (index < kSourceListSlots) {
    out = list[kSourceListSlots - 1];
    // Runs from the end down, so that each entry is copied before its slot is overwritten.
    for (UINTN i = kSourceListSlots - 1; i > index; --i) {
      list[i] = list[i - 1];
    }
    list[index] = source;
  } else {
    out = source;
  }
  if (dropped != nullptr) {
    *dropped = out;
  }
}

EFI_STATUS NextSource(const SourceList& list, const RecoverySource* current, RecoverySource** next) {
  if (current == nullptr || next == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < kSourceListSlots; ++i) {
    if (list[i] != current) {
      continue;
    }
    if (i + 1 == kSourceListSlots) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (list[i + 1] == nullptr) {
      return EFI_NOT_FOUND;
    }
    *next = list[i + 1];
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace zk::recovery
