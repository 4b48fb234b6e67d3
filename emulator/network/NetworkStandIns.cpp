// The firmware's network bring-up services: NetworkStartProtocol (service "network-start") and
// the wireless connection service, WirelessConnectProtocol (service "wireless-connect").
//
// Settings (services: network-start:):
//   status: EFI_SUCCESS                  what Start answers
// Settings (services: wireless-connect:):
//   connect: EFI_SUCCESS                 what Connect answers; on success the first wireless
//                                        interface of the network service has media until the
//                                        service is told to disconnect (slot 2). Without a
//                                        wireless interface Connect answers EFI_NOT_FOUND.
//   install-at: start | end-of-dxe
// Neither table takes an interface argument.
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/network/NetworkInterfaces.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/vendor/NetworkServiceProtocols.h"

namespace zkemu {
namespace {

// Start receives no instance pointer, so the static active_ leads the call back to the service
// installed last.
class NetworkStartService : public Service {
 public:
  ~NetworkStartService() override {
    // A later instance may already have put itself in active_; clearing it unconditionally would
    // cut that one off from its calls.
    if (active_ == this) {
      active_ = nullptr;
    }
  }
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"status"}, "network-start");
    status_ = StatusOr(s, "status", EFI_SUCCESS);
  }
  void Install(Machine& machine) override {
    // Both pointers are set before the table is published, since Start goes through them as soon
    // as a caller can find the protocol.
    machine_ = &machine;
    active_ = this;
    table_.Start = Start;
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gNetworkStartProtocolGuid, &table_);
  }

 private:
  static EFI_STATUS EFIAPI Start() {
    NetworkStartService* s = active_;
    RecordCall(*s->machine_, "network-start", "Start", {{"status", StatusText(s->status_)}}, StatusText(s->status_));
    return s->status_;
  }

  static inline NetworkStartService* active_ = nullptr;
  Machine* machine_ = nullptr;
  NetworkStartProtocol table_{};
  EFI_STATUS status_ = EFI_SUCCESS;
};

// Carries out Connect and Disconnect by switching the connected flag on an interface that the
// network service owns. These table functions get no instance pointer either and rely on active_.
class WirelessConnectService : public Service {
 public:
  ~WirelessConnectService() override {
    if (active_ == this) {
      active_ = nullptr;
    }
  }
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"connect", "install-at"}, "wireless-connect");
    connect_ = StatusOr(s, "connect", EFI_SUCCESS);
    installAt_ = ReadInstallTime(s);
  }
  void Install(Machine& machine) override {
    machine_ = &machine;
    active_ = this;
    table_ = {};
    table_.Connect = Connect;
    table_.Slot2 = Disconnect;
    table_.Slot3 = Allow;
    // RunAt is given the address of install_, so the function is kept in a member: a local would
    // be gone if it ran after this method returned.
    install_ = [this] {
      EFI_HANDLE handle = nullptr;
      machine_->InstallProtocol(&handle, gWirelessConnectProtocolGuid, &table_);
    };
    RunAt(machine, installAt_, &install_);
  }

 private:
  // Searches afresh on each call, so no interface pointer is kept between calls. The first
  // wireless interface in list order wins; null means that no network service is active or that it
  // has no wireless interface.
  static NetworkInterface* Wireless() {
    NetworkService* network = NetworkService::Active();
    if (network == nullptr) {
      return nullptr;
    }
    for (auto& i : network->interfaces()) {
      if (i->description().wireless) {
        return i.get();
      }
    }
    return nullptr;
  }

  static EFI_STATUS EFIAPI Connect(UINT64* context, BOOLEAN notNeeded) {
    WirelessConnectService* s = active_;
    EFI_STATUS status = s->connect_;
    NetworkInterface* wireless = Wireless();
    // A null context overrides the configured status, even an error, while a missing interface
    // replaces only a success. With connect set to EFI_DEVICE_ERROR and no wireless interface, a
    // null context gets EFI_INVALID_PARAMETER and any other gets EFI_DEVICE_ERROR.
    if (context == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (wireless == nullptr && !EFI_ERROR(status)) {
      status = EFI_NOT_FOUND;
    }
    // wireless is not null here, because a success without an interface has just become
    // EFI_NOT_FOUND.
    if (!EFI_ERROR(status)) {
      wireless->SetConnected(true);
    }
    RecordCall(*s->machine_, "wireless-connect", "Connect",
               {{"context", context == nullptr ? "null" : std::to_string(*context)},
                {"not-needed", notNeeded ? "TRUE" : "FALSE"},
                {"status", StatusText(status)}},
               std::string(notNeeded ? "recovery not needed" : "recovery needed") + ": " + StatusText(status));
    return status;
  }
  // Succeeds and is recorded even when there is no wireless interface to switch.
  static EFI_STATUS EFIAPI Disconnect() {
    if (NetworkInterface* wireless = Wireless()) {
      wireless->SetConnected(false);
    }
    RecordCall(*active_->machine_, "wireless-connect", "Disconnect", {}, "EFI_SUCCESS");
    return EFI_SUCCESS;
  }
  // The flag goes into the trace only; it does not change the connected state or what Connect
  // answers.
  static EFI_STATUS EFIAPI Allow(BOOLEAN allow) {
    RecordCall(*active_->machine_, "wireless-connect", "Allow", {{"allow", allow ? "TRUE" : "FALSE"}},
               allow ? "TRUE" : "FALSE");
    return EFI_SUCCESS;
  }

  static inline WirelessConnectService* active_ = nullptr;
  Machine* machine_ = nullptr;
  WirelessConnectProtocol table_{};
  std::function<void()> install_;
  EFI_STATUS connect_ = EFI_SUCCESS;
  InstallTime installAt_ = InstallTime::Start;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("network-start", NetworkStartService);
ZKEMU_REGISTER_SERVICE("wireless-connect", WirelessConnectService);

}  // namespace zkemu
