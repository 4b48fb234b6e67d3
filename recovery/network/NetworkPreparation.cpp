/*
 * Gets one network interface ready for a recovery download and puts the earlier settings back
 * afterwards. Control enters through PrepareRecoveryNetwork: switching on passes the wireless
 * policy to SelectRecoveryInterface, which probes the handles, has one configured and publishes
 * the choice in PCD entries; switching off goes to RestoreRecoveryNetwork. Two file-level
 * variables last between calls: the mark that the network start was attempted and the cached
 * wireless service. Probing can block for a long time, because interfaces without media are waited
 * for one after the other.
 */
#include "recovery/network/NetworkPreparation.h"

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Globals.h"
#include "platform/lib/NetworkMedia.h"
#include "platform/lib/PcdLib.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/ManagedNetwork.h"
#include "platform/vendor/NetworkServiceProtocols.h"
#include "platform/vendor/RecoverySettingsProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/core/Policy.h"
#include "recovery/network/InterfaceConfiguration.h"

namespace zk::recovery {
namespace {

constexpr UINTN kMediaDetections = 12;
constexpr UINT64 kMediaWaitUs = 3000000;

bool gNetworkStarted = false;
WirelessConnectProtocol* gWireless = nullptr;

// Sets the mark before the lookup, so a missing service or a failed Start is not tried again on
// later calls.
void StartNetworkOnce() {
  if (gNetworkStarted) {
    return;
  }
  gNetworkStarted = true;
  void* interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gNetworkStartProtocolGuid, nullptr, &interface))) {
    static_cast<void>(static_cast<NetworkStartProtocol*>(interface)->Start());
  }
}

// Returns null while the service is absent and looks again on the next call; once found, the
// pointer is kept. Callers must test the result.
WirelessConnectProtocol* Wireless() {
  if (gWireless == nullptr) {
    static_cast<void>(
        gBS->LocateProtocol(&gWirelessConnectProtocolGuid, nullptr, reinterpret_cast<void**>(&gWireless)));
  }
  return gWireless;
}

// The simple-network mode data of the interface, read through a managed-network child that is
// destroyed again. false: the interface is not usable.
bool ReadMediaFlags(EFI_HANDLE handle, bool* mediaPresentSupported, bool* mediaPresent) {
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                  reinterpret_cast<void**>(&binding), gImageHandle, handle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return false;
  }
  EFI_HANDLE child = nullptr;
  if (EFI_ERROR(binding->CreateChild(binding, &child))) {
    return false;
  }
  EFI_MANAGED_NETWORK_PROTOCOL* managed = nullptr;
  EFI_STATUS status = gBS->OpenProtocol(child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<void**>(&managed),
                                        gImageHandle, handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_SIMPLE_NETWORK_MODE mode{};
  if (!EFI_ERROR(status)) {
    // The mode lands in a local structure, so the flags can still be read after the child is
    // destroyed below.
    status = managed->GetModeData(managed, nullptr, &mode);
    if (status == EFI_NOT_STARTED) {
      status = EFI_SUCCESS;  // not configured yet; the mode data is there all the same
    }
  }
  // Runs on success and failure alike, before the status is tested, so that the early return does
  // not leave the child behind.
  static_cast<void>(binding->DestroyChild(binding, child));
  if (EFI_ERROR(status)) {
    return false;
  }
  *mediaPresentSupported = mode.MediaPresentSupported != FALSE;
  *mediaPresent = mode.MediaPresent != FALSE;
  return true;
}

bool WaitForMedia(EFI_HANDLE handle) {
  EFI_STATUS mediaState = EFI_NO_MEDIA;
  for (UINTN i = 0; i < kMediaDetections; ++i) {
    // Both results count: the call must succeed and the state it reports must be EFI_SUCCESS. A
    // failed detection uses up one attempt, just as missing media does.
    if (!EFI_ERROR(DetectMediaWaitTimeout(handle, kMediaWaitUs, &mediaState)) && mediaState == EFI_SUCCESS) {
      return true;
    }
  }
  return false;
}

bool HasWifiNode(EFI_HANDLE handle) {
  void* interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &interface))) {
    return false;
  }
  const auto* node = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(interface);
  // The walk below steps by each node's own length and stops at an end node or a match, so the
  // path has to be well formed first.
  if (!IsDevicePathValid(node, 0)) {
    return false;
  }
  for (; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == MESSAGING_DEVICE_PATH && DevicePathSubType(node) == MSG_WIFI_DP) {
      return true;
    }
  }
  return false;
}

// Installing and at once uninstalling a protocol without interface wakes whoever waits for it.
void Announce(const EFI_GUID& signal) {
  // A null handle makes the firmware create a new one; it disappears again once its only interface
  // is uninstalled.
  EFI_HANDLE handle = nullptr;
  if (!EFI_ERROR(gBS->InstallProtocolInterface(&handle, &signal, EFI_NATIVE_INTERFACE, nullptr))) {
    static_cast<void>(gBS->UninstallProtocolInterface(handle, &signal, nullptr));
  }
}

// The first wireless interface of the list, connected by the wireless service; null otherwise.
EFI_HANDLE TryWireless(const EFI_HANDLE* handles, UINTN count, BOOLEAN notNeededFlag) {
  // Cleared first, so a TRUE from an earlier call cannot survive a return without a connection.
  static_cast<void>(SetPcdBool(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_CONNECTED, false));
  EFI_HANDLE wireless = nullptr;
  for (UINTN i = 0; i < count && wireless == nullptr; ++i) {
    wireless = HasWifiNode(handles[i]) ? handles[i] : nullptr;
  }
  WirelessConnectProtocol* service = wireless != nullptr ? Wireless() : nullptr;
  if (service == nullptr) {
    return nullptr;
  }
  Announce(gWirelessConnectStartSignalGuid);
  UINT64 context = 0;
  const EFI_STATUS status = service->Connect(&context, notNeededFlag);
  // Sent before the status is looked at, so a failed connect is also followed by the end signal.
  Announce(gWirelessConnectEndSignalGuid);
  if (EFI_ERROR(status)) {
    return nullptr;
  }
  static_cast<void>(SetPcdBool(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_CONNECTED, true));
  return wireless;
}

}  // namespace

EFI_STATUS SelectRecoveryInterface(BOOLEAN notNeededFlag, UINT64 wirelessExcluded) {
  PoolPtr<EFI_HANDLE> handles;
  UINTN count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr, &count,
                                        handles.Receive()))) {
    return DownloadErrNoServiceBindings;
  }
  EFI_HANDLE chosen = nullptr;
  EFI_HANDLE fallback = nullptr;
  // Stops at the first interface with media. Example: if A reports no media, B cannot report it
  // and C has it, A is waited for and dropped, B becomes the fallback and C is chosen. Without C,
  // B would be used only once wireless was excluded or had failed.
  for (UINTN i = 0; i < count && chosen == nullptr; ++i) {
    bool supported = false;
    bool present = false;
    if (!ReadMediaFlags(handles[i], &supported, &present)) {
      continue;
    }
    if (supported && !present) {
      present = WaitForMedia(handles[i]);
    }
    if (supported && present) {
      chosen = handles[i];
    } else if (!supported && fallback == nullptr) {
      fallback = handles[i];
    }
  }
  // Only the exact value 1 excludes wireless; whatever was passed is published unchanged below.
  if (chosen == nullptr && wirelessExcluded != 1) {
    chosen = TryWireless(handles.Get(), count, notNeededFlag);
  }
  if (chosen == nullptr) {
    chosen = fallback;
  }
  if (chosen == nullptr) {
    return DownloadErrNoInterface;
  }
  // Suppression covers the whole configuration and is lifted before the status is returned, so a
  // failed configuration does not leave it set.
  SetNetworkConfigBackupSuppressed(true);
  const EFI_STATUS status = ConfigureRecoveryInterface(chosen);
  SetNetworkConfigBackupSuppressed(false);
  // Other firmware drivers learn the choice whatever the configuration gave.
  static_cast<void>(
      SetPcd64(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_INTERFACE_HANDLE, reinterpret_cast<UINT64>(chosen)));
  static_cast<void>(SetPcdBool(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_RECOVERY_NOT_NEEDED, notNeededFlag != FALSE));
  static_cast<void>(SetPcd64(gZkNetworkPcdTokenSpaceGuid, ZK_PCD_WIRELESS_EXCLUDED, wirelessExcluded));
  return status;
}

EFI_STATUS PrepareRecoveryNetwork(BOOLEAN enable) {
  StartNetworkOnce();
  if (!enable) {
    // The settings go back before the wireless service is told, and neither result is passed on.
    static_cast<void>(RestoreRecoveryNetwork());
    if (WirelessConnectProtocol* wireless = Wireless()) {
      static_cast<void>(wireless->Slot3(TRUE));
    }
    return EFI_SUCCESS;
  }
  UINT64 wirelessExcluded = 0;
  RecoveryFlagsBlock flags{};
  if (!EFI_ERROR(GetRecoveryConfigFlags(&flags)) && (flags.Bits[0] & RECOVERY_CONFIG_WIRELESS_ALLOWED) == 0) {
    if (WirelessConnectProtocol* wireless = Wireless()) {
      static_cast<void>(wireless->Slot3(FALSE));
      static_cast<void>(wireless->Slot2());
    }
    wirelessExcluded = 1;
  }
  // The sense is inverted: a needed recovery passes FALSE. The same flag reaches the wireless
  // service's Connect and the entry ZK_PCD_RECOVERY_NOT_NEEDED.
  return SelectRecoveryInterface(IsRecoveryNeeded() ? FALSE : TRUE, wirelessExcluded);
}

}  // namespace zk::recovery
