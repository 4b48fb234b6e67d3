// Platform configuration database entries, touched only where the platform defines them.
//
// Firmware PCD services do not check the token of a set or get: an entry the platform lacks is
// a failed assertion, or in a release build a jump through a null pointer. So every access first
// finds the token in the service's own token list (GetNextToken, PI volume 3 section 8.1).
#pragma once

#include "platform/uefi/pi/Pcd.h"

namespace zk {

// The GetNextToken slot of either PCD protocol form.
using PcdNextTokenFn = EFI_STATUS(EFIAPI*)(const EFI_GUID* space, UINTN* token);

// EFI_SUCCESS when the service lists token in space (null space: the default one);
// EFI_NOT_FOUND when it does not; the service's status when it cannot list its tokens
// (EFI_UNSUPPORTED, for one), in which case nothing may be set or read either.
EFI_STATUS FindPcdToken(PcdNextTokenFn nextToken, const EFI_GUID* space, UINTN token);

// SetBool of the PI PCD protocol after FindPcdToken. EFI_NOT_FOUND without the protocol or
// without the entry; otherwise the status of the set.
EFI_STATUS SetPcdBool(const EFI_GUID& space, UINTN token, bool value);

// Set64 of the PI PCD protocol after FindPcdToken; EFI_NOT_FOUND without the protocol or the entry.
EFI_STATUS SetPcd64(const EFI_GUID& space, UINTN token, UINT64 value);

// A Boolean entry of the firmware kit's PCD protocol (default token space), or of the PI PCD
// protocol in space; false without the protocol or without the entry.
bool GetPcdBool(UINTN token);
bool GetPcdBoolEx(const EFI_GUID& space, UINTN token);
// SetBool of the firmware kit's PCD protocol after FindPcdToken; EFI_NOT_FOUND without the
// protocol or the entry.
EFI_STATUS SetPcdBoolDefault(UINTN token, bool value);

}  // namespace zk
