// Disks described in a scenario: a GPT disk with a labelled FAT volume holding files, booted
// into a machine by the disks part, seen through Simple File System; and a wrong description
// refused with its line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/core/ScenarioError.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

class StorageDisks : public testing::BootFixture {
 protected:
  void Start(const std::string& yaml) {
    AddService("disks", yaml);
    machine.BeginBoot();
    for (const char* part : {"partition", "fat", "disks"}) {
      FindService<Service>(part)->Install(machine);
    }
  }
  void TearDown() override {
    for (const char* part : {"disks", "fat", "partition"}) {
      FindService<Service>(part)->EndBoot(machine);
    }
    BootFixture::TearDown();
  }
};

TEST_F(StorageDisks, ScenarioDiskAppearsAsLabelledVolumes) {
  Start(R"(
- name: internal
  table: gpt
  pci: [{device: 0x1F, function: 2}]
  volumes:
    - {label: LZ_AED, size-mib: 40, files: {recovery.mft: "agent_version=3\n", "efi/boot/bootx64.efi": agent}}
    - {label: SPARE, size-mib: 8, excluded: true}
)");
  const auto volumes = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(machine.FindInterface(volumes[0], gExcludedVolumeMarkerGuid), nullptr);
  EXPECT_NE(machine.FindInterface(volumes[1], gExcludedVolumeMarkerGuid), nullptr);
  auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
      machine.FindInterface(volumes[0], gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  alignas(8) uint8_t info[256];
  UINTN size = sizeof(info);
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, info), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(info)->VolumeLabel), u"LZ_AED");
  EFI_FILE_PROTOCOL* file = nullptr;
  ASSERT_EQ(root->Open(root, &file, u"\\EFI\\Boot\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  char text[16] = {};
  size = sizeof(text);
  ASSERT_EQ(file->Read(file, &size, text), EFI_SUCCESS);
  EXPECT_EQ(std::string(text, size), "agent");
  // A handle opened for reading cannot write.
  size = 1;
  EXPECT_EQ(file->Write(file, &size, "x"), EFI_ACCESS_DENIED);
  file->Close(file);
  root->Close(root);
}

TEST_F(StorageDisks, WrongDescriptionsAreRefusedWithTheirLine) {
  const struct {
    const char* yaml;
    const char* error;
  } rows[] = {
      {"- {table: apm}", "table must be gpt, mbr or none"},
      {"- {name: a}\n- {nmae: b}", "nmae"},
      {"- {volumes: [{label: X, sizee-mib: 8}]}", "sizee-mib"},
      {"- {pci: [{device: 2, fuction: 0}]}", "fuction"},
      {"- {volumes: {label: X}}", "must be a list"},
      {"{name: a}", "must be a list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    try {
      AddService("disks", row.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(row.error));
    }
  }
}

}  // namespace
}  // namespace zkemu
