// Helpers for the vendor service tables: every operation is known by its slot number, so each
// table asserts that its slot k sits at byte offset 8k, and fills unused slots with reserved
// pointers.
#pragma once

#include "platform/uefi/Base.h"

#define ZK_VENDOR_SLOT(type, member, slot) \
  static_assert(EFI_OFFSET_OF(type, member) == 8u * (slot), #type "." #member " must sit in slot " #slot)

// A slot this system never calls.
typedef VOID* ZK_RESERVED_SLOT;
