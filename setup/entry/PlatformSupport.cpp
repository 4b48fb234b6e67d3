/*
 * Builds a table of platform capabilities and stores it in a variable. WritePlatformSupport reads
 * the feature record, spreads its bytes with MapPlatformFeatures and then fills two positions from
 * other sources, among them the factory data and an SMM query. RefreshPlatformSupport later works
 * on the stored variable, not on the static buffer, and replaces two bytes. Both get their
 * features through GetFeatures, which caches the located protocol.
 */
#include "setup/entry/PlatformSupport.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/VariableLib.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/config/SmmRequest.h"

namespace zk::setup {
namespace {

constexpr UINTN kFactoryConfigSize = 500;  // the varstore's declared size: 250 characters
// The last pair compared is characters 244 and 245; 246 to 249 are not searched.
constexpr UINTN kLastCodeIndex = 244;

// The feature byte each PlatformSupport byte copies; -1 for bytes that are not copied.
constexpr INT8 kSourceOf[kPlatformSupportSize] = {
    6,  7,  -1, -1, -1, -1, -1, 8,  0,  1,  -1, 2,  3,  -1, 4,  5,  9,  -1, 11, 12,
    13, 14, 15, 16, 17, 18, 19, -1, 20, 21, 22, -1, 24, 25, 26, 28, 29, 30, -1};

// The buffers outlive the calls: the feature records are the driver's own reading of the
// platform, one for start and one for End of DXE.
UINT8 gPlatformSupport[kPlatformSupportSize];
PlatformFeatureRecord gStartFeatures;
PlatformFeatureRecord gEndOfDxeFeatures;
PlatformFeatureProtocol* gPlatformFeatures = nullptr;

EFI_STATUS GetFeatures(PlatformFeatureRecord* record) {
  // Only a successful lookup is cached, so after a failure at start the End-of-DXE call tries
  // again.
  if (gPlatformFeatures == nullptr) {
    void* found = nullptr;
    EFI_STATUS status = gBS->LocateProtocol(&gPlatformFeatureProtocolGuid, nullptr, &found);
    if (EFI_ERROR(status) || found == nullptr) {
      return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
    }
    gPlatformFeatures = static_cast<PlatformFeatureProtocol*>(found);
  }
  return gPlatformFeatures->GetFeatures(gPlatformFeatures, record);
}

UINT8 QueryPlatformSmm() {
  PlatformSmmQuery query{};
  // A failed request gives the same 0 as an answer of 0.
  if (EFI_ERROR(SendSmmRequest(gPlatformSmmQueryHandlerGuid, &query, sizeof query))) {
    return 0;
  }
  return query.Answer;
}

}  // namespace

void MapPlatformFeatures(const PlatformFeatureRecord& features, UINT8 (&support)[kPlatformSupportSize]) {
  // Byte 0 takes feature byte 6, while byte 2 has -1 and becomes 0. Since this writes the whole
  // array, values from other sources must be stored afterwards.
  for (UINTN i = 0; i < kPlatformSupportSize; ++i) {
    support[i] = kSourceOf[i] < 0 ? 0 : features.Bytes[kSourceOf[i]];
  }
}

bool FactoryConfigHasCode(const CHAR16* config, UINTN size, const CHAR16* code) {
  if (config == nullptr || code == nullptr || code[0] == 0 || code[1] == 0 || code[2] != 0) {
    return false;
  }
  if (size != kFactoryConfigSize || config[0] == 0 || config[1] == 0) {
    return false;
  }
  // Steps by whole pairs: in "acqb" the pairs are "ac" and "qb", so "cq" is not found.
  for (UINTN i = 0; i <= kLastCodeIndex; i += 2) {
    if (config[i] == code[0] && config[i + 1] == code[1]) {
      return true;
    }
  }
  return false;
}

UINT8 AndroidSupportDecision(UINT8 featureByte10, const CHAR16* config, UINTN configSize, UINT8 androidSupport) {
  if (featureByte10 == 0 || FactoryConfigHasCode(config, configSize, u"cq")) {
    return 0;
  }
  if (FactoryConfigHasCode(config, configSize, u"qV") && androidSupport == 1) {
    return 0;
  }
  return 1;
}

EFI_STATUS WritePlatformSupport() {
  ZeroMem(gPlatformSupport, sizeof gPlatformSupport);
  ZeroMem(&gStartFeatures, sizeof gStartFeatures);
  if (!EFI_ERROR(GetFeatures(&gStartFeatures))) {
    MapPlatformFeatures(gStartFeatures, gPlatformSupport);
    // Read within its declared size and terminated, whatever the variable holds.
    CHAR16 config[kFactoryConfigSize / 2 + 1];
    UINTN configSize = 0;
    if (EFI_ERROR(ReadStringVariable(u"FactoryConfig", gZkFactoryVariableGuid, kFactoryConfigSize, config,
                                     &configSize))) {
      // Size 0 fails the length test in FactoryConfigHasCode before config is touched, so the
      // array's content does not matter after a failed read.
      configSize = 0;
    }
    const UINT8 android = ReadVariableByte(u"AndroidSupport", gZkVendorVariableGuid, 0);
    gPlatformSupport[kAndroidSupportByte] = AndroidSupportDecision(gStartFeatures.Bytes[10], config, configSize, android);
    gPlatformSupport[kSmmQueryByte] = QueryPlatformSmm();
  }
  return gRT->SetVariable(kPlatformSupportName, &gZkVendorVariableGuid, kBsRt, sizeof gPlatformSupport,
                          gPlatformSupport);
}

void EFIAPI RefreshPlatformSupport(EFI_EVENT event, void*) {
  PoolPtr<UINT8> support;
  UINTN size = 0;
  const EFI_STATUS read = ReadVariable(kPlatformSupportName, gZkVendorVariableGuid, &support, &size);
  // The exact size makes the writes to indexes 31 and 36 valid. If one of the three tests fails,
  // the variable stays as it was.
  if (!EFI_ERROR(read) && size == kPlatformSupportSize && !EFI_ERROR(GetFeatures(&gEndOfDxeFeatures))) {
    support[31] = gEndOfDxeFeatures.Bytes[23];
    support[36] = gEndOfDxeFeatures.Bytes[29];
    gRT->SetVariable(kPlatformSupportName, &gZkVendorVariableGuid, kBsRt, kPlatformSupportSize, support.Get());
  }
  // Closed on success and failure alike, so a failed refresh is not tried again.
  gBS->CloseEvent(event);
}

}  // namespace zk::setup
