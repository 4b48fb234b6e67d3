#include "platform/lib/PcdLib.h"

#include "platform/lib/Globals.h"

namespace zk {
namespace {

// A database holds a few hundred entries; a list that runs longer than this is broken.
constexpr UINTN kMaxTokensWalked = 0x10000;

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

EFI_STATUS SetPcdBool(const EFI_GUID& space, UINTN token, bool value) {
  void* interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto* pcd = static_cast<EFI_PCD_PROTOCOL*>(interface);
  const EFI_STATUS found = FindPcdToken(pcd->GetNextToken, &space, token);
  if (EFI_ERROR(found)) {
    return found;
  }
  return pcd->SetBool(&space, token, value ? TRUE : FALSE);
}

}  // namespace zk
