// Boot image location on the emulated machine: hard-drive short forms and the HDDP cache, USB
// class and WWID short forms, the removable-media default file, firmware volumes, Load File, a
// disk of 4,096-byte blocks, and paths from variables whose nodes are too short.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/uefi/protocol/LoadFile.h"
#include "platform/vendor/ReservedVolumeNameProtocol.h"
#include "recovery/boot/BootImage.h"
#include "tests/recovery/BootProbeFixture.h"

namespace zk::recovery::testing {
namespace {

using zktest::Node;
using zktest::Path;

// A 4-byte header and a 38-byte body; ForeignPartition uses it both as the buffer size and as the
// length in the node.
constexpr size_t kHdNodeSize = 42;

// Takes off the 4-byte end node so that more nodes can follow; left in the middle, it would end
// the path there. The argument must be a path that still has its end node.
Bytes WithoutEnd(Bytes path) {
  path.resize(path.size() - 4);
  return path;
}
// The hard-drive node of a partition path.
Bytes HdNodeOf(const Bytes& partition) {
  // Steps from node to node by the stored length and copies the first hard-drive node, header
  // included, so that it can open a short-form path. A path without one, such as that of a whole
  // disk, gives an empty result.
  for (size_t at = 0; at + 4 <= partition.size();) {
    // The shift binds tighter than the OR, so this is the little-endian 16-bit length: 2A 00 gives
    // 42.
    const size_t length = partition[at + 2] | partition[at + 3] << 8;
    if (partition[at] == MEDIA_DEVICE_PATH && partition[at + 1] == MEDIA_HARDDRIVE_DP) {
      return Bytes(partition.begin() + static_cast<std::ptrdiff_t>(at),
                   partition.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
  return {};
}
// A partition path of a disk that is not in the machine, with a GPT signature of its own.
Bytes ForeignPartition(uint8_t id) {
  // Indexes here are node offsets with the header included, unlike a body passed to Node: 24
  // starts the signature, 40 is the partition format and 41 the signature type.
  Bytes hd(kHdNodeSize, 0);
  hd[0] = MEDIA_DEVICE_PATH;
  hd[1] = MEDIA_HARDDRIVE_DP;
  hd[2] = kHdNodeSize;
  hd[4] = 1;
  hd[24] = id;
  hd[25] = 0xEE;
  hd[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd[41] = SIGNATURE_TYPE_GUID;
  // The id also selects the PCI device, so the paths differ ahead of the hard-drive node too. Ids
  // 1 to 12 give devices 3 to 14, and the modulo keeps any id at 0x11 or below, inside the 5-bit
  // PCI range.
  return Path({zktest::AcpiNode(), zktest::PciNode(static_cast<uint8_t>(0x02 + id % 16), 0), hd});
}
// Joins the partitions into one multi-instance path: an end-of-instance node between two of them
// and an end-of-entire-path node after the last.
Bytes CacheOf(const std::vector<Bytes>& partitions) {
  Bytes out;
  for (size_t i = 0; i < partitions.size(); ++i) {
    zktest::Append(out, WithoutEnd(partitions[i]));
    zktest::Append(out, i + 1 == partitions.size() ? zktest::EndNode()
                                                   : Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}));
  }
  return out;
}
// The reverse of CacheOf. Either kind of end node closes an instance and is replaced by an
// end-of-entire-path node, so each result can be compared directly with a partition path. Nodes
// without an end node behind them are dropped.
std::vector<Bytes> InstancesOf(const Bytes& cache) {
  std::vector<Bytes> out;
  Bytes current;
  for (size_t at = 0; at + 4 <= cache.size();) {
    const size_t length = cache[at + 2] | cache[at + 3] << 8;
    // A length below the 4-byte header cannot move the walk properly, and 0 would repeat the same
    // node forever.
    if (length < 4) {
      break;
    }
    if (cache[at] == END_DEVICE_PATH_TYPE) {
      zktest::Append(current, zktest::EndNode());
      out.push_back(current);
      current.clear();
    } else {
      current.insert(current.end(), cache.begin() + static_cast<std::ptrdiff_t>(at),
                     cache.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
  return out;
}

class BootImageTest : public BootProbeTest {
 public:
  // Tells a variable that does not exist (nullopt) from one that exists with no data, which
  // matters where a test expects that nothing was written.
  std::optional<Bytes> Hddp() {
    std::optional<zkemu::StoredVariable> v = Variable(u"HDDP", gHddpVariableGuid);
    return v ? std::optional<Bytes>(v->data) : std::nullopt;
  }
  // The partition of the machine's disk "os" (connected at every boot).
  Bytes OsPartition() {
    // The whole disk offers Block I/O as well, but its path has no hard-drive node, so it is
    // passed over and the first partition is returned. The tests call this inside RunInBoot.
    for (const Bytes& p : PathsWith(gEfiBlockIoProtocolGuid)) {
      if (!HdNodeOf(p).empty()) {
        return p;
      }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so an empty path goes
    // back to the caller.
    ADD_FAILURE() << "no partition";
    return {};
  }
};

TEST_F(BootImageTest, HardDriveShortFormAndTheHddpCache) {
  const std::vector<uint8_t> loader = App("os loader");
  AddDisk("os", {DefaultFile(loader)});
  Bytes partition;
  // The cases need the partition's real path in their caches and expected results, so one boot is
  // spent on reading it before the table is built.
  RunInBoot([&](RecoveryBootProbeProtocol*) { partition = OsPartition(); });
  ASSERT_FALSE(partition.empty());
  // The short form starts directly at the hard-drive node and names no disk controller. The image
  // found through it must be reported with the full path below, whether it came from the cache or
  // from a search.
  const Bytes shortForm = Path({HdNodeOf(partition), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  const Bytes fullPath = Path({WithoutEnd(partition), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")});

  std::vector<Bytes> twelve;
  for (uint8_t i = 1; i <= 12; ++i) {
    twelve.push_back(ForeignPartition(i));
  }
  std::vector<Bytes> twelveWithHitLast = twelve;
  twelveWithHitLast.back() = partition;
  struct Case {
    const char* name;
    std::optional<Bytes> cache;  // before the boot
    bool connectsAll;            // resolved by connecting every controller
    std::vector<Bytes> after;    // the cache's instances afterwards
  };
  // Foreign partitions are not in the machine, so an instance of one cannot be resolved and the
  // lookup moves on. Where the cache contains the real partition no full connect is expected, even
  // with the hit in twelfth place. In the malformed cache the node claims a length of 3, less than
  // its own header.
  const Case cases[] = {
      {"empty cache: found by search, cached", std::nullopt, true, {partition}},
      {"hit on the first instance: cache unchanged", CacheOf({partition, ForeignPartition(1)}), false,
       {partition, ForeignPartition(1)}},
      {"hit on the second instance: moved to the front", CacheOf({ForeignPartition(1), partition}), false,
       {partition, ForeignPartition(1)}},
      {"hit on a later instance, duplicates dropped",
       CacheOf({ForeignPartition(1), partition, ForeignPartition(2), partition}), false,
       {partition, ForeignPartition(1), ForeignPartition(2)}},
      {"a thirteenth partition pushes the oldest out", CacheOf(twelve), true,
       {partition, twelve[0], twelve[1], twelve[2], twelve[3], twelve[4], twelve[5], twelve[6], twelve[7], twelve[8],
        twelve[9], twelve[10]}},
      {"twelve instances with the hit last", CacheOf(twelveWithHitLast), false,
       {partition, twelve[0], twelve[1], twelve[2], twelve[3], twelve[4], twelve[5], twelve[6], twelve[7], twelve[8],
        twelve[9], twelve[10]}},
      {"a malformed cache is deleted and rebuilt", Bytes{0x04, 0x01, 0x03, 0x00, 0x7F}, true, {partition}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables outlive a boot, so the cache left by the previous case has to go first; otherwise
    // the case without a cache would start with a hit.
    machine.variables().Remove(u"HDDP", gHddpVariableGuid);
    if (c.cache) {
      SetVariable(u"HDDP", gHddpVariableGuid, 7, *c.cache);
    }
    Found found;
    // Read before the boot starts, so the number plus one names the boot about to run and
    // DispatchCalls counts that boot alone.
    const uint32_t boot = machine.BootNumber() + 1;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) { found = GetImage(probe, shortForm); });
    EXPECT_EQ(found.image, loader);
    EXPECT_EQ(found.path, zkemu::DevicePathText(Dp(fullPath)));
    EXPECT_EQ(DispatchCalls(boot) != 0, c.connectsAll);
    std::optional<Bytes> after = Hddp();
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(after);
    EXPECT_EQ(InstancesOf(*after), c.after);
    EXPECT_EQ(Variable(u"HDDP", gHddpVariableGuid)->attributes, 7u);
  }
}

// The node is well formed but its signature is on no disk. The search must end without an image,
// although the disk has a default file, and a search without a hit must not create the cache
// variable.
TEST_F(BootImageTest, HardDriveShortFormOfNoPartitionFindsNothing) {
  AddDisk("os", {DefaultFile(App())});
  Found found;
  RunInBoot([&](RecoveryBootProbeProtocol* probe) {
    const Bytes hd = HdNodeOf(ForeignPartition(9));
    found = GetImage(probe, Path({hd, zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  });
  EXPECT_TRUE(found.image.empty());
  EXPECT_FALSE(Hddp());
}

// A USB stick behind a host controller that is connected only on demand.
class UsbBootTest : public BootImageTest {
 public:
  void AddStick(const std::string& serial) {
    // The raw string ends just after the opening quote of the serial and the next one begins with
    // the closing quote, so the serial goes in unescaped. The device class is 0, 0, 0, which
    // leaves the interface's 8, 6, 0x50 to be matched. With connected set to false, the stick can
    // be found only once the boot code connects the controller.
    AddService("usb", R"({controllers: [{device: 0x14, connected: false}],
                          devices: [{controller: 0, port: 2, vendor: 0x0781, product: 0x5567, class: [0, 0, 0],
                                     interface: {number: 0, class: [8, 6, 0x50]}, serial: ")" +
                          serial + R"(", languages: [0x0409],
                                     disk: {table: none, volumes: [{label: STICK, size-mib: 34,
                                            files: {"EFI/BOOT/BOOTX64.EFI": {pe: app, tag: stick}}}]}}]})");
  }
};

// The resize comes last, so a length of 10 drops just the protocol byte. With wildcards in the
// other fields, the length is then the sole reason for a mismatch.
Bytes UsbClass(uint16_t vendor, uint16_t product, uint8_t c, uint8_t s, uint8_t p, size_t length = 11) {
  Bytes body;
  zktest::AppendLe16(body, vendor);
  zktest::AppendLe16(body, product);
  body.insert(body.end(), {c, s, p});
  body.resize(length - 4);
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, body);
}
// Vendor and product are fixed to those of AddStick, so the cases differ only in serial,
// terminator and interface number.
Bytes UsbWwid(const std::u16string& serial, bool nul, uint16_t interface = 0) {
  Bytes body;
  zktest::AppendLe16(body, interface);
  zktest::AppendLe16(body, 0x0781);
  zktest::AppendLe16(body, 0x5567);
  for (char16_t ch : serial) {
    zktest::AppendLe16(body, ch);
  }
  if (nul) {
    zktest::AppendLe16(body, 0);
  }
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, body);
}

TEST_F(UsbBootTest, UsbShortFormsConnectTheHostControllerAndMatchTheDevice) {
  const std::vector<uint8_t> stick = App("stick");
  AddStick("4C530001ABC");
  struct Case {
    const char* name;
    Bytes node;
    bool found;
  };
  const Case cases[] = {
      {"class wildcard: any mass-storage device", UsbClass(0xFFFF, 0xFFFF, 0x08, 0xFF, 0xFF), true},
      {"class 0xFF: any device", UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), true},
      {"another class", UsbClass(0xFFFF, 0xFFFF, 0x03, 0xFF, 0xFF), false},
      {"another vendor", UsbClass(0x1234, 0xFFFF, 0xFF, 0xFF, 0xFF), false},
      {"WWID serial suffix with a zero", UsbWwid(u"ABC", true), true},
      {"WWID whole serial", UsbWwid(u"4C530001ABC", false), true},
      {"WWID other serial", UsbWwid(u"ABD", true), false},
      {"WWID other interface", UsbWwid(u"ABC", true, 1), false},
      {"a class node of 10 bytes matches nothing", UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found found;
    // The path consists of the USB node alone and names no file, so a match has to be completed
    // with the stick's default file. Each case boots again, which leaves the connecting to the
    // lookup under test.
    RunInBoot([&](RecoveryBootProbeProtocol* probe) { found = GetImage(probe, Path({c.node})); });
    EXPECT_EQ(!found.image.empty(), c.found);
    if (c.found) {
      EXPECT_EQ(found.image, stick);
      // The reported path is the expanded one: controller 0x14, port 2 and interface 0 from
      // AddStick, then the default file.
      EXPECT_EQ(found.path, "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
    }
  }
}

// The default file is taken only if it is an x64 application and its volume is neither marked as
// excluded nor labelled with a reserved name. The last two cases use the loader that the first one
// accepts, so the volume alone causes the refusal.
TEST_F(BootImageTest, RemovableMediaDefaultFile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> loader;
    bool excluded;
    std::string label;
    bool found;
  };
  const Case cases[] = {
      {"x64 application", App("x64"), false, "DATA", true},
      {"IA32 application", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {}, 0x014C, 0x10B), false, "DATA", false},
      {"x64 driver", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER), false, "DATA", false},
      {"a non-USB volume with ExcludedVolumeMarker", App("x64"), true, "DATA", false},
      {"a reserved label", App("x64"), false, "LZ_AED", false},
  };
  AddService("reserved-volume-names");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The disks service is replaced in each round; otherwise the disk of an earlier case would
    // still be in the machine and could supply the image.
    zkemu::testing::BootFixture::RemoveService("disks");
    AddService("disks");
    AddDisk("disk", {DefaultFile(c.loader)}, 0x17, 512, c.excluded, c.label);
    Found found;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      ReservedVolumeNameProtocol* names = nullptr;
      // Inside the lambda a failed ASSERT leaves just the lambda, so the checks after RunInBoot
      // still run, with an empty result.
      ASSERT_EQ(BS()->LocateProtocol(&gReservedVolumeNameProtocolGuid, nullptr, reinterpret_cast<void**>(&names)),
                EFI_SUCCESS);
      // The name is registered in each boot before the lookup, also for the cases labelled DATA,
      // which shows that other labels are not affected.
      names->AddName(u"LZ_AED", 7);
      // The disk, not a file: booted through its default file.
      found = GetImage(probe, Path({zktest::AcpiNode(), zktest::PciNode(0x17, 0)}));
    });
    EXPECT_EQ(!found.image.empty(), c.found);
    if (c.found) {
      EXPECT_EQ(found.image, c.loader);
      EXPECT_NE(found.path.find("/HD(1,GPT,"), std::string::npos) << found.path;
      EXPECT_NE(found.path.find("\\EFI\\BOOT\\BOOTX64.EFI"), std::string::npos) << found.path;
    }
  }
}

// A GPT header lies in block 1, which is byte 4096 on this disk and not 512. Both routes are
// tried: from the disk to its default file, and from the partition signature in a short form.
TEST_F(BootImageTest, DiskOf4096ByteBlocks) {
  const std::vector<uint8_t> loader = App("4Kn");
  AddDisk("big", {DefaultFile(loader)}, 0x17, 4096);
  Found byDevice;
  Found byShortForm;
  RunInBoot([&](RecoveryBootProbeProtocol* probe) {
    byDevice = GetImage(probe, Path({zktest::AcpiNode(), zktest::PciNode(0x17, 0)}));
    const Bytes partition = OsPartition();
    byShortForm = GetImage(probe, Path({HdNodeOf(partition), zktest::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  });
  EXPECT_EQ(byDevice.image, loader);
  EXPECT_EQ(byShortForm.image, loader);
}

// Equal to the first file name in the firmware-volumes description below; the other two names in
// that test differ from it in the last byte.
constexpr EFI_GUID kShellFile = {0x7C04A583, 0x9E3E, 0x4F1C, {0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1}};

// The end address is inclusive: 0xFFC00000 + 0x400000 - 1 = 0xFFFFFFFF. Each 64-bit address is
// written low half first, which makes it little-endian as a whole.
Bytes MemMap(uint64_t base, uint64_t size) {
  Bytes body;
  zktest::AppendLe32(body, 11);
  for (uint64_t v : {base, base + size - 1}) {
    zktest::AppendLe32(body, static_cast<uint32_t>(v));
    zktest::AppendLe32(body, static_cast<uint32_t>(v >> 32));
  }
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body);
}
// A full node is 4 + 16 = 20 bytes; a length of 19 cuts the last byte of the GUID.
Bytes FvFile(const EFI_GUID& name, size_t length = 20) {
  Bytes body(sizeof(EFI_GUID));
  std::memcpy(body.data(), &name, sizeof(name));
  body.resize(length - 4);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, body);
}

TEST_F(BootImageTest, FirmwareVolumeFiles) {
  AddService("firmware-volumes", R"([{base: 0xFF000000, size: 0x100000, files: []},
                                     {base: 0xFFC00000, size: 0x400000, files: [
                                       {name: "{7C04A583-9E3E-4F1C-AD65-E05268D0B4D1}", pe32: {pe: app, tag: shell}},
                                       {name: "{7C04A583-9E3E-4F1C-AD65-E05268D0B4D2}", raw: {pe: app, tag: raw}}]}])");
  EFI_GUID rawFile = kShellFile;
  rawFile.Data4[7] = 0xD2;
  EFI_GUID missing = kShellFile;
  missing.Data4[7] = 0xD3;
  const std::vector<uint8_t> shell = App("shell");
  struct Case {
    const char* name;
    Bytes path;
    std::vector<uint8_t> image;
    Bytes fullPath;
  };
  const Bytes inShellVolume = Path({MemMap(0xFFC00000, 0x400000), FvFile(kShellFile)});
  // If no volume lies at the named address, the other volumes are searched for the file name, and
  // the path returned is that of the volume where it was found. If the named volume exists but
  // lacks the file, the search stops there, although the second volume has it. An empty fullPath
  // means that the path is not compared.
  const Case cases[] = {
      {"in the volume the path names: its PE32 section", inShellVolume, shell, inShellVolume},
      {"the volume moved: found in another", Path({MemMap(0xFE000000, 0x400000), FvFile(kShellFile)}), shell,
       inShellVolume},
      {"a file without sections: the whole file", Path({MemMap(0xFFC00000, 0x400000), FvFile(rawFile)}), App("raw"),
       {}},
      {"in no volume", Path({MemMap(0xFE000000, 0x400000), FvFile(missing)}), {}, {}},
      {"a named volume without the file", Path({MemMap(0xFF000000, 0x100000), FvFile(kShellFile)}), {}, {}},
      {"a file node of 19 bytes", Path({MemMap(0xFFC00000, 0x400000), FvFile(kShellFile, 19)}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found found;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) { found = GetImage(probe, c.path); });
    EXPECT_EQ(found.image, c.image);
    if (!c.fullPath.empty()) {
      EXPECT_EQ(found.path, zkemu::DevicePathText(Dp(c.fullPath)));
    }
  }
}

TEST_F(BootImageTest, LoadFileDevice) {
  AddService("load-file", R"([{device: 0x1C, mac: "00:11:22:33:44:55", image: {pe: app, tag: pxe}}])");
  Found found;
  RunInBoot([&](RecoveryBootProbeProtocol* probe) {
    // One device is configured, so the first Load File path is its path.
    found = GetImage(probe, PathsWith(gEfiLoadFileProtocolGuid).front());
  });
  EXPECT_EQ(found.image, App("pxe"));
  std::vector<zkemu::TraceEvent> calls = Calls("load-file");
  // The first call gets no usable buffer and returns the needed size with EFI_BUFFER_TOO_SMALL;
  // the second fills a buffer of that size. More calls would mean that the image was loaded again.
  ASSERT_EQ(calls.size(), 2u);  // the size, then the image
  EXPECT_EQ(calls[0].fields.at("boot-policy"), "TRUE");
  EXPECT_EQ(calls[0].fields.at("status"), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_SUCCESS");
}

TEST_F(BootImageTest, FilePathsFromVariablesThatDoNotHoldTogether) {
  // The default file is there on purpose: if a bad file node made the lookup fall back to it, an
  // image would come back and the case would fail.
  AddDisk("os", {DefaultFile(App()), {"EFI/a.efi", App("a")}});
  struct Case {
    const char* name;
    Bytes file;
    bool found;
  };
  const Case cases[] = {
      {"a terminated name", zktest::FileNode(u"\\EFI\\a.efi"), true},
      {"a name without its terminator", Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'\\', 0, 'E', 0, 'F', 0}), false},
      {"a directory", zktest::FileNode(u"\\EFI"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Found found;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      // The end node has to come off the partition path, or the path would stop before the file
      // node and name only the partition.
      found = GetImage(probe, Path({WithoutEnd(OsPartition()), c.file}));
    });
    // A path that names a file never falls back to the volume's default file.
    EXPECT_EQ(!found.image.empty(), c.found);
  }
}

}  // namespace
}  // namespace zk::recovery::testing
