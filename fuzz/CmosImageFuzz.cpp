// A cmos.bin as a state directory holds it: refused unless it is exactly a 256-byte bank; a bank
// that loads is what the CMOS ports then read, byte for byte through the index port, and what a
// write through the ports changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/platform/Cmos.h"
#include "fuzz/FuzzSupport.h"

namespace {

using zkfuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zkemu::CmosService cmos;
  std::string error;
  const bool loaded = cmos.LoadImage(bytes, &error);
  Require(loaded == (size == 256));
  Require(loaded == error.empty());
  if (!loaded) {
    return 0;
  }
  zkemu::EmulatedMachine machine;
  machine.BeginBoot();
  {
    zkfuzz::MachineCheck check(machine);
    cmos.Install(machine);
    const uint16_t index = zkemu::CmosService::kIndexPort;
    const uint16_t port = zkemu::CmosService::kDataPort;
    for (unsigned i = 0; i < 256; ++i) {
      machine.io().Write(index, 1, i);
      Require(machine.io().Read(port, 1) == data[i]);
    }
    // A write lands at the index last selected, whatever the bank held.
    machine.io().Write(index, 1, data[0]);
    machine.io().Write(port, 1, static_cast<uint8_t>(~data[1]));
    Require(cmos.Byte(data[0]) == static_cast<uint8_t>(~data[1]));
  }
  return 0;
}
