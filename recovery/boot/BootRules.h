// The byte-level rules of the agent boot: the BitLocker volume test, the memory-type
// information update, and the load options that ask for the request token. Nothing here calls
// a firmware service.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/Memory.h"

namespace zk::recovery {

// A block is a BitLocker volume boot sector: "-FVE-FS-" at bytes 3 to 10, bytes 14 to 20 zero,
// the UINT16 at 22 and the UINT32 at 32 zero. A block shorter than 36 bytes is not.
bool IsBitLockerBootSector(ConstByteSpan block);

// The starting LBA of MBR partition record index (0 to 3) of block 0.
UINT64 MbrRecordStartLba(ConstByteSpan mbr, UINTN index);

// Pages to reserve next boot for one memory type, from what this boot used (current) and what
// was reserved (previous): shrink to current + current/4 only when the boot runs with default
// settings and current + current/2 is below previous; grow to current + current/4 when current
// is above previous; 1 to 3 become 4. Computed in 64 bits.
UINT64 NextMemoryTypePages(UINT64 current, UINT64 previous, bool defaultSettings);
// Values of 0xFF00 pages and above are never stored.
inline constexpr UINT64 kMemoryTypePagesLimit = 0xFF00;

// Updates the HOB's entries (an array of {type, pages} ending with type EfiMaxMemoryType, within
// entries' bytes) from the current statistics (the same layout, within current's bytes). Returns
// whether any entry changed.
bool UpdateMemoryTypeEntries(ByteSpan entries, ConstByteSpan current, bool defaultSettings);

// Load options of exactly two bytes holding 0x00F0 or 0x0F11 ask for the request token.
inline constexpr UINT16 kTokenMarkerA = 0x00F0;
inline constexpr UINT16 kTokenMarkerB = 0x0F11;
bool IsTokenRequest(const void* options, UINT32 size, UINT16* marker);

}  // namespace zk::recovery
