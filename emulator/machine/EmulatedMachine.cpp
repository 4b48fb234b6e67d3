/*
 * Fills the boot, runtime and system tables of one emulated UEFI machine and forwards calls made
 * through them to its event, memory, handle, image and variable objects. Table functions are plain
 * functions with no object pointer, so they find their machine through one file-wide pointer that
 * Activate sets. Each boot begins with BeginBoot, which discards the last boot's state in a fixed
 * order and creates the firmware's image again. MarkDriverDispatch then draws the line between
 * what the platform made and what drivers make, and AuditBoot measures from that line. Any change
 * to a table has to end in UpdateTableCrcs, or its header checksum no longer matches.
 */
#include "emulator/machine/EmulatedMachine.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/core/Bytes.h"
#include "emulator/core/GuidNames.h"
#include "emulator/core/Settings.h"
#include "emulator/core/TextForms.h"

namespace zkemu {

namespace {

// Shared by all trampolines and not synchronised, so calls must come from one machine at a time.
// Activate sets it, and the destructor clears it only if it still points at the dying machine.
EmulatedMachine* gCurrent = nullptr;

EmulatedMachine& M() {
  // A driver calling through a table of a machine that is gone is a harness bug, not a fault.
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "zkemu: boot service called with no active machine\n");
    std::abort();
  }
  return *gCurrent;
}

// Boot services are gone once ExitBootServices succeeded; a call after it is a fault (the
// emulator still answers, so the test sees the fault rather than a crash).
EmulatedMachine& B(const char* function) {
  EmulatedMachine& m = M();
  if (m.ExitBootServicesCalled()) {
    // The + 2 drops the "Bs" of the caller's __func__, so BsStall is reported as "Stall called
    // after ExitBootServices". A boot trampoline therefore needs a two-letter prefix and must pass
    // its own __func__.
    m.Fault(std::string(function + 2) + " called after ExitBootServices");
  }
  return m;
}

// ---- Boot-service trampolines ----
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL t) { return B(__func__).events().RaiseTPL(t); }
VOID EFIAPI BsRestoreTpl(EFI_TPL t) { B(__func__).events().RestoreTPL(t); }
EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE a, EFI_MEMORY_TYPE t, UINTN n, EFI_PHYSICAL_ADDRESS* m) {
  return B(__func__).memory().AllocatePages(a, t, n, m);
}
EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS m, UINTN n) { return B(__func__).memory().FreePages(m, n); }
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* s, EFI_MEMORY_DESCRIPTOR* m, UINTN* k, UINTN* d, UINT32* v) {
  return B(__func__).memory().GetMemoryMap(s, m, k, d, v);
}
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE t, UINTN s, VOID** b) { return B(__func__).memory().AllocatePool(t, s, b); }
EFI_STATUS EFIAPI BsFreePool(VOID* b) { return B(__func__).memory().FreePool(b); }
// Shares CreateEventEx with BsCreateEventEx and passes no group GUID, so both table entries follow
// the same rules for type, level and notify function.
EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* e) {
  return B(__func__).events().CreateEventEx(type, tpl, fn, ctx, nullptr, e);
}
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT e, EFI_TIMER_DELAY t, UINT64 time) { return B(__func__).events().SetTimer(e, t, time); }
EFI_STATUS EFIAPI BsWaitForEvent(UINTN n, EFI_EVENT* e, UINTN* i) { return B(__func__).events().WaitForEvent(n, e, i); }
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT e) { return B(__func__).events().SignalEvent(e); }
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT e) { return B(__func__).events().CloseEvent(e); }
EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT e) { return B(__func__).events().CheckEvent(e); }
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* h, const EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* i) {
  return B(__func__).handles().InstallProtocolInterface(h, g, t, i);
}
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* o, VOID* n) {
  return B(__func__).handles().ReinstallProtocolInterface(h, g, o, n);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* g, VOID* i) {
  return B(__func__).handles().UninstallProtocolInterface(h, g, i);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i) {
  return B(__func__).handles().HandleProtocol(h, g, i);
}
EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID* g, EFI_EVENT e, VOID** r) {
  return B(__func__).handles().RegisterProtocolNotify(g, e, r);
}
EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* s, EFI_HANDLE* b) {
  return B(__func__).handles().LocateHandle(t, g, k, s, b);
}
// Levels checked here, not in the members: the platform calls these itself on the way to
// other services (LoadImage, InstallMultipleProtocolInterfaces).
EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** p, EFI_HANDLE* d) {
  EmulatedMachine& m = B(__func__);
  m.RequireTpl("LocateDevicePath", TPL_NOTIFY);
  return m.handles().LocateDevicePath(g, p, d);
}
EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID* g, VOID* t) {
  EmulatedMachine& m = B(__func__);
  m.RequireTpl("InstallConfigurationTable", TPL_NOTIFY);
  return m.InstallConfigurationTableService(g, t);
}
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN b, EFI_HANDLE p, EFI_DEVICE_PATH_PROTOCOL* d, VOID* s, UINTN n, EFI_HANDLE* i) {
  return B(__func__).images().LoadImage(b, p, d, s, n, i);
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE i, UINTN* s, CHAR16** d) { return B(__func__).images().StartImage(i, s, d); }
EFI_STATUS EFIAPI BsExit(EFI_HANDLE i, EFI_STATUS s, UINTN n, CHAR16* d) { return B(__func__).images().Exit(i, s, n, d); }
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE i) { return B(__func__).images().UnloadImage(i); }
EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE i, UINTN k) { return B(__func__).ExitBootServices(i, k); }
EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* c) { return B(__func__).GetNextMonotonicCount(c); }
EFI_STATUS EFIAPI BsStall(UINTN us) { return B(__func__).Stall(us); }
EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN t, UINT64 c, UINTN n, CHAR16* d) {
  return B(__func__).events().SetWatchdogTimer(t, c, n, d);
}
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE c, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* r, BOOLEAN rec) {
  // Checked here, not in the member: the platform reconnects drivers itself at other levels.
  EmulatedMachine& m = B(__func__);
  // TPL_CALLBACK itself is allowed. At TPL_NOTIFY (16 against 8) the fault is recorded, and the
  // call still goes on to the handle database.
  if (m.CurrentTpl() > TPL_CALLBACK) {
    m.Fault("ConnectController called above TPL_CALLBACK");
  }
  return m.handles().ConnectController(c, d, r, rec);
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
  EmulatedMachine& m = B(__func__);
  m.RequireTpl("DisconnectController", TPL_CALLBACK);
  return m.handles().DisconnectController(c, d, ch);
}
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** i, EFI_HANDLE a, EFI_HANDLE c, UINT32 at) {
  return B(__func__).handles().OpenProtocol(h, g, i, a, c, at);
}
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE h, const EFI_GUID* g, EFI_HANDLE a, EFI_HANDLE c) {
  return B(__func__).handles().CloseProtocol(h, g, a, c);
}
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE h, const EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** e,
                                            UINTN* n) {
  return B(__func__).handles().OpenProtocolInformation(h, g, e, n);
}
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE h, EFI_GUID*** p, UINTN* n) {
  return B(__func__).handles().ProtocolsPerHandle(h, p, n);
}
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID* k, UINTN* n, EFI_HANDLE** b) {
  return B(__func__).handles().LocateHandleBuffer(t, g, k, n, b);
}
EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* g, VOID* r, VOID** i) { return B(__func__).handles().LocateProtocol(g, r, i); }

// The variadic pair: (GUID*, interface) pairs ended by a NULL GUID, read with the Microsoft
// x64 va_list exactly as a firmware-built caller passes them.
std::vector<std::pair<const EFI_GUID*, void*>> ProtocolPairs(EFI_VA_LIST& args) {
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  for (;;) {
    auto* guid = EFI_VA_ARG(args, const EFI_GUID*);
    // The terminator is a single NULL with no interface after it, so the GUID is tested before
    // anything more is read. The arguments g1, i1, g2, i2, NULL give two pairs. A caller that
    // leaves out the NULL makes this loop read past its arguments.
    if (guid == nullptr) {
      return pairs;
    }
    auto* interface = EFI_VA_ARG(args, void*);
    pairs.emplace_back(guid, interface);
  }
}
EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  // The arguments are copied out completely before EFI_VA_END, because the list may not be read
  // after it. The handle database then works on an ordinary vector, which is empty when the first
  // GUID is NULL.
  auto pairs = ProtocolPairs(args);
  EFI_VA_END(args);
  return B(__func__).handles().InstallMultiple(handle, pairs);
}
EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  auto pairs = ProtocolPairs(args);
  EFI_VA_END(args);
  return B(__func__).handles().UninstallMultiple(handle, pairs);
}
EFI_STATUS EFIAPI BsCalculateCrc32(const VOID* d, UINTN n, UINT32* c) { return B(__func__).CalculateCrc32(d, n, c); }
// Overlapping ranges are allowed (a memmove); a NULL range would crash real firmware.
VOID EFIAPI BsCopyMem(VOID* d, const VOID* s, UINTN n) {
  // Fetched before the length is looked at, so even a zero-byte copy after ExitBootServices is
  // recorded as a fault.
  EmulatedMachine& m = B(__func__);
  if (n != 0 && (d == nullptr || s == nullptr)) {
    m.Fault("CopyMem of " + std::to_string(n) + " bytes with a NULL buffer");
    return;
  }
  // Zero bytes with NULL pointers is accepted as doing nothing, but memmove must not be handed
  // NULL even for a length of 0, hence the test.
  if (n != 0) {
    std::memmove(d, s, n);
  }
}
VOID EFIAPI BsSetMem(VOID* b, UINTN n, UINT8 v) {
  EmulatedMachine& m = B(__func__);
  if (n != 0 && b == nullptr) {
    m.Fault("SetMem of " + std::to_string(n) + " bytes with a NULL buffer");
    return;
  }
  if (n != 0) {
    // The UEFI call takes size then value, memset takes value then size; the two are swapped here
    // on purpose.
    std::memset(b, v, n);
  }
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx, const EFI_GUID* g,
                                  EFI_EVENT* e) {
  return B(__func__).events().CreateEventEx(type, tpl, fn, ctx, g, e);
}

// ---- Runtime-service trampolines ----
EFI_STATUS EFIAPI RtGetTime(EFI_TIME* t, EFI_TIME_CAPABILITIES* c) { return M().GetTime(t, c); }
EFI_STATUS EFIAPI RtSetTime(EFI_TIME* t) { return M().SetTime(t); }
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
// Only valid after ExitBootServices, which a boot-service driver never sees.
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID**) { return EFI_UNSUPPORTED; }
// Runtime services go through M and not B, because they stay callable after ExitBootServices. The
// variable services learn of that moment separately, through SetAfterExitBootServices.
EFI_STATUS EFIAPI RtGetVariable(const CHAR16* n, const EFI_GUID* g, UINT32* a, UINTN* s, VOID* d) {
  return M().variableServices().GetVariable(n, g, a, s, d);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* s, CHAR16* n, EFI_GUID* g) { return M().variableServices().GetNextVariableName(s, n, g); }
EFI_STATUS EFIAPI RtSetVariable(const CHAR16* n, const EFI_GUID* g, UINT32 a, UINTN s, const VOID* d) {
  return M().variableServices().SetVariable(n, g, a, s, d);
}
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32* h) { return M().GetNextHighMonotonicCount(h); }
// The member is declared noreturn, so the driver that asked for the reset never gets control back
// from this call.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE t, EFI_STATUS s, UINTN n, const VOID* d) { M().ResetSystem(t, s, n, d); }
EFI_STATUS EFIAPI RtUpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(VOID**, UINTN, UINT64*, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 a, UINT64* m, UINT64* r, UINT64* s) {
  return M().variableServices().QueryVariableInfo(a, m, r, s);
}

// HeaderSize is the size of the whole table, so the checksum covers the function pointers behind
// the header too. The CRC32 field counts as zero in its own checksum and must be cleared first.
// The header has to be the first member of its table, since the bytes are read from its address
// onward.
void SetHeaderCrc(EFI_TABLE_HEADER* header) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

}  // namespace

EmulatedMachine::EmulatedMachine() {
  // The trace keeps a pointer into clock_. This and the hooks below, which capture this, tie the
  // machine to its address; it cannot be copied.
  trace_.SetClock(clock_.NowPointer());
  // Time moved through the clock object takes the same route as Stall, through the event queue, so
  // timers that fall due on the way are not skipped.
  clock_.SetAdvanceHook([this](uint64_t us) { events_.AdvanceTime(us); });
  // A closed event may still be registered for protocol notifications. Dropping those
  // registrations keeps the handle database from signalling an event that is gone.
  events_.onClose = [this](EventRecord* event) {
    handles_.DropRegistrationsOf(event);
  };

  EFI_BOOT_SERVICES& bs = bootServices_;
  // The checksum starts as 0 here and in the two other headers. ResetBootState, called at the end
  // of this constructor, reaches UpdateTableCrcs, which fills in all three.
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;

  EFI_RUNTIME_SERVICES& rt = runtimeServices_;
  rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;

  EFI_SYSTEM_TABLE& st = systemTable_;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  // Points into the member string, so firmwareVendor_ must not be changed while the table is in
  // use.
  st.FirmwareVendor = firmwareVendor_.data();
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &runtimeServices_;
  st.BootServices = &bootServices_;

  // The map is keyed by the GUID's text form. The standard names go in first, so a name assigned
  // below replaces a standard one for the same GUID, and NameGuid can replace either later.
  for (const auto& [guid, name] : StandardGuidNames()) {
    guidNames_[GuidText(guid)] = name;
  }
  guidNames_[GuidText(gEfiDevicePathProtocolGuid)] = "DevicePath";
  guidNames_[GuidText(gEfiLoadedImageProtocolGuid)] = "LoadedImage";
  guidNames_[GuidText(gEfiLoadedImageDevicePathProtocolGuid)] = "LoadedImageDevicePath";
  guidNames_[GuidText(gEfiDriverBindingProtocolGuid)] = "DriverBinding";
  guidNames_[GuidText(gEfiGlobalVariableGuid)] = "EfiGlobalVariable";
  guidNames_[GuidText(gEfiEndOfDxeEventGroupGuid)] = "EndOfDxe";
  guidNames_[GuidText(gEfiEventReadyToBootGuid)] = "ReadyToBoot";
  guidNames_[GuidText(gEfiEventExitBootServicesGuid)] = "ExitBootServices";

  // Comes before the reset so that set-up work calling through the tables reaches this machine,
  // not one constructed earlier.
  Activate();
  ResetBootState();
  trace_.Clear();  // The first boot records its own set-up again.
}

EmulatedMachine::~EmulatedMachine() {
  // Done in the body, while all members are still alive, because discarding one object's state can
  // call into another, as onClose does from the events to the handles.
  DiscardBootState();
  // Another machine may have been activated since, and its pointer must stay. Once cleared, a late
  // call through these tables stops in M instead of using a destroyed object.
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

EmulatedMachine* EmulatedMachine::Current() { return gCurrent; }
void EmulatedMachine::Activate() { gCurrent = this; }

// The entry count and array pointer are set first because the system table's checksum covers them.
// The order of the three checksums is free: the system table holds only the addresses of the other
// two, not their contents. The configuration entries themselves are outside the checksum.
void EmulatedMachine::UpdateTableCrcs() {
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configArray_;
  SetHeaderCrc(&bootServices_.Hdr);
  SetHeaderCrc(&runtimeServices_.Hdr);
  SetHeaderCrc(&systemTable_.Hdr);
}

std::string EmulatedMachine::GuidText(const EFI_GUID& guid) { return FormatGuid(guid); }

// A GUID without a name comes back as its text form, so a trace line can still identify it.
std::string EmulatedMachine::GuidName(const EFI_GUID& guid) const {
  std::string text = GuidText(guid);
  auto it = guidNames_.find(text);
  return it != guidNames_.end() ? it->second : text;
}

void EmulatedMachine::Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields,
                             const std::string& source) {
  trace_.Record({.kind = kind, .source = source, .summary = summary, .fields = std::move(fields)});
}

void EmulatedMachine::Fault(const std::string& what) {
  // This list is read outside the trace, so the text is redacted before it is kept. It is not part
  // of the boot state: faults add up over several boots until ClearFaults.
  faults_.push_back(trace_.Redact(what));
  Record(TraceKind::Fault, what, {{"fault", what}}, "platform");
}

void EmulatedMachine::WatchSecret(const std::u16string& secret) {
  // An empty search pattern matches at the start of any data, so an empty secret would make every
  // non-empty variable look like a leak.
  if (secret.empty()) {
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(secret.data());
  // The raw bytes in memory order, low byte first on a little-endian host: u"Ab" becomes 41 00 62
  // 00. CheckVariablesForSecrets depends on this layout.
  const std::vector<uint8_t> wide(bytes, bytes + secret.size() * sizeof(char16_t));
  // The same password entered twice is watched once, so the memory pool is not given it again
  // either.
  if (std::find(secrets_.begin(), secrets_.end(), wide) == secrets_.end()) {
    secrets_.push_back(wide);
    memory_.WatchSecret(wide);
  }
}

void EmulatedMachine::CheckVariablesForSecrets() {
  for (const StoredVariable& v : variables_.All()) {
    for (const std::vector<uint8_t>& wide : secrets_) {
      std::vector<uint8_t> narrow;
      // Keeps the low byte of each character to get the single-byte form: 41 00 62 00 becomes 41
      // 62. The length is always even, because WatchSecret builds it from whole char16_t units.
      for (size_t i = 0; i < wide.size(); i += 2) {
        narrow.push_back(wide[i]);
      }
      // The secret may sit anywhere inside the data, so a password embedded in a larger structure
      // is found as well.
      const bool found = std::search(v.data.begin(), v.data.end(), wide.begin(), wide.end()) != v.data.end() ||
                         std::search(v.data.begin(), v.data.end(), narrow.begin(), narrow.end()) != v.data.end();
      if (found) {
        Fault("variable " + Ucs2ToUtf8(v.name) + " holds an entered password");
        // One fault per variable is enough, even if it holds several secrets. The message names
        // the variable and not the password.
        break;
      }
    }
  }
}

void EmulatedMachine::BeginBoot() {
  Activate();
  ++bootNumber_;
  trace_.SetBoot(bootNumber_);  // Before the reset: the platform's own set-up is this boot's.
  ResetBootState();
  // Opens the platform's set-up phase, which MarkDriverDispatch ends. An allocation failure armed
  // before the boot relies on this pair to wait for the first driver.
  memory_.BeginPlatformSetUp();
}

void EmulatedMachine::ResetBootState() {
  // The firmware image is created only after this, since the discard resets the image table.
  // Consoles and configuration tables are empty afterwards, and services have to install theirs
  // again.
  DiscardBootState();
  // The platform's own image, owner of what the firmware opens for itself (HandleProtocol).
  images_.CreateFirmwareImage();
}

void EmulatedMachine::DiscardBootState() {
  // Order matters: nothing that points into a driver module may outlive it.
  events_.Settle();  // Nothing queued may run into what goes next.
  images_.Reset();
  handles_.Reset();
  events_.Reset();
  memory_.Reset();
  // The entries point at tables of the ended boot. The array came from AllocateBootMemory, so the
  // pointer is dropped here and not freed.
  configTables_.clear();
  configArray_ = nullptr;
  // Devices claim their ports again when their services install into the next boot.
  io_.Clear();
  // Goes back to 0 together with the ordinals. A mark left from the last boot would be compared
  // with numbers that start over, and the audit would miss driver events.
  platformEventOrdinal_ = 0;
  ordinals_ = {};
  exitBootServices_ = false;
  // The variable services keep their own copy of this state, so it must change wherever
  // exitBootServices_ does.
  variableServices_.SetAfterExitBootServices(false);
  variables_.DiscardVolatile();
  // The console handles and interfaces belonged to the handle database that was just reset, so the
  // system table must not go on pointing at them.
  systemTable_.ConsoleInHandle = nullptr;
  systemTable_.ConIn = nullptr;
  systemTable_.ConsoleOutHandle = nullptr;
  systemTable_.ConOut = nullptr;
  systemTable_.StandardErrorHandle = nullptr;
  systemTable_.StdErr = nullptr;
  // It is 1 after the constructor and 2 in the first boot, so that boot's first count is
  // 0x200000000 unless the high half was advanced in between.
  ++monotonicHigh_;  // The high half survives resets and moves on at each one.
  monotonic_ = 0;
  // Runs after the last change to the system table. With no configuration tables left, it
  // publishes a count of 0 and a null array.
  UpdateTableCrcs();
  // Last of all: notify functions, interfaces and entry points are code and data inside these
  // modules, and a call into a closed module would hit unmapped memory.
  images_.CloseModules();
}

void EmulatedMachine::SettleAfterBootEnded() {
  // The unwound frames never restored their levels; what is still queued will never run.
  events_.Settle();
  // Nothing is reset here. Handles, memory and tables stay as the boot left them until the next
  // ResetBootState.
  images_.Settle();
}

void EmulatedMachine::MarkDriverDispatch() {
  memory_.BeginDriverDispatch();
  // AuditBoot hands this mark to OpenEventsFrom. It has to be taken after the platform's set-up
  // and before the first driver starts, or the platform's events are counted as leaks or a
  // driver's are missed.
  platformEventOrdinal_ = ordinals_.next;
}


EmulatedMachine::Audit EmulatedMachine::AuditBoot() const {
  // Each figure leaves the platform out in its own way: pool by the driver balance, events by the
  // ordinal mark, protocol opens by skipping those of the firmware image. Take the audit before
  // the next BeginBoot, which wipes all three.
  Audit audit;
  audit.poolBalance = memory_.DriverPoolBalance();
  audit.openEvents = events_.OpenEventsFrom(platformEventOrdinal_);
  audit.openedProtocols = handles_.OpensExceptBy(images_.FirmwareImage());
  return audit;
}

void* EmulatedMachine::AllocateBootMemory(size_t size) { return memory_.AllocateBootMemory(size); }

// For memory that a driver will own and release with FreePool. It comes from the same AllocatePool
// that drivers call, unlike AllocateBootMemory, and any failure status is reduced to nullptr.
void* EmulatedMachine::AllocateDriverPool(size_t size) {
  void* p = nullptr;
  return memory_.AllocatePool(EfiBootServicesData, size, &p) == EFI_SUCCESS ? p : nullptr;
}

EFI_STATUS EmulatedMachine::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& protocol, void* interface) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return handles_.InstallOne(handle, protocol, interface, true);
}

EFI_STATUS EmulatedMachine::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& protocol, void* interface) {
  return handles_.UninstallProtocolInterface(handle, &protocol, interface);
}

// The dropped status can only be EFI_NOT_FOUND, from removing a table that is not installed,
// because the GUID is never null here.
void EmulatedMachine::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  (void)InstallConfigurationTableService(&guid, table);
}

EFI_STATUS EmulatedMachine::InstallConfigurationTableService(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The list holds at most one entry per GUID. A match is replaced in place and keeps its
  // position; only an unknown GUID is appended.
  auto it = configTables_.begin();
  for (; it != configTables_.end(); ++it) {
    if (it->VendorGuid == *guid) {
      break;
    }
  }
  // A null table asks for removal. Removing a GUID that is not listed returns before the rebuild,
  // so nothing is recorded or signalled.
  if (table == nullptr) {
    if (it == configTables_.end()) {
      return EFI_NOT_FOUND;
    }
    configTables_.erase(it);
  } else if (it != configTables_.end()) {
    it->VendorTable = table;
  } else {
    configTables_.push_back({*guid, table});
  }
  // Must come before the event group is signalled, so that a notified driver finds the new entry
  // in the system table. A removal signals the group as well.
  RebuildConfigurationTable();
  Record(TraceKind::ConfigTable, (table ? "install " : "remove ") + GuidName(*guid), {{"guid", GuidText(*guid)}});
  // Drivers waiting for a table are told through the event group named by its GUID.
  SignalEventGroup(*guid);
  return EFI_SUCCESS;
}

// The array gets room for one entry more than needed, four for three tables, so removing the last
// table does not lead to a zero-byte request.
void EmulatedMachine::RebuildConfigurationTable() {
  // A fresh array each time: a driver holding the old pointer sees stale data, as in firmware,
  // but never freed memory within the boot.
  configArray_ = static_cast<EFI_CONFIGURATION_TABLE*>(
      AllocateBootMemory(sizeof(EFI_CONFIGURATION_TABLE) * (configTables_.size() + 1)));
  for (size_t i = 0; i < configTables_.size(); ++i) {
    configArray_[i] = configTables_[i];
  }
  // The system table moves to the new array only now that it is filled, and its count and checksum
  // change with it.
  UpdateTableCrcs();
}

EFI_STATUS EmulatedMachine::CalculateCrc32(const void* data, UINTN size, UINT32* crc) {
  // A length of zero is refused and does not yield a checksum of nothing. The function used is the
  // one that seals the table headers, so a driver can check a header by zeroing its CRC32 field
  // first.
  if (data == nullptr || size == 0 || crc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

// The high half fills the upper 32 bits and the low half is used before it is incremented. With a
// high half of 2, a boot gets 0x200000000, then 0x200000001.
EFI_STATUS EmulatedMachine::GetNextMonotonicCount(UINT64* count) {
  if (count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *count = static_cast<uint64_t>(monotonicHigh_) << 32 | monotonic_++;
  return EFI_SUCCESS;
}

// The high half is incremented first and the new value returned, and the low half restarts. From 2
// it returns 3, and the next full count is 0x300000000, above those given out under 2.
EFI_STATUS EmulatedMachine::GetNextHighMonotonicCount(UINT32* high) {
  if (high == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *high = ++monotonicHigh_;
  monotonic_ = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedMachine::Stall(UINTN us) {
  // Only virtual time passes, so a long stall does not hold up the host. Timers due within it fire
  // during the call, and the watchdog can expire in it.
  events_.AdvanceTime(us);
  return EFI_SUCCESS;
}


EFI_STATUS EmulatedMachine::ExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  if (images_.ToImage(image) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key stands for one state of the memory map. If the map has changed since the caller read
  // it, the call is refused with nothing altered, and the caller has to fetch the map again and
  // retry.
  if (mapKey != memory_.MapKey()) {
    Record(TraceKind::ExitBootServices, "ExitBootServices with a stale map key", {{"status", "EFI_INVALID_PARAMETER"}});
    return EFI_INVALID_PARAMETER;
  }
  // Set only after both checks have passed. From here on B reports boot-service calls as faults,
  // until the next discard of the boot state clears the flag.
  exitBootServices_ = true;
  variableServices_.SetAfterExitBootServices(true);
  Record(TraceKind::ExitBootServices, "ExitBootServices by image " + HandleName(image));
  SignalEventGroup(gEfiEventExitBootServicesGuid);
  return EFI_SUCCESS;
}

}  // namespace zkemu
