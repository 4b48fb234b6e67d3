// The four form sets and the string packages compiled into the driver (generated from the VFR
// and UNI sources of this folder), in form-set table order: the record order and the lookup
// order of FormSetHandleProtocol.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

inline constexpr EFI_GUID gUefiDriversFormSetGuid = {
    0x23D6D0FE, 0x1F6F, 0x4260, {0x8A, 0xE2, 0x5E, 0x97, 0xBF, 0x09, 0xB0, 0xC9}};
inline constexpr EFI_GUID gAdvancedFormSetGuid = {
    0x61F90F18, 0x922D, 0x4F5A, {0xBA, 0x21, 0x5D, 0x11, 0xED, 0x8D, 0xD1, 0xD5}};
inline constexpr EFI_GUID gSecurityFormSetGuid = {
    0xD6E5D4DD, 0x1537, 0x4680, {0xB8, 0x04, 0x67, 0x6F, 0xB7, 0xE3, 0x6D, 0xB5}};
inline constexpr EFI_GUID gMainFormSetGuid = {
    0x4D2B0B66, 0x3C1E, 0x4115, {0xB8, 0x10, 0x30, 0xEF, 0x86, 0x69, 0xEB, 0x08}};

// Generated arrays: a UINT32 total length (counting itself), then the packages.
extern const UINT8 SetupStrings[];
extern const UINT8 UefiDriversForms[];
extern const UINT8 AdvancedForms[];
extern const UINT8 SecurityForms[];
extern const UINT8 MainForms[];

struct FormSetEntry {
  const EFI_GUID* guid;
  const UINT8* forms;
};

inline constexpr FormSetEntry kFormSets[] = {
    {&gUefiDriversFormSetGuid, UefiDriversForms},
    {&gAdvancedFormSetGuid, AdvancedForms},
    {&gSecurityFormSetGuid, SecurityForms},
    {&gMainFormSetGuid, MainForms},
};

}  // namespace zk::setup
