/*
 * Registers string packages with the HII database and fetches single strings from them in the best
 * language on offer. A fetch by GUID goes through FindStringSet to a handle, ChooseLanguage picks
 * a tag that this handle supports, and HiiGetString reads the text. The protocol pointers, the
 * registration handle and the sets already found are kept at file level, so later calls can skip
 * that work. A set has to be registered before a lookup by GUID can find it.
 */
#include "recovery/ui/RecoveryStrings.h"

#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {
namespace {

EFI_HII_DATABASE_PROTOCOL* gHiiDatabase = nullptr;
EFI_HII_STRING_PROTOCOL* gHiiString = nullptr;
EFI_HII_HANDLE gRecoveryStringsHandle = nullptr;

constexpr CHAR8 kEnglish[] = "en-US";

// The string sets found in this boot. Finding a set by GUID exports every registered package
// list (the setup forms among them) to read its GUID, and the progress screen fetches its texts
// by GUID for every file a recovery copies; a set found once is only checked to be registered
// still. Handles are listed in registration order, so it stays the first with its GUID.
struct FoundStringSet {
  EFI_GUID guid;
  EFI_HII_HANDLE handle;
};
// A slot is free while its handle is null, as all four are at the start. When other sets hold all
// of them, a lookup still returns its handle but does not remember it.
FoundStringSet gFoundSets[4];

// Looks for the handle in a freshly fetched, null-terminated list and compares pointers only, so a
// handle that was removed is not used to find out. If the list cannot be had the answer is false,
// and the caller searches by GUID again.
bool StillRegistered(EFI_HII_DATABASE_PROTOCOL* database, EFI_HII_HANDLE handle) {
  PoolPtr<EFI_HII_HANDLE> handles(HiiGetHiiHandles(database, nullptr));
  for (UINTN i = 0; handles && handles[i] != nullptr; ++i) {
    if (handles[i] == handle) {
      return true;
    }
  }
  return false;
}

}  // namespace

EFI_HII_DATABASE_PROTOCOL* HiiDatabase() {
  // A failed lookup is not remembered: the pointer stays null and the next call asks again, so a
  // protocol installed later is still found.
  if (gHiiDatabase == nullptr) {
    void* interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &interface))) {
      gHiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL*>(interface);
    }
  }
  return gHiiDatabase;
}

EFI_HII_STRING_PROTOCOL* HiiString() {
  if (gHiiString == nullptr) {
    void* interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &interface))) {
      gHiiString = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
    }
  }
  return gHiiString;
}

EFI_STATUS RegisterStringSet(const UINT8* array, const EFI_GUID& guid, EFI_HII_HANDLE* handle) {
  EFI_HII_DATABASE_PROTOCOL* database = HiiDatabase();
  if (database == nullptr) {
    return EFI_NOT_FOUND;
  }
  const void* const arrays[] = {array};
  return HiiAddPackages(database, guid, nullptr, arrays, handle);
}

void RemoveStringSet(EFI_HII_HANDLE handle) {
  if (handle != nullptr && HiiDatabase() != nullptr) {
    HiiRemovePackages(HiiDatabase(), handle);
  }
}

EFI_STATUS RegisterRecoveryStrings() {
  // The kept handle marks the set as registered, so a repeated call adds no second package list
  // under the same GUID.
  if (gRecoveryStringsHandle != nullptr) {
    return EFI_SUCCESS;
  }
  return RegisterStringSet(RecoveryUiStrings, kRecoveryUiStringsGuid, &gRecoveryStringsHandle);
}

EFI_HII_HANDLE FindStringSet(const EFI_GUID& guid) {
  EFI_HII_DATABASE_PROTOCOL* database = HiiDatabase();
  if (database == nullptr) {
    return nullptr;
  }
  FoundStringSet* slot = nullptr;
  for (FoundStringSet& found : gFoundSets) {
    if (found.handle != nullptr && found.guid == guid) {
      if (StillRegistered(database, found.handle)) {
        return found.handle;
      }
      // The remembered list has left the database. Clearing the handle frees the slot, and the
      // test below can take it for the new result.
      found.handle = nullptr;
    }
    // Only the first free slot is noted, and the loop goes on because the wanted GUID may still
    // sit in a later one.
    if (found.handle == nullptr && slot == nullptr) {
      slot = &found;
    }
  }
  PoolPtr<EFI_HII_HANDLE> handles(HiiGetHiiHandles(database, &guid));
  if (!handles) {
    return nullptr;
  }
  if (slot != nullptr) {
    *slot = {guid, handles[0]};
  }
  return handles[0];
}

CHAR8* ChooseLanguage(EFI_HII_HANDLE handle, const CHAR8* requested) {
  EFI_HII_STRING_PROTOCOL* strings = HiiString();
  if (strings == nullptr || handle == nullptr) {
    return nullptr;
  }
  // The candidates are matched against the languages this package list has, so two lists can give
  // different tags for the same platform language.
  PoolPtr<CHAR8> supported(HiiGetSupportedLanguages(strings, handle));
  if (!supported) {
    return nullptr;
  }
  PoolPtr<CHAR8> platform(ReadPlatformLanguage());
  // The list itself as the last candidate: its first tag is the list's first language.
  const CHAR8* const candidates[] = {requested, platform.Get(), supported.Get()};
  return GetBestLanguage(supported.Get(), candidates);
}

CHAR16* GetHandleString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* requested) {
  PoolPtr<CHAR8> language(ChooseLanguage(handle, requested));
  if (!language) {
    return nullptr;
  }
  // HiiString() cannot be null here, because ChooseLanguage gives no tag without that protocol.
  return HiiGetString(HiiString(), handle, id, language.Get());
}

CHAR16* GetPackageString(const EFI_GUID& guid, EFI_STRING_ID id) {
  const EFI_HII_HANDLE handle = FindStringSet(guid);
  return handle == nullptr ? nullptr : GetHandleString(handle, id);
}

CHAR16* GetStringWithFallback(EFI_HII_HANDLE handle, EFI_STRING_ID id) {
  // A list can support the chosen language and still fail to give this string. The second try
  // passes en-US as the requested tag, which ranks ahead of the platform language.
  CHAR16* text = GetHandleString(handle, id);
  return text != nullptr ? text : GetHandleString(handle, id, kEnglish);
}

CHAR16* GetRecoveryString(EFI_STRING_ID id) {
  const EFI_HII_HANDLE handle = FindStringSet(kRecoveryUiStringsGuid);
  return handle == nullptr ? nullptr : GetStringWithFallback(handle, id);
}

EFI_STATUS SetFailureDetailString(const CHAR16* text) {
  const EFI_HII_HANDLE handle = FindStringSet(kRecoveryUiStringsGuid);
  if (handle == nullptr || text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The text is read in one language, and the line built from it is what the other languages
  // receive below. A second call appends to the result of the first.
  PoolPtr<CHAR16> current(GetStringWithFallback(handle, kStrFailureDetail));
  if (!current) {
    return EFI_NOT_FOUND;
  }
  // StrLen leaves out the terminator, so one character is added before the count becomes bytes:
  // texts of 10 and 5 characters need (10 + 5 + 1) * 2 = 32 bytes.
  const UINTN size = (StrLen(current.Get()) + StrLen(text) + 1) * sizeof(CHAR16);
  PoolPtr<CHAR16> joined(static_cast<CHAR16*>(AllocateZeroPool(size)));
  if (!joined) {
    return EFI_OUT_OF_RESOURCES;
  }
  UnicodeSPrint(joined.Get(), size, u"%s%s", current.Get(), text);
  // Every language but the configuration languages, stopping at the first failure.
  return HiiSetString(HiiString(), handle, kStrFailureDetail, joined.Get(), nullptr);
}

}  // namespace zk::recovery
