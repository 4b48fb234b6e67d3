// A tiny driver module for the emulator's own tests. It counts its entries in a driver-wide
// variable (so a second boot in the same process shows whether state was fresh), keeps a pool
// buffer until the reset like a real driver's state, and, when the non-volatile variable
// ProbeResetAt names a phase ("entry", "end-of-dxe", "ready-to-boot"), resets there.
#include "platform/lib/Globals.h"

namespace {

constexpr EFI_GUID kProbeGuid = {0x6D1A5F2E, 0x3B7C, 0x4E11, {0x9A, 0x55, 0x21, 0x0C, 0x7E, 0x42, 0x19, 0x8B}};

int gEntries = 0;
void* gState = nullptr;
char16_t gResetAt[32] = {};

bool Equals(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

void Mark(const char16_t* name) {
  UINT8 one = 1;
  gRT->SetVariable(name, &kProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &one);
}

void MaybeReset(const char16_t* phase) {
  if (Equals(gResetAt, phase)) {
    gRT->SetVariable(u"ProbeResetAt", &kProbeGuid, 0, 0, nullptr);
    gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
}

void EFIAPI OnEndOfDxe(EFI_EVENT, void*) {
  Mark(u"ProbeSawEndOfDxe");
  MaybeReset(u"end-of-dxe");
}

void EFIAPI OnReadyToBoot(EFI_EVENT event, void*) {
  Mark(u"ProbeSawReadyToBoot");
  gBS->CloseEvent(event);
  MaybeReset(u"ready-to-boot");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE imageHandle,
                                                                                     EFI_SYSTEM_TABLE* systemTable) {
  zk::InitializeDriverGlobals(imageHandle, systemTable);
  ++gEntries;
  UINT32 entries = static_cast<UINT32>(gEntries);
  gRT->SetVariable(u"ProbeEntries", &kProbeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof entries, &entries);

  if (gState == nullptr && gBS->AllocatePool(EfiBootServicesData, 64, &gState) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN size = sizeof gResetAt - sizeof(char16_t);
  if (gRT->GetVariable(u"ProbeResetAt", &kProbeGuid, nullptr, &size, gResetAt) != EFI_SUCCESS) {
    gResetAt[0] = 0;
  }

  EFI_EVENT endOfDxe = nullptr;
  EFI_EVENT readyToBoot = nullptr;
  EFI_STATUS status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &gEfiEndOfDxeEventGroupGuid, &endOfDxe);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                              &readyToBoot);
  if (status != EFI_SUCCESS) {
    return status;
  }
  MaybeReset(u"entry");
  return EFI_SUCCESS;
}
