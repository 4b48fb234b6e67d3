// Requests of the setup driver to its SMM handlers, over the SMM communication region buffers
// that other firmware drivers share.
#pragma once

#include "platform/uefi/Base.h"

namespace zk::setup {

// The driver's owner tag on region buffers comes from this GUID (its strings package list).
inline constexpr EFI_GUID gSetupStringsPackageListGuid = {
    0xA0A3FEC9, 0xFE9D, 0x4CE7, {0x8D, 0xB4, 0x9C, 0x54, 0xF3, 0xF1, 0x9E, 0x5A}};

// Sends size bytes of payload to the handler and copies the payload back. The buffer is taken
// from the region table (its failure is returned and nothing is sent) and all of this driver's
// region buffers are released afterwards. Communicate's own status is not used: callers read
// their result from the payload, which stays as sent when no handler answers.
EFI_STATUS SendSmmRequest(const EFI_GUID& handler, void* payload, UINTN size);

// A second region buffer that the next SendSmmRequest releases, for data a payload points to.
EFI_STATUS TakeSmmDataBuffer(UINTN size, void** buffer);

}  // namespace zk::setup
