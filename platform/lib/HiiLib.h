// HII helpers: package-list registration, string access and the choice of language.
//
// The protocols are passed in: each driver locates them once at its start and keeps them.
// Strings and lists these functions return are new pool buffers the caller frees.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiString.h"

namespace zk {

// Registers one package list: the list header (guid and total length), the packages of every
// array in order, and the end package, in one NewPackageList call. Each array starts with a
// UINT32 holding the array's total length (those four bytes included), followed by the packages
// (the layout the string and form compilers emit). deviceHandle may be nullptr.
// Returns EFI_INVALID_PARAMETER for a null argument or an array shorter than its length field,
// EFI_OUT_OF_RESOURCES when the list cannot be built, else NewPackageList's status.
EFI_STATUS HiiAddPackages(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID& packageListGuid, EFI_HANDLE deviceHandle,
                          Span<const void* const> packageArrays, EFI_HII_HANDLE* handle);
EFI_STATUS HiiRemovePackages(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle);

// Owns a registered package list; removes it on destruction unless released.
class HiiPackageListGuard {
 public:
  explicit HiiPackageListGuard(EFI_HII_DATABASE_PROTOCOL* database) : database_(database) {}
  HiiPackageListGuard(const HiiPackageListGuard&) = delete;
  HiiPackageListGuard& operator=(const HiiPackageListGuard&) = delete;
  ~HiiPackageListGuard() { Reset(); }

  EFI_HII_HANDLE Get() const { return handle_; }
  // For the out-parameter of HiiAddPackages; removes any previous list.
  EFI_HII_HANDLE* Receive() {
    Reset();
    return &handle_;
  }
  EFI_HII_HANDLE Release() { return Exchange(handle_, static_cast<EFI_HII_HANDLE>(nullptr)); }
  void Reset() {
    if (handle_ != nullptr) {
      HiiRemovePackages(database_, handle_);
      handle_ = nullptr;
    }
  }

 private:
  EFI_HII_DATABASE_PROTOCOL* database_;
  EFI_HII_HANDLE handle_ = nullptr;
};

// The handles of the registered package lists whose GUID is packageListGuid (every list when it
// is nullptr), in database order, as a nullptr-terminated pool array; nullptr when there is none.
EFI_HII_HANDLE* HiiGetHiiHandles(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid);

// The PlatformLang variable as a terminated pool string (caller frees); nullptr when it is
// absent, empty, longer than the string limit or memory runs out.
CHAR8* ReadPlatformLanguage();

// The ';'-separated languages of a package list, in package order; nullptr on failure.
CHAR8* HiiGetSupportedLanguages(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle);

// String id of a package list in language, by the two-step size protocol of GetString; nullptr
// when the string or language does not exist or memory runs out. A null language means the best
// supported match for the PlatformLang variable, else the list's first language.
CHAR16* HiiGetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language);

// Stores text as string id in language, or, with a null language, in every language of the
// package list except configuration languages ("x-UEFI..."), stopping at the first failure.
EFI_STATUS HiiSetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16* text,
                        const CHAR8* language);

// RFC 4646 choice of language. For each candidate in order (null or empty ones are skipped),
// its first tag (up to ';') is compared with every tag of supported (a ';'-separated list), in
// list order: a supported tag matches when it begins with the candidate tag. Without a match
// the candidate is cut before its last '-' and tried again. Returns the matching tag of
// supported (a view into it), empty when no candidate matches.
AsciiStringView BestLanguage(const CHAR8* supported, Span<const CHAR8* const> candidates);
// The same tag as a new pool string; nullptr when nothing matches or memory runs out.
CHAR8* GetBestLanguage(const CHAR8* supported, Span<const CHAR8* const> candidates);

}  // namespace zk
