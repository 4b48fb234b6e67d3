/*
 * Gives bounds-checked access to one SMBIOS record. ViewOf captures the header values, the sized
 * readers go through one little-endian helper, and ReadSmbiosString follows a string number into
 * the text behind the formatted area. The view only borrows the record's memory, so it is usable
 * no longer than the table itself.
 */
#include "setup/sysinfo/SmbiosFields.h"

namespace zk::setup {
namespace {

// A string set is NUL-terminated strings ended by an extra NUL; a corrupt table without that
// end is not followed further than this.
constexpr UINTN kMaxStringSet = 0x10000;

// Bytes are joined lowest first: 34 12 reads as 0x1234. On failure *value is untouched, so callers
// can preset a default.
bool Read(const SmbiosView& record, UINTN offset, UINTN size, UINT64* value) {
  if (record.bytes == nullptr || offset + size > record.length) {
    return false;
  }
  UINT64 v = 0;
  for (UINTN i = 0; i < size; ++i) {
    // Widening comes before the shift, because a quadword moves bytes up by as much as 56 bits.
    v |= static_cast<UINT64>(record.bytes[offset + i]) << (8 * i);
  }
  *value = v;
  return true;
}

}  // namespace

// A null record gives a view without bytes, on which every field read fails.
SmbiosView ViewOf(const EFI_SMBIOS_TABLE_HEADER* record) {
  SmbiosView view;
  if (record != nullptr) {
    view.bytes = reinterpret_cast<const UINT8*>(record);
    view.length = record->Length;
    view.type = record->Type;
    view.handle = record->Handle;
  }
  return view;
}

bool ReadByte(const SmbiosView& record, UINTN offset, UINT8* value) {
  UINT64 v = 0;
  if (!Read(record, offset, 1, &v)) {
    return false;
  }
  *value = static_cast<UINT8>(v);
  return true;
}
bool ReadWord(const SmbiosView& record, UINTN offset, UINT16* value) {
  UINT64 v = 0;
  if (!Read(record, offset, 2, &v)) {
    return false;
  }
  *value = static_cast<UINT16>(v);
  return true;
}
bool ReadDword(const SmbiosView& record, UINTN offset, UINT32* value) {
  UINT64 v = 0;
  if (!Read(record, offset, 4, &v)) {
    return false;
  }
  *value = static_cast<UINT32>(v);
  return true;
}
bool ReadQword(const SmbiosView& record, UINTN offset, UINT64* value) { return Read(record, offset, 8, value); }

bool ReadSmbiosString(const SmbiosView& record, UINTN offset, CHAR16* out) {
  UINT8 index = 0;
  if (!ReadByte(record, offset, &index)) {
    return false;
  }
  out[0] = 0;
  if (index == 0) {
    return true;
  }
  // String numbers start at 1 and the strings follow the formatted area directly, so number 3
  // means stepping over two strings.
  const UINT8* at = record.bytes + record.length;
  UINTN walked = 0;
  for (UINT8 n = 1; n < index; ++n) {
    // A NUL where a string should start is the end of the set.
    if (*at == 0) {
      return false;  // past the last string
    }
    while (*at != 0 && walked < kMaxStringSet) {
      ++at;
      ++walked;
    }
    // Steps over the string's own terminator to the start of the next one.
    ++at;
    ++walked;
    if (walked >= kMaxStringSet) {
      return false;
    }
  }
  if (*at == 0) {
    return false;  // empty, or past the last string
  }
  UINTN length = 0;
  // Stops at the terminator, at the 255-character limit or at the end of the allowed walk, which
  // leaves room for the final NUL.
  while (at[length] != 0 && length < kMaxSmbiosString && walked + length < kMaxStringSet) {
    out[length] = at[length];
    ++length;
  }
  out[length] = 0;
  return true;
}

}  // namespace zk::setup
