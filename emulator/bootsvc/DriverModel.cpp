// The driver-binding model: ConnectController offers a controller to the registered driver
// bindings (the caller's list first, then by Version, highest first) until none more starts;
// DisconnectController stops the drivers managing it, children first.
#include <algorithm>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/bootsvc/HandleDatabase.h"
#include "emulator/core/TextForms.h"

namespace zkemu {

// Visits each open of each protocol on the controller and lets pick turn it into a handle, or null
// to skip it. Handles are returned once each, in the order first seen; an invalid controller gives
// an empty list. The result is a copy, so callers can go through it while drivers change the
// opens.
std::vector<EFI_HANDLE> HandleDatabase::FromOpens(EFI_HANDLE controller,
                                                   const std::function<EFI_HANDLE(const ProtocolOpen&)>& pick) const {
  std::vector<EFI_HANDLE> out;
  HandleRecord* h = ToHandle(controller);
  if (h == nullptr) {
    return out;
  }
  for (const ProtocolEntry& e : h->protocols) {
    for (const ProtocolOpen& o : e.opens) {
      EFI_HANDLE picked = pick(o);
      if (picked != nullptr && std::find(out.begin(), out.end(), picked) == out.end()) {
        out.push_back(picked);
      }
    }
  }
  return out;
}

// A null agent accepts children opened by any agent. Child handles that are no longer valid are
// left out.
std::vector<EFI_HANDLE> HandleDatabase::ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent) const {
  return FromOpens(controller, [&](const ProtocolOpen& o) -> EFI_HANDLE {
    const bool child = (o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
                       (agent == nullptr || o.agent == agent) && ToHandle(o.controller) != nullptr;
    return child ? o.controller : nullptr;
  });
}

std::vector<EFI_HANDLE> HandleDatabase::DriversOf(EFI_HANDLE controller) const {
  return FromOpens(controller, [](const ProtocolOpen& o) -> EFI_HANDLE {
    return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 ? o.agent : nullptr;
  });
}

EFI_STATUS HandleDatabase::ConnectOne(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                       EFI_DEVICE_PATH_PROTOCOL* remaining) {
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> candidates;
  auto add = [&](EFI_DRIVER_BINDING_PROTOCOL* b) {
    // A handle without a driver binding adds nothing. A binding that is in the caller's list and
    // also in the database keeps its earlier place, so the caller's order wins over Version.
    if (b != nullptr && std::find(candidates.begin(), candidates.end(), b) == candidates.end()) {
      candidates.push_back(b);
    }
  };
  if (drivers != nullptr) {
    for (EFI_HANDLE* d = drivers; *d != nullptr; ++d) {
      add(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(FindInterface(*d, gEfiDriverBindingProtocolGuid)));
    }
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> general;
  for (EFI_HANDLE h : OrderedByProtocol(gEfiDriverBindingProtocolGuid)) {
    general.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(FindInterface(h, gEfiDriverBindingProtocolGuid)));
  }
  // Stable, so equal versions keep the order of OrderedByProtocol: versions 10, 20, 10 become 20,
  // first 10, second 10.
  std::stable_sort(general.begin(), general.end(), [](auto* a, auto* b) { return a->Version > b->Version; });
  for (auto* b : general) {
    add(b);
  }

  bool oneStarted = false;
  // After each Start the scan begins again at the first candidate, because a started driver can
  // change what the others support. The loop ends when a whole pass finds no driver that supports
  // the controller.
  for (bool found = true; found;) {
    found = false;
    for (auto& binding : candidates) {
      if (binding == nullptr) {
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL* b = binding;
      if (b->Supported(b, controller, remaining) != EFI_SUCCESS) {
        continue;
      }
      // Clears the slot in candidates, since binding is a reference, so a driver is started at
      // most once per call even if its Start fails. The copy in b stays usable.
      binding = nullptr;
      found = true;
      EFI_STATUS status = b->Start(b, controller, remaining);
      Record(TraceKind::Driver,
             "start driver " + HandleName(b->DriverBindingHandle) + " on " + HandleName(controller) +
                 (EFI_ERROR(status) ? " failed" : ""),
             {{"action", "start"},
              {"driver", HandleName(b->DriverBindingHandle)},
              {"controller", HandleName(controller)},
              {"status", std::to_string(status)}});
      if (!EFI_ERROR(status)) {
        oneStarted = true;
      }
      break;
    }
  }
  // A remaining path that is just an end node asks for no child, so it succeeds even when no
  // driver started.
  if (oneStarted || (remaining != nullptr && IsEndNode(remaining))) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HandleDatabase::ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                              EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
  if (ToHandle(controller) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (remaining != nullptr && !DevicePathSize(remaining)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = ConnectOne(controller, drivers, remaining);
  // The handle is checked again because a driver may have removed it while connecting. Children
  // are offered to the general driver list without a remaining path, and their results do not
  // affect the returned status.
  if (recursive && ToHandle(controller) != nullptr) {
    for (EFI_HANDLE child : ChildrenOf(controller, nullptr)) {
      (void)ConnectController(child, nullptr, nullptr, TRUE);
    }
  }
  return status;
}

EFI_STATUS HandleDatabase::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (ToHandle(controller) == nullptr || (driver != nullptr && ToHandle(driver) == nullptr) ||
      (child != nullptr && ToHandle(child) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Taken before the first Stop, which can change the opens this list is built from. No managing
  // driver means there is nothing to do, and the call succeeds.
  std::vector<EFI_HANDLE> agents = DriversOf(controller);
  if (driver != nullptr) {
    std::erase_if(agents, [&](EFI_HANDLE a) { return a != driver; });
  }
  bool failed = false;
  for (EFI_HANDLE agent : agents) {
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(FindInterface(agent, gEfiDriverBindingProtocolGuid));
    if (binding == nullptr) {
      continue;  // Opened BY_DRIVER by something that is no driver: nothing can stop it.
    }
    std::vector<EFI_HANDLE> children = ChildrenOf(controller, agent);
    std::vector<EFI_HANDLE> toStop = children;
    if (child != nullptr) {
      // With a child given, a driver that does not have it among its children is left alone.
      if (std::find(children.begin(), children.end(), child) == children.end()) {
        continue;
      }
      toStop = {child};
    }
    if (!toStop.empty()) {
      EFI_STATUS status = binding->Stop(binding, controller, toStop.size(), toStop.data());
      Record(TraceKind::Driver, "stop children of " + HandleName(controller) + " by " + HandleName(agent),
             {{"action", "stop-children"}, {"controller", HandleName(controller)}, {"driver", HandleName(agent)}});
      // The driver stays on the controller if its children could not be stopped. The remaining
      // agents are still tried, and the failure shows up in the final status.
      if (EFI_ERROR(status)) {
        failed = true;
        continue;
      }
    }
    // The driver itself stops only once it has no children left. If the caller named one child,
    // that must also have been the only one: with children A and B, disconnecting A leaves the
    // driver running for B; with A alone, the driver stops too.
    if (ToHandle(controller) != nullptr && ChildrenOf(controller, agent).empty() &&
        (child == nullptr || children.size() == 1)) {
      EFI_STATUS status = binding->Stop(binding, controller, 0, nullptr);
      Record(TraceKind::Driver, "stop driver " + HandleName(agent) + " on " + HandleName(controller),
             {{"action", "stop"}, {"controller", HandleName(controller)}, {"driver", HandleName(agent)}});
      if (EFI_ERROR(status)) {
        failed = true;
      }
    }
  }
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace zkemu
