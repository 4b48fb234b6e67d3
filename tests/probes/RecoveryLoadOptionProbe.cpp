// Entry point and protocol of the load-option probe (see RecoveryLoadOptionProbe.h).
#include "tests/probes/RecoveryLoadOptionProbe.h"

#include "emulator/probes/ProbeEntry.h"

namespace {

using namespace zk::recovery;

// The caller provides the record's storage; this fills it, and ProbeFree or ProbeFreeAll releases
// what it holds.
EFI_STATUS EFIAPI ProbeInitialize(LoadOption* option, UINT64 number, UINT32 type, UINT32 attributes,
                                  const CHAR16* description, const EFI_DEVICE_PATH_PROTOCOL* filePath,
                                  const VOID* optionalData, UINT32 optionalDataSize, const OptionTrailer* trailer) {
  return InitializeLoadOption(option, number, type, attributes, description, filePath, optionalData, optionalDataSize,
                              trailer);
}
EFI_STATUS EFIAPI ProbeFree(LoadOption* option) { return FreeLoadOption(option); }
EFI_STATUS EFIAPI ProbeFreeAll(LoadOption* options, UINTN count) { return FreeLoadOptions(options, count); }
EFI_STATUS EFIAPI ProbeRead(const CHAR16* name, LoadOption* option) { return ReadLoadOptionVariable(name, option); }
EFI_STATUS EFIAPI ProbeWrite(const LoadOption* option) { return WriteLoadOptionVariable(option); }
// The array comes back with its length in *count; ProbeFreeAll needs both to release it.
LoadOption* EFIAPI ProbeList(UINTN* count) { return GetBootOptions(count); }
UINT64 EFIAPI ProbeFind(const LoadOption* option) { return FindBootOptionNumber(option); }
EFI_STATUS EFIAPI ProbeFreeNumber(UINT16* number) { return GetFreeBootOptionNumber(number); }
EFI_STATUS EFIAPI ProbeDelete(UINT64 number, BOOLEAN driverOrder) { return DeleteOptionNumber(number, driverOrder); }
// The cache belongs to the caller, so its lifetime decides how long a result is remembered. It
// must not be null, because the member call is made on it directly.
const MakerBootSettings* EFIAPI ProbeMakerSettings(MakerBootSettingsCache* cache) { return cache->Get(); }

// Filled by position. The ten signatures all differ, so an entry in the wrong slot does not
// compile.
constinit RecoveryLoadOptionProbeProtocol gProbe = {ProbeInitialize, ProbeFree,         ProbeFreeAll, ProbeRead,
                                                    ProbeWrite,      ProbeList,         ProbeFind,    ProbeFreeNumber,
                                                    ProbeDelete,     ProbeMakerSettings};

}  // namespace

// No start routine is passed, so this entry does not call InitializeRecoveryLibrary itself, unlike
// the core, boot and network probes.
ZK_PROBE_ENTRY_POINT {
  return zk::probe::StartProbe(imageHandle, systemTable, gRecoveryLoadOptionProbeProtocolGuid, &gProbe);
}
