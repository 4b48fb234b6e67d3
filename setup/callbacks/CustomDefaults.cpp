// Saving custom defaults: every buffer varstore that any registered form set declares and the
// browser holds open is copied to "<name>_CUSTOM_BS", then the defaults service is told.
#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "setup/callbacks/FormVarstoreWalk.h"
#include "setup/callbacks/Handlers.h"
#include "setup/callbacks/SetupDefaults.h"
#include "setup/config/BrowserData.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {
namespace {

// Room for the name and "_CUSTOM_BS"; longer names are not variable names of any form set.
constexpr UINTN kMaxNameChars = 128;
constexpr CHAR16 kCustomSuffix[] = u"_CUSTOM_BS";

struct SeenVarstore {
  EFI_GUID guid;
  CHAR8 name[kMaxNameChars];
};

// The (name, GUID) pairs saved so far, so that each is saved once, the first time it is found.
class SeenList {
 public:
  bool Contains(const EFI_GUID& guid, const CHAR8* name) const {
    for (UINTN i = 0; i < count_; ++i) {
      if (CompareMem(&entries_[i].guid, &guid, sizeof guid) == 0 && AsciiStrCmp(entries_[i].name, name) == 0) {
        return true;
      }
    }
    return false;
  }
  bool Add(const EFI_GUID& guid, const CHAR8* name) {
    if (count_ == capacity_) {
      const UINTN capacity = capacity_ == 0 ? 32 : 2 * capacity_;
      PoolPtr<SeenVarstore> grown(static_cast<SeenVarstore*>(AllocateZeroPool(capacity * sizeof(SeenVarstore))));
      if (!grown) {
        return false;
      }
      CopyMem(grown.Get(), entries_.Get(), count_ * sizeof(SeenVarstore));
      entries_ = Move(grown);
      capacity_ = capacity;
    }
    CopyMem(&entries_[count_].guid, &guid, sizeof guid);
    AsciiStrCpyS(entries_[count_].name, kMaxNameChars, name);
    ++count_;
    return true;
  }

 private:
  PoolPtr<SeenVarstore> entries_;
  UINTN count_ = 0;
  UINTN capacity_ = 0;
};

struct SaveContext {
  SeenList seen;
  EFI_STATUS status = EFI_SUCCESS;
};

void SaveVarstore(const FormVarstore& varstore, void* context) {
  auto& save = *static_cast<SaveContext*>(context);
  EFI_GUID guid;
  CopyMem(&guid, varstore.guid, sizeof guid);
  const UINTN nameLength = AsciiStrnLenS(varstore.name, kMaxNameChars);
  if (EFI_ERROR(save.status) || varstore.size == 0 || nameLength == 0 || nameLength == kMaxNameChars ||
      save.seen.Contains(guid, varstore.name)) {
    return;
  }
  if (!save.seen.Add(guid, varstore.name)) {
    save.status = EFI_OUT_OF_RESOURCES;
    return;
  }
  CHAR16 name[kMaxNameChars + sizeof kCustomSuffix / sizeof(CHAR16)] = {};
  AsciiStrToUnicodeStrS(varstore.name, name, kMaxNameChars);
  PoolPtr<UINT8> data(static_cast<UINT8*>(AllocateZeroPool(varstore.size)));
  if (!data) {
    save.status = EFI_OUT_OF_RESOURCES;
    return;
  }
  // A form set the browser has not opened has no browser data: it is skipped.
  if (!ReadBrowserData(guid, name, varstore.size, data.Get())) {
    return;
  }
  StrCatS(name, sizeof name / sizeof name[0], kCustomSuffix);
  gRT->SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, varstore.size, data.Get());
}

EFI_STATUS SaveCustomDefaults() {
  if (gSetup.hiiDatabase == nullptr) {
    return EFI_NOT_FOUND;
  }
  PoolPtr<EFI_HII_HANDLE> handles(HiiGetHiiHandles(gSetup.hiiDatabase, nullptr));
  SaveContext context;
  for (UINTN i = 0; handles && handles[i] != nullptr && !EFI_ERROR(context.status); ++i) {
    UINTN size = 0;
    if (gSetup.hiiDatabase->ExportPackageLists(gSetup.hiiDatabase, handles[i], &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      continue;
    }
    PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(AllocateZeroPool(size)));
    if (!list) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(gSetup.hiiDatabase->ExportPackageLists(gSetup.hiiDatabase, handles[i], &size, list.Get()))) {
      continue;
    }
    WalkFormVarstores(reinterpret_cast<const UINT8*>(list.Get()), size, SaveVarstore, &context);
  }
  if (EFI_ERROR(context.status)) {
    return context.status;
  }
  CallSetupDefaults(DefaultsOperation::CustomSaved);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI HandleSaveCustomDefaults(CallbackRequest* request) {
  static constexpr EFI_QUESTION_ID kIds[] = {kQuestionSaveCustomDefaults};
  const EFI_STATUS status = CheckRequest(request, kIds);
  if (EFI_ERROR(status)) {
    return status;
  }
  return SaveCustomDefaults();
}

}  // namespace zk::setup
