// The built-in services of the machine, configured from a scenario and used through the system table
// as a driver would, after a boot with the probe driver (the boot state stays alive).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/boot/BootRunner.h"
#include "emulator/platform/Console.h"
#include "emulator/platform/HobList.h"
#include "emulator/platform/HostCpu.h"
#include "emulator/scenario/ScenarioBuilder.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "platform/host/HostCpuProtocol.h"
#include "platform/uefi/pi/Hob.h"
#include "platform/uefi/pi/Pcd.h"
#include "platform/uefi/pi/StatusCode.h"
#include "platform/uefi/protocol/GraphicsOutput.h"

namespace zkemu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr EFI_GUID kSpace = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class BuiltInServicesTest : public ::testing::Test {
 protected:
  void Boot(ScenarioBuilder& b) {
    b.Drivers({DriverDirectory() + "/test/ProbeDriver.so"});
    run_ = std::make_unique<ScenarioMachine>(b.Build());
    run_->RunBoot();
  }
  EFI_SYSTEM_TABLE* ST() { return run_->machine().SystemTable(); }
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    void* p = nullptr;
    EXPECT_EQ(ST()->BootServices->LocateProtocol(&guid, nullptr, &p), EFI_SUCCESS);
    return static_cast<T*>(p);
  }
  std::vector<std::string> Faults() { return run_->machine().Faults(); }

  std::unique_ptr<ScenarioMachine> run_;
};

TEST_F(BuiltInServicesTest, PmTimerAndTscFollowTheVirtualClock) {
  ScenarioBuilder b;
  b.Set("cpu", YAML::Load("{tsc-hz: 1000000000}"));
  Boot(b);
  auto* cpu = Locate<ZK_HOST_CPU_PROTOCOL>(gZkHostCpuProtocolGuid);
  ASSERT_NE(cpu, nullptr);

  // The time-base measurement a driver makes: interrupts off, 363 PM ticks, TSC difference.
  const BOOLEAN wasEnabled = cpu->SetInterruptState(FALSE);
  const uint32_t start = cpu->IoRead(0x1808, 4) & 0xFFFFFF;
  const uint64_t tsc0 = cpu->ReadTsc();
  int polls = 0;
  while ((((start + 363 - (cpu->IoRead(0x1808, 4) & 0xFFFFFF)) >> 23) & 1) == 0) {
    ASSERT_LT(++polls, 100000) << "the PM timer does not advance while polled";
  }
  const uint64_t hz = (cpu->ReadTsc() - tsc0) * 9861;
  cpu->SetInterruptState(wasEnabled);
  EXPECT_NEAR(static_cast<double>(hz), 1e9, 1e9 * 0.02);
  EXPECT_TRUE(wasEnabled);

  // 24 bits wide, at 3.579545 MHz.
  const uint64_t now = run_->machine().clock().NowUs();
  run_->machine().clock().Set(now + 5'000'000);
  const uint32_t later = cpu->IoRead(0x1808, 4);
  EXPECT_LE(later, 0xFFFFFFu);
  const uint64_t expected = (now + 5'000'001) * 3579545ull / 1000000 & 0xFFFFFF;
  EXPECT_EQ(later, expected);
  EXPECT_THAT(Faults(), ::testing::IsEmpty());
}

TEST_F(BuiltInServicesTest, InterruptsLeftDisabledAreAFault) {
  ScenarioBuilder b;
  Boot(b);
  Locate<ZK_HOST_CPU_PROTOCOL>(gZkHostCpuProtocolGuid)->SetInterruptState(FALSE);
  run_->Get<HostCpuService>("host-cpu")->EndBoot(run_->machine());
  EXPECT_THAT(Faults(), ElementsAre(HasSubstr("interrupts were left disabled")));
}

TEST_F(BuiltInServicesTest, MicrocodeRevisionAndMsrs) {
  ScenarioBuilder b;
  b.Set("cpu", YAML::Load("{microcode-revision: 0xF4, cpuid-1: {eax: 0x906EA}, msrs: {0x1A0: 5}}"));
  Boot(b);
  auto* cpu = Locate<ZK_HOST_CPU_PROTOCOL>(gZkHostCpuProtocolGuid);
  cpu->WriteMsr(0x8B, 0);
  EXPECT_EQ(cpu->ReadMsr(0x8B), 0u);
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  cpu->Cpuid(1, 0, &eax, &ebx, &ecx, &edx);
  EXPECT_EQ(eax, 0x906EAu);
  EXPECT_EQ(cpu->ReadMsr(0x8B) >> 32, 0xF4u) << "CPUID leaf 1 loads the revision";
  EXPECT_EQ(cpu->ReadMsr(0x1A0), 5u);
  EXPECT_TRUE(Faults().empty());
  cpu->ReadMsr(0x123);
  EXPECT_THAT(Faults(), ElementsAre(HasSubstr("RDMSR of MSR 0x123")));
  run_->machine().ClearFaults();
}

TEST_F(BuiltInServicesTest, ConsoleOutKeepsAGridWithModesAndCursor) {
  ScenarioBuilder b;
  b.ConsoleMode(10, 3).ConsoleMode(20, 4);
  Boot(b);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ST()->ConOut;
  ASSERT_NE(out, nullptr);
  auto* console = run_->Get<ConsoleOutService>("console-out");
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns * 100 + rows, 2004u);
  EXPECT_EQ(out->QueryMode(out, 2, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetMode(out, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 10, 0), EFI_UNSUPPORTED);

  // Wraps at the last column and scrolls at the last row.
  EXPECT_EQ(out->OutputString(out, u"0123456789ab\r\nline2\r\nline3"), EFI_SUCCESS);
  EXPECT_THAT(console->ScreenLines(), ElementsAre("ab", "line2", "line3"));
  EXPECT_EQ(out->SetCursorPosition(out, 2, 1), EFI_SUCCESS);
  out->OutputString(out, u"X");
  EXPECT_EQ(console->ScreenLines()[1], "liXe2");
  EXPECT_EQ(out->Mode->CursorColumn, 3);
  EXPECT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_THAT(console->ScreenLines(), ElementsAre("", "", ""));
  EXPECT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  EXPECT_EQ(console->ScreenLines().size(), 4u);

  // Every string is in the trace, as written.
  std::string text;
  for (const TraceEvent& e : run_->machine().trace().OfKind(TraceKind::Console)) {
    if (e.fields.count("text"))
      text += e.fields.at("text");
  }
  EXPECT_EQ(text, "0123456789ab\r\nline2\r\nline3X");
}

TEST_F(BuiltInServicesTest, ConsoleInDeliversScriptedKeysWhenTheirTimeComes) {
  ScenarioBuilder b;
  b.KeyText("y").Set("input", YAML::Load("{keys: [{text: y}, {key: enter, at-ms: 50}]}"));
  Boot(b);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = ST()->ConIn;
  ASSERT_NE(in, nullptr);
  run_->machine().clock().Set(0);
  EFI_INPUT_KEY key{};
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY) << "enter is typed only at 50 ms";
  UINTN index = 99;
  ASSERT_EQ(ST()->BootServices->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_GE(run_->machine().clock().NowUs(), 50'000u);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_TRUE(Faults().empty()) << ::testing::PrintToString(Faults());
}

TEST_F(BuiltInServicesTest, HobListHasHandoffGuidHobsAndEnd) {
  const EFI_GUID timeBase = {0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}};
  ScenarioBuilder b;
  b.BootMode(BOOT_ON_S4_RESUME).GuidHob("{3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA}", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Boot(b);
  const uint8_t* hob = nullptr;
  for (UINTN i = 0; i < ST()->NumberOfTableEntries; ++i) {
    if (ST()->ConfigurationTable[i].VendorGuid == gEfiHobListGuid) {
      hob = static_cast<const uint8_t*>(ST()->ConfigurationTable[i].VendorTable);
    }
  }
  ASSERT_NE(hob, nullptr);
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hob);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S4_RESUME));
  const uint8_t* p = hob + handoff->Header.HobLength;
  const auto* guid = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(p);
  EXPECT_EQ(guid->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(guid->Name, timeBase);
  EXPECT_EQ(guid->Header.HobLength, 40u) << "24 + 9 bytes, padded to 8";
  EXPECT_EQ(std::memcmp(guid + 1, "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9), 0);
  p += guid->Header.HobLength;
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(p));
}

TEST_F(BuiltInServicesTest, PcdTokensByNumberAndBySpace) {
  ScenarioBuilder b;
  b.Pcd(0x10, "u32", YAML::Node(7))
      .Pcd(0x11, "bool", YAML::Node(true))
      .Pcd(0x12, "ptr", DataAscii("abc"))
      .PcdInSpace("{11111111-2222-3333-4444-555555555555}", 3, "u16", YAML::Node(0x1234));
  Boot(b);
  auto* kit = Locate<PCD_PROTOCOL>(gPcdProtocolGuid);
  auto* pi = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  EXPECT_EQ(kit->Get32(0x10), 7u);
  EXPECT_EQ(kit->GetBool(0x11), TRUE);
  EXPECT_STREQ(static_cast<const char*>(kit->GetPtr(0x12)), "abc");
  EXPECT_EQ(kit->GetSize(0x12), 4u);
  EXPECT_EQ(pi->Get16(&kSpace, 3), 0x1234);
  EXPECT_EQ(kit->Get16Ex(&kSpace, 3), 0x1234);

  EXPECT_EQ(kit->Set32(0x10, 9), EFI_SUCCESS);
  EXPECT_EQ(kit->Get32(0x10), 9u);
  EXPECT_EQ(kit->Set8(0x10, 1), EFI_INVALID_PARAMETER) << "wrong width";
  UINTN size = 10;
  EXPECT_EQ(kit->SetPtr(0x12, &size, const_cast<char*>("0123456789")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 4u) << "the largest size the token takes";
  EXPECT_TRUE(Faults().empty());

  kit->Get8(0x10);
  kit->Get32(0x77);
  EXPECT_EQ(kit->Set32(0x99, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pi->SetBool(&kSpace, 4, TRUE), EFI_NOT_FOUND);
  EXPECT_THAT(Faults(), ElementsAre(HasSubstr("as u8; it is u32"), HasSubstr("read of PCD token 0x77"),
                                    HasSubstr("set of PCD token 0x99"), HasSubstr("set of PCD token 0x4 in")));
  run_->machine().ClearFaults();
}

// The token list is the only safe way to learn what a platform defines: a walk from 0 visits
// each entry of the space once and ends; it cannot continue from a token that is not listed.
TEST_F(BuiltInServicesTest, PcdTokenListWalksOneSpace) {
  ScenarioBuilder b;
  b.Pcd(0x10, "u32", YAML::Node(7))
      .PcdInSpace("{11111111-2222-3333-4444-555555555555}", 9, "bool", YAML::Node(true))
      .PcdInSpace("{11111111-2222-3333-4444-555555555555}", 3, "u16", YAML::Node(1));
  Boot(b);
  auto* pi = Locate<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  std::vector<UINTN> walked;
  UINTN token = 0;
  while (pi->GetNextToken(&kSpace, &token) == EFI_SUCCESS && token != 0 && walked.size() < 10)
    walked.push_back(token);
  EXPECT_THAT(walked, ElementsAre(3u, 9u));
  EXPECT_EQ(token, 0u) << "the end of the walk, as OVMF ends it";
  token = 5;
  EXPECT_EQ(pi->GetNextToken(&kSpace, &token), EFI_NOT_FOUND) << "5 is not listed";
  const EFI_GUID other = {0x99999999, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  token = 0;
  EXPECT_EQ(pi->GetNextToken(&other, &token), EFI_NOT_FOUND);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(BuiltInServicesTest, StatusCodesAreRecordedDecoded) {
  ScenarioBuilder b;
  Boot(b);
  auto* sc = Locate<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  const EFI_GUID caller = {0x09F004D3, 0x38F7, 0x4DFE, {0xAF, 0xA2, 0xEF, 0x2D, 0xEE, 0x28, 0x41, 0x30}};
  EXPECT_EQ(sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03051002, 0, &caller, nullptr), EFI_SUCCESS);
  const std::vector<TraceEvent> codes = run_->machine().trace().OfKind(TraceKind::StatusCode);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].fields.at("type"), "0x40000002");
  EXPECT_EQ(codes[0].fields.at("value"), "0x03051002");
  EXPECT_EQ(codes[0].fields.at("instance"), "0");
  EXPECT_THAT(codes[0].fields.at("caller"), HasSubstr("{09F004D3-38F7-4DFE-AFA2-EF2DEE284130}"));
  EXPECT_THAT(codes[0].summary, HasSubstr("error (minor) 0x03051002"));
}

TEST_F(BuiltInServicesTest, GraphicsModesFrameBufferAndBlt) {
  ScenarioBuilder b;
  b.GraphicsMode(64, 32).GraphicsMode(128, 64);
  Boot(b);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  ASSERT_EQ(ST()->BootServices->HandleProtocol(ST()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid,
                                               reinterpret_cast<void**>(&gop)),
            EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->MaxMode, 2u);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 64u);

  const int64_t pool = run_->machine().PoolBalance();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->VerticalResolution, 64u);
  EXPECT_GT(run_->machine().PoolBalance(), pool) << "the caller frees the information";
  ST()->BootServices->FreePool(info);
  EXPECT_EQ(run_->machine().PoolBalance(), pool);

  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->FrameBufferSize, 128u * 64 * 4);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = {0, 0, 255, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 5, 4, 2, 0), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[2] = {};
  ASSERT_EQ(gop->Blt(gop, back, EfiBltVideoToBltBuffer, 12, 6, 0, 0, 2, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(back[0].Red, 255);
  EXPECT_EQ(back[1].Red, 255);
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 127, 0, 2, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace zkemu
