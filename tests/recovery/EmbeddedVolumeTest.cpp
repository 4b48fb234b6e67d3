// Finding the embedded recovery device's volume among the machine's file systems, by the
// device path the platform reports or by its controller's PCI location, passing over volumes
// that carry ExcludedVolumeMarker.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/uefi/DevicePath.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery {
namespace {

struct DiskAt {
  std::vector<zkemu::PciNode> pci;
  std::vector<bool> excluded;  // one volume per entry
};

struct Case {
  const char* name;
  const char* device;  // settings of the embedded-recovery-device stand-in; nullptr: absent
  std::vector<DiskAt> disks;
  EFI_STATUS status;
  int disk = -1;  // expected: disk index and partition number
  uint32_t partition = 0;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class EmbeddedVolume : public zktest::StorageProbeBoot, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    int n = 0;
    for (const DiskAt& d : c.disks) {
      zkemu::DiskLayout layout;
      layout.name = "disk" + std::to_string(n++);
      layout.pciPath = d.pci;
      for (bool excluded : d.excluded) {
        zkemu::VolumeLayout v;
        v.sizeBytes = 4ull << 20;
        v.excluded = excluded;
        layout.volumes.push_back(v);
      }
      Disks().AddDisk(layout);
    }
    if (c.device != nullptr) {
      AddService("embedded-recovery-device", c.device);
    }
    zktest::StorageProbeBoot::SetUp();
  }
};

TEST_P(EmbeddedVolume, Finds) {
  const Case& c = GetParam();
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(Probe().FindEmbeddedRecoveryVolume(&found), c.status);
  if (c.status != EFI_SUCCESS) {
    return;
  }
  // The handle found is partition c.partition of disk c.disk.
  const std::vector<uint8_t> path =
      zkemu::devpath::Copy(Interface<EFI_DEVICE_PATH_PROTOCOL>(found, gEfiDevicePathProtocolGuid));
  const zkemu::DiskLayout& layout = Disks().layouts()[c.disk];
  const std::vector<uint8_t> prefix = zkemu::devpath::WithoutEnd(zkemu::DiskDevicePath(layout));
  ASSERT_GE(path.size(), prefix.size() + sizeof(HARDDRIVE_DEVICE_PATH));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), path.begin()));
  HARDDRIVE_DEVICE_PATH hd;
  std::memcpy(&hd, path.data() + prefix.size(), sizeof(hd));
  EXPECT_EQ(hd.PartitionNumber, c.partition);
  EXPECT_EQ(PoolSinceBoot(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddedVolume,
    ::testing::Values(
        Case{"PrefixMatch",
             "{pci-path: [[0x1C, 0]]}",
             {{{{0x1D, 0}}, {false}}, {{{0x1C, 0}}, {false}}},
             EFI_SUCCESS,
             1,
             1},
        Case{"OtherControllerOnly", "{pci-path: [[0x1C, 0]]}", {{{{0x1D, 0}}, {false}}}, EFI_NOT_FOUND},
        Case{"ExcludedFirstPartition", "{pci-path: [[0x1C, 0]]}", {{{{0x1C, 0}}, {true, false}}}, EFI_SUCCESS, 0, 2},
        Case{"AllExcluded", "{pci-path: [[0x1C, 0]]}", {{{{0x1C, 0}}, {true, true}}}, EFI_NOT_FOUND},
        Case{"PathFailsSoLocationIsUsed",
             "{pci-path: [[0x1C, 0]], path-status: EFI_NOT_FOUND, device: 0x1D}",
             {{{{0x1C, 0}}, {false}}, {{{0x1D, 0}}, {false}}},
             EFI_SUCCESS,
             1,
             1},
        // The device answered with a path no volume can lie under: its PCI location is not asked.
        Case{"NullPathMatchesNothing",
             "{pci-path: [[0x1C, 0]], path-shape: null, device: 0x1C}",
             {{{{0x1C, 0}}, {false}}},
             EFI_NOT_FOUND},
        Case{"MalformedPathMatchesNothing",
             "{pci-path: [[0x1C, 0]], path-shape: malformed, device: 0x1C}",
             {{{{0x1C, 0}}, {false}}},
             EFI_NOT_FOUND},
        Case{"LocationMatch",
             "{device: 0x14, function: 2}",
             {{{{0x14, 0}}, {false}}, {{{0x14, 2}}, {false}}},
             EFI_SUCCESS,
             1,
             1},
        Case{
            "BridgeFirstIsNotFound", "{device: 0x14, function: 0}", {{{{0x1C, 0}, {0x14, 0}}, {false}}}, EFI_NOT_FOUND},
        Case{"LocationFails", "{location-status: EFI_DEVICE_ERROR}", {{{{0x14, 0}}, {false}}}, EFI_DEVICE_ERROR},
        Case{"NoDeviceService", nullptr, {{{{0x14, 0}}, {false}}}, EFI_NOT_FOUND},
        Case{"NoFileSystems", "{pci-path: [[0x1C, 0]]}", {}, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class EmbeddedVolumeArguments : public zktest::StorageProbeBoot {};

TEST_F(EmbeddedVolumeArguments, NullHandle) {
  EXPECT_EQ(Probe().FindEmbeddedRecoveryVolume(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zk::recovery
