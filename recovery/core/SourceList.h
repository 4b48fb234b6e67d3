// The list of recovery sources a sequence gathers: at most four, filled from slot 0 without
// gaps, highest agent version first. The functions here only order and walk the slots; they
// call no service.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "recovery/acquire/RecoverySource.h"

namespace zk::recovery {

inline constexpr UINTN kSourceListSlots = 4;
using SourceList = RecoverySource* [kSourceListSlots];

// The slot a source of version belongs in: after every source of the same or a higher version,
// so that equal versions keep the order of gathering. EFI_OUT_OF_RESOURCES when every slot is
// taken by such a source.
EFI_STATUS SourceInsertIndex(const SourceList& list, UINT16 version, UINTN* index);

// Stores source at index, moving the later entries one slot on. The entry moved out of the last
// slot (null when there was none) goes to *dropped, for the caller to free.
void InsertSource(SourceList& list, UINTN index, RecoverySource* source, RecoverySource** dropped);

// The source after current: EFI_NOT_FOUND at the end of the list or for a source not in it;
// EFI_OUT_OF_RESOURCES for the source in the last slot.
EFI_STATUS NextSource(const SourceList& list, const RecoverySource* current, RecoverySource** next);

}  // namespace zk::recovery
