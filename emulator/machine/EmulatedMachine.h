// The strict host UEFI platform: the system table of one emulated machine and its EFIAPI
// trampolines, which driver modules call exactly as in firmware. The services behind them are
// objects with one job each: the event queue (events, TPL, timers, watchdog), memory, the
// handle database (with the driver model), images, and the variable services; the machine
// itself keeps the configuration tables, time, the monotonic count and ResetSystem, and the
// boot lifecycle that resets the objects together.
//
// State is split as on real hardware: the boot state (handles, events, pool, pages, images,
// TPL, configuration tables) lives for one boot and is discarded by ResetBootState(); the
// variable store's non-volatile part, the clock and the monotonic counter's high half stay.
//
// Misuse that real firmware would punish (wrong TPL, double free, a closed event used, an
// attribute change of a variable...) is reported through Fault(): recorded in the trace and
// collected in Faults(), never a host crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bootsvc/BootRecords.h"
#include "emulator/bootsvc/EventQueue.h"
#include "emulator/bootsvc/HandleDatabase.h"
#include "emulator/bootsvc/ImageTable.h"
#include "emulator/bootsvc/MemoryPool.h"
#include "emulator/bootsvc/PageArena.h"
#include "emulator/core/ImageBehaviour.h"
#include "emulator/core/Machine.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/runtime/VariableServices.h"
#include "platform/uefi/SystemTable.h"
#include "platform/uefi/protocol/DriverBinding.h"
#include "platform/uefi/protocol/LoadedImage.h"

namespace zkemu {

class EmulatedMachine : public Machine {
 public:
  EmulatedMachine();
  ~EmulatedMachine() override;
  EmulatedMachine(const EmulatedMachine&) = delete;
  EmulatedMachine& operator=(const EmulatedMachine&) = delete;

  // The machine whose tables the trampolines forward to (the last one constructed or
  // activated); one machine runs at a time.
  static EmulatedMachine* Current();
  void Activate();

  // Machine.
  EFI_SYSTEM_TABLE* SystemTable() override { return &systemTable_; }
  Trace& trace() override { return trace_; }
  VariableStore& variables() override { return variables_; }
  VirtualClock& clock() override { return clock_; }
  IoPortBus& io() override { return io_; }
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) override;
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) override;
  void InstallConfigurationTable(const EFI_GUID& guid, void* table) override;
  void* AllocateBootMemory(size_t size) override;
  void* AllocateDriverPool(size_t size) override;
  EFI_TPL CurrentTpl() const override { return events_.Tpl(); }
  void Fault(const std::string& what) override;
  void WatchSecret(const std::u16string& secret) override;
  // After a boot: a fault for every variable that holds a watched secret (as UCS-2 or ASCII).
  void CheckVariablesForSecrets();
  // Reports a call of `service` above the highest level the firmware allows it at.
  void RequireTpl(const char* service, EFI_TPL highest) { events_.RequireTpl(service, highest); }

  MemoryVariableStore& variableStore() { return variables_; }
  // The objects behind the boot services.
  EventQueue& events() { return events_; }
  MemoryPool& memory() { return memory_; }
  VariableServices& variableServices() { return variableServices_; }
  HandleDatabase& handles() { return handles_; }
  ImageTable& images() { return images_; }
  const std::vector<std::string>& Faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }

  // Boot lifecycle (the boot runner drives these).
  void ResetBootState();  // Discards everything a reset discards; TPL back to TPL_APPLICATION.
  uint32_t BootNumber() const override { return bootNumber_; }
  void BeginBoot();        // Counts the boot, resets boot state, stamps the trace.
  void UpdateTableCrcs() override;

  // Time: moves the virtual clock forward, firing timers that fall due on the way and the
  // watchdog when it expires.
  void AdvanceTime(uint64_t us) { events_.AdvanceTime(us); }
  void SetStartTime(const EFI_TIME& time);  // Wall-clock time at virtual time 0.

  // Fault injection and accounting.
  // Fails the nth allocation (pool or pages) from now on, 1 = the next one, 0 = off. Armed
  // before a boot, it counts from the start of driver dispatch, so the services' own set-up
  // does not use it up.
  void FailAllocation(uint64_t nth) override { memory_.FailAllocation(nth); }
  // Fails the nth SetVariable from now on with `status` (recorded), 0 = off; counted from the
  // start of driver dispatch like FailAllocation.
  void FailVariableWrite(uint64_t nth, EFI_STATUS status = EFI_DEVICE_ERROR) override {
    variableServices_.FailVariableWrite(nth, status);
  }
  // Makes UninstallProtocolInterface (and Reinstall) of this protocol refuse with
  // EFI_ACCESS_DENIED, as when another agent holds it and will not let go.
  void RefuseUninstall(const EFI_GUID& protocol) override { handles_.RefuseUninstall(protocol); }
  // Called by the boot runner when the first driver is about to start: what exists before is
  // the platform's, and the audit leaves it out.
  void MarkDriverDispatch();
  // After a reset unwound the drivers: back to TPL_APPLICATION with nothing queued, so what a
  // test still calls afterwards runs in a sane state.
  void SettleAfterBootEnded();
  const AllocationStats& allocationStats() const { return memory_.stats(); }
  int64_t PoolBalance() const { return memory_.PoolBalance(); }  // Net pool held now, all owners.
  bool OwnsPool(const void* p) const { return memory_.OwnsPool(p); }

  // Images.
  // An image with no registered behaviour still loads (LoadImage judges only its headers), but
  // StartImage refuses it with EFI_UNSUPPORTED and records why: nothing runs by accident.
  void RegisterImageBehaviour(ImageMatch match, ImageBehaviour behaviour) override {
    images_.RegisterImageBehaviour(std::move(match), std::move(behaviour));
  }
  void AddImageSource(ImageSource source) override { images_.AddImageSource(std::move(source)); }
  void SetImageVerifier(ImageVerifier verifier) override { images_.SetImageVerifier(std::move(verifier)); }
  // A driver module of the boot runner: an image handle with Loaded Image and a device path
  // (file path "\<name>.efi"), started by calling its entry point directly.
  EFI_HANDLE CreateHostImage(const std::string& name) { return images_.CreateHostImage(name); }
  EFI_STATUS StartHostImage(EFI_HANDLE handle, EFI_IMAGE_ENTRY_POINT entry) {
    return images_.StartHostImage(handle, entry);
  }
  EFI_HANDLE FirmwareImageHandle() const override { return images_.FirmwareImage(); }
  // A driver whose entry point failed is unloaded, as firmware does.
  void DiscardImage(EFI_HANDLE handle) { images_.DiscardImage(handle); }
  // A dlopen()ed driver module of this boot, closed when the boot state is discarded (after
  // everything that could call into it is gone).
  void AdoptModule(void* module, const std::string& path) { images_.AdoptModule(module, path); }

  void SignalEventGroup(const EFI_GUID& group) override { events_.SignalEventGroup(group); }

  // Audit at the end of a boot: what drivers still hold.
  struct Audit {
    int64_t poolBalance = 0;
    size_t openEvents = 0;
    std::vector<std::string> openedProtocols;  // "guid on handle #n by agent #m (attributes)".
  };
  Audit AuditBoot() const;

  // Handle database queries for tests and services.
  bool IsValidHandle(EFI_HANDLE handle) const { return handles_.IsValidHandle(handle); }
  uint64_t HandleOrdinal(EFI_HANDLE handle) const { return handles_.HandleOrdinal(handle); }
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const { return handles_.HandlesWith(protocol); }
  void* FindInterface(EFI_HANDLE handle, const EFI_GUID& protocol) const override {
    return handles_.FindInterface(handle, protocol);
  }
  bool ExitBootServicesCalled() const { return exitBootServices_; }

  // ---- Boot services (the EFIAPI trampolines forward here) ----
  EFI_STATUS InstallConfigurationTableService(const EFI_GUID* guid, void* table);
  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN mapKey);
  EFI_STATUS GetNextMonotonicCount(UINT64* count);
  EFI_STATUS Stall(UINTN us);
  EFI_STATUS CalculateCrc32(const void* data, UINTN size, UINT32* crc);

  // ---- Runtime services ----
  EFI_STATUS GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS SetTime(const EFI_TIME* time);
  EFI_STATUS GetNextHighMonotonicCount(UINT32* high);
  [[noreturn]] void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const void* data);

  // Names for the trace: well-known GUIDs by name, handles by ordinal.
  static std::string GuidText(const EFI_GUID& guid);
  std::string GuidName(const EFI_GUID& guid) const override;
  void NameGuid(const EFI_GUID& guid, const std::string& name) override { guidNames_[GuidText(guid)] = name; }
  std::string HandleName(EFI_HANDLE handle) const { return handles_.HandleName(handle); }

 private:
  friend struct BootServiceTable;
  void Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields = {},
              const std::string& source = "boot-services");

  void RebuildConfigurationTable();
  void DiscardBootState();
  uint64_t WallClockSeconds() const;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::u16string firmwareVendor_ = u"Zk Emulated Platform";

  Trace trace_;
  MemoryVariableStore variables_;
  VirtualClock clock_;
  IoPortBus io_;
  BootOrdinals ordinals_;
  EventQueue events_{*this, clock_, ordinals_};
  MemoryPool memory_{*this, events_};
  VariableServices variableServices_{*this, variables_, events_, memory_};
  HandleDatabase handles_{*this, events_, memory_, ordinals_};
  ImageTable images_{*this, handles_, events_, memory_};
  std::vector<std::string> faults_;
  std::vector<std::vector<uint8_t>> secrets_;  // Watched secrets, UCS-2 bytes.
  std::map<std::string, std::string> guidNames_;

  uint32_t bootNumber_ = 0;
  uint64_t monotonic_ = 0;
  uint32_t monotonicHigh_ = 0;

  uint64_t platformEventOrdinal_ = 0;


  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  EFI_CONFIGURATION_TABLE* configArray_ = nullptr;

  bool exitBootServices_ = false;
  int64_t timeOffsetSeconds_ = 0;    // Applied by SetTime.
  int16_t timeZone_ = 0x07FF;        // EFI_UNSPECIFIED_TIMEZONE.
  uint8_t daylight_ = 0;
  EFI_TIME startTime_{2026, 1, 1, 8, 0, 0, 0, 0, 0x07FF, 0, 0};
};

}  // namespace zkemu
