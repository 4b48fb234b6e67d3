// A test driver built from the recovery driver's library: its entry runs the library start-up
// (RecoveryCoreProbe; RecoveryStartProbe runs the whole start routine) and installs this protocol, through which tests call the policy,
// notification, configuration and information-log operations of a freshly loaded copy.
#pragma once

#include "platform/uefi/Base.h"
#include "recovery/core/InfoLogFormat.h"
#include "recovery/core/RecoveryConfig.h"

inline constexpr EFI_GUID gRecoveryCoreProbeProtocolGuid = {
    0x2F7D3C41, 0x8A6B, 0x4C19, {0x93, 0x5E, 0x1D, 0x4B, 0x77, 0x20, 0xE8, 0x0C}};

// Bits of Predicates().
enum : UINT32 {
  ProbeRecoveryNeeded = 1u << 0,
  ProbeHasFactoryFeature = 1u << 1,
  ProbeAndroidBuild = 1u << 2,
  ProbeFactoryMode = 1u << 3,
  ProbeAedAllowed = 1u << 4,
  ProbeAedActive = 1u << 5,
  ProbeNetworkAllowed = 1u << 6,
  ProbeEmbeddedAllowed = 1u << 7,
  ProbeFastBoot = 1u << 8,
  ProbeUnattended = 1u << 9,
  ProbePendingTrigger = 1u << 10,
};

struct RecoveryCoreProbeProtocol {
  UINT32(EFIAPI* Predicates)(UINT8* pendingType);
  EFI_STATUS(EFIAPI* Exchange)(UINT8 code, VOID* record, UINTN* length);
  EFI_STATUS(EFIAPI* SendNotification)(UINT8 code, const VOID* data, UINT32 type);
  EFI_STATUS(EFIAPI* FetchToken)();
  VOID(EFIAPI* GetToken)(UINT8* token);
  EFI_STATUS(EFIAPI* Cancel)(UINT32 type);
  EFI_STATUS(EFIAPI* LoadConfig)(UINT32 mode, zk::recovery::RecoveryConfig* config);
  VOID(EFIAPI* FreeConfig)(zk::recovery::RecoveryConfig* config);
  EFI_STATUS(EFIAPI* ComposeUrl)(const zk::recovery::RecoveryConfig* config, CHAR8** url);
  EFI_STATUS(EFIAPI* PrepareDownload)(zk::recovery::RecoveryConfig* config);
  const CHAR16*(EFIAPI* DownloadUrl)();
  EFI_STATUS(EFIAPI* ExportAgent)(UINT32 type, const zk::recovery::RecoveryConfig* config);
  EFI_STATUS(EFIAPI* LogSources)(const zk::recovery::InfoLogSource* sources, UINTN count);
  EFI_STATUS(EFIAPI* LogEvent)(UINT32 event);
  EFI_STATUS(EFIAPI* LogAedRefreshed)();
  UINT64(EFIAPI* TicksPerSecond)();
  VOID(EFIAPI* FreePool)(VOID* buffer);
  EFI_STATUS(EFIAPI* WriteStatus)(EFI_STATUS status);
  EFI_STATUS(EFIAPI* ReadStatus)(UINT32* value);
  EFI_STATUS(EFIAPI* WriteAgentVersion)(UINT16 version);
};
