// Fields of one SMBIOS record, read within the record's own formatted length: a record of an
// older SMBIOS version is shorter and simply lacks the later fields. Pure: no service called.
#pragma once

#include "platform/uefi/protocol/Smbios.h"

namespace zk::setup {

struct SmbiosView {
  const UINT8* bytes = nullptr;  // the formatted area, header included
  UINT8 length = 0;
  UINT8 type = 0;
  UINT16 handle = 0;
};

SmbiosView ViewOf(const EFI_SMBIOS_TABLE_HEADER* record);

// False when the field does not lie within the formatted area.
bool ReadByte(const SmbiosView& record, UINTN offset, UINT8* value);
bool ReadWord(const SmbiosView& record, UINTN offset, UINT16* value);
bool ReadDword(const SmbiosView& record, UINTN offset, UINT32* value);
bool ReadQword(const SmbiosView& record, UINTN offset, UINT64* value);

// Longest SMBIOS string this driver shows, in characters.
inline constexpr UINTN kMaxSmbiosString = 255;

// The string a string field names, as UCS-2 in out (kMaxSmbiosString + 1 characters; longer
// strings are cut). Index 0 gives the empty string. False when the field lies past the record,
// its index is past the record's last string, or the string is empty: the item is then not
// produced.
bool ReadSmbiosString(const SmbiosView& record, UINTN offset, CHAR16* out);

}  // namespace zk::setup
