// Boot options over the emulator's variable store: listing BootOrder (and what it removes),
// writing options, finding numbers, deletion with the ZK_UefiBootOrder renumbering, and the
// maker's cached settings. The load-option code runs in its probe module, loaded fresh into each
// test's machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/RecoveryLoadOptionProbe.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zk::recovery {
namespace {

using zktest::Bytes;

// The same set serves the variables the tests plant and the check on a written option, so a write
// that dropped one of the three flags would show as a mismatch.
constexpr uint32_t kNvBsRtAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// BootOrder, DriverOrder and BootNext hold bare little-endian 16-bit numbers without a count, so
// Order({1, 3}) is the bytes 01 00 03 00, and a single number makes a BootNext value.
Bytes Order(std::vector<uint16_t> numbers) {
  Bytes out;
  for (uint16_t n : numbers) {
    zktest::AppendLe16(out, n);
  }
  return out;
}

// Builds the whole record, zero past the given entries, so comparing bytes also checks that
// vacated slots were cleared. The order list holds 1-based positions in numbers, not option
// numbers: numbers {5, 6} with order {2, 1} list option 6 first, then 5. Lengths are not checked
// here, so the three lists must fit the record's arrays.
Bytes UefiBootOrder(std::vector<uint16_t> numbers, std::vector<uint8_t> order, std::vector<uint8_t> enabled) {
  UefiBootOrderRecord r{};
  r.EntryCount = static_cast<UINT16>(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    r.OptionNumbers[i] = numbers[i];
  }
  // The order list is copied by its own length and may be longer than numbers, which lets an
  // expected value such as {2, 1, 0} spell out the cleared slot.
  std::memcpy(r.OrderIndex, order.data(), order.size());
  std::memcpy(r.EntryEnabled, enabled.data(), enabled.size());
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(b, b + sizeof(r));
}

// Put and PutOption write straight into the emulator's store and Stored reads it back, so a test
// can compare what the probe left behind without going through the code under test.
class BootOptions : public zk::testing::ProbeFixture<RecoveryLoadOptionProbeProtocol> {
 protected:
  BootOptions() : ProbeFixture("RecoveryLoadOptionProbe", gRecoveryLoadOptionProbeProtocolGuid) {}

  void Put(const std::u16string& name, Bytes data, const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    SetVariable(name, guid, kNvBsRtAttributes, std::move(data));
  }
  // The stored option has attributes 1, no optional data and a trailer whose flags are 0. Options
  // made here share kPath, so their descriptions are what tells them apart.
  void PutOption(uint16_t number, const std::u16string& description) {
    CHAR16 name[kOptionNameChars];
    FormatOptionName(number, kLoadOptionTypeBoot, name);
    Put(name, zktest::OptionBytes(1, description, kPath, {}, true, 0));
  }
  // An absent variable reads as empty bytes, so a comparison with non-empty expected bytes fails
  // cleanly instead of dereferencing nothing.
  Bytes Stored(const std::u16string& name, const EFI_GUID& guid = gEfiGlobalVariableGuid) const {
    auto v = Variable(name, guid);
    return v ? v->data : Bytes{};
  }

  const Bytes kPath = zktest::Path({zktest::PciNode(0x17, 0), zktest::SataNode(), zktest::FileNode(u"\\a.efi")});
};

TEST_F(BootOptions, ListingDropsMissingAndMalformedNumbersFromBothOrders) {
  struct Case {
    const char* name;
    bool present;
    bool malformed;
  };
  const Case cases[] = {{"Boot0002 missing", false, false}, {"Boot0002 malformed", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing edits both orders, so each case has to plant all of its variables again.
    PutOption(1, u"one");
    PutOption(3, u"three");
    machine.variables().Remove(u"Boot0002", gEfiGlobalVariableGuid);
    if (c.present) {
      Bytes bad = zktest::OptionBytes(1, u"two", kPath);
      // The length follows the 4-byte attributes, so bytes 4 and 5 are its low and high halves.
      // The variable exists and can be read, but its contents do not form a valid option.
      bad[4] = 0;  // FilePathListLength 0
      bad[5] = 0;
      Put(u"Boot0002", bad);
    }
    Put(u"BootOrder", Order({1, 2, 3}));
    Put(kUefiBootOrderName, UefiBootOrder({1, 2, 3}, {2, 3, 1}, {1, 0, 1}), gZkVendorVariableGuid);

    UINTN count = 0;
    LoadOption* options = Probe().GetBootOptions(&count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(options[0].OptionNumber, 1u);
    EXPECT_EQ(options[1].OptionNumber, 3u);
    EXPECT_EQ(std::u16string(options[1].Description), u"three");
    Probe().FreeLoadOptions(options, count);

    EXPECT_EQ(Stored(u"BootOrder"), Order({1, 3}));
    // Option 2 sat at position 2, so order {2, 3, 1} loses its 2 and the old position 3 becomes 2,
    // giving {2, 1, 0}. The enabled flags {1, 0, 1} lose the middle one, which belonged to option
    // 2.
    EXPECT_EQ(Stored(kUefiBootOrderName, gZkVendorVariableGuid), UefiBootOrder({1, 3}, {2, 1, 0}, {1, 1}));
  }
}

// An option that could not be loaded for lack of memory must not be taken for a missing or
// malformed one, or a passing shortage would erase good entries from both orders.
TEST_F(BootOptions, ListingThatRunsOutOfMemoryRemovesNothing) {
  PutOption(1, u"one");
  PutOption(3, u"three");
  Put(u"BootOrder", Order({1, 3}));
  const Bytes record = UefiBootOrder({1, 3}, {1, 2}, {1, 1});
  Put(kUefiBootOrderName, record, gZkVendorVariableGuid);
  // Fail each allocation in turn: the listing is whole or empty, and nothing is removed.
  uint64_t failedListings = 0;
  bool lastWhole = false;
  for (uint64_t nth = 1; nth <= 16; ++nth) {
    SCOPED_TRACE(nth);
    machine.FailAllocation(nth);
    // The odd starting value shows whether a failed listing really sets the count to 0 rather than
    // leaving it alone.
    UINTN count = 99;
    LoadOption* options = Probe().GetBootOptions(&count);
    // Zero turns the injected failure off, so that it cannot strike the frees and reads that
    // follow.
    machine.FailAllocation(0);
    EXPECT_TRUE((options == nullptr && count == 0) || count == 2);
    failedListings += options == nullptr;
    // The value left by the last round matters: a whole listing at nth = 16 means the listing
    // finished without reaching a sixteenth allocation, so the earlier rounds covered all of its
    // allocations.
    lastWhole = options != nullptr;
    if (options != nullptr) {
      Probe().FreeLoadOptions(options, count);
    }
    EXPECT_EQ(Stored(u"BootOrder"), Order({1, 3}));
    EXPECT_EQ(Stored(kUefiBootOrderName, gZkVendorVariableGuid), record);
  }
  EXPECT_GT(failedListings, 0u) << "no failed allocation reached the listing";
  EXPECT_TRUE(lastWhole) << "the listing makes more allocations than the loop fails";
}

TEST_F(BootOptions, NoBootOrderListsNothing) {
  PutOption(1, u"one");
  // Starts at a value other than 0, so the check below proves that the count was written.
  UINTN count = 7;
  EXPECT_EQ(Probe().GetBootOptions(&count), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(BootOptions, WrittenOptionReadsBackWithItsTrailer) {
  LoadOption option{};
  const UINT8 data[3] = {0xAA, 0xBB, 0xCC};
  // The first trailer field carries the option flags: 0x48 goes in here, ends the stored bytes and
  // comes back as OptionFlags.
  const OptionTrailer trailer{0x48, kOptionTrailerTag};
  ASSERT_EQ(Probe().InitializeLoadOption(&option, 0x1F, kLoadOptionTypeDriver, 1, u"drv", zktest::AsPath(kPath), data,
                                         3, &trailer),
            EFI_SUCCESS);
  ASSERT_EQ(Probe().WriteLoadOptionVariable(&option), EFI_SUCCESS);
  // The number is written as four uppercase hexadecimal digits after the type's prefix, so 0x1F of
  // the driver type becomes Driver001F.
  auto stored = Variable(u"Driver001F", gEfiGlobalVariableGuid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attributes, kNvBsRtAttributes);
  EXPECT_EQ(stored->data, zktest::OptionBytes(1, u"drv", kPath, {0xAA, 0xBB, 0xCC}, true, 0x48));

  LoadOption read{};
  ASSERT_EQ(Probe().ReadLoadOptionVariable(u"Driver001F", &read), EFI_SUCCESS);
  EXPECT_EQ(read.OptionNumber, 0x1Fu);
  EXPECT_EQ(read.OptionType, kLoadOptionTypeDriver);
  EXPECT_EQ(read.OptionFlags, 0x48u);
  EXPECT_TRUE(LoadOptionsEqual(option, read, true));
  Probe().FreeLoadOption(&read);

  // Refused before anything is written.
  const LoadOption valid = option;
  // These copies are shallow and share their pointers with option. Only option is freed, after the
  // last copy has been used; freeing a copy as well would release the same memory twice.
  LoadOption bad = valid;
  bad.OptionNumber = kUnassignedOptionNumber;
  EXPECT_EQ(Probe().WriteLoadOptionVariable(&bad), EFI_INVALID_PARAMETER);
  bad = valid;
  bad.OptionType = 2;
  EXPECT_EQ(Probe().WriteLoadOptionVariable(&bad), EFI_INVALID_PARAMETER);
  bad = valid;
  bad.FilePath = nullptr;
  EXPECT_EQ(Probe().WriteLoadOptionVariable(&bad), EFI_INVALID_PARAMETER);
  Probe().FreeLoadOption(&option);

  EXPECT_EQ(Probe().ReadLoadOptionVariable(u"Boot0042", &read), EFI_NOT_FOUND);
}

TEST_F(BootOptions, FindingANumber) {
  PutOption(1, u"one");
  PutOption(4, u"four");
  // Boot0006 exists but stays out of BootOrder, which separates the lookup by the option's own
  // number from the search through the listed ones.
  PutOption(6, u"six, not in BootOrder");
  Put(u"BootOrder", Order({1, 4}));
  struct Case {
    const char* name;
    UINT64 number;
    const CHAR16* description;
    UINT32 type;
    UINT64 found;
  };
  // The option's own number is tried first, by comparing it with the Boot#### of that number, and
  // the type plays no part there: a driver option numbered 6 still matches Boot0006. If that
  // fails, the numbers in BootOrder are searched and the type must agree. Number 1 with
  // description "four" differs from Boot0001, so the search goes on and finds 4.
  const Case cases[] = {
      {"own number matches", 4, u"four", kLoadOptionTypeBoot, 4},
      {"unassigned, found by search", kUnassignedOptionNumber, u"four", kLoadOptionTypeBoot, 4},
      {"wrong number, found by search", 1, u"four", kLoadOptionTypeBoot, 4},
      {"only in Boot####", kUnassignedOptionNumber, u"six, not in BootOrder", kLoadOptionTypeBoot,
       kUnassignedOptionNumber},
      {"own number, any type", 6, u"six, not in BootOrder", kLoadOptionTypeDriver, 6},
      {"search compares the type", kUnassignedOptionNumber, u"one", kLoadOptionTypeDriver, kUnassignedOptionNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOption option{};
    const OptionTrailer trailer{0, kOptionTrailerTag};
    // The attributes given here are 0 while the stored options have 1, so the matches expected
    // above also show that attributes are not compared.
    ASSERT_EQ(Probe().InitializeLoadOption(&option, c.number, c.type, 0, c.description, zktest::AsPath(kPath), nullptr,
                                           0, &trailer),
              EFI_SUCCESS);
    EXPECT_EQ(Probe().FindBootOptionNumber(&option), c.found);
    Probe().FreeLoadOption(&option);
  }
}

TEST_F(BootOptions, FreeNumberLooksAtBootOrderAndBootNextOnly) {
  UINT16 number = 0;
  ASSERT_EQ(Probe().GetFreeBootOptionNumber(&number), EFI_SUCCESS);
  EXPECT_EQ(number, 0);
  // Boot0003 exists but neither list names it. With 0 and 2 in BootOrder and 1 in BootNext, the
  // lowest number left is 3, so the result may name a variable that already exists.
  PutOption(3, u"unlisted");
  Put(u"BootOrder", Order({0, 2}));
  Put(u"BootNext", Order({1}));
  ASSERT_EQ(Probe().GetFreeBootOptionNumber(&number), EFI_SUCCESS);
  EXPECT_EQ(number, 3);
}

TEST_F(BootOptions, DeletionEditsOnlyWhatItMay) {
  const Bytes record = UefiBootOrder({5, 6}, {2, 1}, {1, 1});
  struct Case {
    const char* name;
    // Wider than an option number, so that 0x10000 can be passed; cut to 16 bits it would become 0
    // instead of being refused.
    UINT64 number;
    BOOLEAN driverOrder;
    Bytes uefiBootOrder;
    EFI_STATUS status;
    Bytes order;
    Bytes uefiBootOrderAfter;
  };
  Bytes longer = record;
  longer.push_back(0);
  Bytes tooMany = record;
  // EntryCount is the record's first field, in little-endian order, so this makes the count 26
  // while the size stays right.
  tooMany[0] = 26;
  // Deleting 6 removes position 2 from order {2, 1}, leaving {1, 0}. A record of the wrong size or
  // count is left byte for byte as it was, yet the deletion still succeeds because BootOrder
  // itself was edited.
  const Case cases[] = {
      {"boot number", 6, false, record, EFI_SUCCESS, Order({5}), UefiBootOrder({5}, {1, 0}, {1})},
      {"not listed", 7, false, record, EFI_NOT_FOUND, Order({5, 6}), record},
      {"above 0xFFFF", 0x10000, false, record, EFI_INVALID_PARAMETER, Order({5, 6}), record},
      {"driver number leaves the boot record", 6, true, record, EFI_SUCCESS, Order({5}), record},
      {"record larger than 104 bytes", 6, false, longer, EFI_SUCCESS, Order({5}), longer},
      {"record shorter than 104 bytes", 6, false, Bytes(record.begin(), record.end() - 1), EFI_SUCCESS, Order({5}),
       Bytes(record.begin(), record.end() - 1)},
      {"EntryCount above 25", 6, false, tooMany, EFI_SUCCESS, Order({5}), tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string orderName = c.driverOrder ? u"DriverOrder" : u"BootOrder";
    Put(orderName, Order({5, 6}));
    Put(kUefiBootOrderName, c.uefiBootOrder, gZkVendorVariableGuid);
    EXPECT_EQ(Probe().DeleteOptionNumber(c.number, c.driverOrder), c.status);
    EXPECT_EQ(Stored(orderName), c.order);
    EXPECT_EQ(Stored(kUefiBootOrderName, gZkVendorVariableGuid), c.uefiBootOrderAfter);
    // Clears the order for the next case, which may use the other variable, and leaves no
    // BootOrder for the check after the loop.
    machine.variables().Remove(orderName, gEfiGlobalVariableGuid);
  }
  EXPECT_EQ(Probe().DeleteOptionNumber(5, false), EFI_NOT_FOUND);  // no BootOrder at all
}

TEST_F(BootOptions, MakerSettingsAreKeptOnceBothRead) {
  MakerBootSettingsCache cache;
  EXPECT_EQ(Probe().MakerBootSettings(&cache), nullptr);
  const Bytes record = UefiBootOrder({2}, {1}, {0});
  Put(kUefiBootOrderName, record, gZkVendorVariableGuid);
  Put(kBootOptionsName, Bytes(5, 1), gZkVendorVariableGuid);  // too short to hold byte 5
  // The order record is good by now but the options are too short, so nothing is returned. The
  // failure is not remembered either: the same cache succeeds below once both variables fit.
  EXPECT_EQ(Probe().MakerBootSettings(&cache), nullptr);
  machine.variables().Remove(kBootOptionsName, gZkVendorVariableGuid);
  Put(kBootOptionsName, Bytes{1, 0, 0, 0, 0, 1}, gZkVendorVariableGuid);
  const MakerBootSettings* settings = Probe().MakerBootSettings(&cache);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->Options.UsbStorageBoot, 1);
  EXPECT_EQ(settings->Order.EntryEnabled[0], 0);

  // Changes later in the boot are not seen, even removal.
  machine.variables().Remove(kUefiBootOrderName, gZkVendorVariableGuid);
  machine.variables().Remove(kBootOptionsName, gZkVendorVariableGuid);
  // The same pointer comes back although both variables are gone, so the cache has to outlive
  // every use of the returned settings.
  ASSERT_EQ(Probe().MakerBootSettings(&cache), settings);
  EXPECT_EQ(settings->Options.UsbStorageBoot, 1);
}

TEST_F(BootOptions, MakerSettingsOfTheWrongShapeAreUnavailable) {
  const Bytes record = UefiBootOrder({2}, {1}, {1});
  Bytes tooMany = record;
  tooMany[0] = 26;
  struct Case {
    const char* name;
    Bytes order;
    Bytes options;
    bool available;
  };
  // The two variables follow different size rules: the order record must be exactly 104 bytes,
  // while the options need at least six and ignore the rest.
  const Case cases[] = {
      {"both as expected", record, Bytes{0, 0, 0, 0, 1, 1}, true},
      {"ZK_BootOptions longer: its first six bytes count", record, Bytes{0, 0, 0, 0, 1, 1, 9}, true},
      {"ZK_UefiBootOrder one byte short", Bytes(record.begin(), record.end() - 1), Bytes(6, 1), false},
      {"ZK_UefiBootOrder one byte long",
       [&] {
         Bytes b = record;
         b.push_back(0);
         return b;
       }(),
       Bytes(6, 1), false},
      {"EntryCount above 25", tooMany, Bytes(6, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kUefiBootOrderName, c.order, gZkVendorVariableGuid);
    Put(kBootOptionsName, c.options, gZkVendorVariableGuid);
    // A new cache for each case; a shared one would go on returning the first case's settings and
    // hide the later refusals.
    MakerBootSettingsCache cache;
    const MakerBootSettings* settings = Probe().MakerBootSettings(&cache);
    EXPECT_EQ(settings != nullptr, c.available);
    if (settings != nullptr) {
      EXPECT_EQ(settings->Options.CdRomBoot, 1);
      EXPECT_EQ(settings->Order.OptionNumbers[0], 2);
    }
    machine.variables().Remove(kUefiBootOrderName, gZkVendorVariableGuid);
    machine.variables().Remove(kBootOptionsName, gZkVendorVariableGuid);
  }
}

}  // namespace
}  // namespace zk::recovery
