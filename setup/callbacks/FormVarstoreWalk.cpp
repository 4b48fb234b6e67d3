/*
 * Walks a binary HII package list at two nested levels: packages by their 24-bit length, then the
 * IFR opcodes of a forms package by their 7-bit length. The outer loop looks for a forms package
 * in which FindFormSet finds a form set, and the inner loop then reports each usable varstore to
 * the visitor. Nothing is copied, so the pointers a visitor receives are good only as long as the
 * list buffer is.
 */
#include "setup/callbacks/FormVarstoreWalk.h"

#include "platform/lib/Memory.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"

namespace zk::setup {
namespace {

// Reads byte by byte because packages may start at any address. The cast keeps the top byte from
// being shifted into the sign bit of an int.
UINT32 ReadLe32(const UINT8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24; }

// The opcode at offset of [ops, ops + size): its length, 0 when it is malformed.
UINTN OpLength(const UINT8* ops, UINTN size, UINTN offset) {
  // Callers keep offset below size, so the subtraction cannot wrap.
  if (size - offset < sizeof(EFI_IFR_OP_HEADER)) {
    return 0;
  }
  // The top bit of the length byte is the scope flag, not part of the length: 0x8E means 14 bytes
  // with a scope opened.
  const UINTN length = ops[offset + 1] & 0x7F;
  // A length below the 2-byte header is refused too, since a length of 0 would keep the callers'
  // loops in place forever.
  return length < sizeof(EFI_IFR_OP_HEADER) || length > size - offset ? 0 : length;
}

// Offset of the first FORM_SET opcode, or size when there is none.
UINTN FindFormSet(const UINT8* ops, UINTN size) {
  for (UINTN offset = 0; offset < size;) {
    const UINTN length = OpLength(ops, size, offset);
    if (length == 0) {
      return size;
    }
    if (ops[offset] == EFI_IFR_FORM_SET_OP) {
      return offset;
    }
    offset += length;
  }
  return size;
}

// Opcode header (2), GUID (16), varstore id (2) and size (2) come before the name.
constexpr UINTN kVarstoreNameOffset = 22;

}  // namespace

UINTN WalkFormVarstores(const UINT8* list, UINTN size, FormVarstoreVisitor visit, void* context) {
  if (list == nullptr || size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return 0;
  }
  // The list's total length follows its 16-byte GUID. The smaller of it and size becomes the
  // limit.
  const UINTN listLength = ReadLe32(list + 16);
  const UINTN end = listLength < size ? listLength : size;
  if (end < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return 0;  // a list length shorter than its own header
  }
  UINTN visited = 0;
  // Each accepted length is at most end - at, so at never passes end and this unsigned difference
  // cannot wrap.
  for (UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); end - at >= sizeof(EFI_HII_PACKAGE_HEADER);) {
    const UINT32 header = ReadLe32(list + at);
    // The low 24 bits are the length and the high 8 the type: 0x02000040 is a package of type 2
    // with 64 bytes, header included.
    const UINTN length = header & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(header >> 24);
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > end - at || type == EFI_HII_PACKAGE_END) {
      return visited;
    }
    if (type == EFI_HII_PACKAGE_FORMS) {
      const UINT8* ops = list + at + sizeof(EFI_HII_PACKAGE_HEADER);
      const UINTN opsSize = length - sizeof(EFI_HII_PACKAGE_HEADER);
      UINTN offset = FindFormSet(ops, opsSize);
      // A forms package without a form set is passed over, and the search goes on with the next
      // package.
      if (offset < opsSize) {
        while (offset < opsSize) {
          const UINTN opLength = OpLength(ops, opsSize, offset);
          if (opLength == 0) {
            break;
          }
          const UINT8* op = ops + offset;
          if (op[0] == EFI_IFR_VARSTORE_OP && opLength > kVarstoreNameOffset) {
            const CHAR8* name = reinterpret_cast<const CHAR8*>(op + kVarstoreNameOffset);
            bool terminated = false;
            // Looks for the NUL only inside the opcode, so a visitor can treat the name as a
            // normal string.
            for (UINTN i = 0; i < opLength - kVarstoreNameOffset && !terminated; ++i) {
              terminated = name[i] == 0;
            }
            if (terminated) {
              FormVarstore varstore = {reinterpret_cast<const EFI_GUID*>(op + 2),
                                       static_cast<UINT16>(op[20] | op[21] << 8), name};
              visit(varstore, context);
              ++visited;
            }
          }
          offset += opLength;
        }
        return visited;
      }
    }
    at += length;
  }
  return visited;
}

}  // namespace zk::setup
