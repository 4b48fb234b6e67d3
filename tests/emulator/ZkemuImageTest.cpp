// zkemu image keygen, create and verify: an image made from a directory of mixed files is
// accepted, openssl agrees with its signature, and one changed byte of a file, the manifest or
// the signature, or a path a recovery refuses, makes verify refuse it with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/emulator/CommandRunner.h"

namespace zkemu {
namespace {

namespace fs = std::filesystem;

// The extra parentheses around the first iterator keep the compiler from reading the statement as
// a function declaration. A missing file gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the parent directories and replaces an existing file. The unnamed stream closes at the
// end of the statement, so a command started next sees the full text.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// Flipping the lowest bit changes the byte whatever its value and keeps the file size. The
// position must lie inside the file: it is not checked.
void FlipByte(const fs::path& path, size_t at) {
  std::string text = ReadText(path);
  text[at] = static_cast<char>(text[at] ^ 0x01);
  WriteText(path, text);
}

// Gives each test its own directory and key pair. SignWithOpenssl is public because the lambdas in
// the case table call it through a ZkemuImage reference, which protected access from a derived
// test class does not allow.
class ZkemuImage : public ::testing::Test {
 public:
  // Signs the manifest again with the openssl command line, as a preparer might.
  void SignWithOpenssl(const fs::path& dir) {
    // The signature covers the manifest's bytes as they are now, so this has to run after the last
    // edit of recovery.mft. The paths go to the shell unquoted.
    const std::string command = "openssl dgst -sha256 -sign " + Private() + " -out " + (dir / "recovery.sig").string() +
                                " " + (dir / "recovery.mft").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

 protected:
  void SetUp() override {
    // FAIL returns from SetUp and the test body is skipped, so a machine without openssl gets this
    // hint and not a puzzling signature error.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      FAIL() << "openssl is missing: scripts/install-deps.sh installs it";
    }
    // Process id and test name together keep tests apart, whether they run side by side or one
    // after another.
    root_ = fs::temp_directory_path() / ("zkemu-image-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::string out;
    std::string err;
    // Has to come before MakeImage and Verify, which use these two key files.
    ASSERT_EQ(RunCommand({"zkemu", "image", "keygen", Private(), Public()}, &out, &err), 0) << err;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Both paths hang off root_, so they mean something only once SetUp has set it.
  std::string Private() const { return (root_ / "key.pem").string(); }
  std::string Public() const { return (root_ / "key.pub.pem").string(); }

  // A directory of mixed files, listed and signed by zkemu image create.
  fs::path MakeImage(const std::string& name) {
    const fs::path dir = root_ / name;
    // 70000 letters and the 5 of "agent" make the 70005 bytes that the manifest and the verify
    // output are checked for.
    WriteText(dir / "efi/boot/bootx64.efi", std::string(70000, 'A') + "agent");
    // 4 + 2 + 5 + 1 = 12 bytes. Any translation of the line ends would change the size and the
    // digest.
    WriteText(dir / "efi/zk/tools/readme.txt", "text\r\nlines\n");
    WriteText(dir / "empty.bin", "");
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
      // 7 is odd, so i * 7 runs through all 256 byte values before it repeats, and 4096 bytes hold
      // each value 16 times, zero and newline included.
      binary.push_back(static_cast<char>(i * 7));
    }
    WriteText(dir / "data/blob.bin", binary);
    std::string out;
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. A
    // failed create is recorded and the test goes on with the directory as it is.
    EXPECT_EQ(RunCommand({"zkemu", "image", "create", dir.string(), "--agent-version", "12", "--key", Private()}, &out),
              0)
        << out;
    return dir;
  }

  // Returns the exit code: 0 for an accepted image, 1 for a refused one. It needs the public key
  // alone, as a recipient would have it.
  int Verify(const fs::path& dir, std::string* out) {
    return RunCommand({"zkemu", "image", "verify", dir.string(), "--key", Public()}, out);
  }

  fs::path root_;
};

TEST_F(ZkemuImage, CreateThenVerifyAcceptsAMixedDirectoryAndOpensslAgrees) {
  const fs::path dir = MakeImage("image");
  const std::string manifest = ReadText(dir / "recovery.mft");
  // 17 is the length of this line with its newline, so it must stand at the very start of the
  // manifest.
  EXPECT_EQ(manifest.substr(0, 17), "agent_version=12\n");
  EXPECT_NE(manifest.find(" efi/boot/bootx64.efi 70005\n"), std::string::npos) << manifest;
  // The digest is SHA-256 of no bytes at all, so an empty file still gets a regular entry with
  // size 0.
  EXPECT_NE(manifest.find("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 empty.bin 0\n"),
            std::string::npos)
      << manifest;
  // The signature is made over the manifest, so the manifest cannot list it.
  EXPECT_EQ(manifest.find("recovery.sig"), std::string::npos);

  const std::string check = "openssl dgst -sha256 -verify " + Public() + " -signature " +
                            (dir / "recovery.sig").string() + " " + (dir / "recovery.mft").string() + " >/dev/null";
  // A second implementation checks the signature, so an error shared by zkemu's own create and
  // verify would not go unnoticed.
  EXPECT_EQ(std::system(check.c_str()), 0) << "openssl does not accept the signature";

  std::string out;
  ASSERT_EQ(Verify(dir, &out), 0) << out;
  EXPECT_NE(out.find("agent version: 12"), std::string::npos) << out;
  for (const char* line : {"ok       data/blob.bin (4096 bytes)", "ok       efi/boot/bootx64.efi (70005 bytes)",
                           "ok       efi/zk/tools/readme.txt (12 bytes)", "ok       empty.bin (0 bytes)",
                           "list ended: the end of the text", "a recovery would accept this image"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // A signature stored least significant byte first is accepted as a recovery accepts it.
  std::string signature = ReadText(dir / "recovery.sig");
  // openssl writes the most significant byte first. Reversing the file gives the other order,
  // which verify has to take as well.
  std::reverse(signature.begin(), signature.end());
  WriteText(dir / "recovery.sig", signature);
  EXPECT_EQ(Verify(dir, &out), 0) << out;
}

TEST_F(ZkemuImage, OneChangeMakesVerifyRefuseWithTheReason) {
  struct Case {
    const char* name;
    // A plain function pointer: a lambda converts to it only without captures, so the fixture is
    // handed in as a parameter.
    void (*change)(ZkemuImage& test, const fs::path& dir);
    // A fault of one file reads "refused  PATH: ", with two spaces, and a bad signature "refused:
    // ". The blob flip leaves the size at 4096, so only the digest can catch it: byte 100 goes
    // from 0xBC to 0xBD.
    const char* reason;
  } cases[] = {
      {"a file byte flipped", [](ZkemuImage&, const fs::path& d) { FlipByte(d / "data/blob.bin", 100); },
       "refused  data/blob.bin: does not have the SHA-256 digest"},
      {"a manifest byte flipped", [](ZkemuImage&, const fs::path& d) { FlipByte(d / "recovery.mft", 3); },
       "refused: recovery.sig is not a signature of recovery.mft"},
      {"a signature byte flipped", [](ZkemuImage&, const fs::path& d) { FlipByte(d / "recovery.sig", 200); },
       "refused: recovery.sig is not a signature of recovery.mft"},
      {"a file grown past its declared size", [](ZkemuImage&, const fs::path& d) { WriteText(d / "empty.bin", "x"); },
       "refused  empty.bin: is 1 bytes, larger than the declared 0"},
      {"a listed file removed", [](ZkemuImage&, const fs::path& d) { fs::remove(d / "efi/zk/tools/readme.txt"); },
       "refused  efi/zk/tools/readme.txt: is missing"},
      {"a protected path added and signed",
       [](ZkemuImage& t, const fs::path& d) {
         // The manifest is signed again after the edit, so the signature is good and the path
         // alone can be the reason. The file is never created, yet the answer is not "is missing".
         // Capitals and backslashes must not hide the directory.
         WriteText(d / "recovery.mft", ReadText(d / "recovery.mft") +
                                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
                                           "EFI\\ZK\\DEVFW\\fw.bin 0\n");
         t.SignWithOpenssl(d);
       },
       "refused  EFI\\ZK\\DEVFW\\fw.bin: lies in, or is a parent of, the protected directory"},
      {"a trailing-dot path into the protected directory",
       [](ZkemuImage& t, const fs::path& d) {
         // FAT and Windows drop a trailing dot from a name, so "devfw." can open the same
         // directory as "devfw". A plain comparison of the text would miss that.
         WriteText(d / "recovery.mft", ReadText(d / "recovery.mft") +
                                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
                                           "efi/zk/devfw./x 0\n");
         t.SignWithOpenssl(d);
       },
       "refused  efi/zk/devfw./x: "},
      {"a dot-dot path",
       [](ZkemuImage& t, const fs::path& d) {
         // Resolved, this path is just "outside" in the image's own root. It is refused all the
         // same, so the dot-dot is not tolerated even where it does not leave the image.
         WriteText(d / "recovery.mft", ReadText(d / "recovery.mft") +
                                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
                                           "efi/boot/../../outside 0\n");
         t.SignWithOpenssl(d);
       },
       "refused  efi/boot/../../outside: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh under the same name for each case and removed at the end of the round, so one
    // change cannot carry over into the next.
    const fs::path dir = MakeImage("image");
    c.change(*this, dir);
    std::string out;
    EXPECT_EQ(Verify(dir, &out), 1) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_NE(out.find("a recovery would refuse this image"), std::string::npos) << out;
    fs::remove_all(dir);
  }
}

TEST_F(ZkemuImage, CreateRefusesWhatARecoveryWouldRefuseAndBadInput) {
  const fs::path dir = root_ / "protected";
  WriteText(dir / "efi/boot/bootx64.efi", "agent");
  WriteText(dir / "efi/zk/devfw/fw.bin", "firmware");
  std::string out;
  std::string err;
  // create answers with 2, since a directory it cannot list is bad input; 1 is verify's answer for
  // a refused image.
  EXPECT_EQ(
      RunCommand({"zkemu", "image", "create", dir.string(), "--agent-version", "1", "--key", Private()}, &out, &err),
      2);
  EXPECT_NE(err.find("efi/zk/devfw/fw.bin: lies in, or is a parent of, the protected directory"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir / "recovery.mft")) << "nothing is written";

  const fs::path spaced = root_ / "spaced";
  // Spaces separate digest, path and size in a manifest line, so a name containing one could not
  // be read back.
  WriteText(spaced / "a file.txt", "x");
  EXPECT_EQ(
      RunCommand({"zkemu", "image", "create", spaced.string(), "--agent-version", "1", "--key", Private()}, &out, &err),
      2);
  EXPECT_NE(err.find("a name with spaces"), std::string::npos) << err;

  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  // This directory stays empty. Rows that expect a complaint about the key therefore also show
  // that the key is checked before the missing files or the missing manifest are.
  const std::string d = empty.string();
  const std::string fifo = (root_ / "key.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> argv;
    // Part of the message on stderr. 65536 is one more than a 16-bit version number can hold, and
    // "./k.pem" is a second spelling of k.pem that a comparison of the text would not recognise.
    const char* message;
  } cases[] = {
      {{"zkemu", "image"}, "create, verify or keygen is needed"},
      {{"zkemu", "image", "sign"}, "unknown sign"},
      {{"zkemu", "image", "create", d, "--agent-version", "1", "--key", Private()}, "no file to list"},
      {{"zkemu", "image", "create", d, "--agent-version", "65536", "--key", Private()}, "from 0 to 65535"},
      {{"zkemu", "image", "create", d, "--agent-version", "1"}, "are needed"},
      {{"zkemu", "image", "create", d, "--agent-version", "1", "--key", Public()}, "holds no private key"},
      {{"zkemu", "image", "create", (root_ / "none").string(), "--agent-version", "1", "--key", Private()},
       "is not a directory"},
      {{"zkemu", "image", "verify", d, "--key", (root_ / "none.pem").string()}, "cannot read"},
      {{"zkemu", "image", "verify", d, "--key", (dir / "efi/boot/bootx64.efi").string()}, "holds no key"},
      {{"zkemu", "image", "verify", d, "--key"}, "--key needs a value"},
      {{"zkemu", "image", "keygen", Private(), (root_ / "other.pem").string()}, "a key is never overwritten"},
      {{"zkemu", "image", "keygen", Private()}, "needs PRIVATE.pem and PUBLIC.pem"},
      // These aborted, waited for a writer, or wrote the public key over the private one.
      {{"zkemu", "image", "verify", d, "--key", d}, "a directory, not a file"},
      {{"zkemu", "image", "create", d, "--agent-version", "1", "--key", fifo}, "a pipe or socket, not a file"},
      {{"zkemu", "image", "keygen", (root_ / "k.pem").string(), (root_ / "." / "k.pem").string()}, "are one file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RunCommand(c.argv, &out, &err), 2) << out;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // With a good key, an image without a manifest is a verdict and not a usage error: the exit code
  // is 1 and the reason goes to the normal output.
  EXPECT_EQ(RunCommand({"zkemu", "image", "verify", d, "--key", Public()}, &out, &err), 1) << out;
  EXPECT_NE(out.find("recovery.mft cannot be read"), std::string::npos) << out;
  // Now a directory bears the manifest's name. It exists, but cannot be read as a file, and has to
  // give the same answer as a missing one.
  fs::create_directories(empty / "recovery.mft");
  EXPECT_EQ(RunCommand({"zkemu", "image", "verify", d, "--key", Public()}, &out, &err), 1) << err;
  EXPECT_NE(out.find("recovery.mft cannot be read"), std::string::npos) << out;
  // The keygen row with two spellings of one file must have stopped before writing either key.
  EXPECT_FALSE(fs::exists(root_ / "k.pem"));
  // Masks out the owner's bits and wants nothing left: mode 0600 passes, 0640 fails. The file is
  // the one keygen wrote in SetUp.
  EXPECT_EQ(fs::status(Private()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
      << "the private key is for its owner only";
}

}  // namespace
}  // namespace zkemu
