// Booting the recovery agent and other options on the emulated machine, with the host agent
// image recording what it found: the Boot#### it was booted as, BootCurrent's lifetime, status
// codes in order, token load options, Secure Boot refusals, the graphics mode, BBS options, the
// memory-type information and the encrypted-disk setting.
#include <gtest/gtest.h>

#include <optional>

#include "emulator/core/Digest.h"
#include "platform/uefi/Memory.h"
#include "platform/uefi/protocol/GraphicsOutput.h"
#include "platform/vendor/VendorGuids.h"
#include "recovery/boot/BootAgent.h"
#include "tests/recovery/BootProbeFixture.h"

namespace zk::recovery::testing {
namespace {

using zktest::Node;
using zktest::Path;

// Status-code values in the form in which the trace prints them. The tests compare text, so the
// prefix, the leading zero and the digit count all matter.
constexpr const char* kProgress = "0x03051001";  // ready to boot
constexpr const char* kImageLoad = "0x03058000";
constexpr const char* kLoadError = "0x03051002";
constexpr const char* kImageStart = "0x03058001";
constexpr const char* kStartError = "0x03051003";

// Builds the contents of BootOrder, BootNext or BootCurrent, which hold 16-bit option numbers in
// little-endian order: {0, 1} gives 00 00 01 00.
Bytes Le16s(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) {
    zktest::AppendLe16(out, v);
  }
  return out;
}

// Common ground for the boot tests: it sets up the recovery volume, reaches global variables and
// runs one agent boot. The machine and its variables outlive a single boot, so a test that loops
// over cases must clear what the case before left behind.
class BootAgentTest : public BootProbeTest {
 public:
  BootAgentTest() {
    AddService("pcd", "{tokens: [{token: 554, type: bool, value: false}]}");
    AddService("boot-logo");
  }
  // Without the agent the volume still exists and holds its manifest, so a test can separate a
  // missing file from a missing volume.
  void AddRecoveryVolume(bool withAgent = true) {
    std::vector<zkemu::FileContent> files = {{"manifest.txt", {'m'}}};
    if (withAgent) {
      files.push_back({"efi/boot/bootx64.efi", App("agent")});
    }
    // The device number 0x18 must agree with the text RecoveryVolume searches for.
    AddDisk("recovery", files, 0x18, 512, false, "RECOVERY");
  }
  EFI_HANDLE RecoveryVolume() { return VolumeNamed("Pci(0x18,"); }
  // The default attributes, 7, are non-volatile, boot-service and runtime access combined (1 + 2 +
  // 4).
  void SetGlobal(const std::u16string& name, Bytes data, uint32_t attributes = 7) {
    SetVariable(name, gEfiGlobalVariableGuid, attributes, std::move(data));
  }
  // An absent variable gives nullopt, which a comparison keeps apart from a variable with empty
  // data.
  std::optional<Bytes> Global(const std::u16string& name) {
    auto v = Variable(name, gEfiGlobalVariableGuid);
    return v ? std::optional<Bytes>(v->data) : std::nullopt;
  }
  // status starts as EFI_NOT_STARTED so that a hook which did not run cannot pass for a success.
  // The volume is looked up inside the hook, because its handle belongs to the boot in progress.
  EFI_STATUS BootAgent() {
    EFI_STATUS status = EFI_NOT_STARTED;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) { status = probe->BootRecoveryAgent(RecoveryVolume()); });
    return status;
  }
  // The agent's file on the recovery volume, as a full path.
  Bytes AgentFilePath() {
    Bytes file = HandlePath(RecoveryVolume());
    // A device path closes with a 4-byte end node. It is cut off so that the file node can follow
    // the volume's nodes, and a new end node is added last.
    file.resize(file.size() - 4);
    zktest::Append(file, zktest::FileNode(u"\\efi\\boot\\bootx64.efi"));
    zktest::Append(file, zktest::EndNode());
    return file;
  }
};

// The number chosen must be free in every sense. With Boot0000 and Boot0001 present and BootNext
// naming 2, the agent gets 0003, although no Boot0002 exists. A Boot0000 that BootOrder does not
// list still counts as taken, so the agent gets 0001 and the foreign bytes stay as they were.
TEST_F(BootAgentTest, AgentBootWritesTheLowestFreeBootOptionAndKeepsForeignOnes) {
  const Bytes other = zktest::OptionBytes(1, u"Other OS", Path({zktest::AcpiNode(), zktest::PciNode(0x1F, 2)}));
  const Bytes foreign = zktest::OptionBytes(1, u"Foreign", Path({zktest::AcpiNode(), zktest::PciNode(0x1D, 0)}));
  struct Case {
    const char* name;
    std::optional<Bytes> bootOrder;
    std::optional<uint16_t> bootNext;
    std::vector<std::pair<std::u16string, Bytes>> options;
    const char* number;
  };
  const Case cases[] = {
      {"empty BootOrder, no BootNext", std::nullopt, std::nullopt, {}, "0000"},
      {"BootOrder 0000 0001 and BootNext 0002", Le16s({0, 1}), 2, {{u"Boot0000", other}, {u"Boot0001", other}}, "0003"},
      {"an unlisted foreign Boot0000 is kept", std::nullopt, std::nullopt, {{u"Boot0000", foreign}}, "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables survive from one boot to the next, so the agent's option from the previous case
    // would occupy a number and change the expected one.
    for (const zkemu::StoredVariable& v : machine.variables().All()) {
      machine.variables().Remove(v.name, v.guid);
    }
    if (c.bootOrder) {
      SetGlobal(u"BootOrder", *c.bootOrder);
    }
    if (c.bootNext) {
      SetGlobal(u"BootNext", Le16s({*c.bootNext}));
    }
    for (const auto& [name, bytes] : c.options) {
      SetGlobal(name, bytes);
    }
    AddService("recovery-agent");
    AddRecoveryVolume();
    // This loop does not clear the trace, so the notes of earlier cases remain. Counting first
    // shows that this boot added exactly one.
    const size_t notesBefore = AgentNotes("boot-current").size();
    EXPECT_EQ(BootAgent(), EFI_SUCCESS);
    std::vector<std::string> current = AgentNotes("boot-current");
    ASSERT_EQ(current.size(), notesBefore + 1);
    EXPECT_EQ(current.back(), std::string("booted as Boot") + c.number);
    // Widens the four digits to UTF-16 one by one, so "0003" becomes u"Boot0003".
    const std::u16string name = u"Boot" + std::u16string(c.number, c.number + 4);
    std::optional<Bytes> written = Global(name);
    ASSERT_TRUE(written);
    EXPECT_EQ(Variable(name, gEfiGlobalVariableGuid)->attributes, 7u);
    EXPECT_FALSE(Global(u"BootCurrent")) << "BootCurrent lives only while the agent runs";
    // When the case had no BootOrder, both sides are nullopt, so creating the variable would fail
    // here too.
    EXPECT_EQ(Global(u"BootOrder"), c.bootOrder) << "the agent is never listed";
    for (const auto& [optionName, bytes] : c.options) {
      EXPECT_EQ(Global(optionName), bytes);
    }
  }
}

// The second boot finds the Boot0000 written by the first. It must reuse that number and write
// identical bytes, not treat its own option as foreign and move on to Boot0001.
TEST_F(BootAgentTest, EveryRecoveryRunWritesTheSameBootOption) {
  AddService("recovery-agent");
  AddRecoveryVolume();
  ASSERT_EQ(BootAgent(), EFI_SUCCESS);
  const std::optional<Bytes> first = Global(u"Boot0000");
  ASSERT_TRUE(first);
  ASSERT_EQ(BootAgent(), EFI_SUCCESS);
  EXPECT_EQ(Global(u"Boot0000"), first);
  EXPECT_FALSE(Global(u"Boot0001"));
  EXPECT_EQ(AgentNotes("boot-current"), (std::vector<std::string>{"booted as Boot0000", "booted as Boot0000"}));
}

// Separates a failed load from a failed agent. Once the agent has started, the caller gets
// EFI_SUCCESS whatever the agent returned, and its error shows only as an extra status code. If
// nothing could be loaded, the caller gets the error and BootCurrent stays behind.
TEST_F(BootAgentTest, StatusCodesInOrderAndWhatTheCallerIsTold) {
  struct Case {
    const char* name;
    bool agentOnVolume;
    const char* agentStatus;
    EFI_STATUS returned;
    std::vector<std::string> codes;
    bool bootCurrentLeft;
  };
  const Case cases[] = {
      {"the agent returns success", true, "success", EFI_SUCCESS, {kProgress, kImageLoad, kImageStart}, false},
      {"the agent fails: still a success for the caller",
       true,
       "EFI_DEVICE_ERROR",
       EFI_SUCCESS,
       {kProgress, kImageLoad, kImageStart, kStartError},
       false},
      {"no agent on the volume: the failure is returned",
       false,
       "success",
       EFI_NOT_FOUND,
       {kProgress, kLoadError},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the status codes and the logo calls below are counted from the trace, so it must hold
    // this case alone.
    machine.trace().Clear();
    machine.variables().Remove(u"BootCurrent", gEfiGlobalVariableGuid);
    AddService("recovery-agent", std::string("{status: ") + c.agentStatus + "}");
    // Starts with an empty set of disks; otherwise the previous case's volume, with its agent,
    // would still be attached in the case that needs it missing.
    zkemu::testing::BootFixture::RemoveService("disks");
    AddService("disks");
    AddRecoveryVolume(c.agentOnVolume);
    EXPECT_EQ(BootAgent(), c.returned);
    EXPECT_EQ(StatusCodeValues(), c.codes);
    // The caller's identifier is checked on every code, those for failures included.
    for (const zkemu::TraceEvent& e : StatusCodes()) {
      EXPECT_EQ(e.fields.at("caller"), "{09F004D3-38F7-4DFE-AFA2-EF2DEE284130}");
    }
    // bootCurrentLeft is true just where the agent did not run, which is why it also decides the
    // number of logo calls.
    EXPECT_EQ(Global(u"BootCurrent").has_value(), c.bootCurrentLeft);
    // The logo is cleared once the agent returned.
    EXPECT_EQ(Calls("boot-logo").size(), c.bootCurrentLeft ? 0u : 1u);
  }
}

// Load options of exactly two bytes that form one of two markers get the 32-byte request token
// appended, so the agent sees 2 + 32 = 34 bytes. A third byte, or the same two bytes in the other
// order, leaves the options as they were.
TEST_F(BootAgentTest, TokenLoadOptions) {
  AddService("recovery-agent");
  AddRecoveryVolume();
  Bytes token(32);
  for (size_t i = 0; i < token.size(); ++i) {
    // The bytes run from 0xA0 to 0xBF and are all different, so a shifted or cut token gives
    // another fingerprint.
    token[i] = static_cast<uint8_t>(0xA0 + i);
  }
  struct Case {
    const char* name;
    Bytes options;
    std::string note;
  };
  const Case cases[] = {
      {"F0 00 receives the token",
       {0xF0, 0x00},
       "load options: 34 bytes, marker F0 00, request token " + zkemu::Fingerprint(token.data(), token.size())},
      {"11 0F receives the token",
       {0x11, 0x0F},
       "load options: 34 bytes, marker 11 0F, request token " + zkemu::Fingerprint(token.data(), token.size())},
      {"three bytes are passed unchanged", {0xF0, 0x00, 0x00}, "load options: 3 bytes, marker F0 00"},
      {"other two bytes are passed unchanged", {0x00, 0xF0}, "load options: 2 bytes, marker 00 F0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_STATUS bootStatus = EFI_NOT_STARTED;
    BOOLEAN started = FALSE;
    EFI_STATUS status = EFI_NOT_STARTED;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      // The token must be in place before BootPath, which is where the load options are completed.
      probe->SetRequestToken(token.data());
      const Bytes file = AgentFilePath();
      status = probe->BootPath(u"agent", Dp(file), 1, c.options.data(), static_cast<UINT32>(c.options.size()),
                               &bootStatus, &started);
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(bootStatus, EFI_SUCCESS);
    EXPECT_TRUE(started);
    // Notes of earlier cases are still in the trace; the last one belongs to this boot.
    EXPECT_EQ(AgentNotes("load-options").back(), c.note);
  }
}

// Covers how a refused image is handled. The message appears for both kinds of refusal unless the
// mode is unattended, and the error is returned either way. With Secure Boot disabled the same
// refusal rule has no effect and the agent runs.
TEST_F(BootAgentTest, UnsignedAgentUnderSecureBoot) {
  AddService("recovery-agent");
  AddService("confirmation-prompt");
  AddService("display-claim");
  AddRecoveryVolume();
  struct Case {
    const char* name;
    const char* secureBoot;
    bool unattended;
    EFI_STATUS returned;
    bool prompted;
  };
  const Case cases[] = {
      {"refused with secure boot on: the message, the image unloaded", "{refuse: [{path: '\\efi\\boot\\bootx64.efi'}]}",
       false, EFI_SECURITY_VIOLATION, true},
      {"denied outright", "{refuse: [{path: '\\EFI\\BOOT\\BOOTX64.EFI', deny: true}]}", false, EFI_ACCESS_DENIED, true},
      {"refused in unattended mode: no message", "{refuse: [{path: '\\efi\\boot\\bootx64.efi'}]}", true,
       EFI_SECURITY_VIOLATION, false},
      {"secure boot off: the agent runs", "{enabled: false, refuse: [{path: '\\efi\\boot\\bootx64.efi'}]}", false,
       EFI_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.trace().Clear();
    AddService("secure-boot", c.secureBoot);
    if (c.unattended) {
      AddService("unattended-mode");
    } else {
      // Services stay from one case to the next, so the unattended mode set by the third case has
      // to be taken away for the fourth.
      zkemu::testing::BootFixture::RemoveService("unattended-mode");
    }
    EXPECT_EQ(BootAgent(), c.returned);
    std::vector<zkemu::TraceEvent> prompts = Calls("confirmation-prompt");
    ASSERT_EQ(prompts.size(), c.prompted ? 1u : 0u);
    if (c.prompted) {
      EXPECT_EQ(prompts[0].fields.at("title"), "Secure boot");
      EXPECT_EQ(prompts[0].fields.at("lines"),
                "Selected boot image did not authenticate.\nPlease press enter to attempt boot to next device.");
      EXPECT_EQ(prompts[0].fields.at("keys"), "1");
      EXPECT_EQ(Calls("display-claim").size(), 2u);
    }
    // This applies to EFI_SECURITY_VIOLATION only: there LoadImage still creates an image, which
    // must be unloaded. With EFI_ACCESS_DENIED it creates none.
    if (c.returned == EFI_SECURITY_VIOLATION) {
      // The handle LoadImage returned with the refusal is unloaded at once.
      EXPECT_TRUE(TraceHas(zkemu::TraceKind::Image, "security violation"));
      EXPECT_TRUE(TraceHas(zkemu::TraceKind::Image, "unload"));
      // kImageLoad comes before the error because the file was found and loading was tried. With
      // no agent on the volume that code is missing.
      EXPECT_EQ(StatusCodeValues(), (std::vector<std::string>{kProgress, kImageLoad, kLoadError}));
    }
    EXPECT_EQ(AgentNotes("start").size(), c.returned == EFI_SUCCESS ? 1u : 0u);
  }
}

// A BBS option is turned down before any image is loaded. BootPath still returns EFI_SUCCESS,
// since the option was processed, and the refusal is found in bootStatus.
TEST_F(BootAgentTest, BbsOptionIsRefusedWithBootCurrentLeft) {
  EFI_STATUS bootStatus = EFI_NOT_STARTED;
  // Starts as TRUE so that the check for FALSE proves the value was written.
  BOOLEAN started = TRUE;
  RunInBoot([&](RecoveryBootProbeProtocol* probe) {
    const Bytes bbs = Path({Node(BBS_DEVICE_PATH, BBS_BBS_DP, {0x02, 0, 0, 0, 0, 0, 'C', 0})});
    EXPECT_EQ(probe->BootPath(u"legacy", Dp(bbs), 1, nullptr, 0, &bootStatus, &started), EFI_SUCCESS);
  });
  EXPECT_EQ(bootStatus, EFI_UNSUPPORTED);
  EXPECT_FALSE(started);
  // With no options stored the first free number is 0, and BootCurrent keeps it after the refusal.
  EXPECT_EQ(Global(u"BootCurrent"), Le16s({0}));
  EXPECT_EQ(StatusCodeValues(), (std::vector<std::string>{kProgress}));
}

// Width is compared first and height only between equal widths, so 1920x1200 at index 2 beats
// 1920x1080 at index 1. A full tie goes to the lower index.
TEST_F(BootAgentTest, LargestGraphicsMode) {
  struct Case {
    const char* name;
    const char* modes;
    uint32_t chosen;
  };
  const Case cases[] = {
      {"widest, then tallest", "[{width: 1024, height: 768}, {width: 1920, height: 1080}, {width: 1920, height: 1200}]",
       2},
      {"an exact tie keeps the lower mode", "[{width: 1920, height: 1080}, {width: 1920, height: 1080}]", 0},
      {"one mode", "[{width: 800, height: 600}]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddService("graphics", std::string("{modes: ") + c.modes + ", mode: 0}");
    // 99 is not a mode of any case. An ASSERT inside the hook leaves just the hook, so the value
    // then stays 99 and the check after the boot fails too.
    uint32_t mode = 99;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      probe->SelectLargestGraphicsMode();
      EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
      ASSERT_EQ(
          BS()->HandleProtocol(ST()->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, reinterpret_cast<void**>(&gop)),
          EFI_SUCCESS);
      mode = gop->Mode->Mode;
    });
    EXPECT_EQ(mode, c.chosen);
  }
}

// Lays out the variable as pairs of 32-bit type and page count, closed by EfiMaxMemoryType with 0
// pages. Two entries therefore take 3 * 8 = 24 bytes.
Bytes MemoryTypes(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  Bytes out;
  for (auto [type, pages] : entries) {
    zktest::AppendLe32(out, type);
    zktest::AppendLe32(out, pages);
  }
  zktest::AppendLe32(out, EfiMaxMemoryType);
  zktest::AppendLe32(out, 0);
  return out;
}

// The expected values follow from current use plus a quarter: 200 pages give 250. That replaces a
// smaller previous figure, whereas a larger one such as 400 is kept unless the boot mode is 4.
// Results below 4 are raised to 4. For 0xFF00 pages the sum passes the limit, so the previous
// 0xFE00 is kept.
TEST_F(BootAgentTest, MemoryTypeInformation) {
  struct Case {
    const char* name;
    uint32_t bootMode;
    uint32_t previous;
    uint32_t current;
    bool existed;
    std::optional<uint32_t> stored;  // nothing written when absent
    bool resets;
  };
  const Case cases[] = {
      {"grows 100 to 250", 0, 100, 200, false, 250, false},
      {"400 stays with a variable already there: nothing written", 0, 400, 200, true, std::nullopt, false},
      {"400 stays, written when there was no variable", 0, 400, 200, false, 400, false},
      {"400 shrinks to 250 with default settings", 4, 400, 200, true, 250, false},
      {"a computed 2 becomes 4", 0, 2, 2, false, 4, false},
      {"0xFF00 or more is not stored", 0, 0xFE00, 0xFF00, false, 0xFE00, false},
      {"a change to an existing variable resets", 0, 100, 200, true, 250, true},
      {"recovery boot mode: nothing", 0x20, 100, 200, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.variables().Remove(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid);
    if (c.existed) {
      // Holds type 4 alone, although the HOB list below also has type 9. A rewrite would add the
      // second entry, so finding this exact content later proves that nothing was written.
      SetVariable(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid, 3, MemoryTypes({{4, c.previous}}));
    }
    // Type 9 appears here but not among the current figures below, and its 5 pages are expected
    // back unchanged.
    AddService("hob-list", "{boot-mode: " + std::to_string(c.bootMode) + ", memory-types: [{type: 4, pages: " +
                               std::to_string(c.previous) + "}, {type: 9, pages: 5}]}");
    AddService("memory-types", "[{type: 4, pages: " + std::to_string(c.current) + "}]");
    AddService("pcd",
               "{tokens: [{space: \"{63826333-E603-4B1C-9EFA-081867C7E017}\", token: 2, type: bool, value: true}]}");
    const zkemu::BootOutcome& outcome =
        RunInBoot([&](RecoveryBootProbeProtocol* probe) { probe->UpdateMemoryTypeInformation(); });
    // Writing the variable for the first time does not reset the machine, and neither does the
    // change made in boot mode 4. Only the change to an existing variable in boot mode 0 does.
    EXPECT_EQ(outcome.Reset(), c.resets);
    std::optional<zkemu::StoredVariable> v = Variable(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid);
    if (c.stored) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->data, MemoryTypes({{4, *c.stored}, {9, 5}}));
      EXPECT_EQ(v->attributes, 3u);
    } else if (c.existed) {
      EXPECT_EQ(v->data, MemoryTypes({{4, c.previous}}));
    } else {
      EXPECT_FALSE(v);
    }
  }
}

// While a loader runs from a disk that also holds a BitLocker volume, the boot setting is switched
// to 2 and afterwards put back. The services and flags are the same for every case, so the disk
// alone decides the outcome.
TEST_F(BootAgentTest, EncryptedDiskBootChangesTheBootSettingForTheLoaderOnly) {
  AddService("recovery-agent");
  AddService("boot-setting", "{value: 7}");
  AddService("pcd", "{tokens: [{token: 554, type: bool, value: false}, {token: 545, type: bool, value: true}]}");
  Bytes flags(32, 0);
  flags[19] = 1;
  SetVariable(u"FactoryConfigFlags", gZkFactoryVariableGuid, 7, flags);
  struct Case {
    const char* name;
    uint32_t blockSize;
    bool bitLocker;
  };
  const Case cases[] = {
      {"BitLocker volume, 512-byte blocks", 512, true},
      {"BitLocker volume, 4,096-byte blocks", 4096, true},
      {"no BitLocker volume", 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.trace().Clear();
    // Removes the previous case's disk, which would otherwise offer a second first partition to
    // the lookup below.
    zkemu::testing::BootFixture::RemoveService("disks");
    AddService("disks");
    zkemu::DiskLayout disk;
    disk.name = "os";
    disk.pciPath = {{0x17, 0}};
    disk.flags.blockSize = c.blockSize;
    zkemu::VolumeLayout esp;
    esp.label = "ESP";
    esp.sizeBytes = 34ull << 20;
    esp.files = {{"efi/boot/bootx64.efi", App("agent")}};
    zkemu::VolumeLayout data;
    data.sizeBytes = 8ull << 20;
    data.label = "DATA";
    data.bitLocker = c.bitLocker;
    disk.volumes = {esp, data};
    Disks().AddDisk(disk);
    bool encrypted = false;
    EFI_STATUS bootStatus = EFI_NOT_STARTED;
    BOOLEAN started = FALSE;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      // Partition 1 is the ESP, which is not encrypted itself; the BitLocker volume is partition
      // 2. The check therefore has to go from the loader's path to the other volumes of the same
      // disk.
      EFI_HANDLE esp = VolumeNamed("HD(1,");
      ASSERT_NE(esp, nullptr);
      Bytes file = HandlePath(esp);
      file.resize(file.size() - 4);
      zktest::Append(file, zktest::FileNode(u"\\efi\\boot\\bootx64.efi"));
      zktest::Append(file, zktest::EndNode());
      // Asked before the boot, so the answer does not depend on anything the loader did.
      encrypted = probe->TargetsEncryptedDisk(Dp(file));
      probe->BootPath(u"os", Dp(file), 1, nullptr, 0, &bootStatus, &started);
    });
    EXPECT_EQ(encrypted, c.bitLocker);
    EXPECT_EQ(bootStatus, EFI_SUCCESS);
    // Joins each operation with its value so that one comparison checks the order as well as the
    // numbers.
    std::vector<std::string> calls;
    for (const zkemu::TraceEvent& e : Calls("boot-setting")) {
      calls.push_back(e.fields.at("operation") + " " + e.fields.at("value"));
    }
    if (c.bitLocker) {
      // Read, set 2 while the loader runs, back to what it was.
      EXPECT_EQ(calls, (std::vector<std::string>{"GetSetting 7", "SetSetting 2", "SetSetting 7"}));
    } else {
      // Without an encrypted volume the setting is not even read.
      EXPECT_TRUE(calls.empty());
    }
  }
}

}  // namespace
}  // namespace zk::recovery::testing

namespace zk::recovery::testing {
namespace {

// Checks the view from inside the agent. Its volume holds two files, the 1-byte manifest and the
// agent itself. BootCurrent is among the variables it sees, although it is gone once the agent has
// returned.
TEST_F(BootAgentTest, TheAgentRecordsItsVolumeAndVariables) {
  AddService("recovery-agent");
  AddRecoveryVolume();
  ASSERT_EQ(BootAgent(), EFI_SUCCESS);
  const std::vector<std::string> files = AgentNotes("file");
  EXPECT_NE(std::find(files.begin(), files.end(), "file \\manifest.txt (1 bytes)"), files.end());
  EXPECT_EQ(AgentNotes("volume"), (std::vector<std::string>{"2 files on its volume"}));
  EXPECT_EQ(files.size(), 2u);
  const std::vector<std::string> variables = AgentNotes("variables");
  ASSERT_EQ(variables.size(), 1u);
  EXPECT_NE(variables[0].find("Boot0000"), std::string::npos);
  EXPECT_NE(variables[0].find("BootCurrent"), std::string::npos);
}

// A failed write is both returned to the caller and reported as a status code carrying the
// variable's name and data. Small data gives 48 + 12 + 4 = 64 bytes. With 70,000 bytes the total
// would pass 65,535, so the reported size stops at 65,535 - 20 = 65,515.
TEST_F(BootAgentTest, FailedVariableWriteIsReportedWithinItsRecord) {
  struct Case {
    const char* name;
    size_t dataSize;
    std::string dataField;  // the status code's data size
  };
  // 48 bytes of fixed record after the 20-byte header, "Probe" and its NUL (12 bytes), the data;
  // a record larger than 16 bits can state is cut.
  const Case cases[] = {{"small data", 4, std::to_string(48 + 12 + 4)},
                        {"data beyond what the record holds", 70000, std::to_string(0xFFFF - 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine.trace().Clear();
    // The failure is set up again in each case, before the boot in which the write takes place.
    machine.FailVariableWrite(1, EFI_DEVICE_ERROR);
    const std::vector<uint8_t> data(c.dataSize, 0x5A);
    EFI_STATUS status = EFI_SUCCESS;
    RunInBoot([&](RecoveryBootProbeProtocol* probe) {
      status = probe->SetVariableReportingFailure(u"Probe", &gZkVendorVariableGuid, 7, data.size(), data.data());
      // Type 3 is neither progress nor error. The call must also leave no trace, because exactly
      // one status code is expected below.
      EXPECT_EQ(probe->ReportBootStatusCode(3, 0x03051001), EFI_UNSUPPORTED) << "only progress and error codes";
    });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    std::vector<zkemu::TraceEvent> codes = StatusCodes();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].fields.at("value"), "0x03058002");
    EXPECT_EQ(codes[0].fields.at("data-size"), c.dataField);
    EXPECT_EQ(codes[0].fields.at("data-type"), "{F6EE6DBB-D67F-4EA0-8B96-6A71B19D84AD}");
  }
}

}  // namespace
}  // namespace zk::recovery::testing
