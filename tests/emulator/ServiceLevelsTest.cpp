// The level each service may be called at: every row is called once at its highest allowed
// level, where it must pass quietly, and once a level above, where it must be a fault.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

// Runs a table of service calls against the emulated machine and checks that each call's level
// limit is enforced. For both of a row's levels, the loop prepares at TPL_APPLICATION, raises the
// level for the one call, restores it, cleans up and then reads the faults gathered. The rows
// share a few locals, such as a pool pointer, an event and a second handle, so one row must leave
// nothing behind that the next would trip over. Return codes of the calls are ignored; the fault
// list decides.
constexpr EFI_GUID kWidgetGuid = {0x2B0A1C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
constexpr EFI_GUID kVendor = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};

// Steps to the next level the table needs: a row limited to TPL_CALLBACK is tried again at
// TPL_NOTIFY, and one limited to TPL_NOTIFY at TPL_HIGH_LEVEL.
EFI_TPL LevelAbove(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return TPL_CALLBACK;
    case TPL_CALLBACK:
      return TPL_NOTIFY;
    default:
      return TPL_HIGH_LEVEL;
  }
}

class ServiceLevelsTest : public testing::BootFixture {};

TEST_F(ServiceLevelsTest, EachServiceIsAFaultAboveItsLevel) {
  int widget = 1;
  int gadget = 2;
  EFI_HANDLE handle = nullptr;
  // This handle and its widget last for the whole table, so rows that look up, open or connect
  // have something real to work on.
  ASSERT_EQ(BS()->InstallProtocolInterface(&handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &widget), EFI_SUCCESS);
  // A device path of nothing but its end node, whose length of 4 is stored low byte first.
  std::vector<uint8_t> pathBytes = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_HANDLE agent = machine.CreateHostImage("Agent");
  EFI_RUNTIME_SERVICES* rt = RT();

  // What one row's call leaves or needs, prepared and cleaned up at TPL_APPLICATION.
  void* pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EFI_EVENT event = nullptr;
  EFI_HANDLE other = nullptr;
  EFI_TIME now{};
  auto nothing = [] {};
  // The helpers capture by reference, so they read the pointer, event or handle as it is when they
  // run, not as it was when the table was built.
  auto freePool = [&] { BS()->FreePool(pool); };
  // Type 0 without a notify function gives a plain event that can be signalled and waited for.
  auto makeEvent = [&] { BS()->CreateEvent(0, 0, nullptr, nullptr, &event); };
  auto closeEvent = [&] { BS()->CloseEvent(event); };
  auto installOther = [&] {
    // A null handle asks for a new one. The value left from an earlier row names a handle whose
    // only protocol has been uninstalled.
    other = nullptr;
    BS()->InstallProtocolInterface(&other, &kWidgetGuid, EFI_NATIVE_INTERFACE, &gadget);
  };
  auto uninstallOther = [&] { BS()->UninstallProtocolInterface(other, &kWidgetGuid, &gadget); };

  // The service text is searched for in the fault, so it must be the name the fault uses. Only
  // call runs at the raised level; before and after run at TPL_APPLICATION.
  struct Row {
    const char* service;
    EFI_TPL highest;
    std::function<void()> before;
    std::function<void()> call;
    std::function<void()> after;
  };
  const Row rows[] = {
      {"AllocatePool", TPL_NOTIFY, nothing, [&] { BS()->AllocatePool(EfiBootServicesData, 8, &pool); }, freePool},
      {"FreePool", TPL_NOTIFY, [&] { BS()->AllocatePool(EfiBootServicesData, 8, &pool); }, freePool, nothing},
      {"AllocatePages", TPL_NOTIFY, nothing,
       [&] { BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages); },
       [&] { BS()->FreePages(pages, 1); }},
      {"FreePages", TPL_NOTIFY, [&] { BS()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages); },
       [&] { BS()->FreePages(pages, 1); }, nothing},
      {"GetMemoryMap", TPL_NOTIFY, nothing,
       [&] {
         // A size of 0 needs no buffer: the call merely reports the size required, which is enough
         // to reach the level check.
         UINTN size = 0;
         BS()->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr);
       },
       nothing},
      {"CreateEvent", TPL_NOTIFY, nothing, makeEvent, closeEvent},
      {"CloseEvent", TPL_NOTIFY, makeEvent, closeEvent, nothing},
      {"InstallProtocolInterface", TPL_NOTIFY, nothing, installOther, uninstallOther},
      {"UninstallProtocolInterface", TPL_NOTIFY, installOther, uninstallOther, nothing},
      {"ReinstallProtocolInterface", TPL_NOTIFY, nothing,
       [&] { BS()->ReinstallProtocolInterface(handle, &kWidgetGuid, &widget, &widget); }, nothing},
      {"OpenProtocol", TPL_NOTIFY, nothing,
       [&] {
         void* interface = nullptr;
         // Called through HandleProtocol, yet the row expects the fault to name OpenProtocol.
         BS()->HandleProtocol(handle, &kWidgetGuid, &interface);
       },
       nothing},
      {"CloseProtocol", TPL_NOTIFY,
       [&] {
         void* interface = nullptr;
         // Opened in the agent's name first, so that CloseProtocol has a matching open to close.
         BS()->OpenProtocol(handle, &kWidgetGuid, &interface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
       },
       [&] { BS()->CloseProtocol(handle, &kWidgetGuid, agent, nullptr); }, nothing},
      {"OpenProtocolInformation", TPL_NOTIFY, nothing,
       [&] {
         UINTN count = 0;
         // The service allocates the result buffer, and the shared pool pointer receives it so
         // that freePool can release it afterwards.
         BS()->OpenProtocolInformation(handle, &kWidgetGuid,
                                       reinterpret_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**>(&pool), &count);
       },
       freePool},
      {"ProtocolsPerHandle", TPL_NOTIFY, nothing,
       [&] {
         UINTN count = 0;
         BS()->ProtocolsPerHandle(handle, reinterpret_cast<EFI_GUID***>(&pool), &count);
       },
       freePool},
      {"LocateHandle", TPL_NOTIFY, nothing,
       [&] {
         UINTN size = 0;
         BS()->LocateHandle(ByProtocol, &kWidgetGuid, nullptr, &size, nullptr);
       },
       nothing},
      {"LocateHandle", TPL_NOTIFY, nothing,
       [&] {
         UINTN count = 0;
         // The fault may name LocateHandle or LocateHandleBuffer, since the first is contained in
         // the second.
         BS()->LocateHandleBuffer(ByProtocol, &kWidgetGuid, nullptr, &count, reinterpret_cast<EFI_HANDLE**>(&pool));
       },
       freePool},
      {"LocateProtocol", TPL_NOTIFY, nothing,
       [&] {
         void* interface = nullptr;
         BS()->LocateProtocol(&kWidgetGuid, nullptr, &interface);
       },
       nothing},
      {"LocateDevicePath", TPL_NOTIFY, nothing,
       [&] {
         // The service may move this pointer along the path, so each call starts from a fresh one.
         auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pathBytes.data());
         EFI_HANDLE device = nullptr;
         BS()->LocateDevicePath(&kWidgetGuid, &path, &device);
       },
       nothing},
      {"RegisterProtocolNotify", TPL_NOTIFY, makeEvent,
       [&] {
         void* key = nullptr;
         BS()->RegisterProtocolNotify(&kWidgetGuid, event, &key);
       },
       closeEvent},
      {"InstallMultipleProtocolInterfaces", TPL_NOTIFY, nothing,
       [&] {
         // The same reset as in installOther; the last nullptr ends the variable argument list.
         other = nullptr;
         BS()->InstallMultipleProtocolInterfaces(&other, &kWidgetGuid, &gadget, nullptr);
       },
       uninstallOther},
      {"InstallConfigurationTable", TPL_NOTIFY, nothing,
       [&] { BS()->InstallConfigurationTable(&kWidgetGuid, &gadget); },
       [&] { BS()->InstallConfigurationTable(&kWidgetGuid, nullptr); }},
      {"ConnectController", TPL_CALLBACK, nothing, [&] { BS()->ConnectController(handle, nullptr, nullptr, FALSE); },
       nothing},
      {"DisconnectController", TPL_CALLBACK, nothing, [&] { BS()->DisconnectController(handle, nullptr, nullptr); },
       nothing},
      {"GetVariable", TPL_CALLBACK, nothing,
       [&] {
         UINTN size = 0;
         rt->GetVariable(u"Absent", &kVendor, nullptr, &size, nullptr);
       },
       nothing},
      {"GetNextVariableName", TPL_CALLBACK, nothing,
       [&] {
         // An empty name starts the enumeration from the first variable.
         CHAR16 name[32] = {};
         EFI_GUID guid{};
         UINTN size = sizeof name;
         rt->GetNextVariableName(&size, name, &guid);
       },
       nothing},
      {"SetVariable", TPL_CALLBACK, nothing,
       [&] { rt->SetVariable(u"Level", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "x"); },
       [&] { rt->SetVariable(u"Level", &kVendor, 0, 0, nullptr); }},
      {"QueryVariableInfo", TPL_CALLBACK, nothing,
       [&] {
         UINT64 a = 0, b = 0, c = 0;
         rt->QueryVariableInfo(EFI_VARIABLE_BOOTSERVICE_ACCESS, &a, &b, &c);
       },
       nothing},
      {"GetTime", TPL_CALLBACK, nothing, [&] { rt->GetTime(&now, nullptr); }, nothing},
      {"SetTime", TPL_CALLBACK, [&] { rt->GetTime(&now, nullptr); }, [&] { rt->SetTime(&now); }, nothing},
      {"UnloadImage", TPL_CALLBACK, nothing, [&] { BS()->UnloadImage(nullptr); }, nothing},
      {"Exit", TPL_CALLBACK, nothing, [&] { BS()->Exit(nullptr, EFI_SUCCESS, 0, nullptr); }, nothing},
      {"LoadImage", TPL_APPLICATION, nothing,
       [&] {
         // With neither a device path nor a source buffer there is no image to load; the row is
         // about the level alone.
         EFI_HANDLE image = nullptr;
         BS()->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &image);
       },
       nothing},
      {"WaitForEvent", TPL_APPLICATION,
       [&] {
         // Signalled before the call, so that WaitForEvent returns at once. Waiting consumes the
         // signal, hence a new event for each of the two levels.
         makeEvent();
         BS()->SignalEvent(event);
       },
       [&] {
         UINTN index = 0;
         BS()->WaitForEvent(1, &event, &index);
       },
       closeEvent},
  };
  for (const Row& row : rows) {
    // A TPL_APPLICATION row runs at 4 and then 8, a TPL_NOTIFY row at 16 and then 31.
    for (EFI_TPL level : {row.highest, LevelAbove(row.highest)}) {
      SCOPED_TRACE(std::string(row.service) + " at " + std::to_string(level));
      row.before();
      EFI_TPL old = BS()->RaiseTPL(level);
      row.call();
      // The level drops before the cleanup, whose own services would otherwise be faults at the
      // higher level.
      BS()->RestoreTPL(old);
      row.after();
      // Taken after the cleanup, so a fault in before or after also fails the quiet pass. The
      // following row expects an empty list, so nothing may be carried over.
      std::vector<std::string> faults = TakeFaults();
      if (level == row.highest) {
        EXPECT_TRUE(faults.empty()) << faults.front();
      } else {
        // Stops the test here, because front() on an empty vector is undefined.
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults.front().find(row.service), std::string::npos) << faults.front();
      }
      EXPECT_EQ(machine.CurrentTpl(), TPL_APPLICATION);
    }
  }
  // Succeeds only if the original widget is still installed, so no row may remove or replace it
  // for good.
  EXPECT_EQ(BS()->UninstallProtocolInterface(handle, &kWidgetGuid, &widget), EFI_SUCCESS);
}

}  // namespace
}  // namespace zkemu
