/*
 * Publishes the driver's form sets to the HII database. Each form set gets a handle with its own
 * device path and Config Access interface, and its packages are then added against that handle, so
 * the protocols have to be installed first. gSetup.hiiDatabase must be set before either public
 * function runs. The strings are also registered once more as a list of their own, without a
 * driver handle.
 */
#include "setup/entry/FormSetRegistration.h"

#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/DevicePath.h"
#include "setup/config/ConfigAccess.h"
#include "setup/config/SmmRequest.h"
#include "setup/forms/FormSets.h"

namespace zk::setup {
namespace {

// Device path nodes follow one another without gaps, hence the packing: 20 bytes of vendor node
// and 4 of end node make the 24 checked below.
struct EFI_PACKED FormSetDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(FormSetDevicePath) == 24);

// Node lengths are stored low byte first, so 20 is {20, 0}. The GUID stays zero here and is filled
// in for each form set.
constexpr FormSetDevicePath kDevicePathTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

EFI_STATUS RegisterFormSet(const FormSetEntry& entry, SetupPrivateRecord& record, bool* installed) {
  // The installed path must outlive this call and differs per form set, so each gets its own pool
  // copy. Until Release, any return frees it.
  PoolPtr<FormSetDevicePath> path(static_cast<FormSetDevicePath*>(AllocateCopyPool(sizeof kDevicePathTemplate,
                                                                                   &kDevicePathTemplate)));
  if (!path) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(&path->Vendor.Guid, entry.guid, sizeof(EFI_GUID));
  record.Signature = kSetupPrivateSignature;
  record.ConfigAccess.ExtractConfig = ExtractConfig;
  record.ConfigAccess.RouteConfig = RouteConfig;
  record.ConfigAccess.Callback = Callback;
  CopyMem(&record.FormSetGuid, entry.guid, sizeof(EFI_GUID));
  // Installs pointers, not copies: record must stay at its address for as long as the handle
  // carries the interface.
  EFI_STATUS status = gBS->InstallMultipleProtocolInterfaces(&record.DriverHandle, &gEfiDevicePathProtocolGuid,
                                                             path.Get(), &gEfiHiiConfigAccessProtocolGuid,
                                                             &record.ConfigAccess, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  path.Release();  // the handle's device path from now on
  *installed = true;
  // Strings and forms go into one package list, because a form's string IDs are looked up in the
  // list that holds it.
  const void* const packages[] = {SetupStrings, entry.forms};
  status = HiiAddPackages(gSetup.hiiDatabase, *entry.guid, record.DriverHandle, Span<const void* const>(packages),
                          &record.HiiHandle);
  // A success without a handle counts as failure too. The protocols stay installed in that case,
  // and *installed, already true, tells the caller so.
  if (EFI_ERROR(status) || record.HiiHandle == nullptr) {
    record.HiiHandle = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RegisterFormSets(SetupPrivateRecord* records, bool* installed) {
  *installed = false;
  // records needs kFormSetCount elements, matched to kFormSets by index. The first failure stops
  // the loop and leaves earlier form sets registered, so cleaning up is the caller's task.
  for (UINTN i = 0; i < kFormSetCount; ++i) {
    const EFI_STATUS status = RegisterFormSet(kFormSets[i], records[i], installed);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

void RegisterStringsPackageList() {
  const void* const packages[] = {SetupStrings};
  // Failure is not returned; a null stringsHandle is its only trace.
  if (EFI_ERROR(HiiAddPackages(gSetup.hiiDatabase, gSetupStringsPackageListGuid, nullptr,
                               Span<const void* const>(packages), &gSetup.stringsHandle))) {
    gSetup.stringsHandle = nullptr;
  }
}

}  // namespace zk::setup
