// The embedded recovery device's boot-order repair, run by the recovery driver booted in
// unattended mode when the platform installs BootOrderRepairTrigger: which records it rewrites,
// how, and which lookup decides what lies on the device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/testing/BootFixture.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zk::recovery {
namespace {

using zktest::Bytes;

// Non-volatile (1), boot-service (2) and runtime access (4) added together.
constexpr uint32_t kNvBsRt = 7;
// The test body gives A1, A2 and A3 a path on the device, X and Y the machine's own disk and P a
// path under PCI 0x1D. M gets no Boot#### variable at all, so a record can name an option that
// does not exist.
constexpr uint16_t A1 = 0xA1, A2 = 0xA2, A3 = 0xA3, X = 0x10, Y = 0x20, M = 0x4D, P = 0xB0;

// On the embedded device by its PCI location (device 0x14, function 0, the stand-in's default).
const Bytes kOnDevice = zktest::Path(
    {zktest::AcpiNode(), zktest::PciNode(0x14, 0), zktest::UsbNode(1), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
// Elsewhere: the machine's own disk.
const Bytes kOwnDisk = zktest::Path({zktest::AcpiNode(), zktest::PciNode(0x17, 0), zktest::SataNode()});
// Under the device path the path protocol gives when configured with pci-path [[0x1D, 0]].
const Bytes kUnderDevicePath = zktest::Path({zktest::AcpiNode(), zktest::PciNode(0x1D, 0), zktest::SataNode()});

struct Case {
  const char* name;
  const char* device;  // settings of the embedded-recovery-device stand-in, nullptr: absent
  std::vector<uint16_t> numbers;
  // Compared only when size and entryCount keep their defaults; the other cases compare raw bytes
  // and leave this list empty.
  std::vector<uint16_t> expected;
  bool rewritten;
  uint8_t repairDisabled = 0;
  size_t size = sizeof(UefiBootOrderRecord);
  uint16_t entryCount = 0;  // 0: as many as numbers
  // Set to false to demand that GetLocation was not called. True demands nothing, so it does not
  // prove that a call took place.
  bool locationAsked = true;
};

// The constructor names the driver and turns unattended mode on. A test then adds its services and
// variables and calls Boot() last, since the repair runs during the boot.
class BootOrderRepair : public zkemu::testing::BootFixture, public ::testing::WithParamInterface<Case> {
 protected:
  BootOrderRepair() {
    plan.drivers = {"RecoveryAgentDxe"};
    AddService("unattended-mode");
  }

  void Option(uint16_t number, const Bytes& path) {
    const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string text = u"Boot";
    // Takes the digits from the highest down, so 0xA1 gives 0, 0, A, 1 and the name Boot00A1.
    for (int shift = 12; shift >= 0; shift -= 4) {
      text += hex[(number >> shift) & 0xF];
    }
    SetVariable(text, gEfiGlobalVariableGuid, kNvBsRt, zktest::OptionBytes(1, u"option", path, {}, true, 0));
  }

  // The entries are all enabled and the menu order is simply 1, 2, 3 and so on. A non-zero
  // entryCount replaces the real count, which is how a record can claim 26 entries while holding
  // two.
  Bytes Record(const std::vector<uint16_t>& numbers, uint8_t repairDisabled, uint16_t entryCount) {
    UefiBootOrderRecord r{};
    r.EntryCount = entryCount != 0 ? entryCount : static_cast<uint16_t>(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      r.OptionNumbers[i] = numbers[i];
      r.OrderIndex[i] = static_cast<uint8_t>(i + 1);
      r.EntryEnabled[i] = 1;
    }
    r.RepairDisabled = repairDisabled;
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(b, b + sizeof r);
  }

  std::vector<uint16_t> StoredNumbers() {
    auto v = Variable(kUefiBootOrderName, gZkVendorVariableGuid);
    std::vector<uint16_t> out;
    // An absent or short record gives an empty list, since copying a whole record out of fewer
    // bytes would read past their end.
    if (!v || v->data.size() < sizeof(UefiBootOrderRecord)) {
      return out;
    }
    UefiBootOrderRecord r;
    std::memcpy(&r, v->data.data(), sizeof r);
    // The count comes from stored data, so the array size bounds the loop too.
    for (size_t i = 0; i < r.EntryCount && i < kUefiBootOrderEntries; ++i) {
      out.push_back(r.OptionNumbers[i]);
    }
    return out;
  }

  // Counts the trace events on the record other than reads. The variable a test plants itself is
  // not among them, as the cases that expect 0 show. A rewrite with identical bytes would count,
  // which a comparison of contents alone would miss.
  size_t RecordWrites() {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Variable)) {
      n += e.fields.count("name") != 0 && e.fields.at("name") == "ZK_UefiBootOrder" && e.fields.at("action") != "get";
    }
    return n;
  }

  size_t LocationCalls() {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : Calls("embedded-recovery-device")) {
      n += e.fields.count("operation") != 0 && e.fields.at("operation") == "GetLocation";
    }
    return n;
  }
};

TEST_P(BootOrderRepair, Case) {
  const Case& c = GetParam();
  if (c.device != nullptr) {
    AddService("embedded-recovery-device", c.device);
  }
  AddService("boot-order-repair-trigger", "{install-at: end-of-dxe}");
  const std::map<uint16_t, const Bytes*> paths = {{A1, &kOnDevice}, {A2, &kOnDevice}, {A3, &kOnDevice},
                                                  {X, &kOwnDisk},   {Y, &kOwnDisk},   {P, &kUnderDevicePath}};
  for (uint16_t n : c.numbers) {
    if (auto it = paths.find(n); it != paths.end()) {
      Option(n, *it->second);
    }
  }
  Bytes record = Record(c.numbers, c.repairDisabled, c.entryCount);
  // 103 cuts off the last byte and 105 adds a zero byte, so these records differ from a valid one
  // in length alone.
  record.resize(c.size);
  SetVariable(kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, record);

  Boot();
  EXPECT_EQ(RecordWrites(), c.rewritten ? 1u : 0u);
  // StoredNumbers cannot read a short record and cuts a count that is too high, so for those cases
  // the raw bytes are compared instead.
  if (c.size == sizeof(UefiBootOrderRecord) && c.entryCount == 0) {
    EXPECT_EQ(StoredNumbers(), c.expected);
  } else {
    EXPECT_EQ(Variable(kUefiBootOrderName, gZkVendorVariableGuid)->data, record);
  }
  if (c.device != nullptr && !c.locationAsked) {
    EXPECT_EQ(LocationCalls(), 0u);
  }
}

constexpr const char* kByLocation = "{}";
constexpr const char* kByPath = "{pci-path: [[0x1D, 0]]}";
constexpr const char* kPathFails = "{pci-path: [[0x1D, 0]], path-status: EFI_NOT_FOUND}";

// Options on the device move behind the others and both groups keep their own order: A1, X, A2, Y
// becomes X, Y, A1, A2. A missing option counts as not on the device, so A1, M becomes M, A1. An
// order that is already right is not written again. The names become test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Records, BootOrderRepair,
    ::testing::Values(Case{"DeviceOptionsGoLastInOrder", kByLocation, {A1, X, A2, Y}, {X, Y, A1, A2}, true},
                      Case{"AllOnTheDevice", kByLocation, {A1, A2, A3}, {A1, A2, A3}, false},
                      Case{"NoneOnTheDevice", kByLocation, {X, Y}, {X, Y}, false},
                      Case{"RepairDisabled", kByLocation, {A1, X}, {A1, X}, false, 1},
                      Case{"OneEntry", kByLocation, {A1}, {A1}, false},
                      Case{"MissingOptionMovesAhead", kByLocation, {A1, M}, {M, A1}, true},
                      Case{"MissingOptionFirstStays", kByLocation, {M, A1}, {M, A1}, false},
                      // The option at the PCI location is not under the device path: only P moves.
                      Case{"DevicePathDecidesAlone", kByPath, {P, X, A1}, {X, A1, P}, true, 0, 104, 0, false},
                      Case{"FailedDevicePathFallsBackToLocation", kPathFails, {A1, P, X}, {P, X, A1}, true},
                      Case{"NoEmbeddedDevice", nullptr, {A1, X}, {A1, X}, false},
                      Case{"ShortRecordLeftAlone", kByLocation, {A1, X}, {}, false, 0, 103},
                      Case{"LongRecordLeftAlone", kByLocation, {A1, X}, {}, false, 0, 105},
                      Case{"EntryCountAbove25LeftAlone", kByLocation, {A1, X}, {}, false, 0, 104, 26}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Gives plain TEST_F tests the same helpers in a suite of their own. They have no parameter, so
// GetParam() must not be called in them.
class BootOrderRepairTrigger : public BootOrderRepair {};

TEST_F(BootOrderRepairTrigger, EveryInstallationRepairsAgain) {
  AddService("embedded-recovery-device", kByLocation);
  AddService("boot-order-repair-trigger", "{install-at: end-of-dxe}");
  for (uint16_t n : {A1, A2}) {
    Option(n, kOnDevice);
  }
  for (uint16_t n : {X, Y}) {
    Option(n, kOwnDisk);
  }
  SetVariable(kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, Record({A1, X}, 0, 0));
  Boot();
  EXPECT_EQ(StoredNumbers(), (std::vector<uint16_t>{X, A1}));

  // Setup put a device option first again; the platform asks once more.
  SetVariable(kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, Record({A2, Y, A1}, 0, 0));
  // A null handle asks for a new one, which makes this a second installation beside the one made
  // during the boot. The static marker keeps the interface pointer valid after the test returns.
  EFI_HANDLE handle = nullptr;
  static uint64_t marker = 0;
  ASSERT_EQ(machine.InstallProtocol(&handle, gBootOrderRepairTriggerGuid, &marker), EFI_SUCCESS);
  EXPECT_EQ(StoredNumbers(), (std::vector<uint16_t>{Y, A2, A1}));
  EXPECT_EQ(RecordWrites(), 2u);
}

// An option's enabled flag and the boot-menu places that name it move with the option.
TEST_F(BootOrderRepairTrigger, EnabledFlagsAndOrderIndexFollowTheMovedOptions) {
  AddService("embedded-recovery-device", kByLocation);
  AddService("boot-order-repair-trigger", "{install-at: end-of-dxe}");
  Option(A1, kOnDevice);
  Option(A2, kOnDevice);
  Option(X, kOwnDisk);
  Option(Y, kOwnDisk);
  // 00A1 0010 00A2(off) 0020, the menu listing them 0020, 00A1, 0010, 00A2.
  UefiBootOrderRecord r{};
  r.EntryCount = 4;
  const uint16_t numbers[] = {A1, X, A2, Y};
  const uint8_t enabled[] = {1, 1, 0, 1};
  // Each value is a position in numbers, counted from 1, so {4, 1, 2, 3} reads Y, A1, X, A2.
  const uint8_t order[] = {4, 1, 2, 3};
  for (size_t i = 0; i < 4; ++i) {
    r.OptionNumbers[i] = numbers[i];
    r.EntryEnabled[i] = enabled[i];
    r.OrderIndex[i] = order[i];
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  SetVariable(kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, Bytes(b, b + sizeof r));
  Boot();

  auto stored = Variable(kUefiBootOrderName, gZkVendorVariableGuid);
  ASSERT_TRUE(stored && stored->data.size() == sizeof(UefiBootOrderRecord));
  UefiBootOrderRecord after;
  std::memcpy(&after, stored->data.data(), sizeof after);
  // 0010 0020 00A1 00A2(off); the menu still lists 0020, 00A1, 0010, 00A2.
  EXPECT_EQ(StoredNumbers(), (std::vector<uint16_t>{X, Y, A1, A2}));
  EXPECT_EQ(std::vector<uint8_t>(after.EntryEnabled, after.EntryEnabled + 4), (std::vector<uint8_t>{1, 1, 1, 0}));
  // X moves from position 2 to 1, Y from 4 to 2, A1 from 1 to 3 and A2 from 3 to 4, which turns
  // {4, 1, 2, 3} into {2, 3, 1, 4}. The fifth value checks that the first unused slot stays 0.
  EXPECT_EQ(std::vector<uint8_t>(after.OrderIndex, after.OrderIndex + 5), (std::vector<uint8_t>{2, 3, 1, 4, 0}));
  EXPECT_EQ(RecordWrites(), 1u);
}

TEST_F(BootOrderRepairTrigger, NotArmedOutsideUnattendedMode) {
  // Undoes what the fixture's constructor added. The rest is a setup that is repaired to X, A1 in
  // unattended mode, so the mode alone accounts for the untouched record.
  RemoveService("unattended-mode");
  AddService("embedded-recovery-device", kByLocation);
  AddService("boot-order-repair-trigger", "{install-at: end-of-dxe}");
  Option(A1, kOnDevice);
  Option(X, kOwnDisk);
  SetVariable(kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, Record({A1, X}, 0, 0));
  Boot();
  EXPECT_EQ(StoredNumbers(), (std::vector<uint16_t>{A1, X}));
  EXPECT_EQ(RecordWrites(), 0u);
}

}  // namespace
}  // namespace zk::recovery
