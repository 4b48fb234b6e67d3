// A test driver built from the platform library: its entry installs this protocol, through
// which the tests call the library routines that allocate pool, locate protocols or read
// variables, in a copy loaded fresh at every boot.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiString.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

// The probe's entry passes this GUID to StartProbe, and a test finds the interface by the same
// value, so both sides must be built from this one definition.
inline constexpr EFI_GUID gPlatformProbeProtocolGuid = {
    0x7FB627EE, 0x0188, 0x49F3, {0xBE, 0xF6, 0x6A, 0xD9, 0xE7, 0xB4, 0x23, 0x4A}};

// Each slot is the zk:: function of the same name, except where its comment says otherwise.
// Variadic and span arguments become fixed ones: the library's own va_list and Span are not
// the ABI of a protocol.
struct PlatformProbeProtocol {
  // New slots belong at the end: one added in between moves all later ones, and then the offset
  // checks below, the table in PlatformProbe.cpp and both sides of the interface have to change
  // together.
  VOID*(EFIAPI* AllocateZeroPool)(UINTN size);
  VOID*(EFIAPI* AllocateCopyPool)(UINTN size, const VOID* source);
  // Runs the library's own FreePool in the probe, as opposed to freeing a result straight through
  // the boot services.
  VOID(EFIAPI* FreePool)(VOID* buffer);

  // The duplicates return nullptr when the allocation fails, and StrDuplicate does so for a null
  // text too. An empty string still gives a real, empty copy that has to be freed.
  CHAR16*(EFIAPI* StrDuplicate)(const CHAR16* text);
  CHAR8*(EFIAPI* AsciiStrDuplicate)(const CHAR8* text);
  CHAR16*(EFIAPI* AsciiStrToUnicodeDuplicate)(const CHAR8* text);
  // Keeps only the low byte of each character, so U+00FC becomes the byte 0xFC and anything above
  // U+00FF is changed.
  CHAR8*(EFIAPI* UnicodeStrToAsciiDuplicate)(const CHAR16* text);
  // PoolPrint(format, argument) and AsciiPoolPrint(format, first, second).
  CHAR16*(EFIAPI* PoolPrint)(const CHAR16* format, const CHAR16* argument);
  // Both strings are always passed; a format that needs only one simply leaves the other unused.
  CHAR8*(EFIAPI* AsciiPoolPrint)(const CHAR8* format, const CHAR8* first, const CHAR8* second);

  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* DuplicateDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* path);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* first,
                                                      const EFI_DEVICE_PATH_PROTOCOL* second);
  // The second argument is one node, while AppendDevicePath takes a complete second path. The
  // types are the same, so the compiler cannot tell a mix-up.
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePathNode)(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                          const EFI_DEVICE_PATH_PROTOCOL* node);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* FileDevicePath)(EFI_HANDLE device, const CHAR16* fileName);
  CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* path);

  // Returns the information itself, so failure can only show in the pointer, not in a status as
  // with the file slots that follow.
  EFI_FILE_INFO*(EFIAPI* FileHandleGetInfo)(EFI_FILE_PROTOCOL* file);
  EFI_STATUS(EFIAPI* FileHandleGetSize)(EFI_FILE_PROTOCOL* file, UINT64* size);
  EFI_STATUS(EFIAPI* FileHandleIsDirectory)(EFI_FILE_PROTOCOL* file);
  // Hands out the entry through a pointer to a pointer, whereas FindNextEntry takes that entry
  // pointer itself. A walk over a directory therefore starts here and passes the same entry on to
  // each following call.
  EFI_STATUS(EFIAPI* FindFirstEntry)(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO** entry);
  // *noMore is written on each call, also when the status is an error, so check the status first;
  // noMore must not be null.
  EFI_STATUS(EFIAPI* FindNextEntry)(EFI_FILE_PROTOCOL* directory, EFI_FILE_INFO* entry, BOOLEAN* noMore);
  // The limit is a UINT64 like the file sizes of UEFI, while the size returned is a UINTN like
  // other sizes in memory.
  EFI_STATUS(EFIAPI* FileHandleReadAll)(EFI_FILE_PROTOCOL* file, VOID** buffer, UINTN* size, UINT64 maxSize);

  // packageArrays points to arrayCount package pointers, which the probe wraps into a Span.
  // packageListGuid is dereferenced and must not be null.
  EFI_STATUS(EFIAPI* HiiAddPackages)
  (EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid, EFI_HANDLE deviceHandle,
   const VOID* const* packageArrays, UINTN arrayCount, EFI_HII_HANDLE* handle);
  EFI_STATUS(EFIAPI* HiiRemovePackages)(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle);
  // HiiAddPackages into a HiiPackageListGuard that goes out of scope before this returns;
  // *registered is the handle the guard held.
  EFI_STATUS(EFIAPI* HiiAddPackagesGuarded)
  (EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid, const VOID* const* packageArrays,
   UINTN arrayCount, EFI_HII_HANDLE* registered);
  // Takes the GUID as a pointer all the way into the library, so nothing in the probe dereferences
  // it.
  EFI_HII_HANDLE*(EFIAPI* HiiGetHiiHandles)(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid);
  CHAR8*(EFIAPI* HiiGetSupportedLanguages)(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle);
  CHAR16*(EFIAPI* HiiGetString)(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                const CHAR8* language);
  // The text comes before the language here, while HiiGetString ends with the language directly
  // after the id.
  EFI_STATUS(EFIAPI* HiiSetString)
  (EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16* text,
   const CHAR8* language);
  // candidateCount must equal the number of pointers in candidates, since the array has no end
  // mark that the probe would look for.
  CHAR8*(EFIAPI* GetBestLanguage)(const CHAR8* supported, const CHAR8* const* candidates, UINTN candidateCount);
};
// The checks fix the layout that the probe and the tests share. Each slot is an 8-byte function
// pointer, so slot n, counted from zero, lies at 8 * n: GetBestLanguage is slot 27 at 216, and 28
// slots make 224 bytes. A member that is inserted, removed or moved to a different place fails to
// compile here.
static_assert(offsetof(PlatformProbeProtocol, AllocateZeroPool) == 0);
static_assert(offsetof(PlatformProbeProtocol, AllocateCopyPool) == 8);
static_assert(offsetof(PlatformProbeProtocol, FreePool) == 16);
static_assert(offsetof(PlatformProbeProtocol, StrDuplicate) == 24);
static_assert(offsetof(PlatformProbeProtocol, AsciiStrDuplicate) == 32);
static_assert(offsetof(PlatformProbeProtocol, AsciiStrToUnicodeDuplicate) == 40);
static_assert(offsetof(PlatformProbeProtocol, UnicodeStrToAsciiDuplicate) == 48);
static_assert(offsetof(PlatformProbeProtocol, PoolPrint) == 56);
static_assert(offsetof(PlatformProbeProtocol, AsciiPoolPrint) == 64);
static_assert(offsetof(PlatformProbeProtocol, DuplicateDevicePath) == 72);
static_assert(offsetof(PlatformProbeProtocol, AppendDevicePath) == 80);
static_assert(offsetof(PlatformProbeProtocol, AppendDevicePathNode) == 88);
static_assert(offsetof(PlatformProbeProtocol, FileDevicePath) == 96);
static_assert(offsetof(PlatformProbeProtocol, ConvertDevicePathToText) == 104);
static_assert(offsetof(PlatformProbeProtocol, FileHandleGetInfo) == 112);
static_assert(offsetof(PlatformProbeProtocol, FileHandleGetSize) == 120);
static_assert(offsetof(PlatformProbeProtocol, FileHandleIsDirectory) == 128);
static_assert(offsetof(PlatformProbeProtocol, FindFirstEntry) == 136);
static_assert(offsetof(PlatformProbeProtocol, FindNextEntry) == 144);
static_assert(offsetof(PlatformProbeProtocol, FileHandleReadAll) == 152);
static_assert(offsetof(PlatformProbeProtocol, HiiAddPackages) == 160);
static_assert(offsetof(PlatformProbeProtocol, HiiRemovePackages) == 168);
static_assert(offsetof(PlatformProbeProtocol, HiiAddPackagesGuarded) == 176);
static_assert(offsetof(PlatformProbeProtocol, HiiGetHiiHandles) == 184);
static_assert(offsetof(PlatformProbeProtocol, HiiGetSupportedLanguages) == 192);
static_assert(offsetof(PlatformProbeProtocol, HiiGetString) == 200);
static_assert(offsetof(PlatformProbeProtocol, HiiSetString) == 208);
static_assert(offsetof(PlatformProbeProtocol, GetBestLanguage) == 216);
static_assert(sizeof(PlatformProbeProtocol) == 224);
