/*
 * Checks the device path library against paths laid out byte by byte: size and validity, copies
 * and joins, prefix matching and text. A fluent builder appends nodes to a byte vector, and the
 * library reads that vector in place through a cast pointer. Tests that need pool memory call
 * through the fixture's Probe() and hand the results to Own, while the others call the library
 * directly. Results are compared with a second built path, byte for byte, or with a literal
 * string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/lib/DevicePathLib.h"
#include "platform/lib/Strings.h"
#include "tests/platform/PlatformProbeFixture.h"
#include "tests/platform/Ucs2Text.h"

namespace {

using zktest::Narrow;

// Builds device paths byte by byte, as they would sit in a load option.
class PathBuilder {
 public:
  // The length counts the four header bytes and is stored low byte first: a two-byte PCI body
  // gives 6, stored as 06 00. The field has 16 bits, so data may hold at most 65531 bytes. No end
  // node is added here; a complete path needs End().
  PathBuilder& Node(UINT8 type, UINT8 subType, std::vector<UINT8> data) {
    const size_t length = 4 + data.size();
    bytes_.insert(bytes_.end(), {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)});
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // The body is a 32-bit hardware id and a 32-bit unit number, both little-endian. The unit is 0,
  // so the text is PciRoot(0x0).
  PathBuilder& PciRoot() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
  // The node stores the function before the device, so the arguments swap places: Pci(0x1F, 2)
  // writes 02 1F.
  PathBuilder& Pci(UINT8 device, UINT8 function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
  // Each UTF-16 unit goes in low byte first, and a two-byte terminator closes the name. A name of
  // two characters gives a body of 6 bytes and a node of 10.
  PathBuilder& File(const std::u16string& name) {
    std::vector<UINT8> data;
    for (char16_t c : name) {
      data.push_back(static_cast<UINT8>(c));
      data.push_back(static_cast<UINT8>(c >> 8));
    }
    data.insert(data.end(), {0, 0});
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
  }
  PathBuilder& Instance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }
  PathBuilder& End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }
  // Raw bytes, for malformed paths.
  PathBuilder& Raw(std::vector<UINT8> raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }

  // Points into the vector, so appending another node can leave the pointer dangling. Take it only
  // once the path is complete.
  EFI_DEVICE_PATH_PROTOCOL* Get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes_.data()); }
  size_t Size() const { return bytes_.size(); }
  const std::vector<UINT8>& Bytes() const { return bytes_; }

 private:
  std::vector<UINT8> bytes_;
};

// Shifts give little-endian bytes whatever the host's byte order: 0x800 becomes 00 08 00 00.
std::vector<UINT8> Le32(UINT32 v) {
  return {static_cast<UINT8>(v), static_cast<UINT8>(v >> 8), static_cast<UINT8>(v >> 16), static_cast<UINT8>(v >> 24)};
}
// The low half goes first, which keeps all eight bytes little-endian.
std::vector<UINT8> Le64(UINT64 v) {
  auto low = Le32(static_cast<UINT32>(v));
  auto high = Le32(static_cast<UINT32>(v >> 32));
  low.insert(low.end(), high.begin(), high.end());
  return low;
}
std::vector<UINT8> Concat(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}
// The same GUID as kGuidText. Its first three fields are stored little-endian, so 8C372886 appears
// as 86 28 37 8C, while the last eight bytes keep the order of the text.
const std::vector<UINT8> kGuidBytes = {0x86, 0x28, 0x37, 0x8C, 0x14, 0xD8, 0x20, 0x4E,
                                       0xA7, 0xC9, 0x88, 0xF1, 0xA7, 0x62, 0x95, 0xFA};
constexpr const char* kGuidText = "8C372886-D814-4E20-A7C9-88F1A76295FA";

std::string Text(EFI_DEVICE_PATH_PROTOCOL* path) {
  CHAR8 buffer[512];
  zk::DevicePathToAsciiText(path, buffer, sizeof(buffer));
  return buffer;
}

// A null or malformed path has size 0 and gives an empty vector, so a failed call shows up as a
// mismatch rather than a crash.
std::vector<UINT8> BytesOf(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const UINT8*>(path);
  return std::vector<UINT8>(p, p + zk::GetDevicePathSize(path));
}

// The good path takes 12 + 6 + 10 + 4 = 32 bytes. With a bound of 31 its end node is cut, which
// must make the whole path invalid.
TEST(DevicePathTest, SizeAndValidity) {
  PathBuilder good;
  good.PciRoot().Pci(0x1F, 2).File(u"\\x").End();
  EXPECT_EQ(zk::GetDevicePathSize(good.Get()), good.Size());
  EXPECT_TRUE(zk::IsDevicePathValid(good.Get(), good.Size()));
  EXPECT_FALSE(zk::IsDevicePathValid(good.Get(), good.Size() - 1));
  EXPECT_EQ(zk::DevicePathNodeLength(good.Get()), 12u);
  EXPECT_EQ(zk::DevicePathType(zk::NextDevicePathNode(good.Get())), HARDWARE_DEVICE_PATH);

  struct Row {
    const char* name;
    std::vector<UINT8> bytes;
  };
  // The first two rows finish with a proper end node, so it is the bad length that gets them
  // refused and not a missing end.
  const Row malformed[] = {
      {"node shorter than its header", {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
      {"zero-length node", {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
      {"end node with a body", {0x7F, 0xFF, 0x05, 0x00, 0x00}},
  };
  for (const Row& row : malformed) {
    SCOPED_TRACE(row.name);
    PathBuilder bad;
    bad.Raw(row.bytes);
    EXPECT_FALSE(zk::IsDevicePathValid(bad.Get(), 0));
    // Size 0 is the answer for a malformed path. It can't be confused with a real one, since even
    // an empty path has its four-byte end node.
    EXPECT_EQ(zk::GetDevicePathSize(bad.Get()), 0u);
  }
  EXPECT_EQ(zk::GetDevicePathSize(nullptr), 0u);
  // A node running past the bound is refused before it is read.
  PathBuilder overrun;
  // The node claims 0x40 = 64 bytes, but the buffer holds 8 with the end node included.
  overrun.Raw({0x01, 0x01, 0x40, 0x00}).End();
  EXPECT_FALSE(zk::IsDevicePathValid(overrun.Get(), overrun.Size()));

  // Every truncation of a good path is refused without reading past the bytes it has: each copy
  // sits in a heap block of exactly its size, so an over-read shows under the address sanitizer.
  for (size_t size = 1; size < good.Size(); ++size) {
    SCOPED_TRACE(size);
    std::unique_ptr<UINT8[]> bytes(new UINT8[size]);
    std::memcpy(bytes.get(), good.Bytes().data(), size);
    EXPECT_FALSE(zk::IsDevicePathValid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.get()), size));
  }
}

using DevicePathPoolTest = zk::testing::PlatformProbeTest;

// Each result is compared with a path built in one go, so an end node left between the device and
// the file part, or a missing one at the end, would show.
TEST_F(DevicePathPoolTest, DuplicateAndAppend) {
  PathBuilder device;
  device.PciRoot().Pci(0x1D, 0).End();
  PathBuilder file;
  file.File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();

  auto copy = Own(Probe().DuplicateDevicePath(device.Get()));
  EXPECT_EQ(BytesOf(copy.get()), device.Bytes());

  auto joined = Own(Probe().AppendDevicePath(device.Get(), file.Get()));
  PathBuilder expected;
  expected.PciRoot().Pci(0x1D, 0).File(u"\\EFI\\BOOT\\BOOTX64.EFI").End();
  EXPECT_EQ(BytesOf(joined.get()), expected.Bytes());

  // Null sides count as empty paths.
  auto onlyEnd = Own(Probe().AppendDevicePath(nullptr, nullptr));
  // Just one end node, which is the smallest complete path.
  EXPECT_EQ(zk::GetDevicePathSize(onlyEnd.get()), 4u);
  auto left = Own(Probe().AppendDevicePath(device.Get(), nullptr));
  EXPECT_EQ(BytesOf(left.get()), device.Bytes());
  auto right = Own(Probe().AppendDevicePath(nullptr, file.Get()));
  EXPECT_EQ(BytesOf(right.get()), file.Bytes());

  // One node: the file node of `file`.
  auto withNode = Own(Probe().AppendDevicePathNode(device.Get(), file.Get()));
  // A single node is taken from the second argument and the result gets its own end node. As
  // `file` has one node, this must equal the full join.
  EXPECT_EQ(BytesOf(withNode.get()), expected.Bytes());
  auto nodeOnly = Own(Probe().AppendDevicePathNode(nullptr, file.Get()));
  EXPECT_EQ(BytesOf(nodeOnly.get()), file.Bytes());
  auto noNode = Own(Probe().AppendDevicePathNode(device.Get(), nullptr));
  EXPECT_EQ(BytesOf(noNode.get()), device.Bytes());

  // A malformed input or a failed allocation gives nullptr and leaks nothing.
  PathBuilder bad;
  // A zero-length node is the dangerous kind: a walk that trusted the length would never move on.
  bad.Raw({0x01, 0x01, 0x00, 0x00});
  EXPECT_EQ(Probe().AppendDevicePath(device.Get(), bad.Get()), nullptr);
  EXPECT_EQ(Probe().AppendDevicePathNode(device.Get(), bad.Get()), nullptr);
  EXPECT_EQ(Probe().DuplicateDevicePath(bad.Get()), nullptr);
  // Fails the next allocation, which is the buffer for the joined path.
  machine.FailAllocation(1);
  EXPECT_EQ(Probe().AppendDevicePath(device.Get(), file.Get()), nullptr);
}

TEST_F(DevicePathPoolTest, FileDevicePathUsesTheDevicePathOfTheHandle) {
  PathBuilder device;
  device.PciRoot().Pci(0x1F, 2).End();
  // Installing on a null handle creates a new one. The protocol pointer refers to the bytes inside
  // `device`, so that builder must stay alive and unchanged until the uninstall at the end.
  EFI_HANDLE withPath = nullptr;
  ASSERT_EQ(BS()->InstallProtocolInterface(&withPath, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, device.Get()),
            EFI_SUCCESS);
  EFI_HANDLE withoutPath = NewHandle();

  auto full = Own(Probe().FileDevicePath(withPath, u"\\EFI\\BOOT\\BOOTX64.EFI"));
  EXPECT_EQ(Text(full.get()), "PciRoot(0x0)/Pci(0x1F,0x2)/\\EFI\\BOOT\\BOOTX64.EFI");
  // A handle without a device path, like a null handle below, is no error: the result is the file
  // node alone.
  auto bare = Own(Probe().FileDevicePath(withoutPath, u"recovery.mft"));
  EXPECT_EQ(Text(bare.get()), "recovery.mft");
  // Node header, then 12 characters and a terminator at two bytes each (26), then the end node: 34
  // bytes.
  EXPECT_EQ(zk::GetDevicePathSize(bare.get()), 4u + 26u + 4u);
  auto noDevice = Own(Probe().FileDevicePath(nullptr, u"a"));
  EXPECT_EQ(Text(noDevice.get()), "a");
  // A missing file name does fail, even when the handle has a path.
  EXPECT_EQ(Probe().FileDevicePath(withPath, nullptr), nullptr);
  machine.FailAllocation(2);  // the joined path, after the node
  EXPECT_EQ(Probe().FileDevicePath(withPath, u"a"), nullptr);
  // The path is the test's memory: off the handle before the test ends.
  EXPECT_EQ(BS()->UninstallProtocolInterface(withPath, &gEfiDevicePathProtocolGuid, device.Get()), EFI_SUCCESS);
}

// A prefix is matched node by node and its own end node is not compared. Each row is tried against
// the same path of three nodes.
TEST(DevicePathTest, Prefix) {
  PathBuilder path;
  path.PciRoot().Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 0}).End();
  struct Row {
    const char* name;
    PathBuilder prefix;
    bool expected;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"itself", PathBuilder().PciRoot().Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 0}).End(), true});
  rows.push_back({"first two nodes", PathBuilder().PciRoot().Pci(0x14, 0).End(), true});
  // With nothing before the end node there is nothing to differ, so an empty path is a prefix.
  rows.push_back({"empty", PathBuilder().End(), true});
  // Matching stops at the end of the first instance, so the Pci(9,9) behind it, which the path
  // lacks, does not count.
  rows.push_back({"first instance only", PathBuilder().PciRoot().Instance().Pci(9, 9).End(), true});
  rows.push_back({"other function", PathBuilder().PciRoot().Pci(0x14, 1).End(), false});
  // Three nodes match, and then the prefix asks for a fourth where the path already ends.
  rows.push_back({"longer than the path",
                  PathBuilder().PciRoot().Pci(0x14, 0).Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 0}).Pci(0, 0).End(),
                  false});
  // The body begins with the same 00 14 as the path's node but has one byte more: length 7 against
  // 6. The length must be compared too, not only the leading body bytes.
  rows.push_back({"same bytes, longer node",
                  PathBuilder().PciRoot().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0x14, 0}).End(), false});
  rows.push_back({"malformed", PathBuilder().Raw({0x02, 0x01, 0x01, 0x00}), false});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zk::IsDevicePathPrefix(row.prefix.Get(), path.Get()), row.expected);
  }
  // Null is not treated as an empty prefix, unlike in the append routines.
  EXPECT_FALSE(zk::IsDevicePathPrefix(nullptr, path.Get()));
}

TEST(DevicePathTest, TextOfEveryNodeKind) {
  struct Row {
    const char* name;
    PathBuilder path;
    std::string expected;
  };
  std::vector<Row> rows;
  // Puts one node and an end node into a row. Paths with several nodes, none, or a broken tail are
  // pushed directly below.
  auto add = [&rows](const char* name, UINT8 type, UINT8 subType, std::vector<UINT8> data, std::string expected) {
    rows.push_back({name, PathBuilder().Node(type, subType, std::move(data)).End(), std::move(expected)});
  };
  add("pci root", ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}, "PciRoot(0x1)");
  add("pcie root", ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x08, 0x0A, 0, 0, 0, 0}, "PcieRoot(0x0)");
  // In the little-endian id 0x050141D0 the low half spells PNP and the high half is the number.
  // 0A03 and 0A08 have names of their own; other numbers print as Acpi with the id.
  add("other pnp", ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0}, "Acpi(PNP0501,0x0)");
  add("pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x3, 0x1C}, "Pci(0x1C,0x3)");
  add("usb", MESSAGING_DEVICE_PATH, MSG_USB_DP, {2, 1}, "USB(0x2,0x1)");
  add("usb class", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, {0x86, 0x80, 0x34, 0x12, 8, 6, 0x50},
      "UsbClass(0x8086,0x1234,0x8,0x6,0x50)");
  // Stored as interface, vendor, product, serial, but the text puts the interface third. The
  // serial number has no terminator, so its two characters follow from the node length alone.
  add("usb wwid", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, {0, 0, 0x81, 0x07, 0x81, 0x55, 'S', 0, 'N', 0},
      "UsbWwid(0x781,0x5581,0x0,\"SN\")");
  // The address field is 32 bytes wide, here 6 + 26, and the interface type follows it. For type 1
  // only the first six bytes are printed.
  add("mac", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP,
      Concat({{0x00, 0x15, 0x5D, 0x01, 0x02, 0xAB}, std::vector<UINT8>(26, 0), {1}}), "MAC(00155D0102AB,0x1)");
  // Stored order is local address, remote address, two ports, protocol, origin, gateway and mask.
  // The text starts with the remote address and leaves the ports out.
  add("ipv4", MESSAGING_DEVICE_PATH, MSG_IPv4_DP,
      {10, 0, 2, 15, 10, 0, 2, 2, 0, 0, 80, 0, 6, 0, 0, 10, 0, 2, 1, 255, 255, 255, 0},
      "IPv4(10.0.2.2,TCP,DHCP,10.0.2.15,10.0.2.1,255.255.255.0)");
  add("sata", MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}, "Sata(0x0,0xFFFF,0x0)");
  add("nvme", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Concat({Le32(1), {0, 1, 2, 3, 4, 5, 6, 7}}),
      "NVMe(0x1,00-01-02-03-04-05-06-07)");
  // The address carries no terminator; the node length ends it.
  add("uri", MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 't', 't', 'p', ':', '/', '/', 'h', '/', 'f'}, "Uri(http://h/f)");
  // The user information runs to the last '@': the password may hold '@' and '/'.
  auto bytes = [](const char* text) { return std::vector<UINT8>(text, text + std::strlen(text)); };
  // The last '@' lies in the path here, so hiding up to it takes the host with it: everything
  // between "://" and that '@' becomes ***.
  add("uri credentials hidden", MESSAGING_DEVICE_PATH, MSG_URI_DP, bytes("ftp://u:pw@h/a@b"), "Uri(ftp://***@b)");
  add("uri password with @ and /", MESSAGING_DEVICE_PATH, MSG_URI_DP, bytes("http://u:p@ss/w@host/f"),
      "Uri(http://***@host/f)");
  // There is no user information, only an '@' in the path, so the text stays whole.
  add("uri path with @", MESSAGING_DEVICE_PATH, MSG_URI_DP, bytes("http://host/a@b"), "Uri(http://host/a@b)");
  add("vendor hardware", HARDWARE_DEVICE_PATH, HW_VENDOR_DP, kGuidBytes, std::string("VenHw(") + kGuidText + ")");
  // Data behind the GUID is dumped as hex in stored order, without separators.
  add("vendor message with data", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, Concat({kGuidBytes, {0xAB, 0x01}}),
      std::string("VenMsg(") + kGuidText + ",AB01)");
  add("vendor media", MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kGuidBytes, std::string("VenMedia(") + kGuidText + ")");
  // The signature is stored after start and size but printed before them. The partition number is
  // decimal, start and size are hexadecimal.
  add("gpt partition", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
      Concat({Le32(1),
              Le64(0x800),
              Le64(0x200000),
              kGuidBytes,
              {MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID}}),
      std::string("HD(1,GPT,") + kGuidText + ",0x800,0x200000)");
  // The signature field is 16 bytes for both styles. An MBR signature uses the first four, so
  // twelve zero bytes fill it up. 63 prints as 0x3F and 1000 as 0x3E8.
  add("mbr partition", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
      Concat({Le32(2),
              Le64(63),
              Le64(1000),
              Le32(0xDEADBEEF),
              std::vector<UINT8>(12, 0),
              {MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR}}),
      "HD(2,MBR,0xDEADBEEF,0x3F,0x3E8)");
  add("cdrom", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, Concat({Le32(0), Le64(0x10), Le64(0x100)}), "CDROM(0x0,0x10,0x100)");
  add("fv file", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, kGuidBytes, std::string("FvFile(") + kGuidText + ")");
  add("fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, kGuidBytes, std::string("Fv(") + kGuidText + ")");
  {
    // Copies the GUID as it lies in memory, which is also its layout in the node. This type gets a
    // name of its own and its GUID is not printed, unlike the other disk type below.
    std::vector<UINT8> virtualDisk(16);
    std::memcpy(virtualDisk.data(), &gEfiVirtualDiskGuid, 16);
    add("virtual ram disk", MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP,
        Concat({Le64(0x40000000), Le64(0x7FFFFFFF), virtualDisk, {0, 0}}), "VirtualDisk(0x40000000,0x7FFFFFFF,0)");
    add("other ram disk", MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, Concat({Le64(1), Le64(2), kGuidBytes, {3, 0}}),
        std::string("RamDisk(0x1,0x2,3,") + kGuidText + ")");
  }
  // Fallback form: type and subtype in decimal, then the body in hex.
  add("unknown kind", BBS_DEVICE_PATH, 0x01, {0x01, 0xFE}, "Path(5,1,01FE)");
  // A PCI body needs two bytes. With one, the fallback is used instead of reading past the node.
  add("known kind too short", HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x01}, "Path(1,1,01)");
  rows.push_back({"instances", PathBuilder().PciRoot().Pci(1, 0).Instance().PciRoot().Pci(2, 0).End(),
                  "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x0)/Pci(0x2,0x0)"});
  rows.push_back({"empty", PathBuilder().End(), ""});
  // No end node follows. The text keeps what came before the bad node and stops there, as its
  // length gives no way to the next one.
  rows.push_back({"malformed tail", PathBuilder().PciRoot().Raw({0x01, 0x01, 0x00, 0x00}), "PciRoot(0x0)/Malformed"});

  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(row.path.Get()), row.expected);
  }
}

TEST_F(DevicePathPoolTest, TextBufferAndPool) {
  PathBuilder path;
  path.PciRoot().Pci(0x1F, 2).File(u"\\\u00C9").End();
  const std::string whole = "PciRoot(0x0)/Pci(0x1F,0x2)/\\\\u00C9";

  CHAR16 small[8];
  // A guard value just past the seven characters passed as the size, to catch a write beyond the
  // buffer.
  small[7] = 0xAAAA;
  // The capacity is in bytes: 14 hold six characters and the terminator.
  const UINTN needed = zk::DevicePathToTextBuffer(path.Get(), small, 7 * sizeof(CHAR16));
  EXPECT_EQ(needed, 29u);  // the whole text, though only six characters fit
  EXPECT_EQ(Narrow(small), "PciRoo");
  EXPECT_EQ(small[7], 0xAAAA);

  auto text = Own(Probe().ConvertDevicePathToText(path.Get()));
  ASSERT_TRUE(text);
  EXPECT_EQ(Narrow(text.get()), whole);
  // The count returned for the short buffer leaves out the terminator, so it equals the length of
  // the complete text.
  EXPECT_EQ(zk::StrLen(text.get()), needed);

  CHAR8 ascii[64];
  zk::DevicePathToAsciiText(path.Get(), ascii, sizeof(ascii));
  // U+00C9 has no ASCII form and becomes one '?'.
  EXPECT_STREQ(ascii, "PciRoot(0x0)/Pci(0x1F,0x2)/\\?");
  EXPECT_EQ(Probe().ConvertDevicePathToText(nullptr), nullptr);
}

}  // namespace
