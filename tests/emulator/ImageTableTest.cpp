// The image table as an object of its own, beside handles, events and memory of its own: what
// the machine relies on when it composes it (the firmware image of each boot, behaviours kept
// over resets, host images started once and at the level they were started at).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/bootsvc/ImageTable.h"
#include "emulator/core/PeImage.h"
#include "emulator/machine/EmulatedMachine.h"

namespace zkemu {
namespace {

EventQueue* gEvents = nullptr;

EFI_STATUS EFIAPI StaysRaised(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gEvents->RaiseTPL(TPL_NOTIFY);
  return EFI_SUCCESS;
}

class ImageTableTest : public ::testing::Test {
 protected:
  ImageTableTest() { gEvents = &events; }
  ~ImageTableTest() override { gEvents = nullptr; }

  EmulatedMachine machine;  // Only where faults, the trace and the system table come from.
  VirtualClock clock;
  BootOrdinals ordinals;
  EventQueue events{machine, clock, ordinals};
  MemoryPool memory{machine, events};
  HandleDatabase handles{machine, events, memory, ordinals};
  ImageTable images{machine, handles, events, memory};
};

TEST_F(ImageTableTest, EachBootHasItsOwnFirmwareImageAndKeepsTheBehaviours) {
  images.CreateFirmwareImage();
  const EFI_HANDLE first = images.FirmwareImage();
  ASSERT_NE(images.ToImage(first), nullptr);
  ASSERT_NE(handles.FindInterface(first, gEfiLoadedImageProtocolGuid), nullptr);
  int runs = 0;
  const std::vector<uint8_t> bytes = BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {7});
  images.RegisterImageBehaviour({"", ImageDigest(bytes.data(), bytes.size())}, [&](ImageContext& image) {
    ++runs;
    EXPECT_EQ(image.machine, &machine);
    return EFI_SUCCESS;
  });

  images.Reset();
  handles.Reset();
  EXPECT_EQ(images.FirmwareImage(), nullptr);
  EXPECT_EQ(images.ToImage(first), nullptr);
  images.CreateFirmwareImage();
  EFI_HANDLE loaded = nullptr;
  ASSERT_EQ(images.LoadImage(FALSE, images.FirmwareImage(), nullptr, const_cast<uint8_t*>(bytes.data()), bytes.size(),
                             &loaded),
            EFI_SUCCESS);
  EXPECT_EQ(images.StartImage(loaded, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(runs, 1) << "a behaviour registered in an earlier boot still stands in";
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(ImageTableTest, AHostImageStartsOnceAndGivesBackItsLevel) {
  images.CreateFirmwareImage();
  const EFI_HANDLE driver = images.CreateHostImage("Probe");
  EXPECT_EQ(images.StartHostImage(driver, StaysRaised), EFI_SUCCESS);
  EXPECT_EQ(events.Tpl(), TPL_APPLICATION) << "the level is restored for the platform";
  ASSERT_EQ(machine.Faults().size(), 1u);
  EXPECT_NE(machine.Faults()[0].find("returned at TPL 16, started at TPL 4"), std::string::npos) << machine.Faults()[0];
  machine.ClearFaults();
  EXPECT_EQ(images.StartHostImage(driver, StaysRaised), EFI_INVALID_PARAMETER);
  images.DiscardImage(driver);
  EXPECT_EQ(images.ToImage(driver), nullptr);
  EXPECT_FALSE(handles.IsValidHandle(driver));
}

}  // namespace
}  // namespace zkemu
