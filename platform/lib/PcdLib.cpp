#include "platform/lib/PcdLib.h"

#include "platform/lib/Globals.h"

namespace zk {
namespace {

// A database holds a few hundred entries; a list that runs longer than this is broken.
constexpr UINTN kMaxTokensWalked = 0x10000;

template <typename T>
T* LocatePcd(const EFI_GUID& guid) {
  void* interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &interface)) ? nullptr : static_cast<T*>(interface);
}

}  // namespace

EFI_STATUS FindPcdToken(PcdNextTokenFn nextToken, const EFI_GUID* space, UINTN token) {
  if (nextToken == nullptr || token == 0) {
    return EFI_NOT_FOUND;  // 0 starts and ends the walk; it is never an entry
  }
  UINTN current = 0;
  for (UINTN walked = 0; walked < kMaxTokensWalked; ++walked) {
    const UINTN previous = current;
    const EFI_STATUS status = nextToken(space, &current);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (current == token) {
      return EFI_SUCCESS;
    }
    if (current == 0 || current == previous) {
      return EFI_NOT_FOUND;  // end of the list, or a service that does not advance
    }
  }
  return EFI_NOT_FOUND;
}

namespace {
// The PI PCD protocol when it lists token in space; null otherwise (*status says why).
EFI_PCD_PROTOCOL* PiPcdWithToken(const EFI_GUID& space, UINTN token, EFI_STATUS* status) {
  auto* pcd = LocatePcd<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  *status = pcd == nullptr ? EFI_NOT_FOUND : FindPcdToken(pcd->GetNextToken, &space, token);
  return EFI_ERROR(*status) ? nullptr : pcd;
}
}  // namespace

EFI_STATUS SetPcdBool(const EFI_GUID& space, UINTN token, bool value) {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_PCD_PROTOCOL* pcd = PiPcdWithToken(space, token, &status);
  return pcd == nullptr ? status : pcd->SetBool(&space, token, value ? TRUE : FALSE);
}

EFI_STATUS SetPcd64(const EFI_GUID& space, UINTN token, UINT64 value) {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_PCD_PROTOCOL* pcd = PiPcdWithToken(space, token, &status);
  return pcd == nullptr ? status : pcd->Set64(&space, token, value);
}

bool GetPcdBool(UINTN token) {
  auto* pcd = LocatePcd<PCD_PROTOCOL>(gPcdProtocolGuid);
  return pcd != nullptr && !EFI_ERROR(FindPcdToken(pcd->GetNextToken, nullptr, token)) && pcd->GetBool(token);
}

bool GetPcdBoolEx(const EFI_GUID& space, UINTN token) {
  auto* pcd = LocatePcd<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  return pcd != nullptr && !EFI_ERROR(FindPcdToken(pcd->GetNextToken, &space, token)) && pcd->GetBool(&space, token);
}

EFI_STATUS SetPcdBoolDefault(UINTN token, bool value) {
  auto* pcd = LocatePcd<PCD_PROTOCOL>(gPcdProtocolGuid);
  if (pcd == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS found = FindPcdToken(pcd->GetNextToken, nullptr, token);
  return EFI_ERROR(found) ? found : pcd->SetBool(token, value ? TRUE : FALSE);
}

}  // namespace zk
