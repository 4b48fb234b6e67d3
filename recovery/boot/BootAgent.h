// Booting a load option as the firmware boot manager does, and booting the recovery agent from
// the recovery volume through it.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "recovery/boot/LoadOption.h"

namespace zk::recovery {

inline constexpr CHAR16 kRecoveryAgentFile[] = u"\\efi\\boot\\bootx64.efi";

// Boots \efi\boot\bootx64.efi of the recovery volume as an unlisted boot option. Once the agent
// ran, EFI_SUCCESS whatever it returned; before that, the failure of the step that stopped
// (EFI_NOT_FOUND for a missing image, the LoadImage status for a refused one, ...).
EFI_STATUS BootRecoveryAgent(EFI_HANDLE volume);

// Boots one option; its outcome is left in BootStatus (with ExitData and ExitDataSize from
// StartImage, which the caller then owns) and *started tells whether StartImage ran. Returns
// the status of the final ClearScreen.
EFI_STATUS BootLoadOption(LoadOption* option, BOOLEAN* started = nullptr);

}  // namespace zk::recovery
