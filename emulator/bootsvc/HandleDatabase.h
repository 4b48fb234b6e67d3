// The handle database of one boot: protocol installation and removal, opening with attributes
// and the open-information records, location by protocol, by registration and by device path,
// protocol notifications, and the driver-binding model (ConnectController and
// DisconnectController). Handles are records owned by the database; a handle whose last
// protocol goes away is retired but kept until the boot ends, so a stale handle is recognised
// (and refused) rather than aliased by a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/bootsvc/BootRecords.h"
#include "emulator/bootsvc/EventQueue.h"
#include "emulator/bootsvc/MemoryPool.h"
#include "emulator/core/Machine.h"
#include "platform/uefi/protocol/DriverBinding.h"

namespace zkemu {

class HandleDatabase {
 public:
  // Faults, the trace and GUID names go to machine (whose firmware image is the agent of
  // HandleProtocol); notifications are signalled through events; buffers handed to callers come
  // from memory; handles take their ordinals from ordinals, shared with the events.
  HandleDatabase(Machine& machine, EventQueue& events, MemoryPool& memory, BootOrdinals& ordinals);

  // The boot services of this object.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      void* interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface,
                                        void* newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* size,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* remaining,
                               BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocols, UINTN* count);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface);
  // The variadic pair, with the arguments already collected: (guid, interface) pairs.
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs);

  // Installs one protocol as the platform does for itself (no level check); notify: whether
  // registered notifications hear of it.
  EFI_STATUS InstallOne(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface, bool notify);
  // Takes a protocol off a handle without asking its users (an image going away).
  void RemoveEntry(HandleRecord* handle, const EFI_GUID& guid);
  // Closes everything agent opened, on every handle.
  void CloseOpensBy(EFI_HANDLE agent);

  // Makes UninstallProtocolInterface (and Reinstall) of this protocol refuse with
  // EFI_ACCESS_DENIED, as when another agent holds it and will not let go; for the database's
  // life, not one boot.
  void RefuseUninstall(const EFI_GUID& protocol) { refusedUninstalls_.push_back(protocol); }

  // Queries for the machine, services and tests.
  HandleRecord* ToHandle(EFI_HANDLE handle) const;
  ProtocolEntry* FindEntry(HandleRecord* handle, const EFI_GUID& guid) const;
  bool IsValidHandle(EFI_HANDLE handle) const { return ToHandle(handle) != nullptr; }
  uint64_t HandleOrdinal(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& protocol) const;
  void* FindInterface(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  std::string HandleName(EFI_HANDLE handle) const;  // "#n", "NULL" or "invalid".
  // "guid on handle #n by agent #m (attributes a)" for every open by an agent other than skip.
  std::vector<std::string> OpensExceptBy(EFI_HANDLE skip) const;

  // An event is closed: its notify registrations go.
  void DropRegistrationsOf(EventRecord* event);
  // The end of a boot: no handles, no registrations.
  void Reset();

 private:
  // The entry of protocol on handle holding exactly interface: EFI_INVALID_PARAMETER for a null
  // protocol or an unknown handle, EFI_NOT_FOUND when absent or holding another interface.
  EFI_STATUS FindInstalled(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface, HandleRecord** h,
                           ProtocolEntry** e) const;
  void NotifyInstalled(EFI_HANDLE handle, const EFI_GUID& guid);
  EFI_STATUS ReleaseDrivers(HandleRecord* handle, ProtocolEntry* entry);  // Before removal.
  std::vector<EFI_HANDLE> OrderedByProtocol(const EFI_GUID& guid) const;
  // The distinct handles pick gives (nullptr: none) for the open records on controller.
  std::vector<EFI_HANDLE> FromOpens(EFI_HANDLE controller,
                                    const std::function<EFI_HANDLE(const ProtocolOpen&)>& pick) const;
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent) const;
  std::vector<EFI_HANDLE> DriversOf(EFI_HANDLE controller) const;
  EFI_STATUS ConnectOne(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* remaining);
  void Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields = {});

  Machine& machine_;
  EventQueue& events_;
  MemoryPool& memory_;
  BootOrdinals& ordinals_;
  uint64_t installCounter_ = 0;
  std::vector<std::unique_ptr<HandleRecord>> handles_;      // Live, in creation order.
  std::vector<std::unique_ptr<HandleRecord>> deadHandles_;  // Kept so stale pointers stay unique.
  std::vector<std::unique_ptr<NotifyRegistration>> registrations_;
  std::vector<EFI_GUID> refusedUninstalls_;
};

}  // namespace zkemu
