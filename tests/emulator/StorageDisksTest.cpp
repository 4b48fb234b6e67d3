// Disks described in a scenario: a GPT disk with a labelled FAT volume holding files, booted
// into a machine by the disks part, seen through Simple File System; and a wrong description
// refused with its line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include "emulator/core/ScenarioError.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/testing/BootFixture.h"
#include "emulator/testing/HostTools.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/vendor/VendorGuids.h"

namespace zkemu {
namespace {

// Feeds YAML disk descriptions to the disks part, either to boot a machine from them and read the
// volumes back through their protocols, or to check that a bad description is refused as it is
// added. Start adds the description, begins the boot and installs partition and fat before disks,
// so the drivers are in place when the disks appear. TearDown ends the parts in the reverse order,
// before the base fixture is torn down. The test of wrong descriptions does not call Start, so
// there EndBoot runs on parts that were not installed.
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
  // Volumes come back in the order of the description: index 0 is LZ_AED, index 1 is SPARE. An
  // excluded volume still gets a file system; the marker interface on its handle is what sets it
  // apart.
  EXPECT_EQ(machine.FindInterface(volumes[0], gExcludedVolumeMarkerGuid), nullptr);
  EXPECT_NE(machine.FindInterface(volumes[1], gExcludedVolumeMarkerGuid), nullptr);
  auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
      machine.FindInterface(volumes[0], gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  // GetInfo fills this buffer with a structure that holds 64-bit fields, hence the alignment. The
  // size passed in is the capacity, and it has to cover the label that follows the fixed fields.
  alignas(8) uint8_t info[256];
  UINTN size = sizeof(info);
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, info), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(info)->VolumeLabel), u"LZ_AED");
  EFI_FILE_PROTOCOL* file = nullptr;
  // The description spells this path in lower case with forward slashes, so the lookup must ignore
  // case and the builder must have turned the slashes into directories.
  ASSERT_EQ(root->Open(root, &file, u"\\EFI\\Boot\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  char text[16] = {};
  // Read takes the capacity in size and returns the count of bytes read, 16 in and 5 out for
  // "agent", so the text needs no terminator.
  size = sizeof(text);
  ASSERT_EQ(file->Read(file, &size, text), EFI_SUCCESS);
  EXPECT_EQ(std::string(text, size), "agent");
  // A handle opened for reading cannot write.
  size = 1;
  EXPECT_EQ(file->Write(file, &size, "x"), EFI_ACCESS_DENIED);
  file->Close(file);
  root->Close(root);
}

TEST_F(StorageDisks, NonAsciiNamesAndLabelsReadBackThroughTheDriverAndRealTools) {
  ASSERT_TRUE(testing::HaveTools("mdir mlabel sgdisk")) << "mtools or gdisk missing: scripts/install-deps.sh";
  // In this raw string the emoji escape reaches the YAML parser undecoded; the u"" literal further
  // down is decoded by the compiler. Both must end as the same surrogate pair in UTF-16.
  Start(R"(
- name: data
  volumes:
    - label: ÉTÉ
      size-mib: 8
      files: {café.txt: a, Ελληνικά/αρχείο.txt: b, 日本語.txt: c, "emoji-\U0001F600.txt": d}
)");
  const auto volumes = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(volumes.size(), 1u);
  auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
      machine.FindInterface(volumes[0], gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  alignas(8) uint8_t info[256];
  UINTN size = sizeof(info);
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, info), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16*>(info)), u"ÉTÉ");
  for (const char16_t* name : {u"café.txt", u"\\Ελληνικά\\αρχείο.txt", u"日本語.txt", u"emoji-\U0001F600.txt"}) {
    EFI_FILE_PROTOCOL* file = nullptr;
    // An expectation rather than an assertion, so one name that fails does not hide the others;
    // the null check then keeps Close off a file that was not opened.
    EXPECT_EQ(root->Open(root, &file, name, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    if (file != nullptr) {
      file->Close(file);
    }
  }
  root->Close(root);

  // The process id keeps test processes running at the same time from writing to one image.
  const std::string image = ::testing::TempDir() + "/names-" + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(WriteSparseImage(*FindService<DisksService>("disks")->store(0), image), EFI_SUCCESS);
  // EF00 is sgdisk's code for an EFI system partition and the partition name follows it, so the
  // label must be in the GPT entry as well as in the FAT volume. The description names no table,
  // which makes this a check of the GPT default too.
  EXPECT_THAT(testing::ToolOutput("sgdisk -p " + image), ::testing::HasSubstr("EF00  ÉTÉ\n"));
  // The @@1M suffix tells mtools that the file system starts 1 MiB into the image, where the first
  // volume lies. A change to the builder's alignment has to be followed here.
  EXPECT_THAT(testing::ToolOutput("mlabel -s -i " + image + "@@1M ::"), ::testing::HasSubstr("Volume label is ÉTÉ"));
  const std::string listing = testing::ToolOutput("mdir -/ -b -i " + image + "@@1M ::");
  for (const char* name : {"::/café.txt\n", "::/Ελληνικά/αρχείο.txt\n", "::/日本語.txt\n"}) {
    EXPECT_THAT(listing, ::testing::HasSubstr(name));
  }
  std::remove(image.c_str());
}

TEST_F(StorageDisks, WrongDescriptionsAreRefusedWithTheirLine) {
  // 129 volumes of 1 MiB make 129 MiB, far below the 2048 MiB limit on a disk, so the count is
  // what gets this row refused.
  std::string manyVolumes = "- volumes:\n";
  for (int i = 0; i < 129; ++i) {
    manyVolumes += "    - {size-mib: 1}\n";
  }
  // Each row pairs a description with a fragment its error must contain. Two volumes of 1500 MiB,
  // for example, each pass alone but add up to 3000 MiB, over the limit of 2048.
  const struct {
    std::string yaml;
    const char* error;
  } rows[] = {
      {"- {table: apm}", "table must be gpt, mbr or none"},
      {"- {name: a}\n- {nmae: b}", "nmae"},
      {"- {volumes: [{label: X, sizee-mib: 8}]}", "sizee-mib"},
      {"- {pci: [{device: 2, fuction: 0}]}", "fuction"},
      {"- {volumes: {label: X}}", "must be a list"},
      {"{name: a}", "must be a list"},
      // Sizes that used to become the default, wrap, or exhaust memory.
      {"- {volumes: [{size-mib: -1}]}", "'-1' is not a number"},
      {"- {volumes: [{size-mib: 100000}]}", "out of range"},
      {"- {volumes: [{size-mib: 18446744073709551615}]}", "out of range"},
      {"- {volumes: [{size-mib: 0}]}", "at least 1 MiB"},
      {"- {volumes: [{size-mib: 1500}, {size-mib: 1500}]}", "at most 2048 MiB"},
      {"- {volumes: [{fat: 15}]}", "fat must be 12, 16 or 32"},
      {"- {volumes: [{label: TWELVE-CHARS}]}", "at most 11 characters"},
      {"- {volumes: [{label: \"\u03b1\u03b2\"}]}", "code page 850"},
      {"- {volumes: [{files: [a, b]}]}", "files must be a map"},
      // An entry array holds 128 entries; the 129th used to be written past it.
      {manyVolumes, "at most 128 volumes"},
      {"- {table: mbr, volumes: [{size-mib: 1}, {size-mib: 1}, {size-mib: 1}, {size-mib: 1}, {size-mib: 1}]}",
       "at most 4 volumes"},
      {"- {image: /dev/zero}", "not a regular file"},
      {"- {image: /}", "disk image /"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    try {
      // The description is checked while the service is added, so no boot is needed. Reaching the
      // next line means that it was accepted.
      AddService("disks", row.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(row.error));
    }
  }
}

}  // namespace
}  // namespace zkemu
