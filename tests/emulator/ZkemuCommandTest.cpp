// Runs the built zkemu command as a user would and judges what it prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "emulator/boot/BootRunner.h"
#include "emulator/scenario/ScenarioBuilder.h"
#include "emulator/storage/DiskBuilder.h"

namespace zkemu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// exitCode starts at -1 and stays there when the shell did not exit normally. A zkemu killed by a
// signal usually shows as the shell's 128 plus the signal number, such as 134 for SIGABRT, so a
// crash cannot pass for exit code 0, 1 or 2.
struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller
// cannot tell the two apart. Binary mode keeps the bytes as they were written.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getenv returns null for an unset name, and building a std::string from null is undefined, so
// unset and empty both come back as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs zkemu through the shell and waits for it. The arguments are pasted in unquoted: spaces
// split them into words, and a path holding a space or a shell character would not arrive whole.
Result Zkemu(const std::string& args) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side from sharing these files. Within one
  // process each call overwrites them, which is why both are read into the Result before
  // returning.
  const std::string out = dir + "/zkemu-out-" + std::to_string(::getpid());
  const std::string err = dir + "/zkemu-err-" + std::to_string(::getpid());
  const std::string command = Env("ZK_BINARY_DIR") + "/zkemu " + args + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  Result r;
  // system() returns a wait status, not the exit code: on Linux an exit code of 2 arrives as 512.
  // WEXITSTATUS has a meaning only when WIFEXITED holds.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

class ZkemuCommandTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a wrong setup shows as one clear
  // message instead of a mismatch in the report text.
  void SetUp() override {
    ASSERT_FALSE(Env("ZK_BINARY_DIR").empty());
    // Without this check a missing binary would surface as the shell's exit code 127 and an empty
    // report.
    ASSERT_EQ(::access((Env("ZK_BINARY_DIR") + "/zkemu").c_str(), X_OK), 0) << "zkemu is not built";
  }
  std::string Sample(const char* name) { return Env("ZK_SOURCE_DIR") + "/samples/scenarios/" + name; }
};

TEST_F(ZkemuCommandTest, BootsTheSampleAndPrintsAReadableReport) {
  const Result r = Zkemu("boot " + Sample("first-boot.yaml"));
  // Fatal, with both streams printed: after a failed boot the report checks below would only add
  // noise.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("== zkemu report: "));
  EXPECT_THAT(r.out, HasSubstr("Boot 1: "));
  EXPECT_THAT(r.out, HasSubstr("RecoveryAgentDxe: entry returned EFI_SUCCESS"));
  EXPECT_THAT(r.out, HasSubstr("SetupFormsDxe: entry returned EFI_SUCCESS"));
  // These headings have to appear even when there is nothing to tell, as "faults: none" shows.
  // HasSubstr checks presence, not order.
  for (const char* section : {"status codes:", "variables created or changed:", "protocols installed by drivers:",
                              "faults: none", "pool balance: "}) {
    EXPECT_THAT(r.out, HasSubstr(section));
  }
  EXPECT_THAT(r.out, HasSubstr("result: ok"));
}

// Boots the same scenario twice, once for each format, and looks up in the text what the JSON
// says, so that the two reports cannot drift apart.
TEST_F(ZkemuCommandTest, JsonReportParsesAndSaysTheSame) {
  const Result text = Zkemu("boot --quiet " + Sample("first-boot.yaml"));
  const Result r = Zkemu("boot --json " + Sample("first-boot.yaml"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The false turns exceptions off: malformed output gives a discarded value, which the next line
  // reports together with the text that failed to parse.
  const nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  // The size is settled before indexing, because report is const and operator[] on a const json
  // must not be given an element that does not exist.
  ASSERT_EQ(report["boots"].size(), 1u);
  const nlohmann::json& boot = report["boots"][0];
  EXPECT_EQ(boot["ended"], "done");
  ASSERT_EQ(boot["drivers"].size(), 2u);
  for (const nlohmann::json& d : boot["drivers"]) {
    // Rebuilds the text line from the JSON fields: the name RecoveryAgentDxe and the status
    // EFI_SUCCESS give "RecoveryAgentDxe: entry returned EFI_SUCCESS".
    EXPECT_THAT(text.out,
                HasSubstr(d["name"].get<std::string>() + ": entry returned " + d["status"].get<std::string>()));
  }
  for (const char* key : {"console", "status-codes", "variables", "protocols", "faults", "pool-balance"}) {
    EXPECT_TRUE(boot.contains(key)) << key;
  }
  EXPECT_EQ(report["result"], "ok");
}

TEST_F(ZkemuCommandTest, CheckAcceptsTheSamples) {
  // Two files in one call: the exit code covers both, and each file has to get a line of its own.
  const Result r = Zkemu("check " + Sample("first-boot.yaml") + " " + Sample("recovery-needed.yaml"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("first-boot.yaml: ok ("));
  EXPECT_THAT(r.out, HasSubstr("recovery-needed.yaml: ok ("));
}

TEST_F(ZkemuCommandTest, BadInputGivesOneLineErrorAndExitCodeTwo) {
  const std::string broken = ::testing::TempDir() + "/broken.yaml";
  // The bad GUID stands on the third line of the text, hence the ":3:" in the expected errors. The
  // unnamed stream is destroyed at the end of the statement, so the file is complete before zkemu
  // reads it.
  std::ofstream(broken) << "name: broken\nvariables:\n  - {name: A, guid: nonsense, data: 01}\n";
  struct Case {
    std::string args;
    // Only the start of the message, so a row may stop early, as "zkemu manifest: unexpected "
    // does, and leave the rest of the wording open.
    std::string error;
  };
  // Several rows pair the broken scenario with a second mistake. They expect the complaint about
  // the option, so zkemu has to judge --drivers and --state before it reports what is wrong inside
  // the scenario.
  const Case cases[] = {
      {"boot " + broken, broken + ":3: 'nonsense' is not a GUID"},
      {"check " + broken, broken + ":3: 'nonsense' is not a GUID"},
      {"boot /nonexistent.yaml", "/nonexistent.yaml: cannot read the file"},
      {"boot --frobnicate " + broken, "zkemu boot: unknown option --frobnicate"},
      {"nosuchcommand", "zkemu: no command 'nosuchcommand'"},
      {"manifest a b", "zkemu manifest: unexpected "},
      {"image", "zkemu image: create, verify or keygen is needed"},
      {"forms --bogus", "zkemu forms: unexpected --bogus"},
      // Found before the boot, which would otherwise run with the build's drivers or be lost.
      {"boot " + broken + " --drivers /nonexistent-dir", "zkemu boot: no driver directory /nonexistent-dir"},
      {"boot " + Sample("first-boot.yaml") + " --drivers " + ::testing::TempDir(),
       "zkemu boot: " + ::testing::TempDir() + " holds neither RecoveryAgentDxe.so nor SetupFormsDxe.so"},
      {"boot " + broken + " --state " + broken, "zkemu boot: " + broken + " is not a directory"},
      {"vars --state", "zkemu vars: --state needs a value"},
      {"ramdisk --out", "zkemu ramdisk: --out needs a value"},
      {"ramdisk --out /nonexistent-dir/disk.img", "zkemu ramdisk: no directory /nonexistent-dir for "},
      {"strings ui --lang", "zkemu strings: --lang needs a value"},
      {"strings ui 0", "zkemu strings: 0 is not an identifier or a range"},
      {"strings ui 3 --drivers /nonexistent-dir", "zkemu strings: --drivers /nonexistent-dir is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Zkemu(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // With position 0, rfind can match only at the very start, so this is a starts-with test that
    // does not search the rest of the text.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    // The first newline must also be the last character. For an empty err both sides become the
    // largest size_t and compare equal, so it is the prefix check above that rules out silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("zkemu report")));
  }
  // A scenario error is exactly one line.
  const Result r = Zkemu("boot " + broken);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Inputs that aborted, blocked, read forever or reported "ok": each is one line and exit code 2.
TEST_F(ZkemuCommandTest, HostileInputsAreOneLineErrors) {
  const std::string dir = ::testing::TempDir() + "/zkemu-hostile-" + std::to_string(::getpid());
  // The directory is cleared first because mkfifo fails on a name that already exists.
  std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/state " + dir + "/copy").c_str());
  const std::string fifo = dir + "/fifo";
  // Nothing ever opens this pipe for writing, so a plain open for reading would wait forever.
  // zkemu has to look at the file type before it opens the path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 300 bytes against the 256 that the error message asks for: the size has to be checked, not cut
  // down to fit.
  std::ofstream(dir + "/state/cmos.bin", std::ios::binary) << std::string(300, '\0');
  const std::string probe = dir + "/probe.yaml";
  ScenarioBuilder().Drivers({"ProbeDriver"}).WriteFile(probe);
  const std::string missing = dir + "/missing.yaml";
  // The scenario itself is well formed. What fails is finding the module it names in the driver
  // directory, so the error gives the full path that was tried.
  ScenarioBuilder().Drivers({"NoSuchDriver"}).WriteFile(missing);
  // Starts with a space so that it can be appended straight to the arguments of a row.
  const std::string drivers = " --drivers " + DriverDirectory() + "/test";
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"boot " + dir, dir + ": a directory, not a file"},
      {"check " + dir, dir + ": a directory, not a file"},
      {"boot " + fifo, fifo + ": a pipe or socket, not a file"},
      {"boot /dev/zero", "/dev/zero: a device, not a file"},
      {"manifest " + dir, "zkemu manifest: " + dir + ": a directory, not a file"},
      {"manifest " + fifo, "zkemu manifest: " + fifo + ": a pipe or socket, not a file"},
      {"manifest /dev/zero", "zkemu manifest: /dev/zero: a device, not a file"},
      {"boot " + probe + " --state " + dir + "/state" + drivers,
       "zkemu boot: " + dir + "/state/cmos.bin is not a 256-byte CMOS image (300 bytes)"},
      {"boot " + missing + drivers, "zkemu boot: " + missing + ": no driver module " + DriverDirectory() +
                                        "/test/NoSuchDriver.so"},
      // Removed and replaced by a 1 GiB file before (a device node too, for root).
      {"ramdisk --out " + fifo,
       "zkemu ramdisk: --out " + fifo + " is not a file (a directory, device or pipe is never replaced)"},
      {"ramdisk --out " + dir + "/copy",
       "zkemu ramdisk: --out " + dir + "/copy is not a file (a directory, device or pipe is never replaced)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Zkemu(c.args);
    EXPECT_EQ(r.exitCode, 2);
    // Compares the whole stream, unlike the prefix test for bad input above: one extra word or a
    // second line fails.
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("result: ok")));
  }
  struct stat st {};
  // The refused ramdisk rows must leave their targets as they were: the pipe is still a pipe and
  // the directory still a directory. This has to run before the cleanup below.
  EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(::stat((dir + "/copy").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(ZkemuCommandTest, UnmetExpectationExitsWithOne) {
  // Nothing sets ProbeResetAt here, so the probe driver does not reset, while the scenario expects
  // one cold reset: "expected 1 reset(s), got 0".
  const std::string scenario = ::testing::TempDir() + "/unmet-cli.yaml";
  ScenarioBuilder().Drivers({"ProbeDriver"}).ExpectReset("cold").WriteFile(scenario);
  const Result r = Zkemu("boot --quiet " + scenario + " --drivers " + DriverDirectory() + "/test");
  // Exit code 1 means the boot ran and its outcome was wrong, as distinct from 2 for input that
  // could not be used.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("expectations: NOT met"));
  EXPECT_THAT(r.out, HasSubstr(scenario + ":"));
  EXPECT_THAT(r.out, HasSubstr("expected 1 reset(s), got 0"));
  EXPECT_THAT(r.out, HasSubstr("result: failed"));
}

TEST_F(ZkemuCommandTest, StateDirectoryFollowsAResetAcrossInvocations) {
  // The probe driver resets at its entry while ProbeResetAt is set, deleting it first.
  const std::string scenario = ::testing::TempDir() + "/probe.yaml";
  // The variable is non-volatile, so its deletion during the first boot is a change that the state
  // directory has to carry over to the next invocation.
  ScenarioBuilder()
      .Drivers({"ProbeDriver"})
      .Variable("ProbeResetAt", "{6D1A5F2E-3B7C-4E11-9A55-210C7E42198B}", {"NV", "BS"}, DataUcs2("entry"))
      .WriteFile(scenario);
  // The directory is not created here: zkemu has to make it on the first run.
  const std::string state = ::testing::TempDir() + "/zkemu-state-" + std::to_string(::getpid());
  const std::string args = "boot " + scenario + " --state " + state + " --drivers " + DriverDirectory() + "/test";

  const Result first = Zkemu(args);
  // A reset is not a failure in itself. This scenario states no expectation, so the exit code is
  // 0.
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Boot 1: warm reset, status EFI_SUCCESS"));
  EXPECT_THAT(first.out, HasSubstr("ProbeDriver: entry did not return"));
  EXPECT_THAT(first.out, HasSubstr("deleted ProbeResetAt"));

  // The leading newline ties the match to the start of a line, and this wording is for a directory
  // that held no state beforehand.
  EXPECT_THAT(first.out, HasSubstr("\nstate kept in " + state + ": variables.json, cmos.bin\n"));

  // The arguments are the same, and the scenario still sets ProbeResetAt. "no reset" can therefore
  // hold only if the stored variables take the place of the scenario's.
  const Result second = Zkemu(args);
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("no reset"));
  EXPECT_THAT(second.out, HasSubstr("\nstate loaded from and kept in " + state + ": "));
  std::system(("rm -rf " + state).c_str());
}

TEST_F(ZkemuCommandTest, StateDirectoryKeepsTheScenarioDisksAsImages) {
  const std::string scenario = ::testing::TempDir() + "/disk-state.yaml";
  // size-mib 8 makes an image of 8 x 1048576 = 8388608 bytes, the number that the size error at
  // the end of this test quotes.
  std::ofstream(scenario) << "name: a data disk\ndrivers: [ProbeDriver]\ndisks:\n"
                          << "  - {name: data, table: none, volumes: [{label: LZ_AED, size-mib: 8,\n"
                          << "     files: {recovery.mft: \"hdr\\n\"}}]}\n";
  const std::string state = ::testing::TempDir() + "/zkemu-disks-" + std::to_string(::getpid());
  // A leftover directory would be loaded as state, and the first run would no longer start from
  // the scenario's own disk.
  std::system(("rm -rf " + state).c_str());
  const std::string args =
      "boot --quiet " + scenario + " --state " + state + " --drivers " + DriverDirectory() + "/test";
  const std::string image = state + "/disks/data.img";
  // Opens the image anew on each call, so it sees what the last zkemu process left on disk. A
  // volume that does not mount counts as "not found" and is not dereferenced.
  auto lookup = [&](std::u16string_view name) {
    FileStore store(image, false);
    std::unique_ptr<FatVolume> volume = MountStore(store);
    FatNode node;
    return volume != nullptr && !EFI_ERROR(volume->Lookup(volume->Root(), name, &node));
  };

  ASSERT_EQ(Zkemu(args).exitCode, 0);
  ASSERT_TRUE(lookup(u"recovery.mft"));
  {
    // What an engineer puts on the disk between boots is what the next boot finds.
    FileStore store(image, true);
    // The enclosing block destroys the store before zkemu runs again, so the two do not hold the
    // image open together.
    ASSERT_EQ(WriteFilesToVolume(store, {{"added.txt", {'h', 'i'}}}), EFI_SUCCESS);
  }
  const Result second = Zkemu(args);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // added.txt exists only in the image, so it would be gone if the second boot had built the disk
  // from the scenario again. recovery.mft shows that the old content stayed too.
  EXPECT_TRUE(lookup(u"added.txt"));
  EXPECT_TRUE(lookup(u"recovery.mft"));

  // An image that is not the scenario's disk is refused before the boot.
  std::system(("truncate -s 1M " + image).c_str());
  const Result wrong = Zkemu(args);
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.err, "zkemu boot: " + image + " is 1048576 bytes, not the 8388608 of the scenario's disk\n");
  std::system(("rm -rf " + state).c_str());
}

TEST_F(ZkemuCommandTest, ReportShowsTheCmosBytesEachBootChanged) {
  // The first boot clears the Fast Boot bit and resets; the second leaves CMOS alone.
  const Result text = Zkemu("boot --quiet " + Sample("recovery-fast-boot-off.yaml"));
  ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
  // The blank line straight after the entry matters: it proves that the list holds no line for the
  // second boot.
  EXPECT_THAT(text.out, HasSubstr("\nCMOS bytes changed:\n  boot 1: 0x6B 0x01 -> 0x00\n\n"));

  const Result json = Zkemu("boot --json " + Sample("recovery-fast-boot-off.yaml"));
  const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  ASSERT_EQ(report["boots"].size(), 2u);
  // Compares the whole array, so one more changed byte would fail. The order of the keys within an
  // object does not count.
  EXPECT_EQ(report["boots"][0]["cmos"], nlohmann::json::parse(R"([{"index":"0x6B","was":"0x01","now":"0x00"}])"));
  // A boot that changed nothing gives an empty array, not null or a missing key, so a reader can
  // loop over it without a special case.
  EXPECT_EQ(report["boots"][1]["cmos"], nlohmann::json::array());
}

TEST_F(ZkemuCommandTest, HelpListsEveryCommandAndExplainsEach) {
  const Result list = Zkemu("help");
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_THAT(list.out, HasSubstr("\n  help      list the commands"));
  EXPECT_THAT(list.out, HasSubstr("exit codes: 0 all well, 1 "));
  for (const char* name : {"boot", "check", "manifest", "ramdisk", "strings", "vars"}) {
    SCOPED_TRACE(name);
    // The newline and two spaces before the name and the space after it pin the match to the
    // command's own row, not to a mention in some description.
    EXPECT_THAT(list.out, HasSubstr(std::string("\n  ") + name + " "));
    const Result help = Zkemu(std::string("help ") + name);
    EXPECT_EQ(help.exitCode, 0);
    // Position 0 makes this a starts-with test: the usage line has to come first, with nothing
    // printed before it.
    EXPECT_EQ(help.out.rfind(std::string("usage: zkemu ") + name + " ", 0), 0u) << help.out;
    // Past the usage line and the summary: what the options do.
    EXPECT_THAT(help.out, HasSubstr("\n\n"));
    // The two ways to ask for help must print the same text, byte for byte.
    const Result flag = Zkemu(std::string(name) + " --help");
    EXPECT_EQ(flag.exitCode, 0);
    EXPECT_EQ(flag.out, help.out);
  }
  EXPECT_THAT(Zkemu("help boot").out, HasSubstr("disks/NAME.img"));
}

TEST_F(ZkemuCommandTest, ReportKeepsTheDialogsWhenTheLiveScreenIsOff) {
  // --quiet turns the live screen off, so a dialog found in this output can come only from the
  // report.
  const Result text = Zkemu("boot --quiet " + Sample("no-uefi-boot-option.yaml"));
  ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("\n  dialogs shown:\n    +------"));
  // Matches one full row of the drawn box, with its indent, both borders and the padding, so a
  // change of the box width or of the line wrapping fails here.
  EXPECT_THAT(text.out,
              HasSubstr("\n    | Recover after Boot Failure is enabled but no hard drive boot option is  |\n"));
  EXPECT_THAT(text.out, HasSubstr("| >[ Restart ]<"));

  const Result json = Zkemu("boot --json " + Sample("no-uefi-boot-option.yaml"));
  const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << json.out;
  const nlohmann::json& dialogs = report["boots"][0]["dialogs"];
  // Fatal, because the lines below index the first dialog.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Zk Lazarine");
  EXPECT_THAT(dialogs[0]["drawn"].get<std::string>(), HasSubstr("UEFI boot order."));
}

TEST_F(ZkemuCommandTest, ManifestSaysWhereAndWhyTheListEnded) {
  const Result sample = Zkemu("manifest " + Env("ZK_SOURCE_DIR") + "/samples/manifests/recovery.mft");
  ASSERT_EQ(sample.exitCode, 0) << sample.out << sample.err;
  EXPECT_THAT(sample.out, HasSubstr("agent version: 12\nentries: 2\n"));
  EXPECT_THAT(sample.out, HasSubstr("  efi/boot/bootx64.efi  6\n"));
  EXPECT_THAT(sample.out, HasSubstr(": the end of the text\n"));

  const std::string stray = ::testing::TempDir() + "/stray.mft";
  std::ofstream(stray, std::ios::binary) << "header line\n00ff a.txt 3\nnot an entry\n";
  const Result r = Zkemu("manifest " + stray);
  EXPECT_THAT(r.out, HasSubstr("entries: 1\n"));
  EXPECT_THAT(r.out, HasSubstr("list ended at character 25: line 3 is not an entry: \"not an entry\"\n"));
}

TEST_F(ZkemuCommandTest, StringsTakeTheDriverDirectoryWithOrWithoutItsSlash) {
  // A folder of any name: it was taken for the "drivers" folder beside it.
  const std::string other = ::testing::TempDir() + "/zkemu-probes-" + std::to_string(::getpid());
  std::system(("rm -rf " + other + " && mkdir -p " + other).c_str());
  // The folder holds nothing but a link to the one module this command needs, so success shows
  // that the given directory itself was searched.
  ASSERT_EQ(::symlink((DriverDirectory() + "/RecoveryUiProbe.so").c_str(), (other + "/RecoveryUiProbe.so").c_str()), 0);
  for (const std::string& dir : {DriverDirectory(), DriverDirectory() + "/", other}) {
    SCOPED_TRACE(dir);
    const Result r = Zkemu("strings buttons --lang fr-FR 2 --drivers " + dir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ButtonCaptionStrings, PlatformLang fr-FR: Fran\u00E7ais\n   2  \"OK\"\n");
  }
  std::system(("rm -rf " + other).c_str());
}

}  // namespace
}  // namespace zkemu
