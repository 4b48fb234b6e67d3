// zkemu recover as a user runs it: the built command, its own server or nginx, the image on
// the network, an LZ_AED stick or the embedded device, and the RAM disk judged by sgdisk and
// mtools; bad input gives one line and exit code 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/PeImage.h"
#include "emulator/testing/HostTools.h"
#include "tests/recovery/TestServers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Makes one shell word of any argument. Within single quotes the shell leaves everything literal
// except the quote itself, which is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The result of one run. The code stays -1 unless the command exited normally, so it cannot be
// mistaken for the exit codes 0, 1 and 2 that the tests expect.
struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test a directory of its own for images, keys and output, and runs the command as a
// separate process, so the tests see just what a user would: exit code, streams and files.
class RecoverCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::path(::testing::TempDir()) / ("zk-recover-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process may have had the same id and left its directory behind after a failure.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the directory stays, with the command's output and images for inspection.
    if (!HasFailure()) {
      fs::remove_all(dir_);
    }
  }

  // The built zkemu with args; stdout and stderr kept apart.
  CommandRun Zkemu(const std::vector<std::string>& args) const {
    std::string command = Quote(zkemu::testing::EnvValue("ZK_BINARY_DIR") + "/zkemu");
    for (const std::string& a : args) {
      command += " " + Quote(a);
    }
    // Every run overwrites the same two files. They are read back before this function returns, so
    // an earlier CommandRun keeps its own text.
    command += " >" + Quote((dir_ / "stdout").string()) + " 2>" + Quote((dir_ / "stderr").string());
    const int status = std::system(command.c_str());
    CommandRun run;
    // std::system returns a wait status, not the exit code, so the code has to be extracted from
    // it.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = zkemu::testing::FileBytes((dir_ / "stdout").string());
    run.err = zkemu::testing::FileBytes((dir_ / "stderr").string());
    return run;
  }

  // A directory of files with the agent, made in the test.
  fs::path PlainImage(const std::string& name) const {
    const fs::path root = dir_ / name;
    fs::create_directories(root / "efi" / "boot");
    // Each stream is a temporary that closes at the end of its statement, so the content is on
    // disk before a command looks at it.
    std::ofstream(root / "efi" / "boot" / "bootx64.efi") << "not checked before the boot";
    std::ofstream(root / "data.bin") << "some data";
    return root;
  }

  // A prepared image signed by zkemu image create with a key of zkemu image keygen: the agent,
  // a data file and a larger one. Its public key in *publicKey.
  fs::path PreparedImage(fs::path* publicKey) const {
    const fs::path root = dir_ / "prepared";
    fs::create_directories(root / "efi" / "boot");
    // This image is meant to boot, so its agent is a real PE application, unlike the text file in
    // PlainImage.
    const std::vector<uint8_t> agent = zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {'t', 'e', 's', 't'});
    std::ofstream(root / "efi" / "boot" / "bootx64.efi", std::ios::binary)
        .write(reinterpret_cast<const char*>(agent.data()), static_cast<std::streamsize>(agent.size()));
    // 3 << 20 is 3,145,728 bytes, all the letter o. The tampering test relies on that when it puts
    // another letter in.
    std::ofstream(root / "os.img", std::ios::binary) << std::string(3 << 20, 'o');
    std::ofstream(root / "notes.txt") << "prepared by the test\n";
    *publicKey = dir_ / "key.pub.pem";
    // The order matters: the key pair must exist before image create signs with it, and the files
    // must be complete before they are signed, since a later change breaks their digests.
    const CommandRun keygen = Zkemu({"image", "keygen", (dir_ / "key.pem").string(), publicKey->string()});
    const CommandRun create = Zkemu({"image", "create", root.string(), "--agent-version", "3", "--key", (dir_ / "key.pem").string()});
    // A function that returns a value cannot use ASSERT. A failure is recorded here and the caller
    // still gets the path.
    EXPECT_EQ(keygen.code, 0) << keygen.err;
    EXPECT_EQ(create.code, 0) << create.err;
    return root;
  }

  // The JSON report of a run with --json.
  static nlohmann::json Report(const CommandRun& run) {
    // Output that does not parse counts as a test failure, and both streams are printed with it.
    // The empty object lets lookups with a default value still work.
    try {
      return nlohmann::json::parse(run.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no JSON report:\n" << run.out << run.err;
      return nlohmann::json::object();
    }
  }

  fs::path dir_;
};

TEST_F(RecoverCommand, SampleFromItsOwnServerBootsTheAgentFromAVolumeSgdiskAndMtoolsAccept) {
  // Missing tools fail the test instead of skipping it, so the disk check cannot drop out
  // unnoticed.
  ASSERT_TRUE(zkemu::testing::HaveTools("sgdisk mcopy")) << "sgdisk and mtools: scripts/install-deps.sh installs them";
  const fs::path out = dir_ / "out";
  // With no image, URL or source named, the command makes its sample image and serves it itself.
  // It also runs without --json, so the screen text is on standard output here.
  const CommandRun run = Zkemu({"recover", "--out", out.string()});
  // The rest reads files that a failed run may not have written, so the test stops here.
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Downloading Recovery Software from Network"));
  EXPECT_THAT(run.out, HasSubstr("Downloading \"os/system.img\" (100%)"));
  EXPECT_THAT(run.out, HasSubstr("source used: network"));
  EXPECT_THAT(run.out, HasSubstr("agent: booted"));
  EXPECT_THAT(run.out, HasSubstr("recovery agent returns EFI_SUCCESS"));
  EXPECT_THAT(run.out, HasSubstr("reset: cold EFI_SUCCESS"));
  EXPECT_THAT(run.out, HasSubstr("faults: none"));
  EXPECT_THAT(run.out, HasSubstr("result: agent booted"));
  // Without --json the report is taken from the file in the output directory.
  const nlohmann::json report = nlohmann::json::parse(zkemu::testing::FileBytes((out / "report.json").string()));
  EXPECT_TRUE(report["ramdisk-files"]["all-verified"].get<bool>());
  EXPECT_EQ(report["ramdisk-files"]["files"].size(), 5u);  // the sample's files; the manifest lists no pair

  const std::string image = (out / "ramdisk.img").string();
  std::string said;
  EXPECT_EQ(zkemu::testing::RunTool("sgdisk -v " + image, &said), 0) << said;
  EXPECT_THAT(said, HasSubstr("No problems found"));
  const fs::path copied = dir_ / "bootx64.efi";
  // The partition's offset comes from the report, so this also checks that the reported number
  // leads to the volume.
  EXPECT_EQ(zkemu::testing::RunTool("mcopy -n -i " + image + "@@" +
                                        std::to_string(report["ramdisk"]["partition-offset"].get<uint64_t>()) +
                                        " ::/efi/boot/bootx64.efi " + copied.string(),
                                    &said),
            0)
      << said;
  // Compares the agent on the RAM disk with the one in the sample image, the far end of the whole
  // path from server to volume.
  EXPECT_EQ(zkemu::testing::FileBytes(copied.string()),
            zkemu::testing::FileBytes((out / "sample-image" / "efi" / "boot" / "bootx64.efi").string()));
}

TEST_F(RecoverCommand, EachPlaceAndRequestRecoversFromTheSourceTheDriverChooses) {
  struct Row {
    const char* source;
    const char* request;
    const char* used;
    const char* shown;  // on the screen: the prompt the request brings, answered
  };
  const Row rows[] = {
      {"local", "user", "local drive (LZ_AED)", "Restore from local drive"},
      {"embedded", "boot-failure", "embedded device", "Code: "},
      // Equal agent versions keep the order of gathering: the embedded device first.
      {"all", "application", "embedded device", "Loading Recovery Software from Local Hard Drive"},
      {"all", "runtime-protection", "network", "Restore from network"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.source) + " " + row.request);
    // With --json standard output carries the report alone and the screen text goes to standard
    // error, which is why the prompts are looked for in run.err. Each row writes to its own output
    // directory.
    const CommandRun run = Zkemu({"recover", "--source", row.source, "--request", row.request, "--json", "--out",
                           (dir_ / (std::string(row.source) + "-" + row.request)).string()});
    EXPECT_EQ(run.code, 0) << run.err;
    const nlohmann::json report = Report(run);
    // The default is a JSON null, so a missing or null source gives a plain mismatch instead of an
    // exception.
    EXPECT_EQ(report.value("source", nlohmann::json()), row.used);
    EXPECT_EQ(report.value("result", ""), "agent booted");
    EXPECT_THAT(run.err, HasSubstr(row.shown));
  }
}

TEST_F(RecoverCommand, PreparedImageFromNginxWithItsKey) {
  fs::path key;
  const fs::path image = PreparedImage(&key);
  zk::testing::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(image, dir_ / "nginx", nullptr, &error)) << error;
  // The port is known only once the server runs, so the URL is put together after Start. A URL
  // also requires the public key, which BadInputGivesOneLineAndExitCodeTwo checks.
  const CommandRun run = Zkemu({"recover", "--url", "http://127.0.0.1:" + std::to_string(nginx.HttpPort()) + "/",
                         "--public-key", key.string(), "--json", "--out", (dir_ / "out").string()});
  EXPECT_EQ(run.code, 0) << run.err;
  const nlohmann::json report = Report(run);
  EXPECT_EQ(report.value("source", nlohmann::json()), "network");
  // False means that the command used the given server and started none itself.
  EXPECT_FALSE(report["server"]["own"].get<bool>());
  // The 3 is the --agent-version that PreparedImage passed to image create.
  EXPECT_EQ(report["ramdisk-files"]["agent-version"], 3);
  EXPECT_TRUE(report["ramdisk-files"]["all-verified"].get<bool>());
}

TEST_F(RecoverCommand, TamperedImageEndsInTheErrorWithExitCodeOne) {
  fs::path key;
  const fs::path image = PreparedImage(&key);
  // One byte of a listed file changed after signing: the digest check refuses the only source.
  {
    // Opening for reading and writing keeps the content; writing alone would empty the file. One o
    // becomes X and the length stays the same, so the digest has to find the change. The enclosing
    // block closes the file before the command runs.
    std::fstream data(image / "os.img", std::ios::in | std::ios::out | std::ios::binary);
    data.seekp(1000);
    data.put('X');
  }
  struct Row {
    const char* request;
    const char* value;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      // The user chose the network: no fallback provider is tried.
      {"user", "0xC30000000000000F", "ErrNoValidManifest", "Execution Status: "},
      // Any source allowed: the fallback provider is tried, and the machine has none.
      {"application", "0xC300000000000010", "ErrNoRecoverySource", "Execution Status: No recovery source was found."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const CommandRun run = Zkemu({"recover", image.string(), "--public-key", key.string(), "--request", row.request,
                                  "--json", "--out", (dir_ / row.request).string()});
    // Exit code 1 stands for a recovery that ran and failed, in contrast to 2 for input refused
    // beforehand. The report is complete in this case too.
    EXPECT_EQ(run.code, 1) << run.err;
    const nlohmann::json report = Report(run);
    EXPECT_EQ(report.value("result", ""), "recovery failed");
    EXPECT_FALSE(report["agent"]["booted"].get<bool>());
    EXPECT_EQ(report["error"]["value"], row.value);
    EXPECT_EQ(report["error"]["name"], row.name);
    // dump() turns the field into text whatever its JSON type, so the search works on a string as
    // well as on a list.
    EXPECT_THAT(report["error"]["text"].dump(), HasSubstr(row.text));
    // The machine resets in the same way as after a success, and the failed recovery must not
    // leave a fault behind.
    EXPECT_EQ(report["reset"]["type"], "cold");
    EXPECT_EQ(report["faults"].size(), 0u);
  }
}

TEST_F(RecoverCommand, BadInputGivesOneLineAndExitCodeTwo) {
  const fs::path plain = PlainImage("plain");
  const fs::path noAgent = dir_ / "no-agent";
  fs::create_directories(noAgent);
  std::ofstream(noAgent / "data.bin") << "x";
  // A manifest without its signature: neither a plain image nor a prepared one.
  const fs::path halfSigned = PlainImage("half-signed");
  std::ofstream(halfSigned / "recovery.mft") << "agent_version=1\n";
  // Both files are present, which makes the directory count as prepared. Their content is no real
  // manifest or signature, but the rows that use it are refused over the key first.
  const fs::path prepared = PlainImage("prepared");
  std::ofstream(prepared / "recovery.mft") << "agent_version=1\n";
  std::ofstream(prepared / "recovery.sig") << "sig";
  const fs::path notAKey = dir_ / "not-a-key.pem";
  std::ofstream(notAKey) << "-----BEGIN NOTHING-----\n";
  const fs::path aFile = dir_ / "a-file";
  std::ofstream(aFile) << "x";
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  // Each text is a part of the message expected. Some rows hold a second mistake: the --url rows
  // with a source conflict also name a file that is no key, yet the message must be about the
  // options.
  const Row rows[] = {
      {{"--source", "usb"}, "--source is network, local, embedded or all"},
      {{"--request", "maybe"}, "--request is user"},
      {{"--url"}, "--url needs a value"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--url", "gopher://127.0.0.1/"}, "--url takes an http://, https:// or ftp:// URL"},
      {{"--url", "http://127.0.0.1:9/"}, "--url needs --public-key"},
      {{"--url", "http://127.0.0.1:9/", "--public-key", notAKey.string(), "--source", "local"},
       "--url is for --source network or all"},
      {{"--url", "http://127.0.0.1:9/", "--public-key", notAKey.string(), "--source", "all"},
       "needs the IMAGE-DIR"},
      {{(dir_ / "missing").string()}, "is not a directory"},
      {{plain.string(), prepared.string()}, "one IMAGE-DIR at a time"},
      {{noAgent.string()}, "holds no efi/boot/bootx64.efi"},
      {{halfSigned.string()}, "holds recovery.mft without recovery.sig"},
      {{plain.string(), "--public-key", notAKey.string()}, "is not signed"},
      {{prepared.string()}, "--public-key names the key the machine trusts"},
      {{prepared.string(), "--public-key", notAKey.string()}, "not-a-key.pem"},
      {{prepared.string(), "--public-key", (dir_ / "missing.pem").string()}, "missing.pem"},
      {{"--public-key", notAKey.string()}, "--public-key is for a prepared IMAGE-DIR"},
      {{"--out", aFile.string()}, "is not a directory"},
      {{plain.string(), "--out", (plain / "out").string()}, "lies inside the image"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"recover"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.says);
    const CommandRun run = Zkemu(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_THAT(run.err, HasSubstr(row.says));
    // One line break in all of standard error means one line, with no usage text or second message
    // behind it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Nothing may reach standard output, where a caller would expect a report.
    EXPECT_EQ(run.out, "");
  }
  // The plain image is not touched by a refused run.
  EXPECT_FALSE(fs::exists(plain / "recovery.mft"));
}

}  // namespace
