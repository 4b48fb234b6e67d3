// Registration of the form sets and of the strings-only package list.
#pragma once

#include "platform/uefi/SystemTable.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {

// For each form set in table order: a new handle with its device path (a hardware vendor node
// carrying the form-set GUID) and Config Access, then its package list (strings and forms) on
// that handle. Stops at the first failure, keeping what is registered:
//   EFI_OUT_OF_RESOURCES  a device path could not be allocated or a package list not registered
//   other errors          InstallMultipleProtocolInterfaces'
// *installed tells whether any handle was installed.
EFI_STATUS RegisterFormSets(SetupPrivateRecord* records, bool* installed);

// The strings-only package list; gSetup.stringsHandle stays null when it cannot be registered.
void RegisterStringsPackageList();

}  // namespace zk::setup
