// Layout facts that static_asserts cannot see: the byte order of GUIDs and fields in memory,
// and where the compiler puts bit-fields. Sizes and offsets are checked at compile time in
// the headers themselves.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/vendor/CallbackDispatchProtocol.h"
#include "platform/vendor/RecoveryNotifyHandler.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "platform/vendor/VendorGuids.h"

namespace {

template <typename T>
std::vector<UINT8> BytesOf(const T& value) {
  std::vector<UINT8> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// "{AABBCCDD-EEFF-...}" to its 16 bytes as the textual form puts them in memory: the first
// three groups little-endian, the last two as written.
std::vector<UINT8> GuidTextToBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += c;
    }
  }
  std::vector<UINT8> raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<UINT8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
          raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

struct GuidCase {
  const char* name;
  const EFI_GUID& guid;
  const char* text;
};

TEST(LayoutTest, GuidsLieInMemoryAsTheirTextualForm) {
  const GuidCase cases[] = {
      {"file info", gEfiFileInfoGuid, "{09576E92-6D3F-11D2-8E39-00A0C969723B}"},
      {"notify handler", gRecoveryNotifyHandlerGuid, "{67511BA8-5A25-4BBA-AC59-F00FEB85DFFA}"},
      {"factory variables", gZkFactoryVariableGuid, "{20AB3EB1-3C8F-4A4C-B87E-372426066D97}"},
      {"ifr extension", gIfrExtensionGuid, "{0F0B1735-87A0-4193-B266-538C38AF48CE}"},
  };
  for (const GuidCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesOf(c.guid), GuidTextToBytes(c.text));
  }
}

// The handler reads these bytes at fixed offsets; fields are little-endian and unaligned.
TEST(LayoutTest, NotificationRecordFieldsSitAtTheirBytes) {
  NotificationRecord record;
  std::memset(&record, 0, sizeof(record));
  record.RequestData[0] = 0xA1;
  record.RequestData[31] = 0xA2;
  record.RequestType = 3;
  record.SourceKind = 0x04030201;
  record.ResetDemand = 0x55;
  record.MarkerAbsent = 1;

  const std::vector<UINT8> bytes = BytesOf(record);
  ASSERT_EQ(bytes.size(), 39u);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[31], 0xA2);
  EXPECT_EQ(bytes[32], 3);
  EXPECT_EQ((std::vector<UINT8>(bytes.begin() + 33, bytes.begin() + 37)), (std::vector<UINT8>{1, 2, 3, 4}));
  EXPECT_EQ(bytes[37], 0x55);
  EXPECT_EQ(bytes[38], 1);
}

TEST(LayoutTest, NotifyBufferStartsWithTheCommunicateHeader) {
  RecoveryNotifyBuffer buffer;
  std::memset(&buffer, 0, sizeof(buffer));
  buffer.HeaderGuid = gRecoveryNotifyHandlerGuid;
  buffer.MessageLength = RECOVERY_NOTIFY_MESSAGE_LENGTH;
  buffer.DataLength = 39;
  buffer.FunctionCode = NotifyAuthorize;
  buffer.Status = 0x800000000000000EULL;

  const std::vector<UINT8> bytes = BytesOf(buffer);
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(std::vector<UINT8>(bytes.begin(), bytes.begin() + 16), BytesOf(gRecoveryNotifyHandlerGuid));
  EXPECT_EQ(bytes[16], 24);
  EXPECT_EQ(bytes[32], 39);
  EXPECT_EQ(bytes[36], 5);
  EXPECT_EQ(bytes[40], 0x0E);
  EXPECT_EQ(bytes[47], 0x80);
}

// Question handlers of other drivers read the record by offset; the pointers are unaligned.
TEST(LayoutTest, CallbackRequestPacksThePointersUnaligned) {
  EFI_IFR_TYPE_VALUE value{};
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  CallbackRequest callback;
  std::memset(&callback, 0, sizeof(callback));
  callback.Action = EFI_BROWSER_ACTION_CHANGED;
  callback.QuestionId = 0x1007;
  callback.Type = EFI_IFR_TYPE_ACTION;
  callback.Value = &value;
  callback.ActionRequest = &request;

  const std::vector<UINT8> bytes = BytesOf(callback);
  UINT64 valueAt19 = 0;
  UINT64 requestAt27 = 0;
  std::memcpy(&valueAt19, bytes.data() + 19, 8);
  std::memcpy(&requestAt27, bytes.data() + 27, 8);
  EXPECT_EQ(bytes[8], EFI_BROWSER_ACTION_CHANGED);
  EXPECT_EQ(bytes[16], 0x07);
  EXPECT_EQ(bytes[17], 0x10);
  EXPECT_EQ(bytes[18], EFI_IFR_TYPE_ACTION);
  EXPECT_EQ(valueAt19, reinterpret_cast<UINT64>(&value));
  EXPECT_EQ(requestAt27, reinterpret_cast<UINT64>(&request));
}

TEST(LayoutTest, FactoryDataRequestKeepsKindDataAndStatusApart) {
  FactoryDataRequest request;
  std::memset(&request, 0, sizeof(request));
  request.Kind = FACTORY_DATA_WRITE_BUILD_ID;
  request.Data = 0x1122334455667788ULL;
  request.Status = 0x8000000000000002ULL;

  const std::vector<UINT8> bytes = BytesOf(request);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 1, bytes.begin() + 8), std::vector<UINT8>(7, 0));
  EXPECT_EQ(bytes[8], 0x88);
  EXPECT_EQ(bytes[15], 0x11);
  EXPECT_EQ(bytes[16], 0x02);
  EXPECT_EQ(bytes[23], 0x80);
}

// Bit-field placement is the compiler's choice; the formats fix it: the package length in
// the low 24 bits, the IFR scope bit in the top bit of the second byte.
TEST(LayoutTest, BitFieldsLandWhereTheFormatsPutThem) {
  EFI_HII_PACKAGE_HEADER package{};
  package.Length = 0x123456;
  package.Type = EFI_HII_PACKAGE_STRINGS;
  EXPECT_EQ(BytesOf(package), (std::vector<UINT8>{0x56, 0x34, 0x12, 0x04}));

  EFI_IFR_OP_HEADER op{};
  op.OpCode = EFI_IFR_FORM_SET_OP;
  op.Length = sizeof(EFI_IFR_FORM_SET) & 0x7F;
  op.Scope = 1;
  EXPECT_EQ(BytesOf(op), (std::vector<UINT8>{0x0E, 0x80 | 23}));

  const UINT8 raw[2] = {EFI_IFR_END_OP, 0x02};
  EFI_IFR_OP_HEADER parsed;
  std::memcpy(&parsed, raw, sizeof(parsed));
  EXPECT_EQ(parsed.Length, 2);
  EXPECT_EQ(parsed.Scope, 0);
}

}  // namespace
