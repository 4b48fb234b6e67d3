// Simple File System and File protocols (UEFI 2.x sections 13.4 and 13.5), with the file and
// file-system information records read through GetInfo.
#pragma once

#include "platform/uefi/Base.h"

// Describes the binary interface for reaching files on a volume, and the records that carry file
// and volume details. OpenVolume yields the root directory as an EFI_FILE_PROTOCOL, and Open on
// that or another directory yields further handles of the same type, each of which the caller ends
// with Close or Delete. GetInfo and SetInfo choose their record by GUID, and the variable-length
// records end in a string, so their size is known only at run time. The static_asserts fix the
// offsets that firmware and drivers must agree on.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ull
#define EFI_FILE_PROTOCOL_REVISION 0x00010000ull
#define EFI_FILE_PROTOCOL_REVISION2 0x00020000ull

// Open modes: READ, READ|WRITE or READ|WRITE|CREATE.
#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Bit 63, far from the other mode bits, so the modes need the full UINT64; a 32-bit variable would
// lose it.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

// File attributes.
#define EFI_FILE_READ_ONLY 0x0000000000000001ull
#define EFI_FILE_HIDDEN 0x0000000000000002ull
#define EFI_FILE_SYSTEM 0x0000000000000004ull
#define EFI_FILE_RESERVED 0x0000000000000008ull
#define EFI_FILE_DIRECTORY 0x0000000000000010ull
#define EFI_FILE_ARCHIVE 0x0000000000000020ull
// The settable attributes combined: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37. The reserved bit 0x08
// is left out.
#define EFI_FILE_VALID_ATTR 0x0000000000000037ull

// SetPosition to this value moves to the end of the file.
#define EFI_FILE_POSITION_END 0xFFFFFFFFFFFFFFFFull

// Carries one asynchronous request. With a non-NULL Event the call may return before the work is
// done, so the token and Buffer must stay valid until the event is signaled, and Status and
// BufferSize are read only after that. A NULL Event makes the call blocking.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID* Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

struct EFI_FILE_PROTOCOL;
// FileName is resolved relative to This unless it starts with a backslash, which means the volume
// root. Attributes matter only when OpenMode includes CREATE and a new file is made.
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                          const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL* This);
// Closes the handle whether or not the file could be deleted (EFI_WARN_DELETE_FAILURE).
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(EFI_FILE_PROTOCOL* This);
// On a directory each Read returns one EFI_FILE_INFO; a BufferSize of 0 back means the end.
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
// BufferSize goes in as the bytes to write and comes back as the bytes written.
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64* Position);
// A directory accepts only position 0, which restarts its listing from the first entry.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64 Position);
// Usually called twice: a buffer that is too small gives EFI_BUFFER_TOO_SMALL with the needed size
// in *BufferSize, then the caller allocates that much and asks again.
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                              UINTN* BufferSize, VOID* Buffer);
// BufferSize is passed by value here, unlike in GetInfo. A changed FileName in an EFI_FILE_INFO
// renames the file.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                              UINTN BufferSize, const VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                             const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);

// Revision 1 ends at Flush; the asynchronous members exist only when Revision is 2 or more.
struct EFI_FILE_PROTOCOL {
  // Check this before touching OpenEx or a later member: a revision 1 table ends at byte 88, so
  // those reads would run past it.
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(EFI_OFFSET_OF(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(EFI_OFFSET_OF(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(EFI_OFFSET_OF(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(EFI_OFFSET_OF(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(EFI_OFFSET_OF(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
// Revision (8 bytes) plus ten function pointers of 8 bytes each, which is also the offset of
// OpenEx.
#define EFI_FILE_PROTOCOL_REVISION1_SIZE 88u

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// *Root is a new handle that the caller must close, even if it opened nothing through it.
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                                                        EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// ---------------------------------------------------------------------------------------------
// Information records

inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileSystemInfoGuid = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = {
    0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Size is the whole record in bytes, including the NUL-terminated FileName.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Declared with one element, but the name runs on to its NUL, so copying the struct by value
  // cuts it short.
  CHAR16 FileName[1];
};
static_assert(EFI_OFFSET_OF(EFI_FILE_INFO, FileSize) == 8);
static_assert(EFI_OFFSET_OF(EFI_FILE_INFO, CreateTime) == 24);
static_assert(EFI_OFFSET_OF(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(EFI_OFFSET_OF(EFI_FILE_INFO, Attribute) == 72);
static_assert(EFI_OFFSET_OF(EFI_FILE_INFO, FileName) == 80);
// The bytes before FileName. Use this and not sizeof, which adds the one-element array and tail
// padding (88). A record for "boot.efi" takes 80 + 9 * 2 = 98 bytes.
#define SIZE_OF_EFI_FILE_INFO 80u

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
static_assert(EFI_OFFSET_OF(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(EFI_OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(EFI_OFFSET_OF(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24);
static_assert(EFI_OFFSET_OF(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);
static_assert(EFI_OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36);
// The bytes before VolumeLabel; sizeof would give 40. The label "DATA" makes a record of 36 + 5 *
// 2 = 46 bytes.
#define SIZE_OF_EFI_FILE_SYSTEM_INFO 36u

// Just the NUL-terminated label; its size is the label's size in bytes.
struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  CHAR16 VolumeLabel[1];
};
static_assert(sizeof(EFI_FILE_SYSTEM_VOLUME_LABEL) == 2);
