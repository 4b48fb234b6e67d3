// PlatformSupport: 39 volatile bytes the forms test through hidden questions, built at start
// from the platform's feature record and refreshed once at End of DXE.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "platform/vendor/SetupPlatformProtocols.h"

namespace zk::setup {

inline constexpr UINTN kPlatformSupportSize = 39;
inline constexpr CHAR16 kPlatformSupportName[] = u"PlatformSupport";

// Byte 17: the Android-support decision; byte 27: the platform SMM query's answer; byte 31 is 0
// until End of DXE.
inline constexpr UINTN kAndroidSupportByte = 17;
inline constexpr UINTN kSmmQueryByte = 27;

// Copies the feature bytes into their PlatformSupport positions; every other byte is 0.
void MapPlatformFeatures(const PlatformFeatureRecord& features, UINT8 (&support)[kPlatformSupportSize]);

// Whether a FactoryConfig value (size bytes, as stored) holds the two-character feature code:
// only an exactly 500-byte value whose first two characters are set counts, and the code must
// start at an even character index up to 244.
bool FactoryConfigHasCode(const CHAR16* config, UINTN size, const CHAR16* code);

// Android support: 0 when the platform says it has none (feature byte 10) or the factory data
// carries "cq", also 0 for "qV" with the AndroidSupport variable set to 1, else 1.
UINT8 AndroidSupportDecision(UINT8 featureByte10, const CHAR16* config, UINTN configSize, UINT8 androidSupport);

// Builds PlatformSupport and writes it; the write happens even when the platform's features
// cannot be read (all zero then). SetVariable's status is returned for the record only.
EFI_STATUS WritePlatformSupport();

// The End-of-DXE handler: bytes 31 and 36 from a fresh feature reading, then closes its event.
void EFIAPI RefreshPlatformSupport(EFI_EVENT event, void* context);

}  // namespace zk::setup
