// The manifest parser on the emulated regular-expression service: the entry walk over a table
// of manifests (through the manifest probe, a fresh copy of the parser in every boot), the digit
// and version readers, and the anchored match that keeps a stray line from shifting the entries
// after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recovery/acquire/ManifestParser.h"
#include "emulator/probes/RecoveryManifestProbe.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/protocol/RegularExpression.h"

namespace zk::recovery {
namespace {

struct Parsed {
  std::string digest;  // hex of the 32 bytes, trailing zero bytes dropped
  std::u16string path;
  UINT64 size;
  bool operator==(const Parsed&) const = default;
};

// Lets gtest print an entry in a failure message. The path is narrowed unit by unit, which is
// enough for the ASCII paths used here.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << p.digest << " " << std::string(p.path.begin(), p.path.end()) << " " << p.size;
}

// Cutting the zero bytes keeps the expected values short: a digest of 01 followed by 31 zero bytes
// becomes "01", and one of zeros alone becomes an empty string.
std::string Hex(const UINT8* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  size_t used = n;
  while (used > 0 && bytes[used - 1] == 0) {
    --used;
  }
  std::string out;
  for (size_t i = 0; i < used; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The walk calls this for an entry it has read, with the vector given to Walk() as context. Path
// and digest are copied into strings, so the results don't depend on the entry's lifetime.
EFI_STATUS Collect(void* context, const ManifestEntry& entry) {
  static_cast<std::vector<Parsed>*>(context)->push_back(
      {Hex(entry.Digest, sizeof(entry.Digest)), entry.Path, entry.Size});
  return EFI_SUCCESS;
}

class ManifestParser : public zkemu::testing::BootFixture {
 protected:
  void SetUp() override {
    plan.drivers = {"RecoveryManifestProbe"};
    plan.signalReadyToBoot = false;
    Boot();
    void* interface = nullptr;
    // A failed lookup stops the set-up here, before a null interface is stored as the probe.
    ASSERT_EQ(BS()->LocateProtocol(&gRecoveryManifestProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    probe_ = static_cast<RecoveryManifestProbeProtocol*>(interface);
  }
  EFI_STATUS Walk(const std::string& text, std::vector<Parsed>* entries, ManifestWalkEnd* end = nullptr) {
    return probe_->WalkManifestEntries(reinterpret_cast<const UINT8*>(text.data()), text.size(), Collect, entries,
                                       end);
  }
  RecoveryManifestProbeProtocol* probe_ = nullptr;
};

// 64 digits fill the 32-byte digest exactly, and since no byte is zero, Hex() gives back the whole
// string.
const std::string kDigest64(64, 'a');

// The status depends on how far the walk came: success once one entry was read, even if a bad line
// follows, EFI_NOT_FOUND when the header is followed by no entry, and EFI_INVALID_PARAMETER when
// no line feed ends the header before the text or a NUL does. An odd digit count is filled with a
// zero at the end, so "abc" becomes AB C0, and a size too large for 64 bits becomes the largest
// value instead of wrapping.
TEST_F(ManifestParser, EntryTable) {
  const std::string header = "agent_version=12\n";
  struct Case {
    const char* what;
    std::string text;
    EFI_STATUS status;
    std::vector<Parsed> entries;
  } cases[] = {
      {"worked example",
       header + "0123abcd efi/boot/bootx64.efi 42\r\n",
       EFI_SUCCESS,
       {{"0123abcd", u"efi/boot/bootx64.efi", 42}}},
      {"upper-case digits", header + "0123ABCD a 1\n", EFI_SUCCESS, {{"0123abcd", u"a", 1}}},
      {"odd digit count", header + "abc a 1\n", EFI_SUCCESS, {{"abc0", u"a", 1}}},
      {"64 digits", header + kDigest64 + " a 1\n", EFI_SUCCESS, {{kDigest64, u"a", 1}}},
      {"65 digits end the list", header + "01 a 1\n" + kDigest64 + "b b 2\n03 c 3\n", EFI_SUCCESS, {{"01", u"a", 1}}},
      {"leading zeros in the size", header + "01 a 000042\n", EFI_SUCCESS, {{"01", u"a", 42}}},
      {"25-digit size",
       header + "01 a 1234567890123456789012345\n",
       EFI_SUCCESS,
       {{"01", u"a", 0xFFFFFFFFFFFFFFFFull}}},
      {"tabs between fields", header + "01\ta\t\t7\n02 \tb\t 8\n", EFI_SUCCESS, {{"01", u"a", 7}, {"02", u"b", 8}}},
      {"space inside a path", header + "01 a b 7\n", EFI_NOT_FOUND, {}},
      {"backslashes and punctuation",
       header + "01 efi\\zk\\fw~1+x_(2).bin 5\n",
       EFI_SUCCESS,
       {{"01", u"efi\\zk\\fw~1+x_(2).bin", 5}}},
      {"blank lines between entries",
       header + "01 a 1\n\n\r\n\n02 b 2\n",
       EFI_SUCCESS,
       {{"01", u"a", 1}, {"02", u"b", 2}}},
      {"a comment line ends the list", header + "01 a 1\n# note\n02 b 2\n", EFI_SUCCESS, {{"01", u"a", 1}}},
      {"no line end after the last entry", header + "01 a 1", EFI_SUCCESS, {{"01", u"a", 1}}},
      {"no line feed at all", "agent_version=12 01 a 1", EFI_INVALID_PARAMETER, {}},
      {"NUL hides what follows",
       header + "01 a 1\n" + std::string(1, '\0') + "02 b 2\n",
       EFI_SUCCESS,
       {{"01", u"a", 1}}},
      {"NUL inside the header", "agent" + std::string(1, '\0') + "_version=1\n01 a 1\n", EFI_INVALID_PARAMETER, {}},
      {"header only", header, EFI_NOT_FOUND, {}},
      // A line the pattern does not match must end the list there, even though the service
      // would find a match further on.
      {"non-matching line before a valid one", header + "garbage here\n01 a 1\n", EFI_NOT_FOUND, {}},
      {"valid, non-matching, valid", header + "01 a 1\n!!\n02 b 2\n", EFI_SUCCESS, {{"01", u"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Parsed> entries;
    EXPECT_EQ(Walk(c.text, &entries), c.status);
    EXPECT_EQ(entries, c.entries);
  }
  // Taken after all the cases, so a leak in one of them, including those that end early, shows up
  // here.
  EXPECT_EQ(PoolBalance(), 0);
}

TEST_F(ManifestParser, WalkReportsWhereAndWhyTheListEnded) {
  std::vector<Parsed> entries;
  ManifestWalkEnd end{};
  // The header takes 2 bytes and the first entry 7, so the second entry starts at offset 9, where
  // the walk ends. Its digest has 65 digits, one more than 32 bytes can hold, hence
  // EFI_BUFFER_TOO_SMALL as the reason while the walk itself succeeds with one entry.
  const std::string text = "h\n01 a 1\n" + kDigest64 + "0 b 2\n";
  EXPECT_EQ(Walk(text, &entries, &end), EFI_SUCCESS);
  EXPECT_EQ(end.Entries, 1u);
  EXPECT_EQ(end.Offset, 9u);
  EXPECT_EQ(end.Reason, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Walk(std::string(1000000, 'x'), &entries), EFI_INVALID_PARAMETER);
}

TEST_F(ManifestParser, WithoutTheRegexServiceNoEntryIsFound) {
  const auto handles = machine.HandlesWith(gEfiRegularExpressionProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  // This removes the single instance, so the parser finds no service when it looks for one during
  // the walk.
  ASSERT_EQ(machine.UninstallProtocol(handles[0], gEfiRegularExpressionProtocolGuid,
                                      machine.FindInterface(handles[0], gEfiRegularExpressionProtocolGuid)),
            EFI_SUCCESS);
  std::vector<Parsed> entries;
  ManifestWalkEnd end{};
  EXPECT_EQ(Walk("h\n01 a 1\n", &entries, &end), EFI_NOT_FOUND);
  // The missing service and a list without entries give the same walk status; the reason is set
  // here as well.
  EXPECT_EQ(end.Reason, EFI_NOT_FOUND);
  ManifestEntry entry{};
  UINTN length = 0;
  EXPECT_EQ(probe_->ParseManifestEntry(nullptr, &entry, &length), EFI_INVALID_PARAMETER);
}

// An allocation failure anywhere in the walk ends the list early or fails it as out of
// resources; nothing stays allocated and no entry is made up.
TEST_F(ManifestParser, EveryAllocationFailureEndsTheListCleanly) {
  const std::string text = "agent_version=1\n01 a 1\n02 b 2\n03 c 3\n";
  std::vector<Parsed> all;
  ASSERT_EQ(Walk(text, &all), EFI_SUCCESS);
  ASSERT_EQ(all.size(), 3u);
  // The balance after a complete walk is the baseline, so memory that a successful walk may keep
  // isn't taken for a leak.
  const int64_t held = PoolBalance();
  bool complete = false;
  // Fails the first allocation, then the second, and so on, until a walk delivers all three
  // entries despite the request. The limit of 100 keeps the loop finite, and the check after it
  // makes reaching that limit a failure.
  for (uint64_t nth = 1; nth < 100 && !complete; ++nth) {
    SCOPED_TRACE(nth);
    std::vector<Parsed> entries;
    machine.FailAllocation(nth);
    const EFI_STATUS status = Walk(text, &entries);
    // Switched off before the checks, so that no later allocation is hit.
    machine.FailAllocation(0);
    EXPECT_EQ(PoolBalance(), held);
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND) << status;
    // Must stop the test here: the comparison below reads as many elements of all as entries has.
    ASSERT_LE(entries.size(), all.size());
    EXPECT_TRUE(std::equal(entries.begin(), entries.end(), all.begin()));
    complete = entries.size() == all.size();
  }
  EXPECT_TRUE(complete);
}

// The number is reduced to 16 bits: 70000 - 65536 = 4464, and 65536 itself becomes 0. A missing
// version is a success with 0, not an error. The last text has 15 bytes, one short of the minimum,
// and is refused although it holds a complete version.
TEST(ManifestText, AgentVersion) {
  struct Case {
    const char* what;
    std::string text;
    EFI_STATUS status;
    UINT16 version;
  } cases[] = {
      {"header line", "agent_version=12\n01 a 1\n", EFI_SUCCESS, 12},
      {"absent", "no version in this manifest\n", EFI_SUCCESS, 0},
      {"65536 keeps its low 16 bits", "agent_version=65536\n..........", EFI_SUCCESS, 0},
      {"70000", "agent_version=70000\n..........", EFI_SUCCESS, 4464},
      {"blanks and zeros skipped", "x agent_version= \t007z\n..........", EFI_SUCCESS, 7},
      {"first occurrence counts", "agent_version=3 agent_version=4\n", EFI_SUCCESS, 3},
      {"shorter than 16 bytes", "agent_version=1", EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A start value no case expects, so a reader that leaves the result untouched fails, also
    // where 0 is expected.
    UINT16 version = 0xBEEF;
    EXPECT_EQ(ReadManifestAgentVersion(reinterpret_cast<const UINT8*>(c.text.data()), c.text.size(), &version),
              c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(version, c.version);
    }
  }
}

TEST(ManifestText, HexToBytesSizes) {
  UINT8 buffer[4] = {};
  UINTN size = 2;
  // Five digits need three bytes, the last one half filled. A buffer of two is refused, and the
  // size is set to what is needed.
  EXPECT_EQ(HexToBytes(buffer, &size, u"abcde"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  size = 4;
  // Conversion stops at the first character that isn't a hex digit, so the "z" after the space
  // does no harm. The size goes in as the capacity, 4, and comes out as the bytes written, 3; the
  // lone "e" becomes E0.
  EXPECT_EQ(HexToBytes(buffer, &size, u"aBcDe z"), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[1], 0xCD);
  EXPECT_EQ(buffer[2], 0xE0);
  EXPECT_EQ(HexToBytes(buffer, nullptr, u"ab"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexToBytes(buffer, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST(ManifestText, ConvertStopsAtNulAndRefusesLargeText) {
  const UINT8 text[] = {'a', 'b', 0, 'c'};
  CHAR16 wide[5] = {9, 9, 9, 9, 9};
  ASSERT_EQ(ConvertManifestText(text, 4, wide, sizeof(wide)), EFI_SUCCESS);
  // The NUL at index 2 ends the text, so 'c' is not converted, and the rest of the buffer is
  // zeroed rather than left at 9.
  EXPECT_EQ(std::u16string(wide, 5), std::u16string(u"ab\0\0\0", 5));
  // The room needed follows from the byte count, not from the position of the NUL: 4 characters
  // and a terminator take 10 bytes, so 8 are too few although only "ab" would be stored.
  EXPECT_EQ(ConvertManifestText(text, 4, wide, sizeof(wide) - 2), EFI_BUFFER_TOO_SMALL);
  // The length is refused before the text is read, which matters here because the array has just 4
  // bytes. The status also shows that this check comes before the one on the destination size.
  EXPECT_EQ(ConvertManifestText(text, 1000000, wide, sizeof(wide)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertManifestText(nullptr, 1, wide, sizeof(wide)), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zk::recovery
