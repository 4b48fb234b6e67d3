// Fetching named files and landing a source on a volume: FetchFile and its current file,
// FetchFileWithRetry with its settings, dialog and count against the faulty server, and
// RetrieveSourceFiles from network and local sources with every refusal of Parts of a manifest
// a recovery must not follow.
#include <gtest/gtest.h>

#include <functional>

#include "emulator/core/Digest.h"
#include "emulator/download/DownloadStatus.h"
#include "emulator/storage/DiskBuilder.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "recovery/acquire/FetchBackends.h"
#include "tests/recovery/AcquireFixture.h"
#include "tests/recovery/FreedSecretWatch.h"
#include "tests/recovery/LoopbackServers.h"

namespace zk::recovery::testing {
namespace {

using zk::testing::FaultyServer;
using zk::testing::LoopbackServers;
using Fault = FaultyServer::Fault;

// Content and declared size are kept apart so that a test can list a size that does not fit the
// data, while the digest still does.
struct ListedFile {
  std::string path;
  std::string data;
  UINT64 declared;  // the size the manifest gives
};

// Writes the version line and then one line per file with digest, path and size. The digest comes
// from the data and the size from the declared value: ten bytes declared as 9 give a correct
// digest beside a wrong size.
std::string ManifestOf(const std::vector<ListedFile>& files) {
  std::string text = "agent_version=3\n";
  for (const ListedFile& f : files) {
    text += zkemu::Sha256Hex(reinterpret_cast<const uint8_t*>(f.data.data()), f.data.size()) + " " + f.path + " " +
            std::to_string(f.declared) + "\r\n";
  }
  return text;
}
// The ordinary entry, whose declared size is the real one.
ListedFile File(const std::string& path, const std::string& data) { return {path, data, data.size()}; }

// The retry settings in bytes 0 and 1 of the configuration flags.
std::string ConfigBits(unsigned delayUnits, unsigned allowedFailures) {
  // The delay sits in bits 8 to 11 and the failure limit from bit 12 up, so a delay above 15 would
  // spill into the limit. ConfigBits(1, 3) is 256 + 12288 = 12544, given in decimal for the YAML.
  return std::to_string((delayUnits << 8) | (allowedFailures << 12));
}

// Drives the driver's fetch and landing functions directly instead of running a whole recovery. A
// test lays out its disks and services first, then calls Retrieve inside BootAndRun and reads the
// target volume back with Landed and LandedNames, which also need the running boot.
class Retrieval : public AcquireFixture {
 protected:
  // The recovery volume (label RECOVERY) and, when given, local sources, each a disk of its own.
  void AddVolumes(const std::vector<zkemu::VolumeLayout>& sources) {
    auto* disks = static_cast<zkemu::DisksService*>(&AddService("disks"));
    zkemu::DiskLayout target;
    target.name = "target";
    // The target is a disk of its own, apart from the sources, and starts empty, so whatever is
    // found there later was landed by the test.
    target.volumes.push_back({"RECOVERY", 40ull << 20, 32, false, {}});
    disks->AddDisk(target);
    uint8_t device = 0x10;
    for (const zkemu::VolumeLayout& v : sources) {
      zkemu::DiskLayout disk;
      disk.name = "source" + std::to_string(device);
      // The increment comes after the name is made, so name and PCI device agree: the first source
      // is "source16" at device 0x10, the next "source17" at 0x11. The order of the vector is thus
      // the order of the device numbers.
      disk.pciPath = {{device++, 0}};
      disk.volumes.push_back(v);
      disks->AddDisk(disk);
    }
  }

 public:
  // Public because the parameter lists further down call it from outside the class. The excluded
  // flag gives the volume the marker that keeps it from being chosen as a local source.
  static zkemu::VolumeLayout LocalVolume(const std::string& label, std::vector<ListedFile> files, bool excluded = false) {
    zkemu::VolumeLayout v{label, 34ull << 20, 0, excluded, {}};
    for (const ListedFile& f : files) {
      // Only the real data reaches the disk; the declared size matters to the manifest alone.
      v.files.push_back({f.path, std::vector<uint8_t>(f.data.begin(), f.data.end())});
    }
    return v;
  }

 protected:
  // Finds a file system by its exact label, and reports a test failure and returns null when there
  // is none.
  EFI_HANDLE Volume(const std::u16string& label) {
    for (EFI_HANDLE h : Handles(gEfiSimpleFileSystemProtocolGuid)) {
      EFI_FILE_PROTOCOL* root = Root(h);
      UINTN size = 0;
      std::u16string found;
      // The first call passes no buffer, so it is expected to fail with EFI_BUFFER_TOO_SMALL and
      // to put the needed size in bytes into size.
      if (root != nullptr &&
          root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
        // Half the byte count gives the characters, and the extra zeroed one guarantees a
        // terminator. "RECOVERY" with its own terminator takes 18 bytes, so the buffer holds 10
        // characters.
        std::vector<char16_t> text(size / 2 + 1);
        root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, text.data());
        found = text.data();
      }
      if (root != nullptr) {
        // Closed before the comparison, so the early return below leaves no root open.
        root->Close(root);
      }
      if (found == label) {
        return h;
      }
    }
    ADD_FAILURE() << "no volume labelled " << std::string(label.begin(), label.end());
    return nullptr;
  }

  EFI_STATUS Retrieve(UINT32 kind, const std::string& manifest, UINT32 requestType = RECOVERY_REQUEST_USER) {
    // Stored in members because the source below holds bare pointers to these bytes.
    manifest_.assign(manifest.begin(), manifest.end());
    // Filler rather than a real signature. The landing tests succeed with it, so
    // RetrieveSourceFiles does not check the manifest's signature; it only has to copy it to the
    // volume.
    signature_ = Bytes(256, 0x5A);
    RecoverySource source{kind, manifest_.data(), manifest_.size(), signature_.data(), signature_.size(), 3};
    return Probe().RetrieveSourceFiles(Volume(u"RECOVERY"), &source, requestType);
  }
  // A file on the recovery volume as text, or "<missing>".
  std::string Landed(const std::u16string& path) {
    // The volume is looked up and opened anew for each read, so the result shows its present
    // state. A file that exists but is empty gives "", which stays distinct from "<missing>".
    EFI_FILE_PROTOCOL* root = Root(Volume(u"RECOVERY"));
    std::optional<Bytes> data = ReadFile(root, path);
    root->Close(root);
    return data ? std::string(data->begin(), data->end()) : "<missing>";
  }
  std::vector<std::u16string> LandedNames(const std::u16string& dir = u"") {
    EFI_FILE_PROTOCOL* root = Root(Volume(u"RECOVERY"));
    std::vector<std::u16string> names = List(root, dir);
    root->Close(root);
    // Sorted so that the order of the directory entries does not matter to a comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string CurrentFile() {
    // The name is null when the driver has no current file; otherwise it is narrowed character by
    // character, which suits the ASCII names used here.
    const CHAR16* name = Probe().CurrentFileName();
    return name == nullptr ? "<none>" : std::string(name, name + std::char_traits<char16_t>::length(name));
  }
  size_t RetryDialogs() {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Dialog)) {
      // Adds 1 for each dialog showing the "Retry Now" choice, so progress screens are not
      // counted.
      n += e.summary.find("Retry Now") != std::string::npos;
    }
    return n;
  }

  // These two back the pointers in the source that Retrieve passes on; a later Retrieve overwrites
  // them.
  Bytes manifest_;
  Bytes signature_;
};

// ---- Local sources -------------------------------------------------------------------------

TEST_F(Retrieval, ALocalSourceLandsVerifiedWithEmptyAndSmallerFiles) {
  // The last entry declares 4096 bytes for the five of "short". The declared size is an upper
  // bound, and the digest, taken over the five real bytes, decides.
  const std::vector<ListedFile> files = {
      File("efi/boot/bootx64.efi", std::string(3000, 'A')), File("empty.bin", ""), {"docs/readme.txt", "short", 4096}};
  AddVolumes({LocalVolume("LZ_AED", files)});
  AddService("recovery-crypto");
  BootAndRun([&] {
    ASSERT_EQ(Retrieve(kSourceLocalDrive, ManifestOf(files)), EFI_SUCCESS);
    EXPECT_EQ(Landed(u"efi\\boot\\bootx64.efi"), std::string(3000, 'A'));
    EXPECT_EQ(Landed(u"empty.bin"), "");
    EXPECT_EQ(Landed(u"docs\\readme.txt"), "short") << "a file smaller than declared is accepted";
    EXPECT_EQ(Landed(u"recovery.mft"), ManifestOf(files)) << "the manifest exactly as fetched";
    EXPECT_EQ(Landed(u"recovery.sig"), std::string(256, 0x5A));
    // The last file listed stays the current one after success, with the slashes as the manifest
    // wrote them.
    EXPECT_EQ(CurrentFile(), "docs/readme.txt");
    EXPECT_EQ(Probe().CurrentSourceKind(), kSourceLocalDrive);
  });
}

// One way for a landing to stop at its second entry. Listed and stored files are given separately,
// so a case can list a file that is absent, different or stored under another spelling of its
// path.
struct StopCase {
  const char* name;
  std::vector<ListedFile> listed;  // after a good file
  std::vector<ListedFile> onDisk;  // besides the good file
  EFI_STATUS status;
  bool secondFetched;  // whether the second entry was fetched (CurrentFileName)
};

class LocalSourceStops : public Retrieval, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LocalSourceStops, BeforeOrAtTheFileThatIsRefused) {
  const StopCase& c = GetParam();
  // Comes first in the manifest, so every case has a file that landed before the refusal.
  const ListedFile good = File("efi/boot/bootx64.efi", "agent");
  std::vector<ListedFile> listed = {good};
  listed.insert(listed.end(), c.listed.begin(), c.listed.end());
  std::vector<ListedFile> onDisk = {good};
  onDisk.insert(onDisk.end(), c.onDisk.begin(), c.onDisk.end());
  AddVolumes({LocalVolume("LZ_AED", onDisk)});
  AddService("recovery-crypto");
  BootAndRun([&] {
    EXPECT_EQ(Retrieve(kSourceLocalDrive, ManifestOf(listed)), c.status);
    EXPECT_EQ(Landed(u"efi\\boot\\bootx64.efi"), "agent") << "files listed earlier stay";
    // A case's own entry is listed[1], behind the good file. If it was fetched and then refused,
    // its name is the current one; if its path was refused, the good file's name must still be
    // there.
    EXPECT_EQ(CurrentFile(), c.secondFetched ? listed[1].path : good.path) << "nothing is fetched for a refused path";
    // Checked in every case: a refused spelling must not reach the protected directory under its
    // plain name either.
    EXPECT_EQ(Landed(u"efi\\zk\\devfw\\fw.bin"), "<missing>");
  });
}

// Content problems give ErrBadFileHash after a fetch, a missing file included. In
// LargerThanDeclared the digest is right and only the tenth byte against 9 declared is wrong. Path
// problems give EFI_SECURITY_VIOLATION before any fetch, and most of those cases store the file
// under the plain path, so the refusal cannot be put down to a file that was not there.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSourceStops,
    ::testing::Values(
        StopCase{"LargerThanDeclared",
                 {{"big.bin", "0123456789", 9}},
                 {File("big.bin", "0123456789")},
                 ErrBadFileHash,
                 true},
        StopCase{"Missing", {File("gone.bin", "x")}, {}, ErrBadFileHash, true},
        StopCase{"WrongDigest", {File("bad.bin", "expected")}, {File("bad.bin", "tampered")}, ErrBadFileHash, true},
        StopCase{"ProtectedInCapitalsWithBackslashes",
                 {File("EFI\\ZK\\DEVFW\\fw.bin", "fw")},
                 {File("efi/zk/devfw/fw.bin", "fw")},
                 EFI_SECURITY_VIOLATION,
                 false},
        StopCase{"AParentOfTheProtectedDirectory", {File("efi/zk", "x")}, {}, EFI_SECURITY_VIOLATION, false},
        StopCase{"ATrailingDot",
                 {File("efi/zk/devfw./x", "fw")},
                 {File("efi/zk/devfw/x", "fw")},
                 EFI_SECURITY_VIOLATION,
                 false},
        StopCase{"ADotDotPart",
                 {File("efi/zk/../zk/devfw/x", "fw")},
                 {File("efi/zk/devfw/x", "fw")},
                 EFI_SECURITY_VIOLATION,
                 false},
        StopCase{"ADotPart", {File("efi/./boot/x", "x")}, {File("efi/boot/x", "x")}, EFI_SECURITY_VIOLATION, false},
        StopCase{"ADrivePrefix", {File("C:/x.bin", "x")}, {}, EFI_SECURITY_VIOLATION, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(Retrieval, AManifestListingNothingLeavesOnlyItselfAndTheSignature) {
  AddVolumes({LocalVolume("LZ_AED", {})});
  AddService("recovery-crypto");
  BootAndRun([&] {
    // The version and comment lines name no file, so the result is EFI_NOT_FOUND, although
    // manifest and signature have been written by then.
    EXPECT_EQ(Retrieve(kSourceLocalDrive, "agent_version=3\n# nothing\n"), EFI_NOT_FOUND);
    // Read before the next two calls, so the list shows what the first one left.
    EXPECT_EQ(LandedNames(), (std::vector<std::u16string>{u"recovery.mft", u"recovery.sig"}));
    EXPECT_EQ(Retrieve(kSourceLocalDrive, "agent_version=3 without a line feed"), EFI_INVALID_PARAMETER);
    // The version line is 16 characters long, so substr(16) drops it and the literal in front puts
    // it back. The manifest is thus well formed, and the unknown kind alone accounts for the
    // refusal.
    EXPECT_EQ(Retrieve(kSourceLocalDrive + 1, "agent_version=3\n" + ManifestOf({File("a", "b")}).substr(16)),
              EFI_INVALID_PARAMETER)
        << "an unknown kind";
  });
}

// Volumes are listed in device order, and content is what the fetch must return, "" when it must
// fail.
struct VolumeCase {
  const char* name;
  std::vector<zkemu::VolumeLayout> volumes;
  EFI_STATUS status;
  std::string content;
};

class LocalVolumeChoice : public Retrieval, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(LocalVolumeChoice, IsTheFirstLabelledLzAedWithoutTheMarker) {
  AddVolumes(GetParam().volumes);
  BootAndRun([&] {
    void* buffer = nullptr;
    UINT64 size = 0;
    // FetchFile is called without a manifest, so the content alone tells which volume was read.
    EXPECT_EQ(Probe().FetchFile(kSourceLocalDrive, u"f.bin", &buffer, &size), GetParam().status);
    // When the fetch fails the buffer is null and the length is taken as 0, which gives an empty
    // string whatever size holds.
    EXPECT_EQ(std::string(static_cast<char*>(buffer), static_cast<char*>(buffer) + (buffer ? size : 0)),
              GetParam().content);
    if (buffer != nullptr) {
      // A fetched buffer belongs to the caller and goes back through the driver's own FreePool.
      Probe().FreePool(buffer);
    }
  });
}

// The first match in device order wins, but a marked volume is passed over even when it comes
// first. The label has to match as a whole, so "LZ_AED2" does not count. With no suitable volume
// the status is the same as for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalVolumeChoice,
    ::testing::Values(
        VolumeCase{"TwoLzAedVolumesTheFirst",
                   {Retrieval::LocalVolume("LZ_AED", {File("f.bin", "first")}),
                    Retrieval::LocalVolume("LZ_AED", {File("f.bin", "second")})},
                   EFI_SUCCESS,
                   "first"},
        VolumeCase{"TheMarkedOneIsNeverRead",
                   {Retrieval::LocalVolume("LZ_AED", {File("f.bin", "marked")}, true),
                    Retrieval::LocalVolume("LZ_AED", {File("f.bin", "plain")})},
                   EFI_SUCCESS,
                   "plain"},
        VolumeCase{
            "OnlyAMarkedOne", {Retrieval::LocalVolume("LZ_AED", {File("f.bin", "marked")}, true)}, ErrBadFileHash, ""},
        VolumeCase{"ALongerLabel", {Retrieval::LocalVolume("LZ_AED2", {File("f.bin", "longer")})}, ErrBadFileHash, ""}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

// ---- Network sources -----------------------------------------------------------------------

class NetworkRetrieval : public Retrieval {
 protected:
  void SetUp() override {
    servers_ = LoopbackServers::Get();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use servers_
    // without checking it.
    ASSERT_NE(servers_, nullptr) << LoopbackServers::Error();
  }
  // The settings service with the download URL and the retry bits; the download service, on DHCP
  // over the machine's one wired interface.
  void StartNetwork(const std::string& url, const std::string& settingsExtra, const std::function<void()>& work,
                    const std::string& downloadExtra = "") {
    // No local sources here: only the target disk is added.
    AddVolumes({});
    AddService("recovery-crypto");
    AddService("dialog");
    AddService("network", "{interfaces: [{name: eth0, settings-store: {}}]}");
    AddService("recovery-download", "{ca-file: '" + servers_->CaFile().string() +
                                        "', stall-timeout-ms: 400, options: {addressing-mode: 0}" + downloadExtra + "}");
    AddService("recovery-settings", "{download: {url: '" + url + "', user: '', password: ''}" + settingsExtra + "}");
    BootAndRun([&] {
      // The download has to be prepared in each boot before a network fetch. When this fails the
      // ASSERT leaves the lambda, so the test's own work is not run on an unprepared driver.
      ASSERT_EQ(Probe().PrepareDownload(), EFI_SUCCESS);
      work();
    });
  }
  // The closing slash matters, as file names are added to this URL.
  std::string FaultyUrl(const FaultyServer& s) { return "http://127.0.0.1:" + std::to_string(s.Port()) + "/image/"; }
  LoopbackServers* servers_ = nullptr;
};

// The parameter chooses the scheme: true is HTTPS, false is plain HTTP.
class NginxSource : public NetworkRetrieval, public ::testing::WithParamInterface<bool> {};

TEST_P(NginxSource, LandsWithProgressDrawn) {
  StartNetwork(GetParam() ? servers_->HttpsUrl("image/") : servers_->HttpUrl("image/"), "", [&] {
    // Read from the server's own copy, so the digest in the manifest fits what is served. The
    // other two contents are written out and must match the served files.
    const std::vector<uint8_t> big = servers_->Content("image/big.bin");
    const std::vector<ListedFile> files = {
        File("efi/boot/bootx64.efi", std::string(5000, 'B') + "agent"),
        File("empty.bin", ""),
        File("big.bin", std::string(big.begin(), big.end())),
    };
    ASSERT_EQ(Retrieve(kSourceNetwork, ManifestOf(files), RECOVERY_REQUEST_APPLICATION), EFI_SUCCESS);
    EXPECT_EQ(Landed(u"efi\\boot\\bootx64.efi"), files[0].data);
    EXPECT_EQ(Landed(u"empty.bin"), "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole file.
    EXPECT_TRUE(Landed(u"big.bin") == files[2].data);
    EXPECT_TRUE(TraceHas(zkemu::TraceKind::Dialog, "Downloading Recovery Software from Network"))
        << "the progress screen";
    EXPECT_EQ(Probe().DownloadFailureCount(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Schemes, NginxSource, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// A service that hands an empty file back in a buffer of its own: the file is written empty all
// the same, and the buffer is freed.
TEST_F(NetworkRetrieval, AnEmptyFileInABufferIsWrittenEmpty) {
  StartNetwork(
      servers_->HttpUrl("image/"), "",
      [&] {
        // Taken just before the call, so that only what the retrieval itself leaves allocated is
        // counted.
        const int64_t pool = PoolBalance();
        EXPECT_EQ(Retrieve(kSourceNetwork, ManifestOf({File("empty.bin", "")})), EFI_SUCCESS);
        EXPECT_EQ(Landed(u"empty.bin"), "");
        // Nine characters and a terminator at two bytes each make 20 bytes. A larger difference
        // would mean that the service's buffer for the empty file was not freed.
        EXPECT_EQ(PoolBalance() - pool, int64_t{sizeof(u"empty.bin")}) << "only the CurrentFileName copy stays";
      },
      ", empty-body-buffer: true");
}

TEST_F(NetworkRetrieval, AConnectionDroppedMidFileIsRetriedAfterTheDialogAndCounted) {
  const std::string body(200000, 'Z');
  FaultyServer faulty(body);
  // The script covers one request; the next one is answered normally, which is what lets the retry
  // succeed.
  faulty.Script({Fault::CloseMidBody});
  // One delay unit brings up the dialog before the retry, and a limit of three leaves room for the
  // single failure.
  StartNetwork(FaultyUrl(faulty), ", config-bits: " + ConfigBits(1, 3), [&] {
    ASSERT_EQ(Retrieve(kSourceNetwork, ManifestOf({File("agent.efi", body)}), RECOVERY_REQUEST_APPLICATION),
              EFI_SUCCESS);
    EXPECT_EQ(faulty.Requests(), 2u);
    EXPECT_EQ(Probe().DownloadFailureCount(), 1u);
    EXPECT_EQ(RetryDialogs(), 1u);
    EXPECT_EQ(Landed(u"agent.efi"), body);

    // Another request type makes one attempt and fails with the service's status.
    faulty.Script({Fault::CloseMidBody});
    EXPECT_EQ(Retrieve(kSourceNetwork, ManifestOf({File("agent.efi", body)}), RECOVERY_REQUEST_USER),
              zkemu::kDownloadTransferFailed);
    // Still the 1 from the first retrieval: a fetch without retries neither adds to the count nor
    // shows the dialog.
    EXPECT_EQ(Probe().DownloadFailureCount(), 1u);
    EXPECT_EQ(RetryDialogs(), 1u);
  });
}

// For a fetch that succeeds in the end, requests is failures plus one; for one that gives up, the
// two are equal, because the failure that reaches the limit is not followed by another attempt.
struct RetryCase {
  const char* name;
  std::string settings;  // extra settings of the settings service
  std::vector<Fault> script;
  EFI_STATUS status;
  size_t requests;
  UINT32 failures;
  size_t dialogs;
  // In seconds, as text.
  std::string countdown;  // of the retry dialog, when one is shown
};

class RetrySettings : public NetworkRetrieval, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetrySettings, DialogAndCount) {
  const RetryCase& c = GetParam();
  FaultyServer faulty("the file");
  faulty.Script(c.script);
  StartNetwork(FaultyUrl(faulty), c.settings, [&] {
    void* buffer = nullptr;
    // The length of "the file" in bytes. After a successful fetch size gives the length of the
    // string compared below.
    UINT64 size = 8;
    EXPECT_EQ(Probe().FetchFileWithRetry(kSourceNetwork, u"file.bin", &buffer, &size), c.status);
    EXPECT_EQ(faulty.Requests(), c.requests);
    EXPECT_EQ(Probe().DownloadFailureCount(), c.failures);
    EXPECT_EQ(RetryDialogs(), c.dialogs);
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Dialog)) {
      if (e.summary.find("Retry Now") != std::string::npos) {
        // Every retry dialog of the run is checked, and one without a countdown would compare as
        // "".
        EXPECT_EQ(e.fields.count("countdown") ? e.fields.at("countdown") : "", c.countdown);
      }
    }
    // A buffer is handed out on success only, so a failing case has nothing to free.
    EXPECT_EQ(buffer != nullptr, c.status == EFI_SUCCESS);
    if (buffer != nullptr) {
      EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "the file");
      Probe().FreePool(buffer);
    }
  });
}

// A delay of 0 retries at once without a dialog, and a limit of 0 sets no limit, so four failures
// are outlasted. With limit 2 the second failure ends the fetch. Each delay unit is 300 seconds:
// 15 units give 15 * 300 = 4500. If the flags cannot be read, the wait is 300 seconds and two
// failures are still allowed for.
INSTANTIATE_TEST_SUITE_P(Cases, RetrySettings,
                         ::testing::Values(RetryCase{"Delay0Limit2FailingTwice",
                                                     ", config-bits: " + ConfigBits(0, 2),
                                                     {Fault::NotFound, Fault::NotFound},
                                                     ErrDownloadRetriesExhausted,
                                                     2,
                                                     2,
                                                     0,
                                                     ""},
                                           RetryCase{"Delay0NoLimitAnsweringAfterFourFailures",
                                                     ", config-bits: " + ConfigBits(0, 0),
                                                     {Fault::ServerError, Fault::CloseMidBody, Fault::NotFound,
                                                      Fault::ServerError},
                                                     EFI_SUCCESS,
                                                     5,
                                                     4,
                                                     0,
                                                     ""},
                                           RetryCase{"NoFlagsFiveMinutesThreeFailures",
                                                     ", status: {GetConfigFlags: EFI_DEVICE_ERROR}",
                                                     {Fault::ServerError, Fault::ServerError},
                                                     EFI_SUCCESS,
                                                     3,
                                                     2,
                                                     2,
                                                     "300"},
                                           RetryCase{"TheLongestDelaySeventyFiveMinutes",
                                                     ", config-bits: " + ConfigBits(15, 3),
                                                     {Fault::ServerError},
                                                     EFI_SUCCESS,
                                                     2,
                                                     1,
                                                     1,
                                                     "4500"},
                                           RetryCase{"Limit1",
                                                     ", config-bits: " + ConfigBits(1, 1),
                                                     {Fault::ServerError},
                                                     ErrDownloadRetriesExhausted,
                                                     1,
                                                     1,
                                                     0,
                                                     ""}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(NetworkRetrieval, ExhaustionSticksForTheBoot) {
  FaultyServer faulty("the file");
  // Two failures meet the limit of 2 set below; requests after that get the file.
  faulty.Script({Fault::NotFound, Fault::NotFound});
  StartNetwork(FaultyUrl(faulty), ", config-bits: " + ConfigBits(0, 2), [&] {
    void* buffer = nullptr;
    UINT64 size = 8;
    EXPECT_EQ(Probe().FetchFileWithRetry(kSourceNetwork, u"file.bin", &buffer, &size), ErrDownloadRetriesExhausted);
    // The server answers now; the boot has used up its failures all the same.
    EXPECT_EQ(Probe().FetchFileWithRetry(kSourceNetwork, u"file.bin", &buffer, &size), ErrDownloadRetriesExhausted);
    EXPECT_EQ(buffer, nullptr) << "nothing is handed out";
    // Two requests from the first call and one from the second: the used-up count does not prevent
    // an attempt, but it does decide the result.
    EXPECT_EQ(faulty.Requests(), 3u) << "one attempt";
    // A plain fetch is not counted and still works.
    size = 8;
    ASSERT_EQ(Probe().FetchFile(kSourceNetwork, u"file.bin", &buffer, &size), EFI_SUCCESS);
    Probe().FreePool(buffer);
  });
  // The next boot starts counting afresh.
  BootAndRun([&] {
    // The new boot needs its own preparation, while the services added for the first boot are
    // still configured.
    ASSERT_EQ(Probe().PrepareDownload(), EFI_SUCCESS);
    void* buffer = nullptr;
    UINT64 size = 8;
    EXPECT_EQ(Probe().FetchFileWithRetry(kSourceNetwork, u"file.bin", &buffer, &size), EFI_SUCCESS);
    Probe().FreePool(buffer);
  });
}

TEST_F(NetworkRetrieval, TheFileUrlIsFormedFromTheDownloadUrlAndWipedWithItsCredentials) {
  const std::string password = LoopbackServers::kFtpPassword;
  AddVolumes({});
  AddService("recovery-download");
  const std::string base = servers_->FtpUserUrl("image", password);
  AddService("recovery-settings", "{download: {url: '" + base.substr(0, 6) + base.substr(base.find('@') + 1) +
                                      "', user: '" + LoopbackServers::kFtpUser + "', password: '" + password + "'}}");
  BootAndRun([&] {
    ASSERT_EQ(Probe().PrepareDownload(), EFI_SUCCESS);
    // The two-byte form is spelled out by hand, so it has to be kept in step with kFtpPassword.
    const std::vector<Bytes> secrets = {TextBytes(password), Bytes{'s', 0, '3', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0}};
    {
      // Opened after PrepareDownload and closed at the end of this block, so it covers the buffers
      // freed by this one fetch.
      FreedSecretWatch watch(BS(), secrets);
      void* buffer = nullptr;
      UINT64 size = 0;
      ASSERT_EQ(Probe().FetchFile(kSourceNetwork, u"efi\\boot\\bootx64.efi", &buffer, &size), EFI_SUCCESS);
      EXPECT_EQ(std::string(static_cast<char*>(buffer), size), std::string(5000, 'B') + "agent");
      Probe().FreePool(buffer);
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(watch.Leaks().empty()) << "freed holding a secret: " << watch.Leaks().front();
    }
    EXPECT_EQ(CurrentFile(), "efi\\boot\\bootx64.efi") << "the name, not the URL";
    EXPECT_EQ(Probe().CurrentSourceKind(), kSourceNetwork);
    // The password must not show in the summary or in a field of a traced call, which also covers
    // a URL passed with the credentials inside it.
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Call)) {
      EXPECT_EQ(e.summary.find(password), std::string::npos) << e.summary;
      for (const auto& [key, value] : e.fields) {
        EXPECT_EQ(value.find(password), std::string::npos) << key << " of " << e.summary;
      }
    }
  });
}

}  // namespace
}  // namespace zk::recovery::testing
