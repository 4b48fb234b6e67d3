// Requests of the setup driver to its SMM handlers, sent through
// EFI_SMM_COMMUNICATION_PROTOCOL after an EFI_SMM_COMMUNICATE_HEADER.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gFactoryDataHandlerGuid = {
    0x3B46CDA7, 0x0BD6, 0x4323, {0xA0, 0x3B, 0xBD, 0xF9, 0x4A, 0x02, 0x3F, 0x0A}};
inline constexpr EFI_GUID gPlatformSmmQueryHandlerGuid = {
    0xFEFB7305, 0x20A7, 0x4780, {0x88, 0x48, 0xF8, 0xAC, 0xFE, 0xAE, 0xB7, 0x2E}};

#define FACTORY_DATA_VALIDATE_FEATURE 0u
#define FACTORY_DATA_WRITE_FACTORY_CONFIG 1u
#define FACTORY_DATA_WRITE_BUILD_ID 2u

struct EFI_PACKED FactoryDataRequest {
  UINT8 Kind;
  UINT8 Reserved[7];
  UINT64 Data;    // address of a UCS-2 string in an SMM communication buffer
  UINT64 Status;  // preset to EFI_INVALID_PARAMETER; the handler's result
};
static_assert(sizeof(FactoryDataRequest) == 24);
static_assert(EFI_OFFSET_OF(FactoryDataRequest, Data) == 8);
static_assert(EFI_OFFSET_OF(FactoryDataRequest, Status) == 16);

// Sent zeroed; the reply's byte 1 is the answer.
struct EFI_PACKED PlatformSmmQuery {
  UINT8 Reserved;
  UINT8 Answer;
};
static_assert(sizeof(PlatformSmmQuery) == 2);
