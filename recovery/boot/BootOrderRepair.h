// The embedded recovery device's boot options must never precede the machine's own: each
// installation of BootOrderRepairTrigger moves them behind all others in ZK_UefiBootOrder.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "platform/vendor/BootRecords.h"
#include "recovery/boot/LoadOption.h"

namespace zk::recovery {

// Registers the repair for every later installation of BootOrderRepairTrigger (a TPL_NOTIFY
// event kept for the boot). The start routine calls it only in unattended mode.
EFI_STATUS ArmBootOrderRepair();

// The notification itself. It queues the repair at TPL_CALLBACK, where variables may be used:
// read ZK_UefiBootOrder, repair it, write it back (104 bytes) when something moved. Every
// failure leaves the record as it was; nothing is reported.
void EFIAPI BootOrderRepairNotify(EFI_EVENT event, void* context);

// Whether the option's path lies on the embedded recovery device: by the device's path prefix
// when its path protocol answers, otherwise by the PCI device and function of its controller.
BOOLEAN IsOnEmbeddedRecoveryDevice(const LoadOption* option);

// Stable partition of OptionNumbers with the device's options last, their EntryEnabled flags
// and OrderIndex references following them; returns whether anything moved. Entries whose Boot#### cannot be read count as not on the device and never move by
// themselves. A record with RepairDisabled set, fewer than two or more than 25 entries is left
// alone.
BOOLEAN RepairBootOrder(UefiBootOrderRecord* record);

}  // namespace zk::recovery
