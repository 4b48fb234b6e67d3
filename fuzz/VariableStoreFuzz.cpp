// A variable state file as a user or an earlier run left it, then what zkemu vars makes of it.
//
// An input that starts with '{' is the file's text: it loads or is refused with a reason; what
// loads is decoded in JSON and text, saved and loaded again (the same non-volatile variables must
// come back), and put in a machine whose GetNextVariableName and GetVariable must give every one.
// Any other input is one variable for the decoder alone, the first byte choosing its name, the
// next four its attributes; the rest is its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/vars/VariableDecoder.h"
#include "fuzz/FuzzSupport.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"

namespace {

using zkemu::StoredVariable;

using zkfuzz::Require;

bool Same(const StoredVariable& a, const StoredVariable& b) {
  return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof a.guid) == 0 && a.attributes == b.attributes &&
         a.data == b.data;
}

void Decode(const std::vector<StoredVariable>& variables) {
  const nlohmann::json decoded = zkemu::DecodeVariables(variables);
  Require(!decoded.dump(2).empty());
  (void)zkemu::RenderVariables(decoded);
}

zkemu::EmulatedMachine& Machine() {
  static auto* machine = new zkemu::EmulatedMachine();
  return *machine;
}

// Every loaded variable through the services a driver uses, in the store's order.
void ThroughTheMachine(const std::vector<StoredVariable>& loaded) {
  zkemu::EmulatedMachine& machine = Machine();
  machine.Activate();
  zkfuzz::MachineCheck check(machine);
  for (const StoredVariable& v : machine.variables().All()) {
    machine.variables().Remove(v.name, v.guid);
  }
  for (const StoredVariable& v : loaded) {
    machine.variables().Put(v);
  }
  EFI_RUNTIME_SERVICES* rt = machine.SystemTable()->RuntimeServices;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  size_t seen = 0;
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      std::vector<CHAR16> bigger(size / sizeof(CHAR16) + 1, 0);
      std::memcpy(bigger.data(), name.data(), name.size() * sizeof(CHAR16));
      name.swap(bigger);
      continue;
    }
    if (status == EFI_NOT_FOUND) {
      break;
    }
    Require(status == EFI_SUCCESS && seen < loaded.size());
    const StoredVariable& expected = loaded[seen++];
    Require(std::u16string(name.data()) == expected.name && std::memcmp(&guid, &expected.guid, sizeof guid) == 0);
    UINT32 attributes = 0;
    UINTN dataSize = 0;
    std::vector<uint8_t> data(expected.data.size() + 1);
    dataSize = data.size();
    Require(rt->GetVariable(name.data(), &guid, &attributes, &dataSize, data.data()) == EFI_SUCCESS);
    // An empty variable's data has no bytes (and may have no buffer) to compare.
    Require(attributes == expected.attributes && dataSize == expected.data.size() &&
            (dataSize == 0 || std::memcmp(data.data(), expected.data.data(), dataSize) == 0));
  }
  Require(seen == loaded.size());
  for (const StoredVariable& v : loaded) {
    machine.variables().Remove(v.name, v.guid);
  }
}

void StateFile(const uint8_t* data, size_t size) {
  zkemu::MemoryVariableStore store;
  std::string error;
  if (!store.LoadNonVolatileText(std::string(reinterpret_cast<const char*>(data), size), &error)) {
    Require(!error.empty());
    return;
  }
  const std::vector<StoredVariable> loaded = store.All();
  Decode(loaded);

  // Saved and loaded again; only what is marked non-volatile is saved.
  zkemu::MemoryVariableStore again;
  Require(again.LoadNonVolatileText(store.NonVolatileText(), &error));
  const std::vector<StoredVariable> reloaded = again.All();
  size_t next = 0;
  for (const StoredVariable& v : loaded) {
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      Require(next < reloaded.size() && Same(v, reloaded[next++]));
    }
  }
  Require(next == reloaded.size());
  ThroughTheMachine(loaded);
}

struct Named {
  const char16_t* name;
  const EFI_GUID* guid;
};

constexpr EFI_GUID kInfoLogGuid = {0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};
constexpr EFI_GUID kOtherGuid = {0x5B0E2C51, 0x1F3A, 0x4D22, {0x9E, 0x01, 0x6A, 0x7C, 0x33, 0x48, 0x90, 0x12}};

// The names the decoder tells apart, and a few it shows as text, hex or redacted.
const Named kNames[] = {
    {u"Boot0001", &gEfiGlobalVariableGuid},
    {u"Driver00A0", &gEfiGlobalVariableGuid},
    {u"BootOrder", &gEfiGlobalVariableGuid},
    {u"BootNext", &gEfiGlobalVariableGuid},
    {kUefiBootOrderName, &gZkVendorVariableGuid},
    {kBootOptionsName, &gZkVendorVariableGuid},
    {u"OsRecoveryStatus", &gZkRecoveryVariableGuid},
    {u"OsRecoveryInfoLog", &kInfoLogGuid},
    {u"OsRecoveryPassword", &kOtherGuid},
    {u"OsRecoveryImageSign", &kOtherGuid},
    {u"PlatformLang", &gEfiGlobalVariableGuid},
    {u"SomeUrl", &kOtherGuid},
};

void OneVariable(const uint8_t* data, size_t size) {
  if (size < 5) {
    return;
  }
  const Named& n = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  StoredVariable v;
  v.name = n.name;
  v.guid = *n.guid;
  std::memcpy(&v.attributes, data + 1, 4);
  v.data.assign(data + 5, data + size);
  Decode({v});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == '{') {
    StateFile(data, size);
  } else {
    OneVariable(data, size);
  }
  return 0;
}
