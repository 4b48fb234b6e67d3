/*
 * Keeps the protocol handles of one boot: each handle record carries its installed protocols, and
 * each protocol the list of agents that opened it. Installs stamp an order number, queue the
 * handle on matching notify registrations and signal their events; the locate calls read those
 * order numbers and queues back. Uninstall and reinstall first clear the opens through
 * ReleaseDrivers, and a handle that loses its last protocol is retired, not freed. Connecting,
 * disconnecting and notifying can run driver code that changes these lists, so record and entry
 * pointers have to be looked up again afterwards.
 */
#include "emulator/bootsvc/HandleDatabase.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/core/TextForms.h"

namespace zkemu {

namespace {

constexpr uint64_t kHandleSignature = 0x454C444E41484B5AULL;  // "ZKHANDLE"
constexpr uint64_t kRegistrationSignature = 0x4E474552544F4E5AULL;

// GUIDs handed out by ProtocolsPerHandle must stay valid for the caller: interned for good.
const EFI_GUID* Intern(const EFI_GUID& guid) {
  // A deque keeps references to its elements valid across push_back, where a vector could move
  // them and leave callers with dangling GUID pointers. Being static, the list is shared by all
  // databases and outlives Reset.
  static std::deque<EFI_GUID> interned;
  for (const EFI_GUID& g : interned) {
    if (g == guid) {
      return &g;
    }
  }
  interned.push_back(guid);
  return &interned.back();
}

// Only single attributes and the pair BY_DRIVER with EXCLUSIVE pass. Zero or a mix such as
// BY_DRIVER with BY_CHILD_CONTROLLER falls to the default, so OpenProtocol can compare the
// attributes with == further on.
bool ValidOpenAttributes(uint32_t a) {
  switch (a) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return true;
    default:
      return false;
  }
}

}  // namespace

HandleRecord* HandleDatabase::ToHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return nullptr;
  }
  // The value from the caller is compared with the live records and never dereferenced, so garbage
  // or a retired handle simply yields null. The signature is read only once the pointer is known
  // to be one of ours.
  for (const auto& h : handles_) {
    if (h.get() == handle) {
      return h->signature == kHandleSignature ? h.get() : nullptr;
    }
  }
  return nullptr;
}


// Null, unknown and retired handles all give 0.
uint64_t HandleDatabase::HandleOrdinal(EFI_HANDLE handle) const {
  HandleRecord* h = ToHandle(handle);
  return h ? h->ordinal : 0;
}

// InstallOne refuses a second entry with the same GUID on a handle, so the first match is the only
// one. The pointer goes stale as soon as the handle's protocol vector grows or shrinks.
ProtocolEntry* HandleDatabase::FindEntry(HandleRecord* handle, const EFI_GUID& guid) const {
  for (ProtocolEntry& e : handle->protocols) {
    if (e.guid == guid) {
      return &e;
    }
  }
  return nullptr;
}

// Tells bad arguments (EFI_INVALID_PARAMETER) from a protocol that is not there under this very
// interface pointer (EFI_NOT_FOUND). Use *h and *e only after EFI_SUCCESS; on a failure they may
// be unset, null or the wrong entry.
EFI_STATUS HandleDatabase::FindInstalled(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface,
                                          HandleRecord** h, ProtocolEntry** e) const {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *h = ToHandle(handle);
  if (*h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *e = FindEntry(*h, *protocol);
  if (*e == nullptr || (*e)->interface != interface) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Null can mean an invalid handle, a missing protocol or a protocol installed with a null
// interface. Callers that must tell these apart need FindEntry.
void* HandleDatabase::FindInterface(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return nullptr;
  }
  ProtocolEntry* e = FindEntry(h, protocol);
  return e ? e->interface : nullptr;
}

// Oldest install first, whatever the age of the handle. If handle A gets the protocol as install 7
// and the older handle B as install 9, the result is A, B; a reinstall on A then moves it behind
// B.
std::vector<EFI_HANDLE> HandleDatabase::OrderedByProtocol(const EFI_GUID& guid) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> found;
  for (const auto& h : handles_) {
    if (ProtocolEntry* e = FindEntry(h.get(), guid)) {
      found.emplace_back(e->installOrder, h.get());
    }
  }
  // Pairs sort by install order first, and those numbers are unique, so the handle addresses never
  // decide and the result is the same from run to run.
  std::sort(found.begin(), found.end());
  std::vector<EFI_HANDLE> out;
  out.reserve(found.size());
  for (auto& [order, handle] : found) {
    out.push_back(handle);
  }
  return out;
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID& protocol) const {
  return OrderedByProtocol(protocol);
}

// Adds one protocol to an existing handle, or to a new one when *handle is null. All checks come
// before any change, so a failure leaves both the database and *handle as they were.
EFI_STATUS HandleDatabase::InstallOne(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface, bool notify) {
  HandleRecord* h = nullptr;
  if (*handle != nullptr) {
    h = ToHandle(*handle);
    if (h == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (FindEntry(h, guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    auto record = std::make_unique<HandleRecord>();
    record->signature = kHandleSignature;
    // The number comes from the sequence shared with the events, so handle ordinals can have gaps.
    record->ordinal = ordinals_.next++;
    h = record.get();
    handles_.push_back(std::move(record));
    *handle = h;
  }
  // The push may reallocate the vector, so any ProtocolEntry pointer into this handle held from
  // before is void.
  h->protocols.push_back({guid, interface, ++installCounter_, {}});
  Record(TraceKind::Protocol, "install " + machine_.GuidName(guid) + " on " + HandleName(h),
         {{"action", "install"},
          {"guid", FormatGuid(guid)},
          {"name", machine_.GuidName(guid)},
          {"handle", HandleName(h)}});
  // Comes last, because a notification may run inside this call and must find the protocol and the
  // caller's handle already in place.
  if (notify) {
    NotifyInstalled(h, guid);
  }
  return EFI_SUCCESS;
}

// Works in three passes: pick the registrations, queue the handle on each, then signal. The handle
// is in every chosen queue before the first notification function can run and ask for it.
void HandleDatabase::NotifyInstalled(EFI_HANDLE handle, const EFI_GUID& guid) {
  std::vector<NotifyRegistration*> targets;
  for (const auto& r : registrations_) {
    if (r->protocol == guid && !r->event->closed) {
      targets.push_back(r.get());
    }
  }
  for (NotifyRegistration* r : targets) {
    r->pending.push_back(handle);
  }
  for (NotifyRegistration* r : targets) {
    events_.Signal(r->event);
  }
  // Only notifications above the current level run here. With the caller at TPL_APPLICATION a
  // TPL_CALLBACK listener runs before the install returns; with the caller at TPL_CALLBACK it
  // stays queued until the level drops.
  events_.DispatchNotifies(events_.Tpl());
}

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                     EFI_INTERFACE_TYPE type, void* interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("InstallProtocolInterface called at TPL " + std::to_string(events_.Tpl()));
  }
  return InstallOne(handle, *protocol, interface, true);
}



// Tries to free a protocol of its users so that it can be removed or replaced. EFI_SUCCESS means
// no open is left and the entry still exists; EFI_NOT_FOUND means a stopping driver took the entry
// or the handle away itself.
EFI_STATUS HandleDatabase::ReleaseDrivers(HandleRecord* handle, ProtocolEntry* entryIn) {
  // Copied up front, since entryIn may dangle after the first disconnect.
  EFI_GUID guid = entryIn->guid;
  void* interface = entryIn->interface;
  if (std::find(refusedUninstalls_.begin(), refusedUninstalls_.end(), guid) != refusedUninstalls_.end()) {
    return EFI_ACCESS_DENIED;  // Injected: held by an agent that never lets go.
  }
  // Finds the entry afresh after driver code has run. It also compares the interface, so an entry
  // that was swapped for another under the same GUID counts as gone.
  auto entry = [&]() -> ProtocolEntry* {
    if (ToHandle(handle) == nullptr) {
      return nullptr;
    }
    ProtocolEntry* e = FindEntry(handle, guid);
    return e && e->interface == interface ? e : nullptr;
  };
  // Stop every driver that manages the controller through this interface.
  bool failed = false;
  // Each round stops one agent and starts over from a fresh lookup, as a disconnect may change the
  // open list in any way. The loop ends when no BY_DRIVER open is left, the entry vanishes or a
  // driver refuses.
  for (;;) {
    ProtocolEntry* e = entry();
    if (e == nullptr) {
      break;
    }
    auto it = std::find_if(e->opens.begin(), e->opens.end(),
                           [](const ProtocolOpen& o) { return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; });
    if (it == e->opens.end()) {
      break;
    }
    EFI_HANDLE agent = it->agent;
    if (EFI_ERROR(DisconnectController(handle, agent, nullptr))) {
      failed = true;
      break;
    }
    // A driver that says it stopped but still holds the protocol will never let go.
    e = entry();
    if (e && std::any_of(e->opens.begin(), e->opens.end(), [&](const ProtocolOpen& o) {
          return o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        })) {
      failed = true;
      break;
    }
  }
  ProtocolEntry* e = entry();
  if (e == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Opens by GET, HANDLE and TEST attributes do not block removal and are dropped. What remains,
  // such as a BY_CHILD_CONTROLLER or a plain EXCLUSIVE open, means the protocol is still in use.
  if (!failed) {
    std::erase_if(e->opens, [](const ProtocolOpen& o) {
      return (o.attributes & (EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
    });
    failed = !e->opens.empty();
  }
  // Some drivers may already have stopped before the refusal, so the controller is offered to the
  // drivers again. The outcome of that does not change the status returned.
  if (failed) {
    (void)ConnectController(handle, nullptr, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Takes the protocol off the handle without asking its users; ReleaseDrivers must have succeeded
// before.
void HandleDatabase::RemoveEntry(HandleRecord* handle, const EFI_GUID& guid) {
  std::erase_if(handle->protocols, [&](const ProtocolEntry& e) { return e.guid == guid; });
  // A handle still waiting in a registration's queue would otherwise be handed out for a protocol
  // it no longer has.
  for (const auto& r : registrations_) {
    if (r->protocol == guid) {
      std::erase(r->pending, static_cast<EFI_HANDLE>(handle));
    }
  }
  if (handle->protocols.empty()) {
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.get() == handle; });
    if (it != handles_.end()) {
      // Kept alive instead of freed, so its address cannot be reused by a new handle before Reset.
      // A stale handle held by a driver therefore stays invalid, and the pointer `handle` stays
      // readable for the loop below.
      deadHandles_.push_back(std::move(*it));
      handles_.erase(it);
      // Open records naming the retired handle as agent or controller are void now.
      for (const auto& h : handles_) {
        for (ProtocolEntry& e : h->protocols) {
          std::erase_if(e.opens, [&](const ProtocolOpen& o) { return o.agent == handle || o.controller == handle; });
        }
      }
    }
  }
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("UninstallProtocolInterface called above TPL_NOTIFY");
  }
  HandleRecord* h = nullptr;
  ProtocolEntry* e = nullptr;
  EFI_STATUS status = FindInstalled(handle, protocol, interface, &h, &e);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Taken now, because the removal may retire the handle and HandleName would then give "invalid".
  std::string name = HandleName(h);
  status = ReleaseDrivers(h, e);
  if (EFI_ERROR(status)) {
    Record(TraceKind::Protocol,
           "uninstall " + machine_.GuidName(*protocol) + " from " + name + " refused: still in use",
           {{"action", "uninstall-refused"}, {"guid", FormatGuid(*protocol)}, {"handle", name}});
    return status;
  }
  RemoveEntry(h, *protocol);
  Record(TraceKind::Protocol, "uninstall " + machine_.GuidName(*protocol) + " from " + name,
         {{"action", "uninstall"},
          {"guid", FormatGuid(*protocol)},
          {"name", machine_.GuidName(*protocol)},
          {"handle", name}});
  return EFI_SUCCESS;
}

// Swaps the interface of an installed protocol in place, so the handle survives even when this is
// its only protocol.
EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* oldInterface,
                                                       void* newInterface) {
  events_.RequireTpl("ReinstallProtocolInterface", TPL_NOTIFY);
  HandleRecord* h = nullptr;
  ProtocolEntry* e = nullptr;
  EFI_STATUS status = FindInstalled(handle, protocol, oldInterface, &h, &e);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = ReleaseDrivers(h, e);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The entry found earlier may have moved while drivers were being stopped.
  e = FindEntry(h, *protocol);
  if (e == nullptr) {
    return EFI_NOT_FOUND;
  }
  e->interface = newInterface;
  // The protocol counts as newly installed and goes to the end of the locate order.
  e->installOrder = ++installCounter_;
  Record(TraceKind::Protocol, "reinstall " + machine_.GuidName(*protocol) + " on " + HandleName(h),
         {{"action", "reinstall"},
          {"guid", FormatGuid(*protocol)},
          {"name", machine_.GuidName(*protocol)},
          {"handle", HandleName(h)}});
  // After the swap, so a listener that looks the protocol up gets the new interface.
  NotifyInstalled(h, *protocol);
  // Drivers stopped above are offered the new interface.
  (void)ConnectController(h, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Recorded as an open by the firmware image with no controller. Such opens never block an
// uninstall, because ReleaseDrivers drops them.
EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  return OpenProtocol(handle, protocol, interface, machine_.FirmwareImageHandle(), nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                                         EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("OpenProtocol called above TPL_NOTIFY");
  }
  if (protocol == nullptr || !ValidOpenAttributes(attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  // Only a test may leave out the output pointer, as it stores no interface.
  if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // For GET, HANDLE and TEST opens the agent and controller are not checked and may be null.
  bool needsAgent =
      attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  bool needsController = attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (needsAgent && ToHandle(agent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (needsController && ToHandle(controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && handle == controller) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* e = FindEntry(h, *protocol);
  if (e == nullptr) {
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      *interface = nullptr;
    }
    return EFI_UNSUPPORTED;
  }
  // A test ends here and leaves no open record.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }

  // Only BY_DRIVER and EXCLUSIVE compete for a protocol; the other attributes go straight to the
  // bookkeeping at the end.
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    bool heldExclusive = false;
    bool heldByDriver = false;
    bool exactMatch = false;
    std::vector<EFI_HANDLE> drivers;
    for (const ProtocolOpen& o : e->opens) {
      heldExclusive |= (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
      if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        heldByDriver = true;
        drivers.push_back(o.agent);
      }
      exactMatch |= o.agent == agent && o.attributes == attributes && o.controller == controller;
    }
    // Has to precede the exclusive check: a driver repeating its own BY_DRIVER with EXCLUSIVE open
    // would otherwise be denied by its own record.
    if ((attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && exactMatch) {
      *interface = e->interface;
      return EFI_ALREADY_STARTED;
    }
    // With a plain BY_DRIVER holder present, a second driver asking for BY_DRIVER is denied, while
    // one asking for EXCLUSIVE, alone or with BY_DRIVER, goes on to evict the holder. An existing
    // exclusive open denies both.
    if (heldExclusive || (attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && heldByDriver)) {
      return EFI_ACCESS_DENIED;
    }
    if (heldByDriver) {
      // An exclusive opener asks the drivers in its way to stop.
      for (EFI_HANDLE other : drivers) {
        (void)DisconnectController(handle, other, nullptr);
      }
      // Stopping drivers may have removed the protocol or the whole handle.
      h = ToHandle(handle);
      e = h ? FindEntry(h, *protocol) : nullptr;
      if (e == nullptr) {
        return EFI_UNSUPPORTED;
      }
      if (std::any_of(e->opens.begin(), e->opens.end(),
                      [](const ProtocolOpen& o) { return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; })) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  // A repeated identical open raises the count of its record. Two GET opens by one agent and
  // controller leave one record with count 2, which OpenProtocolInformation reports.
  for (ProtocolOpen& o : e->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      *interface = e->interface;
      return EFI_SUCCESS;
    }
  }
  e->opens.push_back({agent, controller, attributes, 1});
  *interface = e->interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                          EFI_HANDLE controller) {
  events_.RequireTpl("CloseProtocol", TPL_NOTIFY);
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr || ToHandle(agent) == nullptr || (controller != nullptr && ToHandle(controller) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* e = FindEntry(h, *protocol);
  if (e == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t before = e->opens.size();
  // Removes all records of this agent and controller at once, whatever their attributes or count;
  // three identical opens end with one close. A null controller matches only opens made without
  // one.
  std::erase_if(e->opens, [&](const ProtocolOpen& o) { return o.agent == agent && o.controller == controller; });
  return e->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count) {
  events_.RequireTpl("OpenProtocolInformation", TPL_NOTIFY);
  if (protocol == nullptr || entries == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* e = FindEntry(h, *protocol);
  if (e == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Both the buffer size and the copy loop work from this snapshot, so they agree on the number of
  // entries.
  std::vector<ProtocolOpen> opens = e->opens;
  void* buffer = nullptr;
  // At least one entry, so the caller can always free what it got.
  if (memory_.AllocatePool(EfiBootServicesData, sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) * std::max<size_t>(1, opens.size()),
                   &buffer) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t i = 0; i < opens.size(); ++i) {
    out[i] = {opens[i].agent, opens[i].controller, opens[i].attributes, opens[i].count};
  }
  *entries = out;
  *count = opens.size();
  return EFI_SUCCESS;
}

// The array belongs to the caller, who frees it; the GUIDs it points to are interned and must not
// be freed or changed.
EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocols, UINTN* count) {
  events_.RequireTpl("ProtocolsPerHandle", TPL_NOTIFY);
  if (protocols == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* buffer = nullptr;
  constexpr size_t kPointerSize = sizeof(void*);
  // Room for at least one pointer, so the pool is never asked for zero bytes.
  if (memory_.AllocatePool(EfiBootServicesData, kPointerSize * std::max<size_t>(1, h->protocols.size()), &buffer) !=
      EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto** out = static_cast<EFI_GUID**>(buffer);
  for (size_t i = 0; i < h->protocols.size(); ++i) {
    out[i] = const_cast<EFI_GUID*>(Intern(h->protocols[i].guid));
  }
  *protocols = out;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

// The key returned is the address of the registration, good until its event is dropped or the
// database is reset. Protocols installed earlier are not queued: the list starts empty.
EFI_STATUS HandleDatabase::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  events_.RequireTpl("RegisterProtocolNotify", TPL_NOTIFY);
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EventRecord* ev = events_.ToEvent(event, "RegisterProtocolNotify");
  if (ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto r = std::make_unique<NotifyRegistration>();
  r->signature = kRegistrationSignature;
  r->protocol = *protocol;
  r->event = ev;
  *registration = r.get();
  registrations_.push_back(std::move(r));
  Record(TraceKind::Notify, "notify on " + machine_.GuidName(*protocol), {{"guid", FormatGuid(*protocol)}});
  return EFI_SUCCESS;
}

namespace {

// Matches the key by address against the live list, so a stale or made-up key is never
// dereferenced.
NotifyRegistration* FindRegistration(const std::vector<std::unique_ptr<NotifyRegistration>>& list, void* key) {
  for (const auto& r : list) {
    if (r.get() == key && r->signature == kRegistrationSignature) {
      return r.get();
    }
  }
  return nullptr;
}

}  // namespace

// Serves both the size query and the real fetch. With 8-byte handles and three matches, a size of
// 0 gives EFI_BUFFER_TOO_SMALL and sets the size to 24; a second call with 24 bytes fills the
// buffer.
EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* size,
                                         EFI_HANDLE* buffer) {
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("LocateHandle called above TPL_NOTIFY");
  }
  if (size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  NotifyRegistration* registration = nullptr;
  switch (type) {
    case AllHandles:
      for (const auto& h : handles_) {
        found.push_back(h.get());
      }
      break;
    case ByProtocol:
      if (protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      found = OrderedByProtocol(*protocol);
      break;
    case ByRegisterNotify:
      registration = FindRegistration(registrations_, key);
      if (registration == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // One new handle per call, as firmware hands them out.
      if (!registration->pending.empty()) {
        found.push_back(registration->pending.front());
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Before the size check, so that a search without matches never looks like a buffer that is too
  // small.
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The handle leaves the queue only when it is really delivered. Popping it earlier would lose it
  // in the size query that LocateHandleBuffer makes first.
  if (registration != nullptr) {
    registration->pending.pop_front();
  }
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                                               UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  // Size 0 forces the too-small answer whenever there is a match, which makes the first call a
  // pure size query. Any other status is an error to pass on.
  UINTN size = 0;
  EFI_STATUS status = LocateHandle(type, protocol, key, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
  }
  void* out = nullptr;
  if (memory_.AllocatePool(EfiBootServicesData, size, &out) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = LocateHandle(type, protocol, key, &size, static_cast<EFI_HANDLE*>(out));
  if (EFI_ERROR(status)) {
    memory_.FreePool(out);
    return status;
  }
  *buffer = static_cast<EFI_HANDLE*>(out);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  if (events_.Tpl() > TPL_NOTIFY) {
    machine_.Fault("LocateProtocol called above TPL_NOTIFY");
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    NotifyRegistration* r = FindRegistration(registrations_, registration);
    if (r == nullptr) {
      return EFI_NOT_FOUND;
    }
    // Entries whose handle has gone or lacks the protocol are thrown away, so one call can use up
    // several. Unlike LocateHandle, a hit is consumed at once and the interface is returned
    // instead of the handle.
    while (!r->pending.empty()) {
      EFI_HANDLE next = r->pending.front();
      r->pending.pop_front();
      if (HandleRecord* h = ToHandle(next)) {
        if (ProtocolEntry* e = FindEntry(h, *protocol)) {
          *interface = e->interface;
          return EFI_SUCCESS;
        }
      }
    }
    return EFI_NOT_FOUND;
  }
  // Without a registration the oldest install wins, so repeated calls give the same interface
  // until that one is removed or reinstalled.
  std::vector<EFI_HANDLE> found = OrderedByProtocol(*protocol);
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  *interface = FindEntry(ToHandle(found.front()), *protocol)->interface;
  return EFI_SUCCESS;
}

// Finds the handle whose device path is the longest prefix of the search path and moves *path past
// the matched part. With candidates of 12 and 18 matching bytes the second wins and *path advances
// by 18. On failure neither output changes.
EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                             EFI_HANDLE* device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<size_t> searchSize = DevicePathInstanceSize(*path);
  if (!searchSize) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* search = reinterpret_cast<const uint8_t*>(*path);
  EFI_HANDLE best = nullptr;
  size_t bestSize = 0;
  for (EFI_HANDLE candidate : OrderedByProtocol(*protocol)) {
    // A candidate needs the requested protocol and a device path as well.
    auto* dp = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(FindInterface(candidate, gEfiDevicePathProtocolGuid));
    if (dp == nullptr) {
      continue;
    }
    std::optional<size_t> size = DevicePathInstanceSize(dp);
    // The length test comes first, so memcmp never compares beyond the search path.
    if (!size || *size > *searchSize || std::memcmp(dp, search, *size) != 0) {
      continue;
    }
    // Whole nodes only: the next byte of the search path must start a node.
    if (best == nullptr || *size > bestSize) {
      best = candidate;
      bestSize = *size;
    }
  }
  // On equal lengths the first candidate was kept, which is the one installed earliest.
  if (best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(search) + bestSize);
  return EFI_SUCCESS;
}

// All or nothing: either every pair ends up on the handle, or those already installed are removed
// and *handle gets its old value back. An empty list succeeds and changes nothing.
EFI_STATUS HandleDatabase::InstallMultiple(EFI_HANDLE* handle,
                                            const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  events_.RequireTpl("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE original = *handle;
  if (original != nullptr && ToHandle(original) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& [guid, interface] : pairs) {
    if (*guid != gEfiDevicePathProtocolGuid) {
      continue;
    }
    // One device path per handle, and no two handles with the same path.
    if (original != nullptr && FindInterface(original, gEfiDevicePathProtocolGuid) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
    // A local copy, because LocateDevicePath advances the pointer it is given. Only a match that
    // leaves it on the end node is the same path; a parent's shorter path leaves nodes over and is
    // no conflict.
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
    EFI_HANDLE existing = nullptr;
    if (path != nullptr && LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &existing) == EFI_SUCCESS &&
        IsEndNode(path)) {
      return EFI_ALREADY_STARTED;
    }
  }
  // Notifications wait until the whole set is in (or rolled back).
  EFI_TPL old = events_.Tpl();
  // InstallOne dispatches only above the current level, so listeners up to TPL_NOTIFY stay queued.
  // A TPL_CALLBACK listener on the first of two protocols thus finds the second one there too. A
  // caller already at this level or higher keeps its own.
  if (events_.Tpl() < TPL_NOTIFY) {
    events_.SetTpl(TPL_NOTIFY);
  }
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (; installed < pairs.size(); ++installed) {
    status = InstallOne(handle, *pairs[installed].first, pairs[installed].second, true);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  if (EFI_ERROR(status)) {
    // `installed` is the index of the pair that failed, so only the ones before it are undone,
    // newest first. A failure at index 2 removes 1, then 0; a failure at index 0 removes nothing.
    for (size_t i = installed; i-- > 0;) {
      (void)UninstallProtocolInterface(*handle, pairs[i].first, pairs[i].second);
    }
    *handle = original;
  }
  // Releases what was held back above the caller's level, then restores that level. This also runs
  // after a rollback, whose removals have already taken the handle out of the pending queues.
  events_.DispatchNotifies(old);
  events_.SetTpl(old);
  return status;
}

EFI_STATUS HandleDatabase::UninstallMultiple(EFI_HANDLE handle,
                                              const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checks every pair before touching anything, so a wrong GUID or interface needs no rollback.
  for (const auto& [guid, interface] : pairs) {
    ProtocolEntry* e = FindEntry(h, *guid);
    if (e == nullptr || e->interface != interface) {
      return EFI_INVALID_PARAMETER;
    }
  }
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; removed < pairs.size(); ++removed) {
    status = UninstallProtocolInterface(handle, pairs[removed].first, pairs[removed].second);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  // Any failure is reported as EFI_INVALID_PARAMETER, whatever status the single uninstall gave.
  if (EFI_ERROR(status)) {
    // Put back what went, on the same handle if it still exists.
    EFI_HANDLE target = ToHandle(handle) ? handle : nullptr;
    // Goes backwards from the last one removed. With a null target the first install creates a new
    // handle and the rest join it. Each restored protocol gets a new install order and is
    // announced to listeners again.
    for (size_t i = removed; i-- > 0;) {
      (void)InstallOne(&target, *pairs[i].first, pairs[i].second, true);
    }
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

HandleDatabase::HandleDatabase(Machine& machine, EventQueue& events, MemoryPool& memory, BootOrdinals& ordinals)
    : machine_(machine), events_(events), memory_(memory), ordinals_(ordinals) {}

void HandleDatabase::Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields) {
  machine_.trace().Record({.kind = kind, .source = "boot-services", .summary = summary, .fields = std::move(fields)});
}

std::string HandleDatabase::HandleName(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return "NULL";
  }
  HandleRecord* h = ToHandle(handle);
  if (h == nullptr) {
    return "invalid";
  }
  return "#" + std::to_string(h->ordinal);
}

// Lists the opens of all agents but one, as text. An agent whose handle was never valid shows up
// as "NULL" or "invalid".
std::vector<std::string> HandleDatabase::OpensExceptBy(EFI_HANDLE skip) const {
  std::vector<std::string> out;
  for (const auto& h : handles_) {
    for (const ProtocolEntry& e : h->protocols) {
      for (const ProtocolOpen& o : e.opens) {
        if (o.agent == skip) {
          continue;
        }
        out.push_back(machine_.GuidName(e.guid) + " on " + HandleName(h.get()) + " by " + HandleName(o.agent) +
                      " (attributes " + std::to_string(o.attributes) + ")");
      }
    }
  }
  return out;
}

// Drops the agent's records on all handles at once, without stopping any driver or telling anyone.
void HandleDatabase::CloseOpensBy(EFI_HANDLE agent) {
  for (const auto& h : handles_) {
    for (ProtocolEntry& e : h->protocols) {
      std::erase_if(e.opens, [&](const ProtocolOpen& o) { return o.agent == agent; });
    }
  }
}

// Registrations hold a plain pointer to the event, so they go when it is closed; their keys then
// no longer match in FindRegistration.
void HandleDatabase::DropRegistrationsOf(EventRecord* event) {
  std::erase_if(registrations_, [&](const auto& r) { return r->event == event; });
}

// Frees retired handles along with live ones, so no handle or registration key from before may be
// used again. The install counter runs on, which keeps later order numbers unique.
void HandleDatabase::Reset() {
  registrations_.clear();
  handles_.clear();
  deadHandles_.clear();
}

}  // namespace zkemu
