// The System Information fill on the emulated machine: each item the sink receives from SMBIOS
// records and variables, the lines this driver splits itself, the flag bytes, and the records,
// variables and values of other sizes than their layout.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/hii/HiiDatabase.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/forms/FormSets.h"
#include "tests/setup/Ucs2Data.h"
#include "setup/sysinfo/InfoFormats.h"
#include "tools/common/Ucs2Text.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;
// The tests seed their variables with these attributes, and BiosInstallDate is expected to be
// created with exactly the same set.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- The formats alone ----

std::u16string Text(void (*format)(UINT64, CHAR16*, UINTN), UINT64 value) {
  CHAR16 out[32];
  // The capacity is given in characters, not bytes, and the conversion below reads up to the
  // terminator the formatter writes.
  format(value, out, 32);
  return reinterpret_cast<const char16_t*>(out);
}

TEST(InfoFormatsTest, CacheSizesInTheLargestWholeUnit) {
  struct Row {
    UINT16 word;
    const char16_t* text;
  };
  // Bit 15 of the word selects 64-KiB units and the other bits count them: 0x8010 is 16 * 64 =
  // 1024 KiB, so 1 MB, and 0x8180 is 384 * 64 = 24576 KiB, so 24 MB. 0x0500 is 1280 KiB, no whole
  // number of MiB, and stays in KB. Zero carries no unit.
  const Row rows[] = {{0x8010, u"1 MB"}, {0x0500, u"1280 KB"}, {0x0000, u"0"}, {0x8180, u"24 MB"}, {0x0030, u"48 KB"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(Text(FormatCacheSize, CacheSizeKib(row.word, false, 0)), row.text);
  }
  // 0xFFFF hands over to the dword, which counts 64-KiB units with bit 31.
  EXPECT_EQ(CacheSizeKib(0xFFFF, true, 0x80000200u), 512u * 64);
}

TEST(InfoFormatsTest, FeatureByteLinesShareTheTextEvenly) {
  struct Row {
    UINTN length;
    std::vector<UINTN> counts;
  };
  // A line holds at most 50 characters. 51 therefore needs two lines, and the odd character goes
  // to the earlier one: 26 + 25. 101 needs three: 34 + 34 + 33.
  const Row rows[] = {{50, {50}}, {51, {26, 25}}, {101, {34, 34, 33}}, {120, {40, 40, 40}}, {250, {50, 50, 50, 50, 50}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const UINTN lines = FeatureByteLineCount(row.length);
    // Fatal, so that counts[k] below stays within the row.
    ASSERT_EQ(lines, row.counts.size());
    UINTN next = 0;
    for (UINTN k = 0; k < lines; ++k) {
      UINTN start = 0, count = 0;
      FeatureByteLine(row.length, lines, k, &start, &count);
      // Each line must start where the one before ended, which rules out gaps and overlaps.
      EXPECT_EQ(start, next);
      EXPECT_EQ(count, row.counts[k]);
      next += count;
    }
  }
}

TEST(InfoFormatsTest, SizesOfRangesAndDevices) {
  // Both addresses are in KiB and the end is inclusive, so 16 * 1024 * 1024 KiB gives 16384 MiB.
  EXPECT_EQ(MappedRangeMib(0, 16 * 1024 * 1024 - 1, false, 0, 0), 16384u);
  // A range past 4 TiB is given in bytes by the extended fields.
  EXPECT_EQ(MappedRangeMib(0xFFFFFFFFu, 0xFFFFFFFFu, true, 0, (8ull << 40) - 1), 8u * 1024 * 1024);
  // Starts at a value no case expects, so a call that returned true without storing a size would
  // show.
  UINT32 gib = 99;
  // The size word counts MiB: 0x3000 is 12288, and 12288 / 1024 = 12.
  EXPECT_TRUE(DeviceSizeGib(0x3000, false, 0, &gib));
  EXPECT_EQ(gib, 12u);
  // 0xFFFF means an unknown size; that still succeeds, with 0 GiB.
  EXPECT_TRUE(DeviceSizeGib(0xFFFF, false, 0, &gib));
  EXPECT_EQ(gib, 0u);
  // 0x7FFF refers to the extended size in MiB: 65536 / 1024 = 64.
  EXPECT_TRUE(DeviceSizeGib(0x7FFF, true, 65536, &gib));
  EXPECT_EQ(gib, 64u);
  EXPECT_FALSE(DeviceSizeGib(0x7FFF, false, 0, &gib));  // an older record without Extended Size
}

// ---- The fill on the booted driver ----

// One SMBIOS record as scenario data.
struct Record {
  int type;
  int length;
  std::vector<std::pair<int, std::pair<uint64_t, int>>> fields;  // offset -> value, width
  // Fields refer to these by number from 1; 0 means no string.
  std::vector<std::string> strings;
  // A negative handle is left out of the YAML. Records that others refer to, such as caches and
  // memory arrays, need an explicit one.
  int handle = -1;
};

// Writes the records as one YAML flow mapping, in which trailing commas are allowed. Strings go in
// unescaped, so they must hold no quotes or backslashes.
std::string Yaml(const std::vector<Record>& records) {
  std::ostringstream out;
  out << "{version: \"3.2\", records: [";
  for (const Record& r : records) {
    out << "{type: " << r.type << ", length: " << r.length;
    if (r.handle >= 0) {
      out << ", handle: " << r.handle;
    }
    out << ", fields: {";
    for (const auto& [offset, value] : r.fields) {
      // Any width other than 1, 2 or 4 is written as a qword.
      const char* width = value.second == 1 ? "byte" : value.second == 2 ? "word" : value.second == 4 ? "dword" : "qword";
      out << offset << ": {" << width << ": " << value.first << "}, ";
    }
    out << "}, strings: [";
    for (const std::string& s : r.strings) {
      out << "\"" << s << "\", ";
    }
    out << "]}, ";
  }
  out << "]}";
  return out.str();
}

// Fixture that records what the driver sends to the sink service. Records, variables and further
// services have to be set before Boot(), because the fill happens during the boot; Item(),
// PageString() and Vendor() then read the results.
class SystemInfoTest : public zkemu::testing::BootFixture {
 public:
  SystemInfoTest() {
    plan.drivers = {"SetupFormsDxe"};
    plan.signalReadyToBoot = false;
    AddService("system-info-sink");
    AddService("system-info-ready", "{install-at: end-of-dxe}");
  }
  using BootFixture::AddService;

  void Smbios(const std::vector<Record>& records) { AddService("smbios", Yaml(records)); }
  // The last text the sink received for each item.
  std::map<uint32_t, std::string> Items() {
    std::map<uint32_t, std::string> items;
    for (const auto& call : Calls("system-info-sink")) {
      // A later call for the same item replaces the earlier text, which the test with nine memory
      // devices relies on.
      items[static_cast<uint32_t>(std::stoul(call.fields.at("item")))] = call.fields.at("text");
    }
    return items;
  }
  // No value means the item was never sent, which is different from an item sent with empty text.
  std::optional<std::string> Item(uint32_t item) {
    auto items = Items();
    auto it = items.find(item);
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The Main page's string of an id, in English.
  std::string PageString(EFI_STRING_ID id) {
    // Finds the list by the form set's GUID, not by its position. An unknown id and a missing list
    // both give an empty string.
    for (const auto& list : FindService<zkemu::HiiDatabaseService>("hii")->Lists()) {
      if (std::memcmp(&list->guid, &gMainFormSetGuid, sizeof(EFI_GUID)) == 0) {
        auto s = zkemu::PackageString(*zkemu::BestStringPackage(*list, "en-US"), id);
        return s ? zktools::Ucs2ToUtf8(*s) : "";
      }
    }
    return "";
  }
  // An absent variable gives an empty vector, so a test that indexes the result depends on the
  // driver having written the variable.
  Bytes Vendor(const std::u16string& name) {
    auto v = Variable(name, gZkVendorVariableGuid);
    return v ? v->data : Bytes{};
  }
};

// The two arguments are string numbers for the version at 0x05 and the date at 0x08. With two
// strings, 1 and 2 are valid, 0 means none and 7 lies past the end.
Record Bios(int versionIndex, int dateIndex) {
  return {0, 0x1A, {{0x05, {static_cast<uint64_t>(versionIndex), 1}}, {0x08, {static_cast<uint64_t>(dateIndex), 1}}},
          {"Q70 Ver. 01.02.03", "03/01/2026"}};
}

TEST_F(SystemInfoTest, BiosLineIsVersionTwoSpacesAndDate) {
  Smbios({Bios(1, 2)});
  Boot();
  EXPECT_EQ(Item(1), "Q70 Ver. 01.02.03  03/01/2026");
  EXPECT_EQ(Item(43), "Q70 Ver. 01.02.03");
  EXPECT_EQ(Item(44), "03/01/2026");
}

TEST_F(SystemInfoTest, BiosLineWithAnEmptyDateIndexEndsInTwoSpaces) {
  Smbios({Bios(1, 0)});
  Boot();
  EXPECT_EQ(Item(1), "Q70 Ver. 01.02.03  ");
  EXPECT_EQ(Item(44), "");  // index 0 names the empty string
}

TEST_F(SystemInfoTest, AStringIndexPastTheLastStringProducesNothing) {
  Smbios({Bios(7, 2)});
  Boot();
  // An invalid number sends no item at all, while number 0 sends an empty one. The combined line
  // is still built, with nothing before its two spaces.
  EXPECT_FALSE(Item(43).has_value());
  EXPECT_EQ(Item(1), "  03/01/2026");
}

// Processor with caches: L1 64 KiB data + 32 KiB instruction, L2 1 MiB, L3 1280 KiB.
std::vector<Record> ProcessorWithCaches(uint64_t cores) {
  // The processor names one handle per cache level: 0x70, 0x72 and 0x73. L1 is split into a data
  // record and an instruction record, and 0x71 is not named by the processor, so it has to be
  // found by its level.
  return {
      {4, 0x30,
       {{0x08, {0x000A06A7, 4}},
        {0x10, {1, 1}},
        {0x16, {2400, 2}},
        {0x1A, {0x70, 2}},
        {0x1C, {0x72, 2}},
        {0x1E, {0x73, 2}},
        {0x23, {cores, 1}},
        {0x2A, {300, 2}}},
       {"Zk Core i7"}},
      {7, 0x1B, {{0x05, {0x0180, 2}}, {0x09, {0x8001, 2}}, {0x11, {4, 1}}}, {}, 0x70},
      {7, 0x1B, {{0x05, {0x0180, 2}}, {0x09, {0x0020, 2}}, {0x11, {3, 1}}}, {}, 0x71},
      {7, 0x1B, {{0x05, {0x0181, 2}}, {0x09, {0x8010, 2}}, {0x11, {5, 1}}}, {}, 0x72},
      {7, 0x1B, {{0x05, {0x0182, 2}}, {0x09, {0x0500, 2}}, {0x11, {5, 1}}}, {}, 0x73},
  };
}

TEST_F(SystemInfoTest, ProcessorValuesAndCachesAddedInOneUnit) {
  Smbios(ProcessorWithCaches(128));
  Boot();
  EXPECT_EQ(Item(47), "Zk Core i7");
  EXPECT_EQ(Item(49), "2400 MHz");
  // The stepping is the low four bits of the processor id 0x000A06A7.
  EXPECT_EQ(Item(51), "7");
  EXPECT_EQ(Item(123), "128");  // three digits
  // L1 adds sizes given in different units: 0x8001 is one unit of 64 KiB and 0x0020 is 32 units of
  // 1 KiB, together 96 KB.
  EXPECT_EQ(Item(45), "96 KB / 1 MB / 1280 KB");
  EXPECT_EQ(Vendor(u"ZkCpuFlags"), (Bytes{1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(Item(48).has_value());
}

TEST_F(SystemInfoTest, MoreThan255CoresComeFromTheSecondCoreCount) {
  Smbios(ProcessorWithCaches(0xFF));
  Boot();
  // 0xFF in the byte at 0x23 sends the reader to the word at 0x2A, which holds 300.
  EXPECT_EQ(Item(123), "300");
}

TEST_F(SystemInfoTest, MicrocodeRevisionWithoutTheCpuidStepIsTheWholeRegister) {
  // PlatformSupport byte 7 is 0 without platform features: the register as it stands.
  AddService("host-cpu", "{msrs: {0x8B: 0x1F}}");
  Smbios(ProcessorWithCaches(8));
  Boot();
  EXPECT_EQ(Item(53), "1F");
}

TEST_F(SystemInfoTest, MicrocodeRevisionAfterCpuidIsTheUpperHalf) {
  std::string features = "00 00 00 00 00 00 00 00 01";  // F8 -> PlatformSupport byte 7
  AddService("platform-features", "{bytes: \"" + features + "\"}");
  AddService("host-cpu", "{microcode-revision: 0xB4}");
  Smbios(ProcessorWithCaches(8));
  Boot();
  // After CPUID the revision stands in the upper 32 bits of MSR 0x8B, so it must be shifted down
  // before it is printed.
  EXPECT_EQ(Item(53), "B4");
}

// Devices of memory array 0x10 (and one of another array), as the Part's examples give them.
Record Device(uint64_t size, const char* maker, const char* locator, uint64_t array = 0x10, uint64_t extended = 0) {
  // The locator is string 1 and the maker string 2, the reverse of the parameter order. The
  // extended size matters only when size is 0x7FFF.
  return {17, 0x28,
          {{0x04, {array, 2}}, {0x0C, {size, 2}}, {0x10, {1, 1}}, {0x15, {5600, 2}}, {0x17, {2, 1}}, {0x1C, {extended, 4}},
           {0x20, {4800, 2}}},
          {locator, maker}};
}

TEST_F(SystemInfoTest, MemorySlotsShowEachDevicesOwnSizeAndMaker) {
  Smbios({
      {16, 0x17, {{0x0D, {4, 2}}}, {}, 0x10},
      Device(0x3000, "Samsung", "DIMM A"),   // 12 GiB
      Device(0xFFFF, "Micron", "DIMM B"),    // unknown: Empty, no maker
      Device(0x8400, "Hynix", "DIMM C"),     // 1 MiB in KiB units: its own size, not the one before
      Device(0x2000, "0000", "DIMM D"),      // 8 GiB, no maker
      Device(0x7FFF, "Kingston", "X1", 0x20, 32768),
      {19, 0x1F, {{0x04, {0, 4}}, {0x08, {16 * 1024 * 1024 - 1, 4}}}, {}},
  });
  Boot();
  EXPECT_EQ(Item(56), "DIMM A");
  EXPECT_EQ(Item(72), "12 GB Samsung");
  EXPECT_EQ(Item(73), "Empty");
  // Bit 15 of 0x8400 selects KiB, leaving 0x400 = 1024 KiB. That is less than one whole GiB, so
  // the slot reads Empty and its maker is dropped.
  EXPECT_EQ(Item(74), "Empty");
  // A maker of "0000" counts as none, so only the size is shown.
  EXPECT_EQ(Item(75), "8 GB");
  // Locators of the array's own devices start at item 56 and those of other arrays at 64; sizes
  // start at 72 and 80. Four devices came before this one, so it lands at 64 + 4 = 68 and 80 + 4 =
  // 84.
  EXPECT_EQ(Item(68), "X1");  // another array: its list, at the counter's line
  EXPECT_EQ(Item(84), "32 GB Kingston");
  // The configured speed at 0x20 is shown, not the 5600 at 0x15.
  EXPECT_EQ(Item(55), "4800 MHz");
  EXPECT_EQ(Item(14), "16384 MB");
  EXPECT_EQ(Vendor(u"ZkCpuFlags"), (Bytes{0, 0, 4, 0, 0, 0}));
}

TEST_F(SystemInfoTest, ANinthDeviceOfOneArrayWritesLineZeroAgain) {
  std::vector<Record> records = {{16, 0x17, {{0x0D, {9, 2}}}, {}, 0x10}};
  for (int i = 1; i <= 9; ++i) {
    records.push_back(Device(0x2000, "0000", ("DIMM " + std::to_string(i)).c_str()));
  }
  Smbios(records);
  Boot();
  // Each list has eight lines, so the ninth device wraps round to item 56 and its text replaces
  // "DIMM 1".
  EXPECT_EQ(Item(56), "DIMM 9");
  EXPECT_EQ(Item(63), "DIMM 8");
}

TEST_F(SystemInfoTest, MemorySizeBeyondFourTebibytesComesFromTheExtendedFields) {
  // 0xFFFFFFFF in both dwords refers to the byte addresses at 0x0F and 0x17. The inclusive end 8
  // TiB - 1 gives 8 * 1024 * 1024 = 8388608 MB.
  Smbios({{19, 0x1F, {{0x04, {0xFFFFFFFFu, 4}}, {0x08, {0xFFFFFFFFu, 4}}, {0x0F, {0, 8}}, {0x17, {(8ull << 40) - 1, 8}}}, {}}});
  Boot();
  EXPECT_EQ(Item(14), "8388608 MB");
}

TEST_F(SystemInfoTest, ShortRecordsOfOlderVersionsLackTheirLaterItems) {
  // The length decides which fields exist. The device record of 0x15 bytes, for example, stops
  // just before the speed at offset 0x15, so nothing may be read there.
  Smbios({
      {1, 0x08, {{0x05, {1, 1}}, {0x07, {2, 1}}}, {"Zk ProBook", "5CG1"}},  // SMBIOS 2.0: no SKU, no family
      {4, 0x1A, {{0x10, {1, 1}}, {0x16, {1800, 2}}}, {"Zk Core i5"}},     // 2.0: no core count
      {17, 0x15, {{0x0C, {0x2000, 2}}, {0x10, {1, 1}}}, {"DIMM 1"}},      // 2.1: no speed
  });
  Boot();
  EXPECT_EQ(Item(3), "Zk ProBook");
  EXPECT_EQ(Item(4), "5CG1");
  EXPECT_EQ(Item(49), "1800 MHz");
  for (uint32_t absent : {6u, 21u, 123u, 55u}) {
    EXPECT_FALSE(Item(absent).has_value()) << absent;
  }
  EXPECT_EQ(Item(80), "8 GB");  // no memory array record: the other arrays' list
}

TEST_F(SystemInfoTest, BatterySerialAndManufactureDate) {
  Smbios({{22, 0x1A, {{0x10, {42, 2}}, {0x12, {0x4E21, 2}}}, {}}});
  Boot();
  // The date packs years since 1980 in bits 15 to 9, the month in bits 8 to 5 and the day below.
  // 0x4E21 gives 39, 1 and 1, hence 2019/01/01. The serial number is padded to five digits.
  EXPECT_EQ(Item(28), "00042 2019/01/01");
}

struct SplitCase {
  const char* name;
  size_t length;
  uint8_t flag;  // SetupMemFlags byte 0
};

TEST_F(SystemInfoTest, LongAssetTrackingNumbersSpanTwoLines) {
  Smbios({});
  // The lengths lie on either side of the 50-character line. Both cases run on one fixture, so the
  // flag must be 0 in the second boot after being 1 in the first.
  for (const SplitCase& c : {SplitCase{"FiftyOne", 51, 1}, SplitCase{"Fifty", 50, 0}}) {
    SCOPED_TRACE(c.name);
    std::u16string tag;
    for (size_t i = 0; i < c.length; ++i) {
      tag += static_cast<char16_t>(u'A' + i % 26);
    }
    SetVariable(u"ZK_TAGS", gZkVendorVariableGuid, kNvBsRt, Ucs2(tag, 324));
    Boot();
    EXPECT_EQ(Item(12), std::string(tag.begin(), tag.end()));
    EXPECT_EQ(Vendor(u"SetupMemFlags")[0], c.flag);
    if (c.flag == 1) {
      // The sink gets the whole tag, while the page strings get the halves: 26 characters and the
      // remaining 25.
      EXPECT_EQ(PageString(943), std::string(tag.begin(), tag.begin() + 26));
      EXPECT_EQ(PageString(944), std::string(tag.begin() + 26, tag.end()));
    }
  }
}

TEST_F(SystemInfoTest, FeatureByteLines) {
  Smbios({});
  std::u16string feature;
  for (size_t i = 0; i < 101; ++i) {
    feature += static_cast<char16_t>(u'a' + i % 26);
  }
  SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, kNvBsRt, Ucs2(feature, 500));
  Boot();
  EXPECT_EQ(Item(15), std::string(feature.begin(), feature.end()));
  // Byte 1 holds the number of lines; 101 characters take three, split 34, 34 and 33.
  EXPECT_EQ(Vendor(u"SetupMemFlags")[1], 3);
  EXPECT_EQ(PageString(1023), std::string(feature.begin(), feature.begin() + 34));
  EXPECT_EQ(PageString(1024), std::string(feature.begin() + 34, feature.begin() + 68));
  EXPECT_EQ(PageString(1025), std::string(feature.begin() + 68, feature.end()));
}

TEST_F(SystemInfoTest, AFeatureByteFillingItsVarstoreIsReadWithinIt) {
  Smbios({});
  SetVariable(u"FactoryConfig", gZkFactoryVariableGuid, kNvBsRt, Bytes(500, 'q'));  // no terminator
  SetVariable(u"BuildId", gZkFactoryVariableGuid, kNvBsRt, Bytes(112, 'b'));
  Boot();
  EXPECT_EQ(Item(15)->size(), 250u * 3);  // 250 characters U+7171, three bytes each in UTF-8
  // The 500 bytes are 250 characters, which fill exactly five lines of 50.
  EXPECT_EQ(Vendor(u"SetupMemFlags")[1], 5);
  EXPECT_EQ(Item(20)->size(), 56u * 3);
}

TEST_F(SystemInfoTest, DatesAndIdentities) {
  Smbios({});
  // Eight ASCII digits, year first and without a terminator; the item shows them as
  // month/day/year.
  SetVariable(u"BornOnDate", gZkBornOnDateVariableGuid, kNvBsRt, Bytes{'2', '0', '2', '3', '0', '6', '1', '5'});
  Bytes mud(430, 0);
  for (size_t i = 0; i < 16; ++i) {
    // The identity is the last 16 bytes of the 430, from offset 414.
    mud[414 + i] = static_cast<uint8_t>(0x10 + i);
  }
  SetVariable(u"ZK_MUD", gZkFactoryVariableGuid, kNvBsRt, mud);
  SetVariable(u"E83D2AA9", gZkFactoryVariableGuid, kNvBsRt, Bytes(16, 0xAB));
  Boot();
  EXPECT_EQ(Item(41), "06/15/2023");
  EXPECT_EQ(Item(8), "101112131415161718191A1B1C1D1E1F");
  // The same 16 bytes printed as a GUID: its first three fields are little-endian, so 10 11 12 13
  // reads 13121110. Item 8 keeps the byte order of the data.
  EXPECT_EQ(Item(128), "13121110-1514-1716-1819-1A1B1C1D1E1F");
  EXPECT_EQ(Item(129), "ABABABABABABABABABABABABABABABAB");
  EXPECT_EQ(Vendor(u"SetupMemFlags")[5], 1);
  // The first-boot date is stored once, from the clock.
  auto installed = Variable(u"BiosInstallDate", gZkVendorVariableGuid);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->data.size(), 16u);
  EXPECT_EQ(installed->attributes, kNvBsRt);
  ASSERT_TRUE(Item(42).has_value());
}

TEST_F(SystemInfoTest, VariablesOfOtherSizesThanTheirLayoutAreSkipped) {
  Smbios({});
  SetVariable(u"BornOnDate", gZkBornOnDateVariableGuid, kNvBsRt, Bytes{'2', '0', '2', '3', '0', '6', '1'});
  SetVariable(u"ZK_MUD", gZkFactoryVariableGuid, kNvBsRt, Bytes(400, 0x11));
  // The size is right here, but an identity of all 0xFF bytes counts as not set.
  SetVariable(u"E83D2AA9", gZkFactoryVariableGuid, kNvBsRt, Bytes(16, 0xFF));
  SetVariable(u"BiosInstallDate", gZkVendorVariableGuid, kNvBsRt, Bytes(8, 0x07));
  Boot();
  // A date of the wrong size still sends its item, with zeros for digits, unlike the identities
  // below, which are not sent.
  EXPECT_EQ(Item(41), "00/00/0000");
  for (uint32_t absent : {8u, 128u, 129u, 42u}) {
    EXPECT_FALSE(Item(absent).has_value()) << absent;
  }
  EXPECT_EQ(Vendor(u"BiosInstallDate"), Bytes(8, 0x07));  // never overwritten
  EXPECT_EQ(Vendor(u"SetupMemFlags")[5], 0);
}

TEST_F(SystemInfoTest, NothingWithoutTheSinkOrSmbios) {
  RemoveService("system-info-sink");
  Boot();
  EXPECT_TRUE(Calls("system-info-sink").empty());
  // With neither service present the driver also leaves its own variables unwritten, so a boot
  // without the fill has no lasting effect on them.
  EXPECT_FALSE(Variable(u"ZkCpuFlags", gZkVendorVariableGuid).has_value());
  EXPECT_FALSE(Variable(u"BiosInstallDate", gZkVendorVariableGuid).has_value());
}

}  // namespace
}  // namespace zk::setup
