// One recovery source as the sequence collects it: its kind, its manifest and signature as
// fetched, and the agent version the manifest declares.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::recovery {

struct RecoverySource {
  UINT32 Kind;  // kSourceNetwork, kSourceEmbeddedDevice or kSourceLocalDrive
  UINT8* Manifest;
  UINTN ManifestLength;
  UINT8* Signature;
  UINTN SignatureLength;
  UINT16 AgentVersion;
};

}  // namespace zk::recovery
