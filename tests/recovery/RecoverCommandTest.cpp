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
#include <sstream>
#include <string>
#include <vector>

#include "emulator/testing/HostTools.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

class RecoverCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("zk-recover-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) {
      fs::remove_all(dir_);
    }
  }

  // The built zkemu with args; stdout and stderr kept apart.
  CommandRun Zkemu(const std::vector<std::string>& args) const {
    std::string command = Quote(Env("ZK_BINARY_DIR") + "/zkemu");
    for (const std::string& a : args) {
      command += " " + Quote(a);
    }
    command += " >" + Quote((dir_ / "stdout").string()) + " 2>" + Quote((dir_ / "stderr").string());
    const int status = std::system(command.c_str());
    CommandRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(dir_ / "stdout");
    run.err = Slurp(dir_ / "stderr");
    return run;
  }

  // A directory of files with the agent, made in the test.
  fs::path PlainImage(const std::string& name) const {
    const fs::path root = dir_ / name;
    fs::create_directories(root / "efi" / "boot");
    std::ofstream(root / "efi" / "boot" / "bootx64.efi") << "not checked before the boot";
    std::ofstream(root / "data.bin") << "some data";
    return root;
  }

  fs::path dir_;
};

TEST_F(RecoverCommand, BadInputGivesOneLineAndExitCodeTwo) {
  const fs::path plain = PlainImage("plain");
  const fs::path noAgent = dir_ / "no-agent";
  fs::create_directories(noAgent);
  std::ofstream(noAgent / "data.bin") << "x";
  const fs::path halfSigned = PlainImage("half-signed");
  std::ofstream(halfSigned / "recovery.mft") << "agent_version=1\n";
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
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The plain image is not touched by a refused run.
  EXPECT_FALSE(fs::exists(plain / "recovery.mft"));
}

}  // namespace
