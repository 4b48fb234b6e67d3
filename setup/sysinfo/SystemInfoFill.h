// The System Information fill: run once, when the system-information provider announces
// itself.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::setup {

// Notification of SystemInfoReadyProtocol; context is the form-set record array. Closes its
// event when done.
void EFIAPI FillSystemInformation(EFI_EVENT event, void* context);

}  // namespace zk::setup
