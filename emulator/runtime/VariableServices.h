// The variable services of the runtime table over the machine's store, with the firmware's
// rules: names and attributes checked, read-only globals refused, attribute changes faulted,
// boot-service-only variables gone for callers after ExitBootServices, the store's capacity,
// every write in the trace with secrets redacted, and write fault injection for the tests.
#pragma once

#include <cstdint>

#include "emulator/bootsvc/EventQueue.h"
#include "emulator/bootsvc/MemoryPool.h"
#include "emulator/core/Machine.h"
#include "emulator/runtime/MemoryVariableStore.h"

namespace zkemu {

class VariableServices {
 public:
  // Faults and the trace go to machine; levels are read from events; writes are counted for
  // fault injection once memory says driver dispatch has begun.
  VariableServices(Machine& machine, MemoryVariableStore& store, EventQueue& events, const MemoryPool& memory);

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, void* data);
  EFI_STATUS GetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining, UINT64* maxSize);

  // Fails the nth SetVariable from now on with `status` (recorded), 0 = off; counted from the
  // start of driver dispatch.
  void FailVariableWrite(uint64_t nth, EFI_STATUS status) {
    failWriteAt_ = nth;
    failWriteStatus_ = status;
  }
  // From ExitBootServices to the end of the boot only runtime variables exist for callers.
  void SetAfterExitBootServices(bool after) { afterExitBootServices_ = after; }

 private:
  bool VisibleNow(const StoredVariable& v) const;
  void Record(const std::string& summary, std::map<std::string, std::string> fields);

  Machine& machine_;
  MemoryVariableStore& store_;
  EventQueue& events_;
  const MemoryPool& memory_;
  uint64_t failWriteAt_ = 0;
  EFI_STATUS failWriteStatus_ = EFI_DEVICE_ERROR;
  bool afterExitBootServices_ = false;
};

}  // namespace zkemu
