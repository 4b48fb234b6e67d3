// Images: PE32+ checks at LoadImage, the Loaded Image protocol an image sees, host behaviours
// standing in for image code (returning, calling Exit, resetting), and images read through a
// device's Load File protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "emulator/core/PeImage.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/protocol/LoadFile.h"

namespace zkemu {
namespace {

// Builds a file path node: type, subtype, a two-byte little-endian length, the path as UTF-16LE
// and a two-byte terminator, followed by the four-byte end node that closes the device path.
// Callers that want a device in front put its nodes before this result.
std::vector<uint8_t> FilePath(const std::u16string& path) {
  std::vector<uint8_t> out = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  for (char16_t c : path) {
    // Low byte first, since device path text is little-endian UTF-16.
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  // The length is taken before the end node goes on, because it covers this node alone. For
  // \efi\boot\bootx64.efi, 21 characters, it is 4 + 42 + 2 = 48. The high byte stays 0, so the
  // node has to fit in 255 bytes, which is 124 characters at most.
  out[2] = static_cast<uint8_t>(out.size());
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

// Borrowed, not owned: ServeImage is a plain function without captures, so it finds its bytes
// here. Set it before a load goes through the protocol, and keep the vector alive until that load
// is done.
std::vector<uint8_t>* gServed = nullptr;
// Follows the Load File convention of two calls: a caller without a large enough buffer learns the
// size, then calls again with one that fits. The path and the boot policy are ignored, so the same
// bytes answer any request.
EFI_STATUS EFIAPI ServeImage(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size, VOID* buffer) {
  if (buffer == nullptr || *size < gServed->size()) {
    *size = gServed->size();
    // The needed size is already in *size, which is what lets the caller allocate and retry.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, gServed->data(), gServed->size());
  *size = gServed->size();
  return EFI_SUCCESS;
}

class ImagesTest : public testing::BootFixture {
 protected:
  // LoadImage needs the handle of an image already present as the parent; the tests act as the
  // firmware itself.
  EFI_HANDLE parent() { return machine.FirmwareImageHandle(); }
};

// Broken structure gives EFI_LOAD_ERROR, while a well-formed image of a kind this machine does not
// run gives EFI_UNSUPPORTED. The cases keep the two apart.
TEST_F(ImagesTest, LoadImageChecksTheHeaders) {
  std::vector<uint8_t> good = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION);
  std::vector<uint8_t> noMz = good;
  noMz[0] = 'X';
  std::vector<uint8_t> noPe = good;
  // The built images have their PE signature at offset 0x80, so this spoils the signature and
  // leaves the MZ header intact.
  noPe[0x80] = 'X';
  // Keeps 0x10 bytes from the signature on: its 4 bytes and 12 of the 20 in the COFF header. Both
  // signatures are still there, so the load has to fail on the length.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 0x90);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"application", good, EFI_SUCCESS},
      {"boot-service driver", BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER), EFI_SUCCESS},
      {"runtime driver", BuildPeImage(ZKEMU_SUBSYSTEM_RUNTIME_DRIVER), EFI_SUCCESS},
      {"no MZ", noMz, EFI_LOAD_ERROR},
      {"no PE signature", noPe, EFI_LOAD_ERROR},
      {"truncated headers", truncated, EFI_LOAD_ERROR},
      {"32-bit machine", BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {}, 0x014C), EFI_UNSUPPORTED},
      {"PE32 magic", BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {}, 0x8664, 0x10B), EFI_UNSUPPORTED},
      {"console subsystem", BuildPeImage(3), EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of its own, because the cases are const and LoadImage takes a pointer to non-const
    // data.
    std::vector<uint8_t> bytes = c.image;
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(BS()->LoadImage(FALSE, parent(), nullptr, bytes.data(), bytes.size(), &image), c.status);
    if (c.status == EFI_SUCCESS) {
      EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
      ASSERT_EQ(BS()->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&li)), EFI_SUCCESS);
      EXPECT_EQ(li->ParentHandle, parent());
      EXPECT_EQ(li->ImageSize, bytes.size());
      EXPECT_EQ(li->SystemTable, ST());
      // The image was never started, so it is still loaded and has to be unloaded by hand; its
      // handle goes with it.
      EXPECT_EQ(BS()->UnloadImage(image), EFI_SUCCESS);
      EXPECT_FALSE(machine.IsValidHandle(image));
    } else {
      // A refused image must leave no handle behind in the caller's variable.
      EXPECT_EQ(image, nullptr);
    }
  }
}

// The images tests build are PE32+ as a real tool reads them.
TEST(PeImageBuilder, LlvmReadobjAgrees) {
  // The tool is optional on the host, so its absence skips the test and does not fail it.
  if (std::system("command -v llvm-readobj >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "llvm-readobj is not installed";
  }
  // The process id in the name keeps test runs side by side from writing the same file.
  std::string path = (std::filesystem::temp_directory_path() / ("zkemu-pe-" + std::to_string(getpid()) + ".efi"));
  std::vector<uint8_t> image = BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER, {1, 2, 3});
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the tool opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // The tool's errors are joined to its output, so a failed expectation below prints them too.
  std::string command = "llvm-readobj --file-headers " + path + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  // Reads to the end of the output, so the tool is done with the file before it is removed.
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    out += buffer;
  }
  std::filesystem::remove(path);
  EXPECT_NE(out.find("IMAGE_FILE_MACHINE_AMD64"), std::string::npos) << out;
  EXPECT_NE(out.find("Magic: 0x20B"), std::string::npos) << out;
  EXPECT_NE(out.find("IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER"), std::string::npos) << out;
}

// Follows one image from load to exit: the behaviour is found by digest, sees the load options and
// the system table, and hands a status and exit data back through StartImage.
TEST_F(ImagesTest, StartImageRunsTheRegisteredBehaviour) {
  std::vector<uint8_t> agent = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {1});
  // The different payload gives this image another digest, so the behaviour registered for the
  // first one does not match it.
  std::vector<uint8_t> unknown = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {2});
  std::u16string seenOptions;
  EFI_SYSTEM_TABLE* seenTable = nullptr;
  machine.RegisterImageBehaviour(
      {"", ImageDigest(agent.data(), agent.size())}, [&](ImageContext& image) -> EFI_STATUS {
        seenOptions = image.LoadOptionsText();
        seenTable = image.systemTable;
        // Exit data is pool the caller of StartImage receives.
        void* data = nullptr;
        image.systemTable->BootServices->AllocatePool(EfiBootServicesData, 6, &data);
        // Two characters and the terminator, 3 * 2 = 6 bytes, the same size that is allocated
        // above and passed to Exit below.
        std::memcpy(data, u"ok", 6);
        // Exit leaves the behaviour from here and makes StartImage return EFI_ABORTED; the return
        // below only satisfies the lambda's type.
        image.systemTable->BootServices->Exit(image.imageHandle, EFI_ABORTED, 6, static_cast<CHAR16*>(data));
        return EFI_SUCCESS;  // Never reached.
      });
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(BS()->LoadImage(FALSE, parent(), nullptr, agent.data(), agent.size(), &image), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  BS()->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&li));
  // The loaded image protocol only points at this array, so it has to live until StartImage is
  // back. The size is in bytes with the terminator, 9 * 2 = 18, yet the text the behaviour reads
  // ends before the terminator.
  char16_t options[] = u"-recover";
  li->LoadOptions = options;
  li->LoadOptionsSize = sizeof options;
  UINTN exitSize = 0;
  CHAR16* exitData = nullptr;
  EXPECT_EQ(BS()->StartImage(image, &exitSize, &exitData), EFI_ABORTED);
  EXPECT_EQ(seenOptions, u"-recover");
  EXPECT_EQ(seenTable, ST());
  ASSERT_NE(exitData, nullptr);
  EXPECT_EQ(std::u16string(exitData), u"ok");
  // Exit data belongs to the caller of StartImage, who frees it.
  BS()->FreePool(exitData);
  // An application is unloaded once it has run.
  EXPECT_FALSE(machine.IsValidHandle(image));

  // A valid image that nothing stands in for loads, but does not start.
  ASSERT_EQ(BS()->LoadImage(FALSE, parent(), nullptr, unknown.data(), unknown.size(), &image), EFI_SUCCESS);
  EXPECT_EQ(BS()->StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(TraceHas(TraceKind::Image, "no host behaviour"));
  // The failed start left the image loaded, unlike the application above, so it can still be
  // unloaded.
  EXPECT_EQ(BS()->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(ImagesTest, AnImageMustReturnAtTheLevelItStartedAt) {
  std::vector<uint8_t> bytes = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {3});
  // Captured by reference, so one registered behaviour serves both rounds and the loop picks the
  // way out.
  bool viaExit = false;
  machine.RegisterImageBehaviour({"", ImageDigest(bytes.data(), bytes.size())},
                                 [&](ImageContext& image) -> EFI_STATUS {
                                   image.systemTable->BootServices->RaiseTPL(TPL_CALLBACK);
                                   if (viaExit) {
                                     image.systemTable->BootServices->Exit(image.imageHandle, EFI_ABORTED, 0, nullptr);
                                   }
                                   return EFI_SUCCESS;
                                 });
  for (bool exit : {false, true}) {
    SCOPED_TRACE(exit ? "Exit" : "return");
    viaExit = exit;
    EFI_HANDLE image = nullptr;
    // Loaded again in each round, since an application is gone once it has run.
    ASSERT_EQ(BS()->LoadImage(FALSE, parent(), nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
    // Taken before the start, because the handle no longer exists when the fault is checked.
    std::string name = machine.HandleName(image);
    // The raised level is reported as a fault only; the image's own status still reaches the
    // caller.
    EXPECT_EQ(BS()->StartImage(image, nullptr, nullptr), exit ? EFI_ABORTED : EFI_SUCCESS);
    ExpectFault("image " + name + " returned at TPL 8, started at TPL 4");
    // The level is given back, so the rest of the boot runs where it should.
    EXPECT_EQ(machine.CurrentTpl(), TPL_APPLICATION);
  }
}

TEST_F(ImagesTest, AnImageThatResetsEndsTheBoot) {
  std::vector<uint8_t> agent = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION);
  // Matched by path alone, with no digest. The path loaded below is in lower case, so the match
  // has to ignore case.
  machine.RegisterImageBehaviour({"\\EFI\\BOOT\\BOOTX64.EFI", std::nullopt}, [](ImageContext& image) -> EFI_STATUS {
    image.systemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  });
  // A Load File device that serves the image by path.
  gServed = &agent;
  EFI_LOAD_FILE_PROTOCOL loadFile{ServeImage};
  // A PCI node of 6 bytes for function 0, device 3, then the 4-byte end node.
  std::vector<uint8_t> devicePath = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 6, 0, 0, 3, END_DEVICE_PATH_TYPE,
                                     END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BS()->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, devicePath.data(),
                                                    &gEfiLoadFileProtocolGuid, &loadFile, nullptr),
            EFI_SUCCESS);
  // Drops the device's end node, so that the file path node follows the PCI node directly and the
  // whole reads as one path.
  std::vector<uint8_t> full(devicePath.begin(), devicePath.end() - 4);
  std::vector<uint8_t> file = FilePath(u"\\efi\\boot\\bootx64.efi");
  full.insert(full.end(), file.begin(), file.end());

  EFI_HANDLE image = nullptr;
  // There is no source buffer, so the bytes have to come from the device through ServeImage.
  ASSERT_EQ(
      BS()->LoadImage(TRUE, parent(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data()), nullptr, 0, &image),
      EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  BS()->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&li));
  // The full path is split: the part that matches the installed device path names the device
  // handle, and the rest, starting at the media node, becomes FilePath.
  EXPECT_EQ(li->DeviceHandle, handle);
  ASSERT_NE(li->FilePath, nullptr);
  EXPECT_EQ(li->FilePath->Type, MEDIA_DEVICE_PATH);
  // ResetSystem does not return: it throws BootEnded, which passes out through StartImage to the
  // test.
  try {
    BS()->StartImage(image, nullptr, nullptr);
    ADD_FAILURE() << "ResetSystem returned";
  } catch (const BootEnded& ended) {
    EXPECT_EQ(ended.type, EfiResetCold);
  }
  ASSERT_EQ(Resets().size(), 1u);
  EXPECT_EQ(Resets()[0].fields.at("status"), "EFI_SUCCESS");
  EXPECT_EQ(Resets()[0].summary, "ResetSystem cold EFI_SUCCESS");
}

TEST_F(ImagesTest, ScenarioImagesServiceStandsInForTheAgent) {
  // Single quotes in YAML keep the backslashes as they are.
  AddService("images", R"([{path: '\EFI\boot\BOOTX64.efi', status: EFI_ABORTED, run-ms: 1500}])");
  plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so"};
  Boot();
  std::vector<uint8_t> agent = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION);
  std::vector<uint8_t> path = FilePath(u"\\efi\\boot\\bootx64.efi");
  EFI_HANDLE image = nullptr;
  // Bytes and path are both given: the image is read from the buffer, and the path is what the
  // scenario entry is matched on, again whatever its case.
  ASSERT_EQ(BS()->LoadImage(TRUE, parent(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), agent.data(),
                            agent.size(), &image),
            EFI_SUCCESS);
  uint64_t before = machine.clock().NowUs();
  EXPECT_EQ(BS()->StartImage(image, nullptr, nullptr), EFI_ABORTED);
  // run-ms is spent on the emulated clock, which counts microseconds: 1500 ms is 1500000.
  EXPECT_EQ(machine.clock().NowUs() - before, 1500000u);
  std::vector<TraceEvent> runs = Events(TraceKind::Image);
  ASSERT_FALSE(runs.empty());
  EXPECT_TRUE(TraceHas(TraceKind::Image, "runs with 0 bytes of load options"));

  struct Bad {
    const char* yaml;
    const char* message;
  };
  // Each entry is wrong in one way: nothing to match on, a status that does not exist, a reset
  // kind that does not exist, an unknown key.
  for (const Bad& bad :
       {Bad{"[{status: EFI_SUCCESS}]", "needs a path or a digest"},
        Bad{"[{path: x, status: EFI_NOPE}]", "unknown status"},
        Bad{"[{path: x, reset: hot}]", "cold, warm or shutdown"}, Bad{"[{path: x, colour: red}]", "colour"}}) {
    SCOPED_TRACE(bad.yaml);
    try {
      // The entry is refused right here, as the service is added, with no boot needed to find the
      // mistake.
      AddService("images", bad.yaml);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(ImagesTest, BootServicesAfterExitBootServicesAreFaults) {
  UINTN size = 0;
  UINTN key = 0;
  UINTN descriptorSize = 0;
  UINT32 version = 0;
  // With size 0 this only asks how large the map is.
  ASSERT_EQ(BS()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  // The vector lives on the host's heap and not in the emulated pool, so making it does not change
  // the key.
  std::vector<uint8_t> map(size);
  ASSERT_EQ(
      BS()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize, &version),
      EFI_SUCCESS);
  // The refusal leaves boot services running, which is why the right key still works on the next
  // line.
  EXPECT_EQ(BS()->ExitBootServices(parent(), key + 1), EFI_INVALID_PARAMETER);  // A stale key.
  ASSERT_EQ(BS()->ExitBootServices(parent(), key), EFI_SUCCESS);
  EXPECT_TRUE(TraceHas(TraceKind::ExitBootServices, "ExitBootServices by image"));
  BS()->Stall(1);
  ExpectFault("Stall called after ExitBootServices");
}

}  // namespace
}  // namespace zkemu
