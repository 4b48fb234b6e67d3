// One emulated machine: the UEFI tables, the handle database, events, memory, variables, the
// virtual clock, I/O ports and the trace of everything observable. Services and tests reach
// the machine through this interface; drivers reach it only through the system table.
//
// A Machine outlives boots: ResetSystem ends the current boot, after which everything a real
// reset discards (handles, events, pool, volatile variables, driver state) is discarded and
// what a real machine keeps (non-volatile variables, CMOS, disks) stays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/core/ImageBehaviour.h"
#include "emulator/core/IoPortBus.h"
#include "emulator/core/Trace.h"
#include "emulator/core/VariableStore.h"
#include "emulator/core/VirtualClock.h"
#include "platform/uefi/SystemTable.h"

namespace zkemu {

// Thrown by ResetSystem (and by the boot runner's own stop conditions) to leave driver code;
// caught only by the boot runner. Driver frames are unwound without running their cleanups,
// which is exactly what a reset does.
struct BootEnded {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::string reason;
  bool isReset = true;  // False when the emulator stopped a boot that could not go on (a hang).
};

class Machine {
 public:
  virtual ~Machine() = default;

  virtual EFI_SYSTEM_TABLE* SystemTable() = 0;
  virtual Trace& trace() = 0;
  virtual VariableStore& variables() = 0;
  virtual VirtualClock& clock() = 0;
  virtual IoPortBus& io() = 0;

  // Host-side protocol installation for services: same database as the boot service,
  // recorded in the trace, notifications signalled as for a driver's installation.
  virtual EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) = 0;
  virtual EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) = 0;
  virtual void InstallConfigurationTable(const EFI_GUID& guid, void* table) = 0;

  // Raw memory owned by the machine for this boot (released when the boot ends); for
  // services that hand memory to drivers (tables, HOBs, region buffers).
  virtual void* AllocateBootMemory(size_t size) = 0;

  // Pool handed to drivers by a service ("the caller frees"): counted in the pool balance
  // exactly like AllocatePool, so a driver that never frees it is caught.
  virtual void* AllocateDriverPool(size_t size) = 0;

  // Current task priority level, for services that must check the level they are called at.
  virtual EFI_TPL CurrentTpl() const = 0;

  // Reports a platform fault caused by the caller (wrong TPL, double free, closed event,
  // attribute change...). Faults are recorded in the trace and fail the test fixture.
  virtual void Fault(const std::string& what) = 0;

  // A secret the user entered (a password typed into a prompt), as UCS-2. From now on, for the
  // machine's life, pool freed (or discarded at the end of a boot) that still holds it and a
  // variable store that holds it after a boot are faults; the fault never shows the secret.
  virtual void WatchSecret(const std::u16string& secret) = 0;

  // The platform's own image of this boot, agent of what the firmware opens for itself.
  virtual EFI_HANDLE FirmwareImageHandle() const = 0;

  // Which boot this is, counted from 1 over the machine's life.
  virtual uint32_t BootNumber() const = 0;

  // Names for the trace: well-known GUIDs by name (a service names its own), others as text.
  virtual std::string GuidName(const EFI_GUID& guid) const = 0;
  virtual void NameGuid(const EFI_GUID& guid, const std::string& name) = 0;

  // After a service changed the system table (console handles...): its CRCs again.
  virtual void UpdateTableCrcs() = 0;

  // Signals every open event of the group, as the platform does at End-of-DXE and
  // Ready-to-Boot; notifications run before it returns when their level is above the current.
  virtual void SignalEventGroup(const EFI_GUID& group) = 0;

  // The interface of protocol on handle, or null; no open is recorded.
  virtual void* FindInterface(EFI_HANDLE handle, const EFI_GUID& protocol) const = 0;

  // Fault injection, armed for the boot now starting: the nth allocation (pool or pages) or
  // SetVariable from the start of driver dispatch fails (0 = off); UninstallProtocolInterface
  // of the protocol is refused with EFI_ACCESS_DENIED, for the machine's life.
  virtual void FailAllocation(uint64_t nth) = 0;
  virtual void FailVariableWrite(uint64_t nth, EFI_STATUS status = EFI_DEVICE_ERROR) = 0;
  virtual void RefuseUninstall(const EFI_GUID& protocol) = 0;

  // Host code for the images a boot starts (kept for the machine's life), and where LoadImage
  // finds image bytes given only by device path.
  virtual void RegisterImageBehaviour(ImageMatch match, ImageBehaviour behaviour) = 0;
  virtual void AddImageSource(ImageSource source) = 0;
  // The verification LoadImage asks for every image it reads (none: every image passes).
  virtual void SetImageVerifier(ImageVerifier verifier) = 0;
};

}  // namespace zkemu
