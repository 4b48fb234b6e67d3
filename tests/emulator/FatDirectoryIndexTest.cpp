// The FAT driver's directory index: many entries with similar long names in one directory,
// some deleted and others created in the holes, all found again by name and by listing, and
// the volume left as fsck.fat and mtools expect it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "emulator/storage/DiskBuilder.h"
#include "emulator/testing/BootFixture.h"
#include "emulator/testing/HostTools.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zkemu {
namespace {

// Fills one directory of an emulated 32 MiB FAT16 volume through the UEFI file protocol and
// compares lookup by name, directory listing and the view of host tools on an image of the disk.
// SetUp installs the services and opens root_ and dir_, which the helpers and both tests share.
// Create writes a file's own name as its content, so Content shows which name a lookup really
// reached. The second test disconnects the volume while handles are open, and TearDown can still
// close dir_ and root_ after that.
class FatDirectoryIndex : public testing::BootFixture {
 protected:
  void SetUp() override {
    AddService("disks", "- {name: data, table: none, volumes: [{label: DATA, size-mib: 32, fat: 16}]}");
    machine.BeginBoot();
    // TearDown ends the boot of these three in reverse order, so a service added here needs its
    // mirrored place there.
    for (const char* part : {"partition", "fat", "disks"}) {
      FindService<Service>(part)->Install(machine);
    }
    const auto volumes = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
    ASSERT_EQ(volumes.size(), 1u);
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
        machine.FindInterface(volumes[0], gEfiSimpleFileSystemProtocolGuid));
    ASSERT_EQ(fs->OpenVolume(fs, &root_), EFI_SUCCESS);
    // UEFI accepts CREATE only together with READ and WRITE, and the directory attribute makes the
    // new entry a directory.
    ASSERT_EQ(root_->Open(root_, &dir_, u"many", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
                          EFI_FILE_DIRECTORY),
              EFI_SUCCESS);
  }
  void TearDown() override {
    dir_->Close(dir_);
    root_->Close(root_);
    for (const char* part : {"disks", "fat", "partition"}) {
      FindService<Service>(part)->EndBoot(machine);
    }
    BootFixture::TearDown();
  }
  // With stem "a long" and i = 7 this gives "a long recovery file name 1007.bin", 34 characters.
  // FAT stores 13 characters of a long name per entry, so a file takes 3 long-name entries and 1
  // short one. Adding 1000 keeps the number at four digits, so names of one stem have equal
  // length.
  static std::u16string Name(const char* stem, int i) {
    const std::string text = std::string(stem) + " recovery file name " + std::to_string(1000 + i) + ".bin";
    return std::u16string(text.begin(), text.end());
  }
  EFI_STATUS Create(const std::u16string& name) {
    EFI_FILE_PROTOCOL* file = nullptr;
    // CREATE opens a file that already exists instead of failing, and does not truncate it.
    EFI_STATUS s = dir_->Open(dir_, &file, name.c_str(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
    if (EFI_ERROR(s)) {
      return s;
    }
    // Sizes are in bytes: 34 UTF-16 characters make 68, and no terminator is written.
    UINTN size = name.size() * 2;
    s = file->Write(file, &size, name.data());
    file->Close(file);
    return s;
  }
  // The content a file holds (its own name, as written), or empty.
  std::u16string Content(const std::u16string& name) {
    EFI_FILE_PROTOCOL* file = nullptr;
    if (EFI_ERROR(dir_->Open(dir_, &file, name.c_str(), EFI_FILE_MODE_READ, 0))) {
      return {};
    }
    std::u16string text(128, u'\0');
    UINTN size = text.size() * 2;
    file->Read(file, &size, text.data());
    file->Close(file);
    // Read has replaced size with the number of bytes it delivered, so this cuts the padding off
    // the text.
    text.resize(size / 2);
    return text;
  }
  std::set<std::u16string> Listing() {
    std::set<std::u16string> names;
    // Directory reads go on from the handle's position, so a second listing would start at the end
    // without this rewind.
    dir_->SetPosition(dir_, 0);
    alignas(8) uint8_t buffer[1024];
    // Read overwrites size with the length of the entry, and with 0 at the end of the directory.
    // It must be set back to the full buffer before each further read.
    for (UINTN size = sizeof(buffer); !EFI_ERROR(dir_->Read(dir_, &size, buffer)) && size != 0; size = sizeof(buffer)) {
      names.insert(reinterpret_cast<EFI_FILE_INFO*>(buffer)->FileName);
    }
    return names;
  }
  EFI_FILE_PROTOCOL* root_ = nullptr;
  EFI_FILE_PROTOCOL* dir_ = nullptr;
};

TEST_F(FatDirectoryIndex, ManySimilarNamesDeletedAndRefilledStayFoundAndConsistent) {
  std::set<std::u16string> expected = {u".", u".."};
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Create(Name("a long", i)), EFI_SUCCESS) << i;
    expected.insert(Name("a long", i));
  }
  // The write replaces the content with "A LONG ..." of the same length while the entry keeps its
  // old name, so expected gains nothing.
  EXPECT_EQ(Create(Name("A LONG", 7)), EFI_SUCCESS) << "an existing name, in other case, opens the file";
  // Removes 0, 3, ... 597, which is 200 files, and leaves number 7 alone because it is not a
  // multiple of 3.
  for (int i = 0; i < 600; i += 3) {
    EFI_FILE_PROTOCOL* file = nullptr;
    ASSERT_EQ(dir_->Open(dir_, &file, Name("a long", i).c_str(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_SUCCESS);
    // Delete also closes the handle, so no Close follows.
    ASSERT_EQ(file->Delete(file), EFI_SUCCESS);
    expected.erase(Name("a long", i));
  }
  // "again" names are one character shorter but still need 4 entries, so each fits the hole of one
  // deleted file.
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(Create(Name("again", i)), EFI_SUCCESS) << i;
    expected.insert(Name("again", i));
  }
  EXPECT_EQ(Listing(), expected);
  for (const std::u16string& name : expected) {
    if (name != u"." && name != u"..") {
      EXPECT_EQ(Content(name), name == Name("a long", 7) ? Name("A LONG", 7) : name);
    }
  }
  EXPECT_EQ(Content(Name("a long", 3)), u"");  // deleted

  ASSERT_TRUE(testing::HaveTools("fsck.fat mdir")) << "dosfstools or mtools missing: scripts/install-deps.sh";
  const std::string image = ::testing::TempDir() + "/fat-index-" + std::to_string(::getpid()) + ".img";
  ASSERT_EQ(root_->Flush(root_), EFI_SUCCESS);
  ASSERT_EQ(WriteSparseImage(*FindService<DisksService>("disks")->store(0), image), EFI_SUCCESS);
  std::string fsck;
  EXPECT_EQ(testing::RunTool("fsck.fat -n " + image, &fsck), 0) << fsck;
  const std::string listing = testing::ToolOutput("mdir -/ -b -i " + image + " ::/many");
  // The set holds 2 + 400 + 150 = 552 names. mdir prints one line per file and leaves out "." and
  // "..", which makes 550.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), static_cast<long>(expected.size() - 2)) << listing;
  std::remove(image.c_str());
}

// A stopped volume lets go of its mount and index; the handles still open on it only report the
// media changed, and close without a fault.
TEST_F(FatDirectoryIndex, HandlesOpenWhenTheVolumeStopsSeeTheMediaChanged) {
  ASSERT_EQ(Create(Name("kept", 1)), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  ASSERT_EQ(dir_->Open(dir_, &file, Name("kept", 1).c_str(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_SUCCESS);
  const auto volumes = machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(volumes.size(), 1u);
  ASSERT_EQ(BS()->DisconnectController(volumes[0], nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(machine.HandlesWith(gEfiSimpleFileSystemProtocolGuid).empty());

  alignas(8) uint8_t buffer[512];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(file->Read(file, &size, buffer), EFI_MEDIA_CHANGED);
  // Read and Write both use size for input and output, so it is set anew before each call.
  size = 4;
  EXPECT_EQ(file->Write(file, &size, buffer), EFI_MEDIA_CHANGED);
  size = sizeof(buffer);
  EXPECT_EQ(dir_->Read(dir_, &size, buffer), EFI_MEDIA_CHANGED);
  EFI_FILE_PROTOCOL* other = nullptr;
  EXPECT_TRUE(EFI_ERROR(root_->Open(root_, &other, u"many", EFI_FILE_MODE_READ, 0)));
  // The warning means the file was not deleted, but the handle is closed all the same and must not
  // be closed again.
  EXPECT_EQ(file->Delete(file), EFI_WARN_DELETE_FAILURE);
}

}  // namespace
}  // namespace zkemu
