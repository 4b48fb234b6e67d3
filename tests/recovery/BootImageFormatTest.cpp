// The byte rules of boot image location and of the agent boot, without any service: node minimum
// lengths, hard-drive and USB short-form matching, the HDDP cache, the default-file test, the
// BitLocker test, the memory-type figures and the token request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/core/PeImage.h"
#include "recovery/boot/BootImageFormat.h"
#include "recovery/boot/BootRules.h"
#include "tests/recovery/LoadOptionTestBytes.h"

namespace zk::recovery {
namespace {

using zktest::Bytes;
using zktest::Node;

// Views the bytes in place and copies nothing, so the pointer is good only as long as the Bytes
// object lives. A temporary passed inside an EXPECT lasts until the end of that full expression,
// which is long enough for the call under test.
const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

// Body indexes are 4 less than node offsets because Node puts the 4-byte header in front: body[20]
// is node offset 24 and body[37] is node offset 41. With the default length, 4 + 38 = 42 bytes; a
// length of 41 cuts off the signature type, the last byte.
Bytes HdNode(uint8_t signatureType, uint8_t firstSignatureByte, uint8_t mbrType = 2, size_t length = 42) {
  Bytes body(38, 0);
  body[0] = 1;       // partition number
  body[4] = 0x08;    // start, never compared
  body[20] = firstSignatureByte;
  body[36] = mbrType;
  body[37] = signatureType;
  body.resize(length - 4);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, body);
}

// The node's length carries the length of the serial, as no count is stored. "ABC" with its zero
// gives 4 + 6 + 6 + 2 = 18 bytes, without it 16, and a matcher has to treat both as the same three
// characters.
Bytes WwidNode(uint16_t interface, uint16_t vendor, uint16_t product, const std::u16string& serial, bool nul) {
  Bytes body;
  zktest::AppendLe16(body, interface);
  zktest::AppendLe16(body, vendor);
  zktest::AppendLe16(body, product);
  for (char16_t c : serial) {
    zktest::AppendLe16(body, c);
  }
  if (nul) {
    zktest::AppendLe16(body, 0);
  }
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, body);
}

// Vendor and product take two bytes each and class, subclass and protocol one each, so the node is
// 4 + 4 + 3 = 11 bytes, the least a readable USB class node may have.
Bytes UsbClass(uint16_t vendor, uint16_t product, uint8_t c, uint8_t s, uint8_t p) {
  Bytes body;
  zktest::AppendLe16(body, vendor);
  zktest::AppendLe16(body, product);
  body.insert(body.end(), {c, s, p});
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, body);
}

// Each type is tried at its minimum and one byte below it. A WWID node may stop after its three
// identifiers (10 bytes), but an odd length is refused since the serial is made of 16-bit
// characters. File paths must hold a terminator, and node types outside the checked set pass at
// header size.
TEST(BootImageFormat, NodesShorterThanTheirTypeAreNotReadable) {
  struct Case {
    const char* name;
    Bytes node;
    bool readable;
  };
  const Case cases[] = {
      {"USB class of 11 bytes", UsbClass(1, 2, 8, 6, 0x50), true},
      {"USB class of 10 bytes", Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Bytes(6, 0)), false},
      {"USB WWID of 10 bytes", Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Bytes(6, 0)), true},
      {"USB WWID of 9 bytes", Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Bytes(5, 0)), false},
      {"USB WWID of odd length", Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Bytes(7, 0)), false},
      {"hard drive of 42 bytes", HdNode(2, 0xAA), true},
      {"hard drive of 41 bytes", HdNode(2, 0xAA, 2, 41), false},
      {"firmware-volume file of 20 bytes", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(16, 1)), true},
      {"firmware-volume file of 19 bytes", Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(15, 1)), false},
      {"terminated file path", zktest::FileNode(u"\\a.efi"), true},
      {"file path without a terminator", Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0}), false},
      {"file path of a header only", Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}), false},
      {"a node this code does not read", Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNodeReadable(Dp(c.node)), c.readable);
    // The ACPI node in front is readable by itself, so the expected result can come out only if
    // the walk goes on to the second node. One unreadable node makes the whole path unreadable.
    EXPECT_EQ(AreNodesReadable(Dp(zktest::Path({zktest::AcpiNode(), c.node}))), c.readable);
  }
}

// Two nodes match when partition format, signature type and signature agree. A GUID signature is
// compared in full, an MBR signature over its first 4 bytes. Type 0 means there is no signature to
// compare, so even two identical nodes of that type do not match.
TEST(BootImageFormat, HardDriveNodesMatchBySignatureOnly) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    bool match;
  };
  // These edits use node offsets, header included: 8 lies in the partition start and 4 in the
  // partition number.
  Bytes otherStart = HdNode(2, 0x11);
  otherStart[8] = 0x77;  // start and number differ
  otherStart[4] = 9;
  Bytes mbrHigh = HdNode(1, 0x11, 1);
  // The signature field starts at node offset 24, so 24 + 4 is its fifth byte, the first one
  // behind a 32-bit signature. Comparing all 16 bytes would turn this case into a mismatch.
  mbrHigh[24 + 4] = 0x99;  // beyond the 32-bit MBR signature
  const Case cases[] = {
      {"same GUID, other start and number", HdNode(2, 0x11), otherStart, true},
      {"other GUID", HdNode(2, 0x11), HdNode(2, 0x12), false},
      {"MBR signature, bytes behind it ignored", HdNode(1, 0x11, 1), mbrHigh, true},
      {"other partition format", HdNode(2, 0x11, 2), HdNode(2, 0x11, 1), false},
      {"signature type 0 never matches", HdNode(0, 0x11), HdNode(0, 0x11), false},
      {"a short node never matches", HdNode(2, 0x11), HdNode(2, 0x11, 2, 41), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HardDriveNodesMatch(Dp(c.a), Dp(c.b)), c.match);
  }
}

// 0xFFFF stands for any vendor or product and 0xFF for any class, subclass or protocol. The two
// devices cover both sources of the class triple: the storage device has device class 0, so its
// interface's 08/06/50 count, while the hub's device class 9 counts itself.
TEST(BootImageFormat, UsbClassWildcards) {
  EFI_USB_DEVICE_DESCRIPTOR storage{};
  storage.IdVendor = 0x0781;
  storage.IdProduct = 0x5567;
  EFI_USB_INTERFACE_DESCRIPTOR storageInterface{};
  storageInterface.InterfaceClass = 0x08;
  storageInterface.InterfaceSubClass = 0x06;
  storageInterface.InterfaceProtocol = 0x50;
  EFI_USB_DEVICE_DESCRIPTOR hub{};
  hub.IdVendor = 0x05E3;
  hub.IdProduct = 0x0610;
  hub.DeviceClass = 0x09;
  struct Case {
    const char* name;
    Bytes node;
    bool storageMatches;
    bool hubMatches;
  };
  const Case cases[] = {
      {"any mass-storage device", UsbClass(0xFFFF, 0xFFFF, 0x08, 0xFF, 0xFF), true, false},
      {"any device", UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), true, true},
      {"exact identifiers", UsbClass(0x0781, 0x5567, 0x08, 0x06, 0x50), true, false},
      {"other vendor", UsbClass(0x0782, 0xFFFF, 0xFF, 0xFF, 0xFF), false, false},
      {"other protocol", UsbClass(0xFFFF, 0xFFFF, 0x08, 0x06, 0x62), false, false},
      {"the device class when it is not 0", UsbClass(0xFFFF, 0xFFFF, 0x09, 0xFF, 0xFF), false, true},
      {"a node too short", Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsbClassMatches(Dp(c.node), storage, storageInterface), c.storageMatches);
    // The hub gets an all-zero interface descriptor. If the interface class were used although the
    // device class is 9, the case asking for class 0x09 would fail.
    EXPECT_EQ(UsbClassMatches(Dp(c.node), hub, EFI_USB_INTERFACE_DESCRIPTOR{}), c.hubMatches);
  }
}

// WWID matching has two stages. UsbWwidIdsMatch sees just the descriptors, so it compares
// interface, vendor and product and checks whether a serial string exists; UsbSerialMatches then
// compares the node's serial with the string read from the device.
TEST(BootImageFormat, UsbWwidIdentifiersAndSerialSuffix) {
  EFI_USB_DEVICE_DESCRIPTOR device{};
  device.IdVendor = 0x0781;
  device.IdProduct = 0x5567;
  device.StrSerialNumber = 3;
  EFI_USB_INTERFACE_DESCRIPTOR interface{};
  interface.InterfaceNumber = 0;
  EXPECT_TRUE(UsbWwidIdsMatch(Dp(WwidNode(0, 0x0781, 0x5567, u"ABC", true)), device, interface));
  EXPECT_FALSE(UsbWwidIdsMatch(Dp(WwidNode(1, 0x0781, 0x5567, u"ABC", true)), device, interface));
  EXPECT_FALSE(UsbWwidIdsMatch(Dp(WwidNode(0, 0x0782, 0x5567, u"ABC", true)), device, interface));
  EFI_USB_DEVICE_DESCRIPTOR noSerial = device;
  // A serial string index of 0 means that the device has no serial string, so a node that asks for
  // "ABC" has to fail before a string is read.
  noSerial.StrSerialNumber = 0;
  EXPECT_FALSE(UsbWwidIdsMatch(Dp(WwidNode(0, 0x0781, 0x5567, u"ABC", true)), noSerial, interface));

  struct Case {
    const char* name;
    std::u16string nodeSerial;
    bool nul;
    const char16_t* deviceSerial;
    bool match;
  };
  // The node's serial must equal the tail of the device's. "ABC" fits the last 3 of the 11
  // characters in "4C530001ABC"; "ABCD" is longer than "BCD" and must be refused before the tail's
  // start is computed, as 3 - 4 would go below zero.
  const Case cases[] = {
      {"suffix with a terminating zero", u"ABC", true, u"4C530001ABC", true},
      {"suffix without a zero", u"ABC", false, u"4C530001ABC", true},
      {"the whole serial", u"ABC", true, u"ABC", true},
      {"not at the end", u"ABC", true, u"ABC1", false},
      {"device serial shorter", u"ABCD", true, u"BCD", false},
      {"an empty node serial matches any", u"", true, u"XYZ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsbSerialMatches(Dp(WwidNode(0, 0x0781, 0x5567, c.nodeSerial, c.nul)),
                               reinterpret_cast<const CHAR16*>(c.deviceSerial)),
              c.match);
  }
}

// A cache of instances built from one-byte-distinct partition paths.
Bytes Partition(uint8_t id) { return zktest::Path({zktest::AcpiNode(), zktest::PciNode(id, 0), HdNode(2, id)}); }
// Each partition path is 12 + 6 + 42 bytes plus a 4-byte end node. That end node is taken off and
// replaced by an end-of-instance node, or by an end-of-entire-path node after the last id, so
// every instance takes 64 bytes. No ids give an empty cache.
Bytes Cache(const std::vector<uint8_t>& ids) {
  Bytes out;
  for (size_t i = 0; i < ids.size(); ++i) {
    Bytes p = Partition(ids[i]);
    p.resize(p.size() - 4);
    zktest::Append(out, p);
    zktest::Append(out, i + 1 == ids.size() ? zktest::EndNode()
                                            : Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}));
  }
  return out;
}
// NextHddpInstance moves offset past the instance it returns, so the offset must start at 0 and be
// left alone between calls. The loop ends at the first false, and a damaged cache would therefore
// show up as a shorter list.
std::vector<uint8_t> CacheIds(const Bytes& cache) {
  std::vector<uint8_t> ids;
  UINTN offset = 0;
  ConstByteSpan instance;
  while (NextHddpInstance(ConstByteSpan(cache.data(), cache.size()), &offset, &instance)) {
    // The ACPI node takes 12 bytes; in the PCI node behind it come a 4-byte header, the function
    // and then the device, at offset 12 + 5 = 17. Partition stores its id there.
    ids.push_back(instance[12 + 5]);  // the PCI node's device number
  }
  return ids;
}
// The new cache holds at most the front path and all old instances, so the two sizes added are
// enough room. BuildHddpCache returns the bytes it used, and the buffer is cut to that before it
// is compared or validated.
Bytes Rebuilt(uint8_t front, const Bytes& cache) {
  const Bytes path = Partition(front);
  Bytes out(path.size() + cache.size());
  const UINTN size = BuildHddpCache(Dp(path), ConstByteSpan(cache.data(), cache.size()), ByteSpan(out.data(), out.size()));
  out.resize(size);
  return out;
}

// The front path is written first, then the old instances in their order without any equal to it,
// up to twelve in total. From {1, 2, 3, 2} with 2 in front, both old copies go and {2, 1, 3}
// remains. With twelve old ones and a new 13, the last, 12, falls out.
TEST(BootImageFormat, HddpCacheMovesTheHitToTheFrontAndKeepsTwelve) {
  EXPECT_EQ(CacheIds(Rebuilt(5, {})), (std::vector<uint8_t>{5}));
  EXPECT_EQ(CacheIds(Rebuilt(2, Cache({1, 2, 3}))), (std::vector<uint8_t>{2, 1, 3}));
  EXPECT_EQ(CacheIds(Rebuilt(2, Cache({1, 2, 3, 2}))), (std::vector<uint8_t>{2, 1, 3}));
  const Bytes full = Cache({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const Bytes pushed = Rebuilt(13, full);
  EXPECT_EQ(CacheIds(pushed), (std::vector<uint8_t>{13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(IsHddpCacheValid(ConstByteSpan(pushed.data(), pushed.size())));
  // The written cache ends in an end-of-entire-path node exactly at its size.
  EXPECT_EQ(pushed[pushed.size() - 3], END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

TEST(BootImageFormat, MalformedHddpCachesAreRecognised) {
  const Bytes good = Cache({1, 2});
  struct Case {
    const char* name;
    Bytes cache;
    bool valid;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes noEnd = good;
  noEnd.resize(noEnd.size() - 4);
  Bytes zeroLength = good;
  // Bytes 2 and 3 are the first node's length. A walk that steps by a length of 0 would stay on
  // the same node forever, so validation has to refuse it.
  zeroLength[2] = 0;
  zeroLength[3] = 0;
  Bytes shortHd = Cache({1});
  // Offset 12 + 6 + 2 = 20 is the low length byte of the hard-drive node behind the ACPI and PCI
  // nodes. Only the claim changes; the 42 bytes are still there.
  shortHd[12 + 6 + 2] = 41;  // the hard-drive node claims 41 bytes
  const Case cases[] = {
      {"well formed", good, true},
      {"a byte after the end node", trailing, false},
      {"no end node", noEnd, false},
      {"a node of length 0", zeroLength, false},
      {"empty", {}, false},
      {"only an end node", zktest::EndNode(), false},
      {"a hard-drive node shorter than 42 bytes", shortHd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHddpCacheValid(ConstByteSpan(c.cache.data(), c.cache.size())), c.valid);
  }
}

TEST(BootImageFormat, DefaultFileMustBeAnX64Application) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool accepted;
  };
  std::vector<uint8_t> farOffset = zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION);
  // Bytes 60 to 63 hold the PE header offset, low byte first, here 0xFFFFFFF0. Adding 264 gives
  // 0x1000000F8; cut to 32 bits that would be 0xF8, which looks like an offset near the start of
  // the file.
  farOffset[60] = 0xF0;
  farOffset[61] = 0xFF;
  farOffset[62] = 0xFF;
  farOffset[63] = 0xFF;  // far beyond the file: 64-bit arithmetic, no wrap
  std::vector<uint8_t> tight = zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION);
  const Case cases[] = {
      {"x64 application", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION), true},
      {"IA32 application", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {}, 0x014C, 0x10B), false},
      {"x64 driver", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER), false},
      {"PE header offset past the file", farOffset, false},
      {"not MZ", std::vector<uint8_t>(512, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UINT64 offset = 0;
    // The order matters: the first 64 bytes give the offset, the offset is checked against the
    // file size, and only then is the header read there. The && chain keeps the last call from
    // forming a span outside the file.
    bool accepted = DefaultFilePeOffset(ConstByteSpan(c.file.data(), 64), c.file.size(), &offset) &&
                    offset + kPeHeaderBytes <= c.file.size() &&
                    IsX64EfiApplicationHeader(ConstByteSpan(c.file.data() + offset, kPeHeaderBytes));
    EXPECT_EQ(accepted, c.accepted);
  }
  // 264 bytes must follow the PE header offset within the file.
  UINT64 offset = 0;
  ASSERT_TRUE(DefaultFilePeOffset(ConstByteSpan(tight.data(), 64), tight.size(), &offset));
  // A size of offset + 263 leaves the header one byte short, which must be refused. The argument
  // is computed before the call, so using offset as the output as well does not disturb it.
  EXPECT_FALSE(DefaultFilePeOffset(ConstByteSpan(tight.data(), 64), offset + kPeHeaderBytes - 1, &offset));
}

TEST(BootRules, BitLockerBootSector) {
  Bytes sector(512, 0);
  std::memcpy(sector.data() + 3, "-FVE-FS-", 8);
  EXPECT_TRUE(IsBitLockerBootSector(ConstByteSpan(sector.data(), sector.size())));
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // The values for wider fields sit in their highest byte: 23 is the upper half of the UINT16 at
  // 22, and 35 the top byte of the UINT32 at 32. A check that reads too few bytes would miss them.
  const Case breaks[] = {{"signature", 5, 'X'}, {"byte 14", 14, 1}, {"byte 20", 20, 1},
                         {"UINT16 at 22", 23, 1}, {"UINT32 at 32", 35, 1}};
  for (const Case& c : breaks) {
    SCOPED_TRACE(c.name);
    Bytes changed = sector;
    changed[c.at] = c.value;
    EXPECT_FALSE(IsBitLockerBootSector(ConstByteSpan(changed.data(), changed.size())));
  }
  // The last byte examined is at offset 35, so at least 36 bytes are needed and 35 are one too
  // few.
  EXPECT_FALSE(IsBitLockerBootSector(ConstByteSpan(sector.data(), 35)));
}

TEST(BootRules, MemoryTypePages) {
  struct Case {
    const char* name;
    uint64_t current;
    uint64_t previous;
    bool defaults;
    uint64_t next;
  };
  // Usage gets a quarter on top: 200 + 50 = 250. A larger previous figure is kept unless default
  // settings are asked for. The result is at least 4, except that 0 stays 0. In the last case
  // 0xF0000000 + 0x3C000000 = 0x12C000000 needs more than 32 bits.
  const Case cases[] = {
      {"grows by a quarter", 200, 100, false, 250},
      {"a large reserve stays", 200, 400, false, 400},
      {"a large reserve shrinks with default settings", 200, 400, true, 250},
      {"a small figure becomes 4", 2, 2, false, 4},
      {"1 becomes 4", 1, 0, false, 4},
      {"0 stays 0", 0, 0, false, 0},
      {"no 32-bit overflow", 0xF0000000ull, 0x10, false, 0x12C000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextMemoryTypePages(c.current, c.previous, c.defaults), c.next);
  }
}

// The HOB table is updated in place and the return value tells whether any entry changed. Entries
// are paired by type, not by position, which is why the two tables list theirs in a different
// order.
TEST(BootRules, MemoryTypeEntriesSkipUnknownTypesAndLimit) {
  auto table = [](std::vector<std::pair<uint32_t, uint32_t>> entries) {
    Bytes out;
    for (auto [type, pages] : entries) {
      zktest::AppendLe32(out, type);
      zktest::AppendLe32(out, pages);
    }
    return out;
  };
  Bytes hob = table({{4, 100}, {6, 0xFE00}, {9, 7}, {15, 0}});
  // For type 6 the sum is 0xFF00 + 0x3FC0 = 0x13EC0, above the limit, so the old 0xFE00 stays as
  // it was instead of being capped.
  const Bytes current = table({{6, 0xFF00}, {4, 200}, {15, 0}});
  EXPECT_TRUE(UpdateMemoryTypeEntries(ByteSpan(hob.data(), hob.size()), ConstByteSpan(current.data(), current.size()),
                                      false));
  // 4: 100 -> 250; 6: 0xFF00 + a quarter is not stored; 9: not in the statistics.
  EXPECT_EQ(hob, table({{4, 250}, {6, 0xFE00}, {9, 7}, {15, 0}}));
  // Settled figures change nothing the second time.
  EXPECT_FALSE(UpdateMemoryTypeEntries(ByteSpan(hob.data(), hob.size()), ConstByteSpan(current.data(), current.size()),
                                       false));
  // A HOB cut inside an entry is read no further than its size.
  Bytes cut = table({{4, 100}});
  // An entry is 8 bytes, so 6 bytes hold the type and half of the page count. That is no whole
  // entry, and though type 4 is in the statistics nothing is updated.
  cut.resize(6);
  EXPECT_FALSE(UpdateMemoryTypeEntries(ByteSpan(cut.data(), cut.size()), ConstByteSpan(current.data(), current.size()),
                                       false));
}

// Both the length and the byte order count: F0 00 is a request, while 00 F0 and F0 00 00 are not.
TEST(BootRules, TokenRequestsAreExactlyTwoBytes) {
  struct Case {
    const char* name;
    Bytes options;
    bool request;
  };
  const Case cases[] = {
      {"F0 00", {0xF0, 0x00}, true},       {"11 0F", {0x11, 0x0F}, true},  {"F0 00 00", {0xF0, 0x00, 0x00}, false},
      {"00 F0", {0x00, 0xF0}, false},      {"one byte", {0xF0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UINT16 marker = 0;
    EXPECT_EQ(IsTokenRequest(c.options.data(), static_cast<UINT32>(c.options.size()), &marker), c.request);
  }
  UINT16 marker = 0;
  // The size of 2 would pass by itself, so the null pointer has to be tested before the bytes are
  // read.
  EXPECT_FALSE(IsTokenRequest(nullptr, 2, &marker));
}

}  // namespace
}  // namespace zk::recovery
