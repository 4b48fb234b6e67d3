// EFI_SMM_COMMUNICATION_PROTOCOL of the emulated machine, present only while some SMM handler
// stand-in is in the scenario. Each handler attaches under its header GUID; a message for a GUID
// nobody handles is left untouched, as real SMM does.
//
// Strict like the real channel: the buffer must lie inside an entry of the SMM communication
// region table, its message length must fit the communication size, and a handler's data
// pointer must lie inside the region too; anything else is a fault.
#pragma once

#include <functional>
#include <map>

#include "emulator/core/Machine.h"
#include "platform/uefi/pi/SmmCommunication.h"

namespace zkemu {

// A handler gets the message (after the header) and its length.
using SmmHandler = std::function<void(uint8_t* message, size_t length)>;

class SmmCommunication {
 public:
  // Installs the protocol at the first attachment of a boot. Handlers stay attached after the
  // boot ended, so that a test can still call what the drivers left behind.
  static void Attach(Machine& machine, const EFI_GUID& guid, SmmHandler handler);
  // Whether [address, address + size) lies in one entry of the region table.
  static bool InRegion(Machine& machine, uint64_t address, uint64_t size);
};

}  // namespace zkemu
