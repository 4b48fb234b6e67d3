/*
 * Answers whether a varstore is declared by walking compiled form data in two levels: packages
 * inside a blob, then IFR opcodes inside a forms package. Both walks step by the length stored in
 * each item and give up when that length is too small or runs past the enclosing data. The first
 * match ends the search and supplies the size.
 */
#include "setup/config/DeclaredVarstores.h"

#include "platform/lib/Memory.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"
#include "setup/forms/FormSets.h"

namespace zk::setup {
namespace {

// Assembles a little-endian value byte by byte, so p needs no alignment. The top byte is widened
// to unsigned first, since shifting it as an int could reach the sign bit.
UINT32 ReadU32(const UINT8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT32>(p[3]) << 24; }

// An IFR varstore name is ASCII; it matches only the same characters and the same length.
bool SameName(const UINT8* ascii, UINTN room, const CHAR16* name) {
  // A shorter name fails at its own NUL, which differs from the ASCII character there, so name is
  // not read past its end.
  UINTN i = 0;
  for (; i < room && ascii[i] != 0; ++i) {
    if (name[i] != ascii[i]) {
      return false;
    }
  }
  // i < room demands that the ASCII name be terminated inside its opcode; the second test rejects
  // a name that merely starts with it.
  return i < room && name[i] == 0;
}

bool FormsDeclare(const UINT8* ops, UINTN length, const EFI_GUID& guid, const CHAR16* name, UINT16* size) {
  UINTN at = 0;
  while (at + sizeof(EFI_IFR_OP_HEADER) <= length) {
    const auto* op = reinterpret_cast<const EFI_IFR_OP_HEADER*>(ops + at);
    // A length of 0 would keep the walk on the same opcode forever, so anything below a header's
    // size ends it.
    if (op->Length < sizeof(EFI_IFR_OP_HEADER) || at + op->Length > length) {
      return false;
    }
    // Strictly greater, so at least one byte of Name lies inside the opcode.
    if (op->OpCode == EFI_IFR_VARSTORE_OP && op->Length > EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name)) {
      const auto* store = reinterpret_cast<const EFI_IFR_VARSTORE*>(op);
      if (CompareMem(&store->Guid, &guid, sizeof(EFI_GUID)) == 0 &&
          SameName(store->Name, op->Length - EFI_OFFSET_OF(EFI_IFR_VARSTORE, Name), name)) {
        if (size != nullptr) {
          *size = store->Size;
        }
        return true;
      }
    }
    at += op->Length;
  }
  return false;
}

}  // namespace

bool BlobDeclaresVarstore(const UINT8* blob, const EFI_GUID& guid, const CHAR16* name, UINT16* size) {
  if (blob == nullptr || name == nullptr) {
    return false;
  }
  const UINT32 total = ReadU32(blob);
  // The total counts from the start of the blob, its own 4 bytes included, so offsets are compared
  // with it directly.
  UINTN at = sizeof(UINT32);
  while (at + sizeof(EFI_HII_PACKAGE_HEADER) <= total) {
    const auto* package = reinterpret_cast<const EFI_HII_PACKAGE_HEADER*>(blob + at);
    if (package->Length < sizeof(EFI_HII_PACKAGE_HEADER) || at + package->Length > total) {
      return false;
    }
    if (package->Type == EFI_HII_PACKAGE_FORMS &&
        FormsDeclare(blob + at + sizeof(EFI_HII_PACKAGE_HEADER), package->Length - sizeof(EFI_HII_PACKAGE_HEADER),
                     guid, name, size)) {
      return true;
    }
    at += package->Length;
  }
  return false;
}

bool IsDeclaredVarstore(const EFI_GUID& guid, const CHAR16* name, UINT16* size) {
  for (const FormSetEntry& formSet : kFormSets) {
    if (BlobDeclaresVarstore(formSet.forms, guid, name, size)) {
      return true;
    }
  }
  return false;
}

}  // namespace zk::setup
