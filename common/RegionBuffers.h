// Buffers taken from the SMM communication region table, which other firmware drivers share.
// Each driver marks the entries it takes with its owner tag and releases only those.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::common {

// The owner tag of a driver: the first 8 bytes of its owner GUID as stored in memory.
UINT64 RegionOwnerTag(const EFI_GUID& owner);

// Takes a zeroed buffer of at least size bytes for the owner.
//   EFI_INVALID_PARAMETER  size is 0 or buffer is null
//   EFI_OUT_OF_RESOURCES   no region table, a malformed one, or no free entry large enough
EFI_STATUS TakeRegionBuffer(UINT64 ownerTag, UINTN size, void** buffer);

// Gives back every entry the owner took, zeroing what it held.
void ReleaseRegionBuffers(UINT64 ownerTag);

}  // namespace zk::common
