// The HII Config Routing protocol of the emulated machine: blocks to configuration strings and
// back, in the standard syntax, with the statuses and Progress of each kind of fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/hii/ConfigStrings.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiConfigRouting.h"

namespace zkemu {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr EFI_GUID kGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

class ConfigRoutingTest : public testing::BootFixture {
 public:
  ConfigRoutingTest() { plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so"}; }
  // The boot comes first because the protocol is looked up in the boot services of that boot. The
  // header built here names the varstore and opens almost every string the tests pass.
  void SetUp() override {
    Boot();
    void* found = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &found), EFI_SUCCESS);
    routing = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(found);
    header = ConfigHeader(kGuid, u"Store", {0x7F, 0xFF, 0x04, 0x00});
  }
  // The pointer belongs to s, so the string must outlive every use of it, including any progress
  // pointer that points into it.
  const CHAR16* C(const std::u16string& s) { return reinterpret_cast<const CHAR16*>(s.c_str()); }

  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = nullptr;
  std::u16string header;
};

TEST_F(ConfigRoutingTest, HeaderSpellsTheGuidBytesAndTheNameCharacters) {
  // The GUID is spelled in memory order: 0x11223344 is stored little-endian and gives 44332211,
  // while the last eight bytes keep their order. Name characters are written as numbers, high
  // digits first, so S is 0053.
  EXPECT_EQ(header, u"GUID=4433221166558877" u"99AABBCCDDEEFF00&NAME=00530074006F00720065&PATH=7FFF0400");
  auto parsed = ParseConfigHeaderText(header + u"&OFFSET=0&WIDTH=1");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->name, u"Store");
  EXPECT_EQ(parsed->end, header.size());
}

TEST_F(ConfigRoutingTest, BlockToConfigAnswersEachElementLastByteFirst) {
  const Bytes block = {0x10, 0x20, 0x30, 0x40, 0x50};
  struct Row {
    const char* name;
    std::u16string request;
    EFI_STATUS status;
    std::u16string config;  // after the header
    size_t progress;        // characters after the header
  };
  // Bytes 1 and 2 are 0x20 and 0x30, so the value reads 3020. One element such as
  // &OFFSET=1&WIDTH=2 has 17 characters, hence progress 34 after two. On a fault progress stays at
  // the start of the element that failed: 0 when it is the first, 17 when one good element
  // precedes it.
  const Row rows[] = {
      {"TwoElements", u"&OFFSET=1&WIDTH=2&OFFSET=4&WIDTH=1", EFI_SUCCESS, u"&OFFSET=1&WIDTH=2&VALUE=3020&OFFSET=4&WIDTH=1&VALUE=50",
       34},
      {"NoElementsIsTheWholeBlock", u"", EFI_SUCCESS, u"&OFFSET=0&WIDTH=5&VALUE=5040302010", 0},
      {"PastTheBlock", u"&OFFSET=4&WIDTH=2", EFI_DEVICE_ERROR, u"", 0},
      {"ZeroWidth", u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, u"", 0},
      {"NotAnElement", u"&OFFSET=0&WIDTH=1&LABEL=3", EFI_INVALID_PARAMETER, u"", 17},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::u16string request = header + row.request;
    CHAR16* config = nullptr;
    CHAR16* progress = nullptr;
    ASSERT_EQ(routing->BlockToConfig(routing, C(request), block.data(), block.size(), &config, &progress), row.status);
    EXPECT_EQ(static_cast<size_t>(progress - C(request)), header.size() + row.progress);
    // The result string is read and freed only on success; it comes from pool, and the caller has
    // to free it.
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(config)), header + row.config);
      BS()->FreePool(config);
    }
  }
}

TEST_F(ConfigRoutingTest, ConfigToBlockWritesEachValueAndChecksTheBlockSize) {
  struct Row {
    const char* name;
    std::u16string elements;
    EFI_STATUS status;
    Bytes block;
    UINTN size;  // after the call
  };
  // BEEF is a number stored low byte first, giving EF BE, and short values are padded with zeros.
  // Offset 3 plus width 2 needs 5 bytes, so the size comes back as 5 and the block stays
  // untouched. 123 needs more than the 8 bits that width 1 offers.
  const Row rows[] = {
      {"TwoValues", u"&OFFSET=0&WIDTH=2&VALUE=BEEF&OFFSET=3&WIDTH=1&VALUE=7", EFI_SUCCESS, {0xEF, 0xBE, 0, 0x07}, 4},
      {"ShortValueIsANumber", u"&OFFSET=0&WIDTH=4&VALUE=1", EFI_SUCCESS, {0x01, 0, 0, 0}, 4},
      {"TooLargeForTheBlock", u"&OFFSET=3&WIDTH=2&VALUE=0000", EFI_BUFFER_TOO_SMALL, {0, 0, 0, 0}, 5},
      {"ValueWiderThanWidth", u"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, {0, 0, 0, 0}, 4},
      {"ElementWithoutValue", u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, {0, 0, 0, 0}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::u16string config = header + row.elements;
    Bytes block(4, 0);
    UINTN size = block.size();
    CHAR16* progress = nullptr;
    ASSERT_EQ(routing->ConfigToBlock(routing, C(config), block.data(), &size, &progress), row.status);
    EXPECT_EQ(block, row.block);
    EXPECT_EQ(size, row.size);
    if (row.status == EFI_SUCCESS) {
      // Success means that the whole string was consumed, so progress rests on its terminator.
      EXPECT_EQ(progress, C(config) + config.size());
    }
  }
  UINTN size = 4;
  CHAR16* progress = nullptr;
  // Both calls pass no block; one has text that does not open with a GUID, the other no string at
  // all.
  EXPECT_EQ(routing->ConfigToBlock(routing, C(u"NAME=00"), nullptr, &size, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(routing->ConfigToBlock(routing, nullptr, nullptr, &size, &progress), EFI_INVALID_PARAMETER);
}

// The header is well formed, but no driver answers for its GUID and name, so both directions end
// in EFI_NOT_FOUND and not in a syntax error.
TEST_F(ConfigRoutingTest, ExtractAndRouteReachNoDriverForAnUnknownVarstore) {
  CHAR16* progress = nullptr;
  CHAR16* results = nullptr;
  const std::u16string request = header + u"&OFFSET=0&WIDTH=1";
  EXPECT_EQ(routing->ExtractConfig(routing, C(request), &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(routing->RouteConfig(routing, C(request + u"&VALUE=00"), &progress), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace zkemu
