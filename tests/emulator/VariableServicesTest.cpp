// The variable services as an object of their own, over a store of their own: what the machine
// relies on when it composes them (write injection counted from driver dispatch, the view after
// ExitBootServices, the store they are given).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/machine/EmulatedMachine.h"
#include "emulator/runtime/VariableServices.h"

namespace zkemu {
namespace {

constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr UINT32 kBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = kBs | EFI_VARIABLE_RUNTIME_ACCESS;

class VariableServicesTest : public ::testing::Test {
 protected:
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, uint8_t value) {
    return variables.SetVariable(reinterpret_cast<const CHAR16*>(name), &kVendor, attributes, 1, &value);
  }
  EFI_STATUS Get(const char16_t* name) {
    uint8_t value = 0;
    UINTN size = 1;
    return variables.GetVariable(reinterpret_cast<const CHAR16*>(name), &kVendor, nullptr, &size, &value);
  }

  EmulatedMachine machine;  // Only where faults and the trace go.
  VirtualClock clock;
  BootOrdinals ordinals;
  EventQueue events{machine, clock, ordinals};
  MemoryPool memory{machine, events};
  MemoryVariableStore store;
  VariableServices variables{machine, store, events, memory};
};

TEST_F(VariableServicesTest, InjectedWriteFailuresCountFromDriverDispatchAndLeaveTheStoreAlone) {
  memory.BeginPlatformSetUp();
  variables.FailVariableWrite(2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Set(u"Platform", kBs, 1), EFI_SUCCESS);  // The platform's set-up is not counted.
  memory.BeginDriverDispatch();
  ASSERT_EQ(Set(u"First", kBs, 1), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Second", kBs, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(store.Find(u"Second", kVendor).has_value());
  EXPECT_EQ(Set(u"Third", kBs, 3), EFI_SUCCESS) << "only the nth write fails";
  EXPECT_TRUE(store.Find(u"First", kVendor).has_value());
  EXPECT_FALSE(machine.variables().Find(u"First", kVendor).has_value()) << "the store given, not the machine's";
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(VariableServicesTest, AfterExitBootServicesOnlyRuntimeVariablesExistUntilTheBootEnds) {
  ASSERT_EQ(Set(u"BootOnly", kBs, 1), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", kBsRt, 2), EFI_SUCCESS);

  variables.SetAfterExitBootServices(true);
  EXPECT_EQ(Get(u"BootOnly"), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Runtime"), EFI_SUCCESS);
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  ASSERT_EQ(variables.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"Runtime");
  size = sizeof name;
  EXPECT_EQ(variables.GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Late", kBs, 3), EFI_INVALID_PARAMETER);

  variables.SetAfterExitBootServices(false);  // The next boot.
  EXPECT_EQ(Get(u"BootOnly"), EFI_SUCCESS);
  EXPECT_TRUE(machine.Faults().empty());
}

}  // namespace
}  // namespace zkemu
