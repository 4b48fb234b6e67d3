// Load option bytes and the maker's boot-order record edits, checked without any service; the
// records, whose parts are pool copies, are filled and freed in a probe module on an emulated
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/lib/DevicePathLib.h"
#include "recovery/boot/LoadOptionFormat.h"
#include "tests/platform/Ucs2Text.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/RecoveryLoadOptionProbe.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zk::recovery {
namespace {

using zktest::Bytes;

// For tests that fill a LoadOption, since its parts come from the pool of the probe module. Tests
// that only parse bytes or edit boot-order records need no machine and use plain TEST.
class LoadOptionRecord : public zk::testing::ProbeFixture<RecoveryLoadOptionProbeProtocol> {
 protected:
  LoadOptionRecord() : ProbeFixture("RecoveryLoadOptionProbe", gRecoveryLoadOptionProbeProtocolGuid) {}
};

// Parses bytes into a record the way ReadLoadOptionVariable does, and writes it back.
struct RoundTrip {
  RecoveryLoadOptionProbeProtocol& probe;
  // Zeroed at the start because the destructor passes it to FreeLoadOption even when Read returned
  // early and filled nothing. A RoundTrip must not be copied, or two destructors would free the
  // same parts.
  LoadOption option{};
  ~RoundTrip() { probe.FreeLoadOption(&option); }

  EFI_STATUS Read(const Bytes& bytes) {
    LoadOptionView view{};
    const EFI_STATUS status = ParseLoadOptionBytes(ConstByteSpan(bytes.data(), bytes.size()), &view);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The description lies in the variable as raw bytes, so it is copied into CHAR16 storage
    // first. InitializeLoadOption gets no length for it, which is why DescriptionBytes has to
    // include the terminator.
    std::vector<CHAR16> description(view.DescriptionBytes / 2);
    std::memcpy(description.data(), view.Description, view.DescriptionBytes);
    // The option number 3 is not part of the variable's bytes and so does not show in what Write
    // returns. Without a trailer a null pointer is passed, which gives the record zero flags.
    return probe.InitializeLoadOption(&option, 3, kLoadOptionTypeBoot, view.Attributes, description.data(),
                                      view.FilePath, view.OptionalData, view.OptionalDataSize,
                                      view.HasTrailer ? &view.Trailer : nullptr);
  }
  Bytes Write() const {
    // The buffer has exactly the computed size, so this also tests LoadOptionVariableSize: too
    // small a size makes the build fail or the bytes differ, too large a one leaves extra zeros
    // that break the comparison.
    Bytes out(LoadOptionVariableSize(option));
    EXPECT_EQ(BuildLoadOptionBytes(option, ByteSpan(out.data(), out.size())), EFI_SUCCESS);
    return out;
  }
};

const Bytes kDiskPath = zktest::Path(
    {zktest::AcpiNode(), zktest::PciNode(0x17, 0), zktest::SataNode(), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});

TEST_F(LoadOptionRecord, TaggedOptionRoundTripsByteForByte) {
  const Bytes stored =
      zktest::OptionBytes(1, u"Windows Boot Manager", kDiskPath, {'W', 'I', 'N', 'D'}, true, 0x0800000C);
  RoundTrip t{Probe()};
  ASSERT_EQ(t.Read(stored), EFI_SUCCESS);
  EXPECT_EQ(t.option.OptionFlags, 0x0800000Cu);
  EXPECT_EQ(t.option.TrailerTag, kOptionTrailerTag);
  // The eight trailer bytes, flags and then tag, are taken off the end and not counted as optional
  // data, which leaves the four bytes of WIND.
  ASSERT_EQ(t.option.OptionalDataSize, 4u);
  EXPECT_EQ(std::memcmp(t.option.OptionalData, "WIND", 4), 0);
  EXPECT_EQ(t.Write(), stored);
}

TEST_F(LoadOptionRecord, UntaggedOptionKeepsItsTailAndGainsAZeroTrailer) {
  // Eight bytes that look like flags and a wrong tag are optional data of a plain load option.
  const Bytes tail = {1, 2, 3, 4, 0x49, 0x53, 0x4B, 0x5B};
  const Bytes stored = zktest::OptionBytes(1, u"USB", kDiskPath, tail);
  RoundTrip t{Probe()};
  ASSERT_EQ(t.Read(stored), EFI_SUCCESS);
  EXPECT_EQ(t.option.OptionFlags, 0u);
  EXPECT_EQ(t.option.TrailerTag, kOptionTrailerTag);
  ASSERT_EQ(t.option.OptionalDataSize, tail.size());
  EXPECT_EQ(Bytes(t.option.OptionalData, t.option.OptionalData + tail.size()), tail);

  // The rewritten variable is eight bytes longer than the stored one: flags of 0 and the right tag
  // go behind the untouched tail. Parsed again, those eight bytes are the trailer and the optional
  // data is still the same tail.
  Bytes expected = stored;
  zktest::AppendLe32(expected, 0);
  zktest::AppendLe32(expected, zktest::kTag);
  EXPECT_EQ(t.Write(), expected);
}

TEST(LoadOptionFormat, TrailerNeedsAllEightBytesBehindThePath) {
  // Only four bytes follow the path, and they are the tag: too short to be a trailer.
  Bytes stored = zktest::OptionBytes(1, u"", kDiskPath);
  zktest::AppendLe32(stored, zktest::kTag);
  LoadOptionView view{};
  ASSERT_EQ(ParseLoadOptionBytes(ConstByteSpan(stored.data(), stored.size()), &view), EFI_SUCCESS);
  EXPECT_FALSE(view.HasTrailer);
  // What is too short to be a trailer is not dropped but handed on as four bytes of optional data.
  EXPECT_EQ(view.OptionalDataSize, 4u);
  EXPECT_EQ(view.FilePathBytes, kDiskPath.size());

  // Exactly a trailer and nothing else: no optional data.
  stored = zktest::OptionBytes(1, u"", kDiskPath, {}, true, 7);
  ASSERT_EQ(ParseLoadOptionBytes(ConstByteSpan(stored.data(), stored.size()), &view), EFI_SUCCESS);
  EXPECT_TRUE(view.HasTrailer);
  EXPECT_EQ(view.Trailer.OptionFlags, 7u);
  // The pointer must be null when the size is 0, not just point at the trailer:
  // InitializeLoadOption refuses a data pointer with size 0, so RoundTrip::Read would fail on such
  // a variable.
  EXPECT_EQ(view.OptionalData, nullptr);
  EXPECT_EQ(view.OptionalDataSize, 0u);
}

// A valid variable, then one change that each validation rule must refuse.
TEST(LoadOptionFormat, EachValidationRuleRefusesItsCraftedVariable) {
  const Bytes path = zktest::Path({zktest::PciNode(0x1D, 0), zktest::UsbNode(3)});  // 6 + 6 + 4 bytes
  const Bytes baseline = zktest::OptionBytes(1, u"AB", path, {9, 9});
  // The 30 baseline bytes are: attributes 0 to 3, FilePathListLength 4 and 5, description 6 to 11,
  // PCI node 12 to 17, USB node 18 to 23, end node 24 to 27, optional data 28 and 29. In a node,
  // byte 0 is the type, byte 1 the subtype and bytes 2 and 3 the length. The changes below depend
  // on these offsets.
  const size_t pathAt = 6 + 6;  // after attributes, length and "AB\0"
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // Some traced changes: cutting to 10 bytes keeps "AB" but not its terminator. A
  // FilePathListLength of 14 ends the path at byte 26, in the middle of the end node. A length of
  // 40 in the USB node runs past the 10 path bytes left there. Turning the end node's type into a
  // media node keeps its length of 4, so the walk arrives at the end of the list without having
  // met an end node.
  const Case cases[] = {
      {"only the fixed header", [](Bytes& b) { b.resize(6); }},
      {"shorter than the fixed header", [](Bytes& b) { b.resize(3); }},
      {"description without terminator", [](Bytes& b) { b.resize(10); }},
      {"odd byte after unterminated description", [](Bytes& b) { b.resize(11); }},
      {"FilePathListLength zero", [](Bytes& b) { b[4] = 0, b[5] = 0; }},
      {"FilePathListLength beyond the data", [](Bytes& b) { b[4] = static_cast<uint8_t>(b.size()); }},
      {"node length zero", [=](Bytes& b) { b[pathAt + 2] = 0, b[pathAt + 3] = 0; }},
      {"node shorter than its header", [=](Bytes& b) { b[pathAt + 2] = 2; }},
      {"node running past FilePathListLength", [=](Bytes& b) { b[pathAt + 6 + 2] = 40; }},
      {"end node cut by FilePathListLength", [](Bytes& b) { b[4] = 14; }},
      {"only an end-of-instance node", [=](Bytes& b) { b[pathAt + 12 + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE; }},
      {"path without an end node", [=](Bytes& b) { b[pathAt + 12] = MEDIA_DEVICE_PATH; }},
  };
  LoadOptionView view{};
  // The unchanged variable has to parse first; otherwise the refusals below could come from the
  // baseline instead of from the one change under test.
  ASSERT_EQ(ParseLoadOptionBytes(ConstByteSpan(baseline.data(), baseline.size()), &view), EFI_SUCCESS);
  EXPECT_EQ(view.OptionalDataSize, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes crafted = baseline;
    c.change(crafted);
    EXPECT_EQ(ParseLoadOptionBytes(ConstByteSpan(crafted.data(), crafted.size()), &view), EFI_INVALID_PARAMETER);
  }
}

// Variables are outside input: random damage to a valid one is either refused or yields parts
// that lie inside the bytes (the buffer is exactly the variable, so an overread shows in ASan).
TEST(LoadOptionFormat, DamagedVariablesAreRefusedOrStayInBounds) {
  const Bytes baseline = zktest::OptionBytes(1, u"Disk", kDiskPath, {1, 2, 3}, true, 5);
  // The seed is fixed so that a failing round, whose number is in the message, comes up again with
  // the same bytes on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    Bytes damaged = baseline;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    }
    // The new length runs from 0 to the full size, both included, so empty input and damage
    // without a cut are covered as well.
    damaged.resize(random() % (damaged.size() + 1));
    LoadOptionView view{};
    if (EFI_ERROR(ParseLoadOptionBytes(ConstByteSpan(damaged.data(), damaged.size()), &view))) {
      continue;
    }
    const uint8_t* begin = damaged.data();
    const uint8_t* end = begin + damaged.size();
    const auto* path = reinterpret_cast<const uint8_t*>(view.FilePath);
    ASSERT_TRUE(view.Description >= begin && view.Description + view.DescriptionBytes <= end) << round;
    ASSERT_TRUE(path >= begin && path + view.FilePathBytes <= end) << round;
    // The limit is the path's own size, so the library must find the end node exactly where the
    // parser says the path stops, neither earlier nor later.
    ASSERT_EQ(DevicePathBytes(view.FilePath, view.FilePathBytes), view.FilePathBytes) << round;
    // With size 0 the pointer is null and cannot be compared with the buffer. Otherwise the data
    // must start at or behind the end of the path, so the two never overlap.
    if (view.OptionalDataSize != 0) {
      ASSERT_TRUE(view.OptionalData >= path + view.FilePathBytes && view.OptionalData + view.OptionalDataSize <= end)
          << round;
    }
  }
}

// The load-option code and the device-path library agree on what a path is, so an option lies
// on a device or not however its path came.
TEST(LoadOptionFormat, BothDevicePathValidatorsFollowOneRule) {
  const zktest::Bytes disk = zktest::Path({zktest::AcpiNode(), zktest::PciNode(0x17, 0), zktest::SataNode()});
  // The last 4 bytes are the end node; they are cut off here and for instanceEnd so that another
  // ending can be put in their place.
  zktest::Bytes longEnd(disk.begin(), disk.end() - 4);
  zktest::Append(longEnd, zktest::Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0, 0}));
  zktest::Bytes shortNode = disk;
  shortNode[2] = 3;  // the first node claims less than its header
  zktest::Bytes instanceEnd(disk.begin(), disk.end() - 4);
  zktest::Append(instanceEnd, zktest::Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}));
  // The end-of-instance node only separates: the walk goes on behind it and needs this final end
  // node. The path is then valid, and its size includes both end nodes.
  zktest::Append(instanceEnd, zktest::EndNode());
  struct Case {
    const char* name;
    const zktest::Bytes* path;
    UINTN limit;
    bool valid;
  } cases[] = {
      {"well formed", &disk, disk.size(), true},
      {"end node of 6 bytes", &longEnd, longEnd.size(), false},
      {"node shorter than its header", &shortNode, shortNode.size(), false},
      {"end beyond the limit", &disk, disk.size() - 1, false},
      {"two instances", &instanceEnd, instanceEnd.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* path = zktest::AsPath(*c.path);
    EXPECT_EQ(IsDevicePathValid(path, c.limit), c.valid);
    // An invalid path has size 0, so a caller can take the size alone as the answer. With a limit
    // of disk.size() - 1 the end node is one byte short, and the result is 0 rather than the part
    // that fits.
    EXPECT_EQ(DevicePathBytes(path, c.limit), c.valid ? c.path->size() : 0u);
  }
}

TEST_F(LoadOptionRecord, InitializeRefusesMissingPartsAndLeaksNothingWhenPoolRunsOut) {
  LoadOption option{};
  const UINT8 data[2] = {1, 2};
  EXPECT_EQ(Probe().InitializeLoadOption(&option, 1, 0, 1, nullptr, zktest::AsPath(kDiskPath), nullptr, 0, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().InitializeLoadOption(&option, 1, 0, 1, u"x", nullptr, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  // Optional data and its size must agree: a pointer with size 0 is refused here, and a size of 2
  // without a pointer below.
  EXPECT_EQ(Probe().InitializeLoadOption(&option, 1, 0, 1, u"x", zktest::AsPath(kDiskPath), data, 0, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Probe().InitializeLoadOption(&option, 1, 0, 1, u"x", zktest::AsPath(kDiskPath), nullptr, 2, nullptr),
            EFI_INVALID_PARAMETER);
  // The record has three pool parts, the description, the path and the optional data, so each
  // allocation fails once. When the third fails, the two blocks already taken must be given back,
  // which HeldPool shows. A further pool part in the record needs a higher bound here.
  for (size_t nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    machine.FailAllocation(nth);
    EXPECT_EQ(Probe().InitializeLoadOption(&option, 1, 0, 1, u"x", zktest::AsPath(kDiskPath), data, 2, nullptr),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(HeldPool(), 0);
  }
}

TEST(LoadOptionFormat, OptionNames) {
  // The buffer must hold the longest name used here, DriverFFFF, with its terminator: 11
  // characters.
  CHAR16 name[kOptionNameChars];
  FormatOptionName(0x00AF, kLoadOptionTypeBoot, name);
  EXPECT_EQ(std::u16string(name), u"Boot00AF");
  FormatOptionName(0xFFFF, kLoadOptionTypeDriver, name);
  EXPECT_EQ(std::u16string(name), u"DriverFFFF");

  struct Case {
    const char16_t* name;
    UINT64 number;
    UINT32 type;
  };
  // The digits are read at a fixed place behind the prefix, and a character that is not 0 to 9 or
  // upper-case A to F counts as 0: 00af gives 0 and X0F1 gives 0x0F1. Missing digits are zeros
  // too, so Boot12 gives 0x1200. Dr0001 is taken as a driver name, whose digits would start at
  // position 6, where this name already ends, so its number is 0.
  const Case cases[] = {
      {u"Boot0003", 3, kLoadOptionTypeBoot},    {u"Driver1A2B", 0x1A2B, kLoadOptionTypeDriver},
      {u"Boot00af", 0, kLoadOptionTypeBoot},    {u"BootX0F1", 0x0F1, kLoadOptionTypeBoot},
      {u"Boot12", 0x1200, kLoadOptionTypeBoot}, {u"Dr0001", 0, kLoadOptionTypeDriver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zktest::Narrow(c.name));
    UINT64 number = 0;
    // Starts at a value that is no expected type, so a type left unwritten shows.
    UINT32 type = 9;
    ParseOptionName(c.name, &number, &type);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(LoadOptionRecord, EqualityIgnoresAttributesAndFlags) {
  const Bytes otherPath = zktest::Path({zktest::PciNode(0x17, 1), zktest::SataNode()});
  const UINT8 data[2] = {1, 2};
  const UINT8 otherData[2] = {1, 3};
  // The compared record differs from the first one in its number (7 against 1), its attributes (0
  // against 1) and these flags. None of that may make two options unequal.
  const OptionTrailer flags{0x08000000, kOptionTrailerTag};
  LoadOption a{}, b{};
  ASSERT_EQ(Probe().InitializeLoadOption(&a, 1, 0, 1, u"Disk", zktest::AsPath(kDiskPath), data, 2, nullptr),
            EFI_SUCCESS);
  struct Case {
    const char* name;
    UINT32 type;
    const CHAR16* description;
    const Bytes* path;
    const UINT8* data;
    UINT32 size;
    bool equal;
  };
  // Each row after the first changes one compared part. The shorter data is a prefix of the first
  // record's data, so comparing bytes without the sizes would not be enough, and the trailing
  // space shows that descriptions are compared whole.
  const Case cases[] = {
      {"same but attributes and flags", 0, u"Disk", &kDiskPath, data, 2, true},
      {"description", 0, u"Disk ", &kDiskPath, data, 2, false},
      {"path", 0, u"Disk", &otherPath, data, 2, false},
      {"optional data", 0, u"Disk", &kDiskPath, otherData, 2, false},
      {"optional data size", 0, u"Disk", &kDiskPath, data, 1, false},
      {"type", 1, u"Disk", &kDiskPath, data, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        Probe().InitializeLoadOption(&b, 7, c.type, 0, c.description, zktest::AsPath(*c.path), c.data, c.size, &flags),
        EFI_SUCCESS);
    EXPECT_EQ(LoadOptionsEqual(a, b, true), c.equal);
    // The next round fills the same record again, so its pool parts have to be freed first or they
    // would be lost.
    Probe().FreeLoadOption(&b);
  }
  ASSERT_EQ(Probe().InitializeLoadOption(&b, 7, 1, 0, u"Disk", zktest::AsPath(kDiskPath), data, 2, nullptr),
            EFI_SUCCESS);
  // The records differ in type, 0 against 1; with false as the last argument the type does not
  // count.
  EXPECT_TRUE(LoadOptionsEqual(a, b, false));
  Probe().FreeLoadOption(&b);
  Probe().FreeLoadOption(&a);
}

// Builds a boot-order record by hand. OrderIndex holds positions counted from 1, and 0 marks an
// unused place. The order may be longer than the numbers, as in {2, 1, 0} for two entries. The
// rest stays zero, which lets the tests compare whole records with memcmp.
UefiBootOrderRecord Record(std::vector<UINT16> numbers, std::vector<UINT8> order, std::vector<UINT8> enabled) {
  UefiBootOrderRecord r{};
  r.EntryCount = static_cast<UINT16>(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    r.OptionNumbers[i] = numbers[i];
  }
  std::memcpy(r.OrderIndex, order.data(), order.size());
  std::memcpy(r.EntryEnabled, enabled.data(), enabled.size());
  return r;
}

std::vector<UINT16> Numbers(const UefiBootOrderRecord& r) {
  std::vector<UINT16> out;
  for (UINTN i = 0; i < r.EntryCount; ++i) {
    out.push_back(r.OptionNumbers[i]);
  }
  return out;
}

TEST(UefiBootOrderEdit, DeletionShiftsEntriesAndRenumbersOrderIndex) {
  UefiBootOrderRecord r = Record({1, 2, 3}, {2, 3, 1}, {1, 0, 1});
  r.SetupFlag = 5;
  ASSERT_TRUE(RemoveFromUefiBootOrder(&r, 2));
  // Option 2 is entry 2. The place naming it leaves {2, 3, 1}, which gives {3, 1}; the 3 becomes 2
  // because that entry moved down by one, and the freed last place is zeroed: {2, 1, 0}. The
  // enabled flags {1, 0, 1} close up to {1, 1}.
  UefiBootOrderRecord expected = Record({1, 3}, {2, 1, 0}, {1, 1});
  expected.SetupFlag = 5;
  EXPECT_EQ(std::memcmp(&r, &expected, sizeof(r)), 0);

  // The only place referring to the entry is the last one: it is dropped by zeroing.
  r = Record({4, 5}, {2, 1}, {1, 1});
  ASSERT_TRUE(RemoveFromUefiBootOrder(&r, 5));
  // Option 5 is entry 2, named by the first place of {2, 1}; the 1 behind it moves up and the last
  // place becomes 0.
  expected = Record({4}, {1, 0}, {1});
  EXPECT_EQ(std::memcmp(&r, &expected, sizeof(r)), 0);
}

TEST(UefiBootOrderEdit, NumbersOutsideTheCountAreLeftAlone) {
  UefiBootOrderRecord r = Record({1, 2, 3}, {1, 2, 3}, {1, 1, 1});
  // The third slot still holds option 3 but now lies beyond the count, so it must not be found.
  r.EntryCount = 2;
  const UefiBootOrderRecord before = r;
  EXPECT_FALSE(RemoveFromUefiBootOrder(&r, 3));
  EXPECT_FALSE(RemoveFromUefiBootOrder(&r, 9));
  // A count of 26 is refused before any entry is searched for, although option 1 does stand in the
  // first slot.
  r.EntryCount = 26;
  EXPECT_FALSE(RemoveFromUefiBootOrder(&r, 1));
  // The count is put back so that the comparison shows whether a refused removal changed anything
  // else.
  r.EntryCount = 2;
  EXPECT_EQ(std::memcmp(&r, &before, sizeof(r)), 0);
  // The first argument is the stored size: 103 is refused although the count of 2 is fine, and
  // below a count of 26 is refused at size 104 too.
  EXPECT_FALSE(IsUsableUefiBootOrder(103, r));
  r.EntryCount = 26;
  EXPECT_FALSE(IsUsableUefiBootOrder(104, r));
}

TEST(BootOrderNumbers, FreeNumberSkipsBootOrderAndBootNext) {
  // The same scratch buffer serves each call without being cleared in between, so the function has
  // to reset it itself. If the mark for BootNext 1 stayed from the first call, the second one
  // could not return 1.
  std::vector<UINT8> scratch(kOptionNumberBitmapBytes);
  const ByteSpan s(scratch.data(), scratch.size());
  UINT16 number = 0xAAAA;
  const UINT16 order[] = {0, 2};
  const UINT16 next = 1;
  EXPECT_EQ(FindFreeOptionNumber(Span<const UINT16>(order), &next, s, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(FindFreeOptionNumber(Span<const UINT16>(order), nullptr, s, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 1);

  std::vector<UINT16> all(0x10000);
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<UINT16>(i);
  }
  // Moves 0x1234 to the end so that it can be popped; 0xFFFF takes its slot. The list then has
  // 65535 numbers and is no longer sorted, so the search may not rely on order.
  std::swap(all[0x1234], all.back());
  all.pop_back();  // 0x1234 is not listed, but is BootNext
  const UINT16 lastFree = 0x1234;
  // With 0x1234 taken by BootNext no number is left. Without BootNext, in the next call, it is the
  // one free number and must be found.
  EXPECT_EQ(FindFreeOptionNumber(Span<const UINT16>(all.data(), all.size()), &lastFree, s, &number),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FindFreeOptionNumber(Span<const UINT16>(all.data(), all.size()), nullptr, s, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0x1234);
}

using BootPermission = LoadOptionRecord;

// A tagged no-boot flag refuses first. A USB or optical option then needs its own setting to be
// on, and missing settings count as off; network paths are exempt from this. Last, an entry
// disabled in the boot-order record is refused, which without settings cannot apply.
TEST_F(BootPermission, MakerRulesInOrder) {
  const Bytes usbDisk = zktest::Path({zktest::PciNode(0x14, 0), zktest::UsbNode(2)});
  const Bytes usbClass = zktest::Path({zktest::UsbClassNode()});
  const Bytes usbNetwork =
      zktest::Path({zktest::PciNode(0x14, 0), zktest::UsbNode(1), zktest::MacNode(), zktest::Ipv4Node()});
  const Bytes ipv6 = zktest::Path({zktest::PciNode(0x1C, 0), zktest::MacNode(), zktest::Ipv6Node()});
  const Bytes disk = kDiskPath;
  constexpr UINT32 kOptical = kOptionClassOptical << kOptionFlagsClassShift;
  constexpr UINT32 kNoBoot = kOptionFlagNoBoot;

  struct Case {
    const char* name;
    const Bytes* path;
    UINT32 flags;
    bool tagged;
    bool settingsAvailable;
    UINT8 usb, cdrom, enabled;
    bool allowed;
  };
  // The other switches in a row are often set against the expected result, so that reading the
  // wrong one shows: the optical option with CD-ROM Boot off has USB on. In rows without settings
  // the three values are not passed on at all.
  const Case cases[] = {
      {"usb disk, USB Storage Boot off", &usbDisk, 0, true, true, 0, 1, 1, false},
      {"usb disk, USB Storage Boot on", &usbDisk, 0, true, true, 1, 0, 1, true},
      {"usb class node, off", &usbClass, 0, true, true, 0, 1, 1, false},
      {"usb network adapter, off", &usbNetwork, 0, true, true, 0, 0, 1, true},
      {"usb disk, no maker settings", &usbDisk, 0, true, false, 1, 1, 1, false},
      {"usb network, no maker settings", &usbNetwork, 0, true, false, 0, 0, 1, true},
      {"optical, CD-ROM Boot off", &disk, kOptical, true, true, 1, 0, 1, false},
      {"optical, CD-ROM Boot on", &disk, kOptical, true, true, 0, 1, 1, true},
      {"optical, no maker settings", &disk, kOptical, true, false, 1, 1, 1, false},
      {"optical network (IPv6)", &ipv6, kOptical, true, false, 0, 0, 1, true},
      {"other class, all off", &disk, 2u << kOptionFlagsClassShift, true, true, 0, 0, 1, true},
      {"bit 27 with the tag", &disk, kNoBoot, true, true, 1, 1, 1, false},
      {"bit 27 without the tag", &disk, kNoBoot, false, true, 1, 1, 1, true},
      {"bit 27 on an otherwise refused option", &usbDisk, kNoBoot, true, true, 0, 0, 1, false},
      {"disabled entry, all else allows", &usbNetwork, 0, true, true, 1, 1, 0, false},
      {"disabled entry, no maker settings", &disk, 0, true, false, 1, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOption option{};
    const OptionTrailer trailer{c.flags, kOptionTrailerTag};
    ASSERT_EQ(Probe().InitializeLoadOption(&option, 7, 0, 1, u"o", zktest::AsPath(*c.path), nullptr, 0, &trailer),
              EFI_SUCCESS);
    // InitializeLoadOption sets the tag even when it gets no trailer, so the untagged state has to
    // be made by hand.
    if (!c.tagged) {
      option.TrailerTag = 0;  // as a record filled by hand: the flags were never read from a trailer
    }
    MakerBootSettings settings{};
    // The option under test is number 7, the second entry. The first entry, option 3, stays
    // enabled, so looking at the wrong entry would let a disabled option through.
    settings.Order = Record({3, 7}, {1, 2}, {1, c.enabled});
    settings.Options.UsbStorageBoot = c.usb;
    settings.Options.CdRomBoot = c.cdrom;
    EXPECT_EQ(IsBootAllowedBy(option, c.settingsAvailable ? &settings : nullptr), c.allowed);
    Probe().FreeLoadOption(&option);
  }
}

TEST(EmbeddedRepairPartition, OptionsOnTheDeviceGoLastInOrder) {
  // Option numbers 0xA1, 0xA2... are on the device; 0x4D has no readable Boot####.
  const auto onDevice = [](UINT16 number, void*) { return (number & 0xF0) == 0xA0; };
  struct Case {
    const char* name;
    std::vector<UINT16> before;
    std::vector<UINT16> after;
    bool changed;
    UINT8 repairDisabled;
  };
  // Both groups keep their inner order: {A1, 10, A2, 20} becomes {10, 20, A1, A2}, while {10, A2,
  // A1} stays as it is, since the device's options are last already and are not sorted by number.
  // The result says whether anything moved. With RepairDisabled set, the record is left alone even
  // if a device option comes first.
  const Case cases[] = {
      {"A1 X A2 Y", {0xA1, 0x10, 0xA2, 0x20}, {0x10, 0x20, 0xA1, 0xA2}, true, 0},
      {"all on the device", {0xA1, 0xA2, 0xA3}, {0xA1, 0xA2, 0xA3}, false, 0},
      {"none on the device", {0x10, 0x20}, {0x10, 0x20}, false, 0},
      {"already partitioned", {0x10, 0xA2, 0xA1}, {0x10, 0xA2, 0xA1}, false, 0},
      {"repair disabled", {0xA1, 0x10}, {0xA1, 0x10}, false, 1},
      {"one entry", {0xA1}, {0xA1}, false, 0},
      {"A1 M", {0xA1, 0x4D}, {0x4D, 0xA1}, true, 0},
      {"M A1", {0x4D, 0xA1}, {0x4D, 0xA1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UINT8> order, enabled;
    for (size_t i = 0; i < c.before.size(); ++i) {
      // OrderIndex starts reversed and the enabled flags alternate, so an entry moved without its
      // flag or its places shows. In the first case {4, 3, 2, 1} names 20, A2, 10, A1; after the
      // move it has to be {2, 4, 1, 3} to name the same options, and the flags {0, 1, 0, 1} become
      // {1, 1, 0, 0}.
      order.push_back(static_cast<UINT8>(c.before.size() - i));
      enabled.push_back(static_cast<UINT8>(i % 2));
    }
    UefiBootOrderRecord r = Record(c.before, order, enabled);
    r.RepairDisabled = c.repairDisabled;
    const UefiBootOrderRecord before = r;
    EXPECT_EQ(PartitionEmbeddedLast(&r, +onDevice, nullptr), c.changed);
    EXPECT_EQ(Numbers(r), c.after);
    // Every option keeps its enabled flag, and every place of OrderIndex names the option it
    // named before.
    for (size_t i = 0; i < c.before.size(); ++i) {
      const size_t now = static_cast<size_t>(std::find(c.after.begin(), c.after.end(), c.before[i]) - c.after.begin());
      EXPECT_EQ(r.EntryEnabled[now], before.EntryEnabled[i]) << "option " << c.before[i];
      // OrderIndex counts from 1, hence the - 1 on both sides. The option numbers are compared,
      // not the indexes, because the indexes change when entries move.
      EXPECT_EQ(r.OptionNumbers[r.OrderIndex[i] - 1], before.OptionNumbers[before.OrderIndex[i] - 1]) << "place " << i;
    }
  }
}

}  // namespace
}  // namespace zk::recovery
