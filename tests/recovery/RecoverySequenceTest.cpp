// Whole recoveries from the sources a machine offers: which source is tried first, what a
// failed source leaves behind, the embedded-device refresh, the fallback provider and the error
// exit, each ending in its reset with NotifyFinished sent once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/recovery/FreedSecretWatch.h"
#include "tests/recovery/RecoveryRunFixture.h"

namespace zk::recovery::testing {
namespace {

// Settings pastes this text straight after the signing-key-file value in its YAML map, hence the
// leading comma. Bit 8 is what lets the driver use the embedded device; a test that adds the
// device without it leaves the device out of play.
constexpr const char* kAllowEmbedded = ", config-bits: 8";

// Every recovery ends in one cold reset with one NotifyFinished naming the last source tried.
void ExpectOneEnding(RecoveryRun& t, const zkemu::BootOutcome& outcome, const std::string& kind) {
  // ResetType gives "none" for a boot that ended without a reset, so that case fails here with a
  // readable value.
  EXPECT_EQ(t.ResetType(outcome), "cold");
  const std::vector<zkemu::TraceEvent> finished = t.Notified("NotifyFinished");
  // An ASSERT, because the next line indexes the first event. Inside this helper it leaves only
  // the helper: the calling test goes on with its own checks.
  ASSERT_EQ(finished.size(), 1u);
  // The kind is compared as text: "0" for the network, "1" for the embedded device, "3" for the
  // local drive and "4" when no source could be used.
  EXPECT_EQ(finished[0].fields.at("source-kind"), kind);
}

TEST_F(RecoveryRun, ALocalDriveImageIsLandedVerifiedAndItsAgentBooted) {
  RequestedByApplication();
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(AgentBooted()) << ConsoleText();
  ExpectOneEnding(*this, outcome, "3");
  const std::vector<std::string> files = AgentFiles();
  for (const char* f : {"\\recovery.mft", "\\recovery.sig", "\\efi\\boot\\bootx64.efi", "\\os\\image.wim"}) {
    // The agent reports each file as its path followed by its size, so the match is on the start
    // of the string only.
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& s) { return s.rfind(f, 0) == 0; }))
        << f;
  }
  EXPECT_EQ(Notified("NotifyStarted").size(), 1u);
  EXPECT_TRUE(Writes("OsRecoveryStatus").empty()) << "a recovery that boots its agent writes no status";
  EXPECT_TRUE(Writes("OsRecoveryAgentVer").empty()) << "without an active embedded device";
  // The agent finds the agent settings, never the download credentials.
  EXPECT_TRUE(TraceHas(zkemu::TraceKind::Agent, "OsRecoveryPassword"));
  // The fixture's settings hold this password, so a variable event showing it in its summary would
  // mean that a download credential had been exported.
  for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Variable)) {
    EXPECT_EQ(e.summary.find("dl-Secret-7"), std::string::npos);
  }
  const std::vector<zkemu::TraceEvent> pcd = Events(zkemu::TraceKind::Pcd);
  // The fixture starts the token as true, so the single event must be the driver's own write. The
  // count is asserted first because the next line reads the event.
  ASSERT_EQ(pcd.size(), 1u) << "token 554 is cleared before the boot";
  EXPECT_NE(pcd[0].summary.find("bool 0x0"), std::string::npos) << pcd[0].summary;
}

// Sources are ordered by the agent version their manifest declares; equal versions keep the
// order of gathering (embedded device, local drive, network).
struct OrderCase {
  const char* name;
  // The embedded device and the local drive are left out at -1. The network image is served in
  // every case, so each case has to give a real network version.
  int embedded, local, network;  // agent versions, -1: no such source
  const char* landed;
  const char* kind;
  // One byte of count, then six bytes per entry, low byte first: two for the version and four for
  // the kind. Version 12 from the local drive is 12, 0, 3, 0, 0, 0.
  Bytes logged;  // the information log's count, then (version, kind) per entry
};
// Makes gtest print the case's name in its messages rather than a dump of the struct's bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SourceOrder : public RecoveryRun, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SourceOrder, HighestAgentVersionFirst) {
  const OrderCase& c = GetParam();
  RequestedByApplication();
  CreateInfoLog();
  // Kept in a variable because ServeOverHttp calls Settings itself with the server's URL; the flag
  // has to travel through that call to be in the settings the boot uses.
  const std::string extra = c.embedded >= 0 ? kAllowEmbedded : "";
  if (c.embedded >= 0) {
    AddEmbeddedDevice(RecoveryImage::WithAgent("embedded", c.embedded).SourceFiles());
  }
  if (c.local >= 0) {
    AddLocalDrive(RecoveryImage::WithAgent("local", c.local));
  }
  ASSERT_FALSE(ServeOverHttp(RecoveryImage::WithAgent("network", c.network), extra).empty());
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_TRUE(LandedFrom(c.landed));
  ExpectOneEnding(*this, outcome, c.kind);
  const Bytes log = InfoLog();
  // InfoLog is empty when the variable does not exist, so the length is checked before the range
  // below is built. Only the listed prefix is compared; the rest of the log is left open.
  ASSERT_GE(log.size(), c.logged.size());
  EXPECT_EQ(Bytes(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(c.logged.size())), c.logged);
}

// In the last case the sources are gathered as embedded 2, local 4, network 9 and must be tried as
// 9, 4, 2, so the log starts with 3 and then pairs 9 with kind 0, 4 with 3 and 2 with 1. At equal
// versions 5 the embedded device stays ahead of the network, as it was gathered first. Case names
// become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequence, SourceOrder,
    ::testing::Values(
        OrderCase{"Local12BeforeNetwork7", -1, 12, 7, "local", "3", {2, 12, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0}},
        OrderCase{"EmbeddedBeforeNetworkAtEqualVersions", 5, -1, 5, "embedded", "1",
                  {2, 5, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0}},
        OrderCase{"Network9BeforeLocal4AndEmbedded2", 2, 4, 9, "network", "0",
                  {3, 9, 0, 0, 0, 0, 0, 4, 0, 3, 0, 0, 0, 2, 0, 1, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// The first source fails on a digest after landing a file: the RAM disk is wiped, the second
// source lands, and the embedded device is refreshed with it, keeping its firmware directory.
TEST_F(RecoveryRun, AFailedSourceIsWipedAndTheEmbeddedDeviceRefreshedFromTheNext) {
  RequestedByApplication();
  CreateInfoLog();
  AddEmbeddedDevice({{"efi/zk/devfw/fw.bin", TextBytes("firmware")}, {"old/stale.txt", TextBytes("stale")}});
  // Version 12 against the network's 7 puts the local drive first, so its failure comes before the
  // network is tried.
  RecoveryImage local = RecoveryImage::WithAgent("local", 12);
  // The files are kept in a map and listed in path order, so this name comes first and lands
  // before the spoiled os/image.wim is reached.
  local.files["aaa-first.bin"] = TextBytes("lands before the bad file");
  // Only the digest is taken from other content; the listed size is still the real one, so the
  // refusal comes from the digest.
  local.corruptFile = "os/image.wim";
  AddLocalDrive(local);
  ASSERT_FALSE(ServeOverHttp(RecoveryImage::WithAgent("network", 7), kAllowEmbedded).empty());
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(LandedFrom("network"));
  ExpectOneEnding(*this, outcome, "0");
  for (const std::string& f : AgentFiles()) {
    EXPECT_EQ(f.find("aaa-first"), std::string::npos) << "the failed source's files were wiped";
    EXPECT_EQ(f.find("origin-local"), std::string::npos);
  }
  // The version is written as two bytes, low byte first, so 7 reads "0700" in hex. It is the
  // network image's version, not the 12 of the source that failed.
  EXPECT_EQ(Writes("OsRecoveryAgentVer"), std::vector<std::string>{"0700"});
  const Bytes log = InfoLog();
  // Full size is asserted because bytes 40 and 44 are read next.
  ASSERT_EQ(log.size(), 48u);
  EXPECT_EQ(log[40], 1) << "refreshed";
  EXPECT_EQ(log[44], 2) << "the failed source's files are logged as event 2";
  // This runs another boot to read the volume, so it comes after the checks on the recovery's own
  // boot. The stale file must be gone, the firmware file kept, and the list is in sorted order.
  EXPECT_EQ(EmbeddedDeviceFiles(),
            (std::vector<std::string>{"efi/boot/bootx64.efi", "efi/zk/devfw/fw.bin", "origin-network.txt",
                                      "os/image.wim", "recovery.mft", "recovery.sig"}));
}

TEST_F(RecoveryRun, AnImageLandedFromTheEmbeddedDeviceIsNotCopiedOntoItself) {
  RequestedByApplication();
  CreateInfoLog();
  Settings(kAllowEmbedded);
  AddEmbeddedDevice(RecoveryImage::WithAgent("embedded", 4).SourceFiles());
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(LandedFrom("embedded"));
  ExpectOneEnding(*this, outcome, "1");
  // CreateInfoLog filled the log with zeros, so byte 40 still at 0 means that no refresh was
  // recorded.
  EXPECT_EQ(InfoLog()[40], 0);
  EXPECT_EQ(Writes("OsRecoveryAgentVer"), std::vector<std::string>{"0400"});
}

// A refresh whose copy fails part-way wiped the device already: it must not pass for done.
TEST_F(RecoveryRun, ARefreshWhoseCopyFailsIsLoggedAndNotMarkedDone) {
  RequestedByApplication();
  CreateInfoLog();
  Settings(kAllowEmbedded);
  AddService("embedded-recovery-device");
  // The disk is laid out by hand because the fixture's AddEmbeddedDevice offers no way to set the
  // read-only flag. The disks service is shared, so an existing one is looked up before a new one
  // is added.
  auto* disks = FindService<zkemu::DisksService>("disks");
  if (disks == nullptr) {
    disks = static_cast<zkemu::DisksService*>(&AddService("disks"));
  }
  zkemu::DiskLayout device;
  device.name = "embedded";
  device.pciPath = {{kEmbeddedDevice, 0}};
  // Writes to this disk fail, which makes the refresh fail while the local drive, a disk of its
  // own, still delivers its image.
  device.flags.readOnly = true;
  device.volumes.push_back({"EMBEDDED", 34ull << 20, 0, false, {{"old/stale.txt", TextBytes("stale")}}});
  disks->AddDisk(device);
  // Local drives are numbered from 0x10 upwards, so this one stays clear of the embedded device at
  // 0x14; a fifth drive would collide with it.
  AddLocalDrive(RecoveryImage::WithAgent("local"));
  const zkemu::BootOutcome& outcome = Boot();
  ASSERT_TRUE(LandedFrom("local")) << "the refresh does not stop the recovery";
  ExpectOneEnding(*this, outcome, "3");
  const Bytes log = InfoLog();
  EXPECT_EQ(log[40], 0) << "not refreshed";
  EXPECT_EQ(log[44], 3) << "event 3: the refresh failed";
}

// No usable source: the fallback provider is tried unless the embedded device is active or the
// choice was the network only; its answer sets the final status.
struct FallbackCase {
  const char* name;
  // Runs after the application's request is set and before the boot, on top of the services the
  // RecoveryRun constructor added.
  std::function<void(RecoveryRun&)> setup;
  bool launched;
  // Each write is four bytes in hex, low byte first, and writes are parted by one space: "00000000
  // 10000000" is a write of 0 followed by a write of 0x10.
  const char* statusWrites;  // the OsRecoveryStatus writes, in order
  const char* screen;        // the error screen's status line, "" for none
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class NoUsableSource : public RecoveryRun, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(NoUsableSource, TheFallbackProviderDecides) {
  const FallbackCase& c = GetParam();
  RequestedByApplication();
  c.setup(*this);
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_FALSE(AgentBooted());
  ExpectOneEnding(*this, outcome, "4");
  EXPECT_EQ(!CallsOf("fallback-recovery", "Launch").empty(), c.launched);
  // Joining the writes lets one comparison check their number, order and values; a run without
  // writes gives an empty string.
  std::string writes;
  for (const std::string& w : Writes("OsRecoveryStatus")) {
    writes += (writes.empty() ? "" : " ") + w;
  }
  EXPECT_EQ(writes, c.statusWrites);
  if (*c.screen != '\0') {
    EXPECT_TRUE(TraceHas(zkemu::TraceKind::Dialog, c.screen)) << ConsoleText();
  } else {
    // With no screen expected there is no status line to look for, so the error dialog is ruled
    // out by its title.
    EXPECT_FALSE(DialogShown("Zk Lazarine Failed"));
  }
}

// A provider that finds nothing must end with the same writes and screen as having no provider;
// only the launch differs. One that recovers leaves the first write of 0 standing and shows no
// error screen, and one that fails replaces it with 0x11.
INSTANTIATE_TEST_SUITE_P(
    Sequence, NoUsableSource,
    ::testing::Values(
        FallbackCase{"NoProvider", [](RecoveryRun&) {}, false, "00000000 10000000", "No recovery source was found."},
        FallbackCase{"ProviderFindsNothing", [](RecoveryRun& t) { t.AddService("fallback-recovery"); }, true,
                     "00000000 10000000", "No recovery source was found."},
        FallbackCase{"ProviderRecovers",
                     [](RecoveryRun& t) { t.AddService("fallback-recovery", "{status: EFI_SUCCESS}"); }, true,
                     "00000000", ""},
        FallbackCase{"ProviderFails",
                     [](RecoveryRun& t) { t.AddService("fallback-recovery", "{status: EFI_DEVICE_ERROR}"); }, true,
                     "00000000 11000000", "Zk Lazarine"},
        FallbackCase{"AManifestOf15BytesIsNeverUsed",
                     [](RecoveryRun& t) {
                       RecoveryImage image = RecoveryImage::WithAgent("short");
                       // Exactly 15 bytes, with no line feed and no file entries. The override is
                       // still signed with the test key, so the signature is not what rules it
                       // out.
                       image.manifestOverride = "agent_version=9";
                       t.AddLocalDrive(image);
                     },
                     false, "00000000 10000000", "No recovery source was found."},
        FallbackCase{"ABadSignatureIsNeverUsed",
                     [](RecoveryRun& t) {
                       RecoveryImage image = RecoveryImage::WithAgent("unsigned");
                       // Flips one bit of the signature and leaves the manifest and files intact,
                       // so the refusal can come only from the signature check.
                       image.badSignature = true;
                       t.AddLocalDrive(image);
                     },
                     false, "00000000 10000000", "No recovery source was found."},
        FallbackCase{"TheDownloadSettingsFail",
                     [](RecoveryRun& t) {
                       t.AddService("recovery-settings", "{status: {GetDownloadSettings: EFI_DEVICE_ERROR}}");
                       // A well-formed local image is present, yet the run must end as if there
                       // were no source: failing download settings stop the local drive from being
                       // used too.
                       t.AddLocalDrive(RecoveryImage::WithAgent("unread"));
                     },
                     false, "00000000 10000000", "No recovery source was found."},
        FallbackCase{"AnActiveEmbeddedDeviceWithoutAnImage",
                     [](RecoveryRun& t) {
                       t.Settings(kAllowEmbedded);
                       t.AddEmbeddedDevice({});
                       // This provider would succeed if asked, so the missing launch shows that
                       // the active device alone kept it from being tried. The status is then a
                       // single write of 0x0f, without the leading 0 of the other cases.
                       t.AddService("fallback-recovery", "{status: EFI_SUCCESS}");
                     },
                     false, "0f000000", "There was an error finding any valid manifest."}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST_F(RecoveryRun, AnImageWithoutItsAgentEndsWithTheBootStatus) {
  RequestedByApplication();
  RecoveryImage image = RecoveryImage::WithAgent("agentless");
  // The file is removed before the manifest is built, so the manifest does not list it and the
  // signature matches. The image therefore lands in full, and the failure comes only when the
  // agent is to be booted.
  image.files.erase("efi/boot/bootx64.efi");
  AddLocalDrive(image);
  AddService("fallback-recovery", "{status: EFI_SUCCESS}");
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_FALSE(AgentBooted());
  ExpectOneEnding(*this, outcome, "3");
  EXPECT_TRUE(CallsOf("fallback-recovery", "Launch").empty()) << "a landed source never falls back";
  // The variable holds four bytes, so the status appears as its code 14 (0x0e) without the error
  // bit at the top of a 64-bit EFI_STATUS.
  EXPECT_EQ(Writes("OsRecoveryStatus"), std::vector<std::string>{"0e000000"});  // EFI_NOT_FOUND
}

// Watches the driver's pool for the whole boot: blocks freed while holding a secret, and blocks
// still holding one.
class SecretWatchService : public zkemu::Service {
 public:
  explicit SecretWatchService(std::vector<Bytes> secrets) : secrets_(std::move(secrets)) {}
  // A new watch is set up for each boot on that boot's services table, so it sees the driver's
  // allocations from the start.
  void Install(zkemu::Machine& machine) override {
    watch = std::make_unique<FreedSecretWatch>(machine.SystemTable()->BootServices, secrets_);
  }
  void EndBoot(zkemu::Machine&) override {
    // The result is copied out before the watch is destroyed, so a test can read leaks after Boot
    // has returned.
    leaks = watch->Leaks();
    watch.reset();
  }
  // Set only between Install and EndBoot: what is still held can be asked for during the boot, not
  // after it.
  std::unique_ptr<FreedSecretWatch> watch;
  std::vector<std::string> leaks;

 private:
  std::vector<Bytes> secrets_;
};

// Widens each character to two bytes, low byte first, so "dl" becomes 'd', 0, 'l', 0. That matches
// CHAR16 text for ASCII input only.
Bytes Ucs2(const std::string& text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The download settings and the URL composed from them are wiped and freed before the agent
// runs: it finds only what the agent settings export.
TEST_F(RecoveryRun, TheDownloadCredentialsAreGoneWhenTheAgentRuns) {
  RequestedByApplication();
  ASSERT_FALSE(ServeOverHttp(RecoveryImage::WithAgent("network")).empty());
  // Both credentials are watched as plain bytes and as two-byte text, since a copy in either form
  // would count as a leftover.
  auto& secrets = AddService<SecretWatchService>(
      "secret-watch", std::make_unique<SecretWatchService>(std::vector<Bytes>{
                          TextBytes("dl-Secret-7"), Ucs2("dl-Secret-7"), TextBytes("dl-user"), Ucs2("dl-user")}));
  // The behaviour registered below plays the agent in this test, in place of the fixture's
  // service.
  RemoveService("recovery-agent");
  // The marker makes the emptiness check fail when the agent never starts; an empty initial list
  // would let such a run pass.
  std::vector<std::string> heldAtAgentStart = {"<agent not started>"};
  machine.RegisterImageBehaviour({"\\efi\\boot\\bootx64.efi", std::nullopt}, [&](zkemu::ImageContext&) {
    // Has to be taken here, while the agent runs, because the watch is gone once the boot has
    // ended.
    heldAtAgentStart = secrets.watch->Held();
    return EFI_SUCCESS;
  });
  const zkemu::BootOutcome& outcome = Boot();
  EXPECT_EQ(ResetType(outcome), "cold");
  EXPECT_TRUE(heldAtAgentStart.empty()) << ::testing::PrintToString(heldAtAgentStart);
  EXPECT_TRUE(secrets.leaks.empty()) << "freed unwiped: " << ::testing::PrintToString(secrets.leaks);
}

}  // namespace
}  // namespace zk::recovery::testing
