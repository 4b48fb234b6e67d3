/*
 * Builds and registers HII package lists, finds their handles, reads and writes their strings, and
 * matches language tags. Reads of variable size first ask with size 0, expect
 * EFI_BUFFER_TOO_SMALL, then allocate and ask again. When the caller names no language,
 * HiiGetString chooses one from the handle's supported list and the platform language, while
 * HiiSetString walks that same list and writes to its display languages. Returned strings and
 * handle arrays are pool buffers that pass to the caller.
 */
#include "platform/lib/HiiLib.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/Status.h"

namespace zk {
namespace {

// A bare package header: the length 4 in three little-endian bytes, then the type. It closes the
// list built by HiiAddPackages.
constexpr UINT8 kEndPackage[4] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};
// Tags that start this way denote configuration keywords, not display text, so HiiSetString passes
// over them.
constexpr CHAR8 kConfigLanguagePrefix[] = "x-UEFI";

// Length of the tag at s: up to ';' or the end.
UINTN TagLength(const CHAR8* s) {
  // For "en-US;fr" the result is 5; an empty tag gives 0.
  UINTN length = 0;
  while (s[length] != 0 && s[length] != ';') {
    ++length;
  }
  return length;
}

}  // namespace

CHAR8* ReadPlatformLanguage() {
  if (gRT == nullptr) {
    return nullptr;
  }
  UINTN size = 0;
  // Any other answer to the size query, such as a missing variable, counts as no platform
  // language. The upper bound also keeps size + 1 from wrapping.
  if (gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      size == 0 || size > kMaxStringLength) {
    return nullptr;
  }
  // The extra zero byte terminates the value even if the variable was stored without a terminator.
  PoolPtr<CHAR8> value(static_cast<CHAR8*>(AllocateZeroPool(size + 1)));
  if (!value || EFI_ERROR(gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &size, value.Get()))) {
    return nullptr;
  }
  return value.Release();
}

EFI_STATUS HiiAddPackages(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID& packageListGuid, EFI_HANDLE deviceHandle,
                          Span<const void* const> packageArrays, EFI_HII_HANDLE* handle) {
  if (database == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *handle = nullptr;
  // Summed in 64 bits so that several large arrays cannot wrap before the 32-bit check below. With
  // a 20-byte list header, the 4-byte end package and one array whose prefix says 36, the total is
  // 20 + 4 + 32 = 56.
  UINT64 total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(kEndPackage);
  for (const void* array : packageArrays) {
    // Each array begins with a 32-bit length that counts itself. A value below 4 would make the
    // subtractions here and in the copy loop wrap.
    if (array == nullptr || ReadLe32(array) < sizeof(UINT32)) {
      return EFI_INVALID_PARAMETER;
    }
    total += ReadLe32(array) - sizeof(UINT32);
  }
  if (total > 0xFFFFFFFFu) {
    return EFI_OUT_OF_RESOURCES;
  }
  PoolPtr<UINT8> list(static_cast<UINT8*>(AllocatePool(total)));
  if (!list) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(list.Get(), &packageListGuid, sizeof(EFI_GUID));
  WriteLe32(list.Get() + EFI_OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), static_cast<UINT32>(total));
  UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const void* array : packageArrays) {
    const UINTN length = ReadLe32(array) - sizeof(UINT32);
    // The length prefix is left behind; a package list holds its packages back to back.
    CopyMem(list.Get() + at, static_cast<const UINT8*>(array) + sizeof(UINT32), length);
    at += length;
  }
  CopyMem(list.Get() + at, kEndPackage, sizeof(kEndPackage));
  // The list is lent for this call and freed when the function returns.
  const EFI_STATUS status = database->NewPackageList(
      database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.Get()), deviceHandle, handle);
  if (EFI_ERROR(status)) {
    *handle = nullptr;
  }
  return status;
}

EFI_STATUS HiiRemovePackages(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle) {
  if (database == nullptr || handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return database->RemovePackageList(database, handle);
}

// A null packageListGuid selects the handles of all lists. The array ends with a null handle, and
// nullptr stands for both a failure and no match.
EFI_HII_HANDLE* HiiGetHiiHandles(EFI_HII_DATABASE_PROTOCOL* database, const EFI_GUID* packageListGuid) {
  if (database == nullptr) {
    return nullptr;
  }
  UINTN size = 0;
  if (database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      size == 0) {
    return nullptr;
  }
  // One more slot for the terminator.
  PoolPtr<EFI_HII_HANDLE> handles(static_cast<EFI_HII_HANDLE*>(AllocateZeroPool(size + sizeof(EFI_HII_HANDLE))));
  if (!handles ||
      EFI_ERROR(database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles.Get()))) {
    return nullptr;
  }
  // Uses the size left by the second call, which may be smaller than the one first reported.
  const UINTN count = size / sizeof(EFI_HII_HANDLE);
  handles[count] = nullptr;
  if (packageListGuid == nullptr) {
    return count == 0 ? nullptr : handles.Release();
  }
  // Matches are packed to the front in place. kept never passes i, so no unread handle is
  // overwritten: matches at 1 and 3 move to 0 and 1, and slot 2 becomes the terminator.
  UINTN kept = 0;
  for (UINTN i = 0; i < count; ++i) {
    UINTN listSize = 0;
    // The GUID is found by exporting the whole list. A handle that cannot be exported is skipped
    // and does not fail the search.
    if (database->ExportPackageLists(database, handles[i], &listSize, nullptr) != EFI_BUFFER_TOO_SMALL ||
        listSize < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
      continue;
    }
    PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(AllocatePool(listSize)));
    if (!list || EFI_ERROR(database->ExportPackageLists(database, handles[i], &listSize, list.Get()))) {
      continue;
    }
    EFI_GUID guid;
    CopyMem(&guid, &list->PackageListGuid, sizeof(guid));
    if (guid == *packageListGuid) {
      handles[kept++] = handles[i];
    }
  }
  if (kept == 0) {
    return nullptr;
  }
  handles[kept] = nullptr;
  return handles.Release();
}

CHAR8* HiiGetSupportedLanguages(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle) {
  if (strings == nullptr || handle == nullptr) {
    return nullptr;
  }
  UINTN size = 0;
  CHAR8 probe = 0;
  // The query passes a real address with size 0, so the service gets a non-null pointer but no
  // room to write.
  if (strings->GetLanguages(strings, handle, &probe, &size) != EFI_BUFFER_TOO_SMALL || size == 0) {
    return nullptr;
  }
  // One byte more than asked, so the list is terminated whatever the service wrote.
  PoolPtr<CHAR8> languages(static_cast<CHAR8*>(AllocateZeroPool(size + 1)));
  if (!languages || EFI_ERROR(strings->GetLanguages(strings, handle, languages.Get(), &size))) {
    return nullptr;
  }
  return languages.Release();
}

CHAR16* HiiGetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language) {
  if (strings == nullptr || handle == nullptr || id == 0) {
    return nullptr;
  }
  // Declared outside the block below because language points into this buffer during both
  // GetString calls.
  PoolPtr<CHAR8> chosen;
  if (language == nullptr) {
    PoolPtr<CHAR8> supported(HiiGetSupportedLanguages(strings, handle));
    if (!supported) {
      return nullptr;
    }
    PoolPtr<CHAR8> platform(ReadPlatformLanguage());
    // The platform language comes first and is skipped when null. The supported list then serves
    // as its own fallback, since only its first tag is read as a candidate: "en-US;fr-FR" with
    // platform "de-DE" gives "en-US".
    const CHAR8* const candidates[] = {platform.Get(), supported.Get()};
    chosen.Reset(GetBestLanguage(supported.Get(), candidates));
    if (!chosen) {
      return nullptr;
    }
    language = chosen.Get();
  }
  UINTN size = 0;
  // Sizes here are in bytes, and a string needs at least its 2-byte terminator.
  if (strings->GetString(strings, language, handle, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      size < sizeof(CHAR16)) {
    return nullptr;
  }
  PoolPtr<CHAR16> text(static_cast<CHAR16*>(AllocateZeroPool(size + sizeof(CHAR16))));
  if (!text || EFI_ERROR(strings->GetString(strings, language, handle, id, text.Get(), &size, nullptr))) {
    return nullptr;
  }
  return text.Release();
}

// With a language, one string is written. Without one, the text goes to each display language in
// list order and stops at the first error, leaving the languages already written changed.
EFI_STATUS HiiSetString(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16* text,
                        const CHAR8* language) {
  if (strings == nullptr || handle == nullptr || id == 0 || text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (language != nullptr) {
    return strings->SetString(strings, handle, id, language, text, nullptr);
  }
  PoolPtr<CHAR8> supported(HiiGetSupportedLanguages(strings, handle));
  if (!supported) {
    return EFI_NOT_FOUND;
  }
  CHAR8 tag[64];
  for (const CHAR8* p = supported.Get(); *p != 0;) {
    const UINTN length = TagLength(p);
    if (length != 0 && AsciiStrnCmp(p, kConfigLanguagePrefix, sizeof(kConfigLanguagePrefix) - 1) != 0) {
      // The tag must be copied to get its own terminator, and the buffer holds at most 63
      // characters plus that.
      if (length >= sizeof(tag)) {
        return EFI_INVALID_LANGUAGE;
      }
      CopyMem(tag, p, length);
      tag[length] = 0;
      const EFI_STATUS status = strings->SetString(strings, handle, id, tag, text, nullptr);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    // Stepping over the separator apart from the tag keeps the loop moving on an empty tag, as in
    // "en;;fr".
    p += length;
    if (*p == ';') {
      ++p;
    }
  }
  return EFI_SUCCESS;
}

// Candidates are in order of preference, and all shortened forms of one are tried before the next.
// With "en;fr-FR" supported, candidate "fr-CA" finds nothing at length 5, then matches "fr-FR" as
// "fr". The view points into supported, which must outlive it; no match gives an empty view.
AsciiStringView BestLanguage(const CHAR8* supported, Span<const CHAR8* const> candidates) {
  if (supported == nullptr) {
    return {};
  }
  for (const CHAR8* candidate : candidates) {
    if (candidate == nullptr) {
      continue;
    }
    for (UINTN length = TagLength(candidate); length > 0;) {
      for (const CHAR8* tag = supported; *tag != 0;) {
        const UINTN tagLength = TagLength(tag);
        // Only the candidate's first length characters are compared, so a longer supported tag can
        // match; its full length is returned.
        if (tagLength >= length && AsciiStrnCmp(tag, candidate, length) == 0) {
          return AsciiStringView(tag, tagLength);
        }
        tag += tagLength;
        if (*tag == ';') {
          ++tag;
        }
      }
      // Cut before the last '-' and try the shorter tag.
      do {
        // "zh-Hant-TW" goes from length 10 to 7, then 2, then 0. Stopping at 0 matters, as an
        // empty prefix would match the first supported tag.
        --length;
      } while (length > 0 && candidate[length] != '-');
    }
  }
  return {};
}

CHAR8* GetBestLanguage(const CHAR8* supported, Span<const CHAR8* const> candidates) {
  const AsciiStringView best = BestLanguage(supported, candidates);
  if (best.Empty()) {
    return nullptr;
  }
  // The view has no terminator of its own inside the list, so the copy adds one. A failed
  // allocation returns nullptr, just as no match does.
  auto* copy = static_cast<CHAR8*>(AllocatePool(best.Length() + 1));
  if (copy != nullptr) {
    CopyMem(copy, best.Data(), best.Length());
    copy[best.Length()] = 0;
  }
  return copy;
}

}  // namespace zk
