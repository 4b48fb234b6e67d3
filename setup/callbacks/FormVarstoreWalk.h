// The buffer varstores a form set declares, read from an exported HII package list. Pure format
// logic: the lists come from other drivers, so every length is checked before it is followed.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

struct FormVarstore {
  const EFI_GUID* guid;  // inside the list; unaligned
  UINT16 size;
  const CHAR8* name;  // inside the list, NUL-terminated within its opcode
};

typedef void (*FormVarstoreVisitor)(const FormVarstore& varstore, void* context);

// In the first forms package of the list that holds a FORM_SET opcode, calls visit for every
// VARSTORE opcode from that FORM_SET to the end of the package, in order; returns how many.
// The walk stops at a package or opcode length of 0 or one that reaches past its container; a
// varstore without a NUL-terminated name inside its opcode is skipped.
UINTN WalkFormVarstores(const UINT8* list, UINTN size, FormVarstoreVisitor visit, void* context);

}  // namespace zk::setup
