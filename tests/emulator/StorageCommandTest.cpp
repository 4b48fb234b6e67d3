// zkemu manifest and zkemu ramdisk, run as the command line runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/testing/HostTools.h"
#include "tests/emulator/CommandRunner.h"

namespace zkemu {
namespace {

// Runs the manifest and ramdisk commands in process on files in the host's temporary directory,
// then checks exit codes, printed text and the files made. Manifest inputs are short literals, so
// expected offsets and line numbers can be counted by hand. Ramdisk images are read back with
// mtools and sgdisk, which confirms the layout independently of the code that wrote it. The
// process id in each temporary name keeps parallel runs apart, and each test removes its files at
// its end.
std::string Temp(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

TEST(StorageCommands, ManifestPrintsEntriesAndWhyTheListEnded) {
  const std::string file = Temp("recovery.mft");
  // The third line ends the list, so the well-formed line after it must not become a second entry.
  // The second line ends in CR LF, and its size must still read as 42.
  std::ofstream(file, std::ios::binary) << "agent_version=12\n0123abcd efi/boot/bootx64.efi 42\r\n# end\n01 x 1\n";
  std::string out;
  ASSERT_EQ(RunCommand({"zkemu", "manifest", file, "--json"}, &out), 0) << out;
  const auto json = nlohmann::json::parse(out);
  EXPECT_EQ(json["agent_version"], 12);
  ASSERT_EQ(json["entries"].size(), 1u);
  EXPECT_EQ(json["entries"][0]["path"], "efi/boot/bootx64.efi");
  EXPECT_EQ(json["entries"][0]["size"], 42);
  // The four digest bytes given are followed by zeros in the output.
  EXPECT_EQ(json["entries"][0]["digest"].get<std::string>().substr(0, 10), "0123abcd00");
  // The version line takes 17 bytes and the entry 34 with its CR LF, so the ending line starts at
  // 51.
  EXPECT_EQ(json["end"]["offset"], 51);
  EXPECT_EQ(json["end"]["status"], "EFI_NOT_FOUND");

  ASSERT_EQ(RunCommand({"zkemu", "manifest", file}, &out), 0);
  EXPECT_NE(out.find("agent version: 12"), std::string::npos) << out;
  EXPECT_NE(out.find("efi/boot/bootx64.efi  42"), std::string::npos) << out;

  std::ofstream(file, std::ios::binary) << "no line feed here at all";
  EXPECT_EQ(RunCommand({"zkemu", "manifest", file}, &out), 1);
  EXPECT_NE(out.find("no line feed"), std::string::npos) << out;
  // A missing argument is a usage error with exit code 2, distinct from 1 for a file that cannot
  // be used.
  EXPECT_EQ(RunCommand({"zkemu", "manifest"}, &out), 2);
  std::filesystem::remove(file);
}

TEST(StorageCommands, ManifestWithAnyEndLineIsValidJsonAndATooShortOneIsRefused) {
  const std::string file = Temp("odd.mft");
  std::string out, err;
  // The line that ends the list holds bytes that are not UTF-8.
  std::ofstream(file, std::ios::binary) << "agent_version=12\n0123abcd efi/boot/bootx64.efi 42\n\xC3\xFF\x80 end\n";
  ASSERT_EQ(RunCommand({"zkemu", "manifest", file, "--json"}, &out, &err), 0) << err;
  // With exceptions off, invalid JSON comes back as a discarded value, and the next check can
  // print the output.
  const auto json = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << out;
  // Each stray byte appears as the character of the same number, 0xFF as U+00FF, which keeps the
  // JSON valid UTF-8.
  EXPECT_EQ(json["end"]["reason"], "line 3 is not an entry: \"\u00C3\u00FF\u0080 end\"");
  // Shorter than 16 bytes: entries parse, but the source would be dropped for its version.
  std::ofstream(file, std::ios::binary) << "v\n0a x.efi 1\n";
  // The text is 2 + 11 = 13 bytes long. Both output forms must return 1, although the entry itself
  // parses.
  EXPECT_EQ(RunCommand({"zkemu", "manifest", file}, &out), 1);
  EXPECT_NE(out.find("agent version: unusable (EFI_INVALID_PARAMETER"), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"zkemu", "manifest", file, "--json"}, &out), 1);
  std::filesystem::remove(file);
}

TEST(StorageCommands, RamdiskKeepsNonAsciiNamesThatMtoolsReadsBack) {
  ASSERT_TRUE(testing::HaveTools("mdir mtype")) << "mtools is missing: scripts/install-deps.sh installs it";
  namespace fs = std::filesystem;
  const std::string dir = Temp("ramdisk-names");
  const std::string image = Temp("ramdisk-names.img");
  // Leftovers from an earlier run with the same process id would change the number of files
  // copied.
  fs::remove_all(dir);
  fs::create_directories(dir + "/Ελληνικά");
  const char* files[] = {"café.txt",   "Ελληνικά/αρχείο.txt", "日本語のファイル.txt", "emoji-\U0001F600.txt",
                         "Readme.TXT", "README.txt"};
  for (const char* name : files) {
    // Each file holds its own relative path, so reading one back shows which source it came from.
    std::ofstream(dir + "/" + name, std::ios::binary) << name;
  }
  std::string out, err;
  ASSERT_EQ(RunCommand({"zkemu", "ramdisk", "--out", image, "--copy", dir}, &out, &err), 0) << err;
  // Readme.TXT and README.txt are one FAT name: a counted warning, not two files.
  EXPECT_NE(out.find("5 files copied from " + dir + " (1 overwritten by a name that is the same on FAT)"),
            std::string::npos)
      << out;
  // The exact line count guards against extra output, such as a warning for each file.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
  EXPECT_NE(out.find("warning: "), std::string::npos) << out;
  // The number after @@ is the byte offset at which mtools looks for the FAT volume inside the
  // image.
  const std::string listing = testing::ToolOutput("mdir -/ -b -i " + image + "@@17920 ::");
  for (const char* name : {"::/café.txt", "::/Ελληνικά/αρχείο.txt", "::/日本語のファイル.txt"}) {
    // The added line feed makes the whole end of the name match, not just a prefix.
    EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << listing;
  }
  // mtools shows a character beyond the basic plane as one '_' per UTF-16 unit: the long name
  // holds the surrogate pair, not four widened bytes.
  EXPECT_NE(listing.find("::/emoji-__.txt\n"), std::string::npos) << listing;
  EXPECT_EQ(testing::ToolOutput("mtype -i " + image + "@@17920 ::/Ελληνικά/αρχείο.txt"), "Ελληνικά/αρχείο.txt");
  fs::remove_all(dir);
  fs::remove(image);
}

TEST(StorageCommands, RamdiskWritesAnImageWithTheCopiedFiles) {
  namespace fs = std::filesystem;
  const std::string dir = Temp("ramdisk-src");
  const std::string image = Temp("ramdisk.img");
  fs::create_directories(dir + "/efi/boot");
  std::ofstream(dir + "/efi/boot/bootx64.efi", std::ios::binary) << "agent";
  std::ofstream(dir + "/recovery.mft", std::ios::binary) << "agent_version=1\n";
  std::string out, err;
  ASSERT_EQ(RunCommand({"zkemu", "ramdisk", "--out", image, "--copy", dir}, &out, &err), 0) << err;
  EXPECT_NE(out.find("2 files copied"), std::string::npos) << out;
  // The image is 1 GiB, or 1073741824 bytes, however little is copied into it.
  EXPECT_EQ(fs::file_size(image), 1ull << 30);
  // Both tools run in one shell with their errors joined to the output, so a failing check shows
  // what they said.
  FILE* p = popen(
      ("sgdisk -v " + image + " 2>&1; MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@17920 ::/efi/boot/bootx64.efi 2>&1")
          .c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  char buffer[4096];
  // fread goes on until the buffer is full or the tools close the pipe, so one call collects the
  // output of both, up to 4096 bytes.
  const size_t n = fread(buffer, 1, sizeof(buffer), p);
  pclose(p);
  const std::string tools(buffer, n);
  EXPECT_NE(tools.find("No problems found"), std::string::npos) << tools;
  EXPECT_NE(tools.find("agent"), std::string::npos) << tools;
  // Without --out there is no image to write, which is a usage error.
  EXPECT_EQ(RunCommand({"zkemu", "ramdisk", "--copy", dir}, &out), 2);
  fs::remove_all(dir);
  fs::remove(image);
}

}  // namespace
}  // namespace zkemu
