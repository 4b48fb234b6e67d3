// The handle database as drivers rely on it: notifications on install, all-or-nothing multiple
// installation through the variadic table entry, the device-path prefix rule, and drivers that
// bind to controllers and are stopped when their controller's protocol goes.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

// Exercises the handle database through the boot services table as a driver would, and also
// directly on a HandleDatabase put together by hand. The widget and gadget protocols have plain
// ints as interfaces, which matter only by their address. BusDriver claims a widget and makes a
// child handle carrying a gadget, which LeafDriver can claim in turn, so connecting and
// disconnecting can be followed down two levels. The driver callbacks are static and find their
// object through self, so a test sets self before it connects anything. A handle vanishes with its
// last protocol, which is why validity is checked after uninstalls.
constexpr EFI_GUID kWidgetGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kGadgetGuid = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

// A device path of PCI nodes with the given device numbers.
std::vector<uint8_t> PciPath(std::initializer_list<uint8_t> devices) {
  std::vector<uint8_t> out;
  for (uint8_t d : devices) {
    // A PCI node is 6 bytes: type, subtype, length as two bytes with the low one first, function,
    // device. The function is 0 throughout, so nodes differ in their last byte only.
    out.insert(out.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, d});
  }
  // The end node adds 4 bytes, so PciPath({1, 2}) is 6 + 6 + 4 = 16 bytes long.
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}
// The result points into the vector's own storage. The vector must outlive the installed path and
// must not be resized meanwhile.
EFI_DEVICE_PATH_PROTOCOL* Dp(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// Counts across the whole process because the callback ignores its context; the fixture's
// constructor sets it back to 0 for each test.
int gNotified = 0;
void EFIAPI CountNotify(EFI_EVENT, void*) { ++gNotified; }

class HandleDatabaseTest : public testing::BootFixture {
 protected:
  HandleDatabaseTest() { gNotified = 0; }
  // A null handle asks for a new one, which is returned. Passing an existing handle adds the
  // protocol to it and returns the same handle.
  EFI_HANDLE Install(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(BS()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
};

TEST_F(HandleDatabaseTest, ProtocolNotifyFiresOncePerLaterInstallNeverAtRegistration) {
  int first = 1;
  Install(kWidgetGuid, &first);  // Installed before registration: never reported.
  EFI_EVENT event = nullptr;
  // The test runs at TPL_APPLICATION, below the event's level, so a notification has already run
  // when the install that caused it returns. That lets the test read gNotified straight away.
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
  void* key = nullptr;
  ASSERT_EQ(BS()->RegisterProtocolNotify(&kWidgetGuid, event, &key), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 0);
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof handle;
  // Registration starts an empty list: the instance installed earlier is not on it, although it
  // still exists.
  EXPECT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, key, &size, &handle), EFI_NOT_FOUND);

  int a = 2, b = 3, other = 4;
  EFI_HANDLE ha = Install(kWidgetGuid, &a);
  EXPECT_EQ(gNotified, 1);
  Install(kGadgetGuid, &other);  // Another protocol: no notification.
  EXPECT_EQ(gNotified, 1);
  EFI_HANDLE hb = Install(kWidgetGuid, &b);
  EXPECT_EQ(gNotified, 2);

  // Each new instance is handed out once, in installation order.
  size = sizeof handle;
  // A lookup by registration key returns one new handle and consumes it, so size needs room for
  // one handle only.
  ASSERT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, key, &size, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, ha);
  void* interface = nullptr;
  // The same key continues where LocateHandle stopped, so this yields the second new instance.
  // Both calls draw on one position, and the next lookup finds nothing.
  ASSERT_EQ(BS()->LocateProtocol(&kWidgetGuid, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &b);
  EXPECT_EQ(BS()->LocateProtocol(&kWidgetGuid, key, &interface), EFI_NOT_FOUND);
  (void)hb;

  // Without a key: the first instance installed; by protocol: all, in installation order.
  ASSERT_EQ(BS()->LocateProtocol(&kWidgetGuid, nullptr, &interface), EFI_SUCCESS);
  // A lookup without a key ignores what the registration has consumed and starts from the oldest
  // instance.
  EXPECT_EQ(interface, &first);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(BS()->LocateHandleBuffer(ByProtocol, &kWidgetGuid, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(handles[1], ha);
  EXPECT_EQ(handles[2], hb);
  // LocateHandleBuffer allocates the array from pool, and the caller has to free it.
  EXPECT_EQ(BS()->FreePool(handles), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, InstallMultipleIsAllOrNothing) {
  std::vector<uint8_t> taken = PciPath({1, 2});
  std::vector<uint8_t> fresh = PciPath({1, 3});
  std::vector<uint8_t> second = PciPath({1, 4});
  EFI_HANDLE owner = Install(gEfiDevicePathProtocolGuid, Dp(taken));
  int w = 1, g = 2;

  EFI_HANDLE dup = nullptr;
  // The widget is acceptable and comes first in the list; the device path, already installed on
  // owner, is what makes the call fail.
  EXPECT_EQ(
      BS()->InstallMultipleProtocolInterfaces(&dup, &kWidgetGuid, &w, &gEfiDevicePathProtocolGuid, Dp(taken), nullptr),
      EFI_ALREADY_STARTED);
  // The path {1, 4} is not installed anywhere, so the refusal is about owner getting a second
  // device path. The status differs from the EFI_INVALID_PARAMETER that a repeated ordinary
  // protocol gets below.
  EXPECT_EQ(BS()->InstallMultipleProtocolInterfaces(&owner, &gEfiDevicePathProtocolGuid, Dp(second), nullptr),
            EFI_ALREADY_STARTED);
  // The same protocol twice: the first copy is rolled back, no handle is left behind.
  EFI_HANDLE twice = nullptr;
  EXPECT_EQ(
      BS()->InstallMultipleProtocolInterfaces(&twice, &kWidgetGuid, &w, &kGadgetGuid, &g, &kWidgetGuid, &w, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(twice, nullptr);
  // This covers the first failed call as well: its widget must not have stayed behind on a handle
  // either.
  EXPECT_TRUE(machine.HandlesWith(kWidgetGuid).empty());
  EXPECT_TRUE(machine.HandlesWith(kGadgetGuid).empty());

  EFI_HANDLE ok = nullptr;
  ASSERT_EQ(
      BS()->InstallMultipleProtocolInterfaces(&ok, &kWidgetGuid, &w, &gEfiDevicePathProtocolGuid, Dp(fresh), nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(machine.FindInterface(ok, kWidgetGuid), &w);
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(BS()->ProtocolsPerHandle(ok, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // The protocols come back in the order they were installed. Only the array is freed, since the
  // GUID pointers in it do not belong to the caller.
  EXPECT_EQ(*guids[0], kWidgetGuid);
  EXPECT_EQ(*guids[1], gEfiDevicePathProtocolGuid);
  BS()->FreePool(guids);
  // Uninstalling a set with one pair that is not there removes nothing.
  EXPECT_EQ(BS()->UninstallMultipleProtocolInterfaces(ok, &kWidgetGuid, &w, &kGadgetGuid, &g, nullptr),
            EFI_INVALID_PARAMETER);
  // The widget pair was valid and stood first in the list, yet it is still installed because the
  // gadget pair failed.
  EXPECT_EQ(machine.FindInterface(ok, kWidgetGuid), &w);
  EXPECT_EQ(
      BS()->UninstallMultipleProtocolInterfaces(ok, &kWidgetGuid, &w, &gEfiDevicePathProtocolGuid, Dp(fresh), nullptr),
      EFI_SUCCESS);
  // Both protocols are gone, so the handle no longer exists.
  EXPECT_FALSE(machine.IsValidHandle(ok));
}

TEST_F(HandleDatabaseTest, RefusedUninstallKeepsTheProtocol) {
  int w = 0, replacement = 0;
  EFI_HANDLE h = Install(kWidgetGuid, &w);
  // The refusal is set per protocol GUID. The calls below pass the right interface and nobody has
  // the protocol open, so the refusal alone explains the denial.
  machine.RefuseUninstall(kWidgetGuid);
  EXPECT_EQ(BS()->UninstallProtocolInterface(h, &kWidgetGuid, &w), EFI_ACCESS_DENIED);
  // Reinstalling has to take the old interface out first, so it is refused too, and the lookup
  // below still finds w and not the replacement.
  EXPECT_EQ(BS()->ReinstallProtocolInterface(h, &kWidgetGuid, &w, &replacement), EFI_ACCESS_DENIED);
  EXPECT_EQ(machine.FindInterface(h, kWidgetGuid), &w);
  EXPECT_TRUE(TraceHas(TraceKind::Protocol, "refused: still in use"));
}

TEST_F(HandleDatabaseTest, LocateDevicePathTakesTheLongestWholeNodePrefix) {
  std::vector<uint8_t> p1 = PciPath({1});
  std::vector<uint8_t> p12 = PciPath({1, 2});
  std::vector<uint8_t> p123 = PciPath({1, 2, 3});
  int w = 0;
  EFI_HANDLE h1 = Install(gEfiDevicePathProtocolGuid, Dp(p1));
  EFI_HANDLE h12 = Install(gEfiDevicePathProtocolGuid, Dp(p12));
  EFI_HANDLE h123 = Install(gEfiDevicePathProtocolGuid, Dp(p123));
  // Only h1 and h12 get a widget. A search for the widget protocol must therefore pass over h123,
  // although its path is the longer match.
  Install(kWidgetGuid, &w, h1);
  Install(kWidgetGuid, &w, h12);

  struct Case {
    const char* name;
    const EFI_GUID* protocol;
    std::vector<uint8_t> search;
    EFI_STATUS status;
    EFI_HANDLE device;
    size_t remainingOffset;  // Bytes consumed from the search path.
  };
  // Offsets are multiples of the 6-byte node. In "branch", {1, 5} shares only its first node with
  // an installed path, so h1 is found and 6 bytes are consumed, leaving the path at the node for
  // device 5. In "exact", 18 bytes are consumed and only the end node remains.
  const Case cases[] = {
      {"exact", &gEfiDevicePathProtocolGuid, PciPath({1, 2, 3}), EFI_SUCCESS, h123, 18},
      {"longer", &gEfiDevicePathProtocolGuid, PciPath({1, 2, 3, 4}), EFI_SUCCESS, h123, 18},
      {"branch", &gEfiDevicePathProtocolGuid, PciPath({1, 5}), EFI_SUCCESS, h1, 6},
      {"protocol filters", &kWidgetGuid, PciPath({1, 2, 3, 4}), EFI_SUCCESS, h12, 12},
      {"no prefix", &gEfiDevicePathProtocolGuid, PciPath({7}), EFI_NOT_FOUND, nullptr, 0},
      {"protocol absent", &kGadgetGuid, PciPath({1}), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const and Dp needs bytes it may change, so the search runs on a copy. The offset
    // below is measured from the start of that same copy.
    std::vector<uint8_t> search = c.search;
    EFI_DEVICE_PATH_PROTOCOL* path = Dp(search);
    EFI_HANDLE device = nullptr;
    // path is input and output: on success it is moved past the matched nodes.
    EXPECT_EQ(BS()->LocateDevicePath(c.protocol, &path, &device), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(device, c.device);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(path) - search.data(), static_cast<ptrdiff_t>(c.remainingOffset));
    } else {
      EXPECT_EQ(path, Dp(search));  // Untouched on failure.
    }
  }
}

// A bus driver: manages controllers with a widget, opens it BY_DRIVER and makes one child that
// carries a gadget. It may be told to refuse to stop.
struct BusDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  // Holds the child of the latest start only; a test drives one bound controller at a time.
  EFI_HANDLE child = nullptr;
  int gadget = 0;
  int starts = 0;
  // Counts the calls that release the controller itself, not the earlier calls that only remove
  // children.
  int stops = 0;
  bool refuseStop = false;
  // The object the static callbacks work on. They get only the binding pointer, so a test must set
  // this before connecting.
  static BusDriver* self;

  // A test open asks only whether the widget is there. It returns no interface, hence the null
  // pointer, and leaves no open behind that would have to be closed.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    return EmulatedMachine::Current()->handles().OpenProtocol(controller, &kWidgetGuid, nullptr, This->DriverBindingHandle,
                                                    controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    HandleDatabase& m = EmulatedMachine::Current()->handles();
    void* widget = nullptr;
    // The BY_DRIVER open claims the controller. When it fails, the status goes straight back
    // before a child exists, so there is nothing to undo.
    EFI_STATUS s = m.OpenProtocol(controller, &kWidgetGuid, &widget, This->DriverBindingHandle, controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (s != EFI_SUCCESS) {
      return s;
    }
    // Without this a second start would try to add the gadget to the handle of the previous child
    // instead of making a new one.
    self->child = nullptr;
    m.InstallProtocolInterface(&self->child, &kGadgetGuid, EFI_NATIVE_INTERFACE, &self->gadget);
    // Records the new handle as a child of the controller. Through this entry the database knows
    // which children to connect in a recursive connect and which to hand to Stop.
    m.OpenProtocol(controller, &kWidgetGuid, &widget, This->DriverBindingHandle, self->child,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    ++self->starts;
    return EFI_SUCCESS;
  }
  // Stopping takes two calls: one with the list of children, which removes them, then one with no
  // children, which releases the controller. Only the second counts as a stop.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN children,
                                EFI_HANDLE* childList) {
    HandleDatabase& m = EmulatedMachine::Current()->handles();
    // Refuses before anything is changed, so the driver, its child and its opens stay complete and
    // a later stop can succeed.
    if (self->refuseStop) {
      return EFI_DEVICE_ERROR;
    }
    if (children > 0) {
      for (UINTN i = 0; i < children; ++i) {
        // The child's open is closed while the child is still a valid handle. The gadget is its
        // only protocol, so the uninstall that follows retires the handle.
        m.CloseProtocol(controller, &kWidgetGuid, This->DriverBindingHandle, childList[i]);
        m.UninstallProtocolInterface(childList[i], &kGadgetGuid, &self->gadget);
      }
      return EFI_SUCCESS;
    }
    ++self->stops;
    // Gives up the claim that Start made with BY_DRIVER; until then the widget counts as in use by
    // this driver.
    return m.CloseProtocol(controller, &kWidgetGuid, This->DriverBindingHandle, controller);
  }
};
BusDriver* BusDriver::self = nullptr;

TEST_F(HandleDatabaseTest, DriversBindAndAreStoppedWhenTheirProtocolGoes) {
  BusDriver driver;
  BusDriver::self = &driver;
  driver.binding = {BusDriver::Supported, BusDriver::Start, BusDriver::Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE image = machine.CreateHostImage("BusDriver");
  // One handle serves as both image and binding handle, and the callbacks pass it as the agent in
  // their opens and closes. The binding must be complete before it is installed, since installing
  // it offers the driver to ConnectController.
  driver.binding.ImageHandle = image;
  driver.binding.DriverBindingHandle = image;
  Install(gEfiDriverBindingProtocolGuid, &driver.binding, image);

  int widget = 0, replacement = 0;
  EFI_HANDLE controller = Install(kWidgetGuid, &widget);
  ASSERT_EQ(BS()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(driver.starts, 1);
  ASSERT_TRUE(machine.IsValidHandle(driver.child));
  // A second connect finds the controller taken by the same driver: nothing new starts.
  EXPECT_EQ(BS()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);

  // Open-information shows the driver and its child.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(BS()->OpenProtocolInformation(controller, &kWidgetGuid, &info, &count), EFI_SUCCESS);
  // One entry is the BY_DRIVER open of the controller, the other the BY_CHILD_CONTROLLER open for
  // the child. The test open in Supported adds none.
  EXPECT_EQ(count, 2u);
  BS()->FreePool(info);

  // Another agent cannot take it BY_DRIVER.
  EFI_HANDLE other = machine.CreateHostImage("Other");
  void* interface = nullptr;
  EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, other, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);

  // Reinstall stops the driver and starts it again on the new interface.
  ASSERT_EQ(BS()->ReinstallProtocolInterface(controller, &kWidgetGuid, &widget, &replacement), EFI_SUCCESS);
  // One stop although Stop ran twice, because the call that removed the child is not counted. The
  // second start has made a new child, which replaces the old one in driver.child.
  EXPECT_EQ(driver.stops, 1);
  EXPECT_EQ(driver.starts, 2);

  // A driver that will not stop keeps the protocol installed.
  driver.refuseStop = true;
  // The reinstall made replacement the current interface, so the uninstall has to name that one
  // and no longer widget.
  EXPECT_EQ(BS()->UninstallProtocolInterface(controller, &kWidgetGuid, &replacement), EFI_ACCESS_DENIED);
  EXPECT_EQ(machine.FindInterface(controller, kWidgetGuid), &replacement);
  driver.refuseStop = false;
  ASSERT_EQ(BS()->UninstallProtocolInterface(controller, &kWidgetGuid, &replacement), EFI_SUCCESS);
  EXPECT_EQ(driver.stops, 2);
  EXPECT_FALSE(machine.IsValidHandle(driver.child));
  // The widget was the controller's only protocol, so its handle goes too.
  EXPECT_FALSE(machine.IsValidHandle(controller));
}

TEST_F(HandleDatabaseTest, AnExclusiveOpenStopsTheDriverAndHoldsOffUninstall) {
  BusDriver driver;
  BusDriver::self = &driver;
  driver.binding = {BusDriver::Supported, BusDriver::Start, BusDriver::Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE image = machine.CreateHostImage("BusDriver");
  driver.binding.ImageHandle = image;
  driver.binding.DriverBindingHandle = image;
  Install(gEfiDriverBindingProtocolGuid, &driver.binding, image);
  int widget = 0;
  EFI_HANDLE controller = Install(kWidgetGuid, &widget);
  ASSERT_EQ(BS()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE app = machine.CreateHostImage("App");
  void* interface = nullptr;

  // A driver that will not stop keeps the controller.
  driver.refuseStop = true;
  // An exclusive open first has to get the BY_DRIVER holder to stop. When the driver refuses, the
  // open fails and the driver keeps its claim and its child.
  EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  driver.refuseStop = false;
  ASSERT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(driver.stops, 1);
  EXPECT_FALSE(machine.IsValidHandle(driver.child));
  // While it is held exclusively, no driver gets it and it cannot be uninstalled.
  EXPECT_EQ(BS()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Even the agent that holds the exclusive open cannot open it exclusively a second time.
  EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // No driver is bound any more. The application's exclusive open alone blocks the uninstall,
  // because an application has no Stop that could be called.
  EXPECT_EQ(BS()->UninstallProtocolInterface(controller, &kWidgetGuid, &widget), EFI_ACCESS_DENIED);
  // The close names the same agent and the same null controller as the open, since those identify
  // the entry to remove.
  ASSERT_EQ(BS()->CloseProtocol(controller, &kWidgetGuid, app, nullptr), EFI_SUCCESS);
  EXPECT_EQ(BS()->UninstallProtocolInterface(controller, &kWidgetGuid, &widget), EFI_SUCCESS);
  // Neither the failed connect nor the close of the exclusive open started the driver again.
  EXPECT_EQ(driver.starts, 1);
}

// A leaf driver for the bus driver's children: records the remaining path it was offered.
struct LeafDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  // One entry for each Supported call that found a gadget: the length of the first remaining node.
  std::vector<size_t> remainingSizes;  // 0 for NULL.
  static LeafDriver* self;
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL* remaining) {
    EFI_STATUS s = EmulatedMachine::Current()->handles().OpenProtocol(
        controller, &kGadgetGuid, nullptr, This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
    if (s == EFI_SUCCESS) {
      // For PciPath({9}) this would record 6, so a 0 can only mean that no path was passed.
      self->remainingSizes.push_back(remaining ? NodeLength(remaining) : 0);
    }
    return s;
  }
  // Claims the gadget of the bus driver's child. It creates no children of its own, so Stop
  // ignores the child list and only closes this open.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    void* gadget = nullptr;
    return EmulatedMachine::Current()->handles().OpenProtocol(controller, &kGadgetGuid, &gadget, This->DriverBindingHandle,
                                                    controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    return EmulatedMachine::Current()->handles().CloseProtocol(controller, &kGadgetGuid, This->DriverBindingHandle, controller);
  }
};
LeafDriver* LeafDriver::self = nullptr;

TEST_F(HandleDatabaseTest, RecursiveConnectReachesChildrenAndPassesTheRemainingPath) {
  BusDriver bus;
  BusDriver::self = &bus;
  LeafDriver leaf;
  LeafDriver::self = &leaf;
  EFI_HANDLE busImage = machine.CreateHostImage("Bus");
  EFI_HANDLE leafImage = machine.CreateHostImage("Leaf");
  bus.binding = {BusDriver::Supported, BusDriver::Start, BusDriver::Stop, 0x10, busImage, busImage};
  // The leaf driver has the higher version, so by version alone it would be tried before the bus
  // driver.
  leaf.binding = {LeafDriver::Supported, LeafDriver::Start, LeafDriver::Stop, 0x20, leafImage, leafImage};
  Install(gEfiDriverBindingProtocolGuid, &bus.binding, busImage);
  Install(gEfiDriverBindingProtocolGuid, &leaf.binding, leafImage);
  int widget = 0;

  EFI_HANDLE flat = Install(kWidgetGuid, &widget);
  ASSERT_EQ(BS()->ConnectController(flat, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(leaf.remainingSizes.empty());  // Not recursive: the child stays unconnected.
  // The bus driver has made its child, but no driver has claimed the child's gadget yet.
  EXPECT_TRUE(machine.HandlesWith(kGadgetGuid).size() == 1);
  // With neither a driver nor a child named, the disconnect stops whatever manages the controller,
  // and the child goes with it.
  EXPECT_EQ(BS()->DisconnectController(flat, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(machine.HandlesWith(kGadgetGuid).empty());

  // The caller's driver list goes first, whatever the versions say; recursion reaches the child.
  EFI_HANDLE controller = Install(kWidgetGuid, &widget);
  // The list of preferred drivers ends with a null handle.
  EFI_HANDLE order[] = {busImage, nullptr};
  std::vector<uint8_t> remaining = PciPath({9});
  ASSERT_EQ(BS()->ConnectController(controller, order, Dp(remaining), TRUE), EFI_SUCCESS);
  // The widget controller has no gadget, so the leaf driver turned it down without a record. The
  // single entry comes from the child.
  ASSERT_EQ(leaf.remainingSizes.size(), 1u);
  EXPECT_EQ(leaf.remainingSizes[0], 0u);  // Children are connected without the caller's path.
  void* unused = nullptr;
  EXPECT_EQ(BS()->OpenProtocol(bus.child, &kGadgetGuid, &unused, busImage, bus.child, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);  // Taken by the leaf driver.

  // Disconnecting the bus stops the leaf first (through the child's protocol going away).
  EXPECT_EQ(BS()->DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // The child can be gone only if the leaf driver gave up its claim, since a gadget still held by
  // a driver could not have been uninstalled.
  EXPECT_FALSE(machine.IsValidHandle(bus.child));
}

TEST_F(HandleDatabaseTest, LocateHandleSizeProtocolAndNoMatch) {
  int a = 1, b = 2;
  EFI_HANDLE ha = Install(kWidgetGuid, &a);
  EFI_HANDLE hb = Install(kWidgetGuid, &b);
  EFI_HANDLE found[2] = {};
  // Too small is told before a missing buffer.
  UINTN size = sizeof(EFI_HANDLE);
  // Room for one handle where two match: the call fails and stores the size needed, without
  // complaining about the null buffer.
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, &kWidgetGuid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof found);
  // size now holds the value the last call stored, which is large enough, so the missing buffer
  // becomes the error.
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, &kWidgetGuid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BS()->LocateHandle(ByProtocol, &kWidgetGuid, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], ha);
  EXPECT_EQ(found[1], hb);
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, nullptr, nullptr, &size, found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->LocateHandle(ByProtocol, &kWidgetGuid, nullptr, nullptr, found), EFI_INVALID_PARAMETER);

  // No match: EFI_NOT_FOUND and nothing for the caller to free.
  UINTN count = 7;
  EFI_HANDLE* buffer = found;  // Overwritten with NULL.
  // count and buffer start with values that are not zero, so the checks below prove that the call
  // overwrote them. The pool balance shows that no empty array was left allocated.
  int64_t delta = PoolDelta(
      [&] { EXPECT_EQ(BS()->LocateHandleBuffer(ByProtocol, &kGadgetGuid, nullptr, &count, &buffer), EFI_NOT_FOUND); });
  EXPECT_EQ(delta, 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(BS()->LocateHandleBuffer(ByProtocol, &kWidgetGuid, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, OpenProtocolAttributeRules) {
  int widget = 0;
  EFI_HANDLE controller = Install(kWidgetGuid, &widget);
  EFI_HANDLE a = machine.CreateHostImage("AgentA");
  EFI_HANDLE b = machine.CreateHostImage("AgentB");
  // A separate handle to stand for a child; the gadget is there only to bring the handle into
  // being.
  EFI_HANDLE child = Install(kGadgetGuid, &widget);
  struct Step {
    const char* name;
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    EFI_STATUS status;
  };
  // The steps run in this order on one controller and build on each other. "A again" and "B by
  // driver" are refused only because "A by driver" succeeded before them, and the first gets
  // EFI_ALREADY_STARTED because agent and controller are the same.
  const Step steps[] = {
      {"get protocol needs no agent", nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
      {"by driver needs a controller", a, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_INVALID_PARAMETER},
      {"unknown attributes", a, controller, 0x40, EFI_INVALID_PARAMETER},
      {"child on itself", a, controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, EFI_INVALID_PARAMETER},
      {"A by driver", a, controller, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS},
      {"A again", a, controller, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
      {"B by driver", b, controller, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
      {"A's child", a, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, EFI_SUCCESS},
      // A is no driver (no binding): it cannot be asked to stop, so exclusivity is refused.
      {"B exclusive", b, controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
      {"B may still look", b, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    void* interface = nullptr;
    EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, s.agent, s.controller, s.attributes), s.status);
  }
  // Removes only A's driver claim, which is why a second close finds nothing. The open for A's
  // child was made with another controller handle and stays.
  EXPECT_EQ(BS()->CloseProtocol(controller, &kWidgetGuid, a, controller), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseProtocol(controller, &kWidgetGuid, a, controller), EFI_NOT_FOUND);
  void* interface = nullptr;
  // What remains open are the child entry and plain lookups, and these do not stand in the way of
  // an exclusive driver open.
  EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, b, controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &widget);
  EXPECT_EQ(BS()->OpenProtocol(controller, &kWidgetGuid, &interface, a, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // The controller has no gadget, so the status is EFI_UNSUPPORTED and not a denial, and the
  // interface is cleared so that no old pointer survives.
  EXPECT_EQ(BS()->OpenProtocol(controller, &kGadgetGuid, &interface, a, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);
}


// The database as an object of its own, beside an event queue and memory of its own: what the
// machine relies on when it composes it.
class HandleDatabaseAlone : public ::testing::Test {
 protected:
  EmulatedMachine machine;  // Only where faults, the trace and names go.
  VirtualClock clock;
  // One counter shared by the event queue and the handle database, so events and handles are
  // numbered in a single sequence.
  BootOrdinals ordinals;
  EventQueue events{machine, clock, ordinals};
  MemoryPool memory{machine, events};
  // Each object takes references to those declared above it. The declaration order must stay,
  // because members are constructed in that order and destroyed in reverse.
  HandleDatabase handles{machine, events, memory, ordinals};
  int widget = 0;
};

TEST_F(HandleDatabaseAlone, ResetRetiresEveryHandleButKeepsTheRefusals) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(handles.InstallOne(&h, kWidgetGuid, &widget, true), EFI_SUCCESS);
  handles.RefuseUninstall(kWidgetGuid);
  // The name is built from the ordinal, and this is the first object numbered in the fixture.
  EXPECT_EQ(handles.HandleName(h), "#1");
  handles.Reset();
  // The counter lives outside the database, so the test starts it over itself, as between two
  // boots.
  ordinals = {};
  EXPECT_FALSE(handles.IsValidHandle(h));
  // Asking for the name of a retired handle gives a fixed word and is not reported as a fault, as
  // the last check confirms.
  EXPECT_EQ(handles.HandleName(h), "invalid");
  EXPECT_TRUE(handles.HandlesWith(kWidgetGuid).empty());

  EFI_HANDLE again = nullptr;
  ASSERT_EQ(handles.InstallOne(&again, kWidgetGuid, &widget, true), EFI_SUCCESS);
  EXPECT_EQ(handles.UninstallProtocolInterface(again, &kWidgetGuid, &widget), EFI_ACCESS_DENIED)
      << "refusals are the machine's, not one boot's";
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(HandleDatabaseAlone, OpensOfAnAgentAreListedAndClosedTogether) {
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE agent = nullptr;
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(handles.InstallOne(&controller, kWidgetGuid, &widget, true), EFI_SUCCESS);
  // An agent is just a handle here, so any protocol will do to create one. The three installs are
  // numbered 1, 2 and 3, which makes other "#3".
  ASSERT_EQ(handles.InstallOne(&agent, kGadgetGuid, &widget, true), EFI_SUCCESS);
  ASSERT_EQ(handles.InstallOne(&other, kGadgetGuid, &widget, true), EFI_SUCCESS);
  void* found = nullptr;
  ASSERT_EQ(handles.OpenProtocol(controller, &kWidgetGuid, &found, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(handles.OpenProtocol(controller, &kWidgetGuid, &found, other, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // Two opens exist, and leaving out those of other keeps the one made by agent.
  EXPECT_EQ(handles.OpensExceptBy(other).size(), 1u);
  handles.CloseOpensBy(agent);
  // A null agent leaves nobody out, so this lists every open that remains.
  const std::vector<std::string> left = handles.OpensExceptBy(nullptr);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("by #3"), std::string::npos) << left[0];
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(HandleDatabaseAlone, AClosedEventsRegistrationHearsOfNoLaterInstall) {
  // The queue and the database are linked only by this hook, so it must be set before the event is
  // closed. Without it the registration would outlive its event and collect the later install.
  events.onClose = [&](EventRecord* e) { handles.DropRegistrationsOf(e); };
  EFI_EVENT event = nullptr;
  // The event has no notification function; the registration is watched through its key instead.
  ASSERT_EQ(events.CreateEventEx(0, 0, nullptr, nullptr, nullptr, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(handles.RegisterProtocolNotify(&kWidgetGuid, event, &registration), EFI_SUCCESS);
  ASSERT_EQ(events.CloseEvent(event), EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(handles.InstallOne(&h, kWidgetGuid, &widget, true), EFI_SUCCESS);
  void* interface = nullptr;
  // The old key is used on purpose after the close: the widget is installed, yet nothing is found
  // through this registration.
  EXPECT_EQ(handles.LocateProtocol(&kWidgetGuid, registration, &interface), EFI_NOT_FOUND)
      << "the registration went with its event";
  EXPECT_TRUE(machine.Faults().empty());
}

}  // namespace
}  // namespace zkemu
