// A driver module built from the recovery driver's library whose entry installs this protocol,
// through which the emulator and the tests run the manifest parser's entry walk of a freshly
// loaded copy. Every boot loads it anew, so what the parser keeps between calls (the
// regular-expression service it found) never outlives the machine it was found on.
#pragma once

#include <stddef.h>

#include "platform/uefi/Base.h"
#include "recovery/acquire/ManifestParser.h"

inline constexpr EFI_GUID gRecoveryManifestProbeProtocolGuid = {
    0x5D2E9A17, 0x3C84, 0x4F6B, {0x8E, 0x21, 0x6A, 0x0F, 0xB3, 0x94, 0x7C, 0x52}};

struct RecoveryManifestProbeProtocol {
  EFI_STATUS(EFIAPI* WalkManifestEntries)
  (const UINT8* manifest, UINTN size, zk::recovery::ManifestEntryVisitor visitor, void* context,
   zk::recovery::ManifestWalkEnd* end);
  EFI_STATUS(EFIAPI* ParseManifestEntry)
  (const CHAR16* position, zk::recovery::ManifestEntry* entry, UINTN* matchLength);
  VOID(EFIAPI* ClearManifestEntry)(zk::recovery::ManifestEntry* entry);
};
static_assert(offsetof(RecoveryManifestProbeProtocol, WalkManifestEntries) == 0);
static_assert(offsetof(RecoveryManifestProbeProtocol, ParseManifestEntry) == 8);
static_assert(offsetof(RecoveryManifestProbeProtocol, ClearManifestEntry) == 16);
static_assert(sizeof(RecoveryManifestProbeProtocol) == 24);
