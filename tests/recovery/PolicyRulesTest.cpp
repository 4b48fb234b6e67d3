// The policy decided from stored bytes, over the edges of each variable's content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/core/PolicyRules.h"

namespace zk::recovery {
namespace {

using Bytes = std::vector<UINT8>;

// Tests the rules that turn stored bytes into policy answers, without a machine or variable
// services. Each rule takes a pointer with a size, or device paths, and the tables place their
// input on both sides of each limit. FactoryConfig and WithCodeAt build the 500-byte feature code
// block, while Path and AsPath build device paths from short node lists.
TEST(PolicyRules, PendingTriggerNeedsOneByteOfOneToFour) {
  struct Case {
    Bytes data;
    bool pending;
  } cases[] = {
      {{1}, true}, {{4}, true}, {{0}, false}, {{5}, false}, {{255}, false}, {{2, 0}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    // A value no valid trigger has, so that a write for a refused trigger would be noticed.
    UINT8 type = 0xEE;
    EXPECT_EQ(PendingTriggerFromData(c.data.data(), c.data.size(), &type), c.pending);
    EXPECT_EQ(type, c.pending ? c.data[0] : 0xEE) << "type is written only for a pending trigger";
  }
  const UINT8 three = 3;
  // The type is optional; a caller may ask only whether a trigger is pending.
  EXPECT_TRUE(PendingTriggerFromData(&three, 1, nullptr));
}

// A 500-byte FactoryConfig of feature codes, "qV" placed at a character index.
Bytes FactoryConfig(const std::u16string& codes, size_t size = 500) {
  Bytes data(size, 0);
  // Each character takes two bytes, lowest first, and is written only if both fit. With a size of
  // 499, character 249 would need bytes 498 and 499 and is left out.
  for (size_t i = 0; i < codes.size() && 2 * i + 1 < size; ++i) {
    data[2 * i] = static_cast<UINT8>(codes[i]);
    data[2 * i + 1] = static_cast<UINT8>(codes[i] >> 8);
  }
  return data;
}

std::u16string WithCodeAt(size_t index, std::u16string code = u"qV") {
  // 250 characters fill the 500 bytes exactly. The filler is nonzero because a zero character ends
  // the scan.
  std::u16string text(250, u'x');
  text.replace(index, code.size(), code);
  return text;
}

TEST(PolicyRules, FactoryFeatureCodeScan) {
  // The scan looks at character pairs that start at an even index, up to (244,245). A code at
  // index 1 is split over the pairs (0,1) and (2,3) and isn't found. In the rows with a zero
  // character, valid codes follow at index 2 and 4, but the scan has already stopped at pair
  // (0,1). U+0171 has the low byte of 'q', so comparing only low bytes would wrongly match.
  struct Case {
    const char* name;
    Bytes data;
    bool found;
  } cases[] = {
      {"first pair", FactoryConfig(WithCodeAt(0)), true},
      {"last scanned pair (244,245)", FactoryConfig(WithCodeAt(244)), true},
      {"pair (246,247) is never examined", FactoryConfig(WithCodeAt(246)), false},
      {"odd index (1,2)", FactoryConfig(WithCodeAt(1)), false},
      {"odd index (243,244)", FactoryConfig(WithCodeAt(243)), false},
      {"lower-case v", FactoryConfig(WithCodeAt(10, u"qv")), false},
      {"499 bytes", FactoryConfig(WithCodeAt(0), 499), false},
      {"501 bytes", FactoryConfig(WithCodeAt(0), 501), false},
      {"first character zero", FactoryConfig(std::u16string(u"\0xqV", 4) + WithCodeAt(4).substr(4)), false},
      {"second character zero", FactoryConfig(std::u16string(u"x\0qV", 4) + WithCodeAt(4).substr(4)), false},
      {"wide characters compared whole", FactoryConfig(WithCodeAt(2, u"\u0171V")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FactoryFeatureFromData(c.data.data(), c.data.size()), c.found);
  }
}

TEST(PolicyRules, FactoryModeFlagIsByte24WithinTheStoredSize) {
  Bytes flags(26, 0);
  EXPECT_FALSE(FactoryModeFromFlags(flags.data(), flags.size()));
  flags[24] = 1;
  EXPECT_TRUE(FactoryModeFromFlags(flags.data(), flags.size()));
  // 25 bytes are the least that contain byte 24.
  EXPECT_TRUE(FactoryModeFromFlags(flags.data(), 25));
  // A short variable: byte 24 lies beyond it and is not read.
  EXPECT_FALSE(FactoryModeFromFlags(flags.data(), 24));
  EXPECT_FALSE(FactoryModeFromFlags(nullptr, 0));
}

TEST(PolicyRules, CprRecordKeepsItsStoredBytesAndCountsTheMissingOnesAsZero) {
  // The fifth byte has no place in the four-byte record and must be dropped.
  const Bytes stored = {1, 1, 1, 1, 7};
  struct Case {
    UINTN size;
    Bytes expected;
  } cases[] = {{5, {1, 1, 1, 1}}, {4, {1, 1, 1, 1}}, {3, {1, 1, 1, 0}}, {2, {1, 1, 0, 0}}, {1, {1, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CprRecord cpr{};
    ASSERT_TRUE(CprFromData(stored.data(), c.size, &cpr));
    const auto* bytes = reinterpret_cast<const UINT8*>(&cpr);
    EXPECT_EQ(Bytes(bytes, bytes + sizeof cpr), c.expected);
  }
  CprRecord cpr{};
  // With no stored bytes there is no record at all, which differs from a record of zeros.
  EXPECT_FALSE(CprFromData(stored.data(), 0, &cpr));
  EXPECT_FALSE(CprFromData(nullptr, 4, &cpr));
}

// Device paths as bytes: nodes of (type, subtype, payload), then the end node.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes& payload : nodes) {
    // The stored length covers the four header bytes as well as the payload. A list of 4 bytes
    // such as pci14 gives 6, written as 01 01 06 00 00 14.
    const size_t length = payload.size() + 2;  // payload starts with type and subtype
    path.push_back(payload[0]);
    path.push_back(payload[1]);
    path.push_back(static_cast<UINT8>(length));
    path.push_back(static_cast<UINT8>(length >> 8));
    path.insert(path.end(), payload.begin() + 2, payload.end());
  }
  path.insert(path.end(), {0x7F, 0xFF, 4, 0});
  return path;
}

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& b) {
  // The result points into the vector and is valid only while that vector lives unchanged.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

TEST(PolicyRules, DevicePathPrefix) {
  const Bytes pciRoot = {0x02, 0x01, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  const Bytes pci14 = {0x01, 0x01, 0x00, 0x14};
  // Differs from pci14 in its last byte only, so the comparison has to reach the end of the node.
  const Bytes pci15 = {0x01, 0x01, 0x00, 0x15};
  const Bytes usb = {0x03, 0x05, 0x02, 0x00};
  const Bytes device = Path({pciRoot, pci14});
  const Bytes volume = Path({pciRoot, pci14, usb});
  const Bytes other = Path({pciRoot, pci15, usb});
  const Bytes endOnly = Path({});
  Bytes malformed = device;
  // Byte 2 is the low length byte of the first node. A length below the four header bytes can't be
  // stepped over, so the path has to be refused.
  malformed[2] = 2;  // a node shorter than its header

  // The end node of the first path doesn't take part, since the second goes on with a USB node at
  // that place.
  EXPECT_TRUE(IsDevicePathBytePrefix(AsPath(device), AsPath(volume)));
  EXPECT_TRUE(IsDevicePathBytePrefix(AsPath(device), AsPath(device)));
  EXPECT_FALSE(IsDevicePathBytePrefix(AsPath(volume), AsPath(device))) << "longer than the second";
  EXPECT_FALSE(IsDevicePathBytePrefix(AsPath(device), AsPath(other)));
  // A path with nothing before its end node is a prefix of any valid path.
  EXPECT_TRUE(IsDevicePathBytePrefix(AsPath(endOnly), AsPath(other)));
  EXPECT_FALSE(IsDevicePathBytePrefix(AsPath(malformed), AsPath(volume)));
  EXPECT_FALSE(IsDevicePathBytePrefix(nullptr, AsPath(volume)));
  EXPECT_FALSE(IsDevicePathBytePrefix(AsPath(device), nullptr));
}

}  // namespace
}  // namespace zk::recovery
