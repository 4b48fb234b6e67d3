// The System Information fill: run once, when the system-information provider announces
// itself. It walks the SMBIOS records and the factory and identity variables, hands each value
// to the system-information sink under its item id, and sets the flag bytes that show or hide
// the page's lines (ZkCpuFlags, SetupMemFlags); it records the firmware's first-boot date.
#pragma once

#include "platform/uefi/SystemTable.h"

namespace zk::setup {

// Notification of SystemInfoReadyProtocol; context is the form-set record array. Closes its
// event when done (also when SMBIOS or the sink is missing, and then produces nothing).
void EFIAPI FillSystemInformation(EFI_EVENT event, void* context);

}  // namespace zk::setup
