// The entry every probe module shares: the linked library's globals pointed at the machine that
// loaded this copy, the probe's own start-up, then its protocol installed on a new handle for the
// caller to locate.
#pragma once

#include "platform/lib/Globals.h"
#include "platform/uefi/Base.h"

// The symbol the emulator's module loader calls, as in the drivers.
#define ZK_PROBE_ENTRY_POINT                                                                                   \
  extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle, \
                                                                                       EFI_SYSTEM_TABLE* systemTable)

namespace zk::probe {

// A failing start-up ends the entry before the protocol is installed, so a caller never reaches
// a half-started probe.
using ProbeStartUp = EFI_STATUS (*)();

inline EFI_STATUS StartProbe(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable, const EFI_GUID& protocol,
                             VOID* table, ProbeStartUp startUp = nullptr) {
  InitializeDriverGlobals(imageHandle, systemTable);
  if (startUp != nullptr) {
    const EFI_STATUS status = startUp();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, table);
}

}  // namespace zk::probe
