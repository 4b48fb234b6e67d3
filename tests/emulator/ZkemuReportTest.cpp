// What the zkemu report shows of variable data: readable views, and never a secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "emulator/cli/BootReport.h"
#include "emulator/core/Digest.h"
#include "emulator/core/StatusText.h"
#include "emulator/vars/VariableDecoder.h"

namespace zkemu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<uint8_t> Ucs2(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

StoredVariable Var(const std::u16string& name, std::vector<uint8_t> data) { return {name, {}, 7, std::move(data)}; }

TEST(ZkemuReportTest, ViewsDataAsTextOrHex) {
  EXPECT_EQ(VariableView(Var(u"Lang", {'e', 'n', '-', 'U', 'S', 0})), "\"en-US\"");
  EXPECT_EQ(VariableView(Var(u"Desc", Ucs2(u"Zk Lazarine"))), "u\"Zk Lazarine\"");
  EXPECT_EQ(VariableView(Var(u"Flag", {0x01})), "01");
  EXPECT_EQ(VariableView(Var(u"Blob", std::vector<uint8_t>(20, 0xAB))),
            "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ...");
}

TEST(ZkemuReportTest, SecretsNeverShow) {
  EXPECT_EQ(VariableView(Var(u"OsRecoveryPassword", {'h', 'u', 'n', 't', 'e', 'r', '2', 0})), "(secret, 8 bytes)");
  EXPECT_EQ(VariableView(Var(u"OsRecoveryUsername", {'a', 'd', 'm', 'i', 'n', 0})), "(secret, 6 bytes)");

  const std::string url = VariableView(Var(u"OsRecoveryOSImageSrc", Ucs2(u"https://admin:hunter2@srv.example/r/")));
  EXPECT_EQ(url, "u\"https://***@srv.example/r/\"");
  // Plain URLs and text with several URLs keep everything but the credentials.
  EXPECT_EQ(MaskUrlCredentials("http://srv/x"), "http://srv/x");
  EXPECT_EQ(MaskUrlCredentials("a ftp://u:p@h/1 b https://h2/2?x=y@z"), "a ftp://***@h/1 b https://h2/2?x=y@z");

  std::vector<uint8_t> key(256);
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(i);
  const std::string view = VariableView(Var(u"OsRecoveryImageSign", key));
  EXPECT_EQ(view, "key SHA-256 " + Sha256Hex(key.data(), key.size()));
  EXPECT_THAT(view, Not(HasSubstr("00 01 02")));
}

TEST(ZkemuReportTest, FingerprintIsSha256) {
  // FIPS 180-2 test vectors, one of them spanning two blocks.
  const std::string abc = "abc";
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(two.data()), two.size()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ZkemuReportTest, StatusNames) {
  EXPECT_EQ(StatusText(0), "EFI_SUCCESS");
  EXPECT_EQ(StatusText(0x800000000000000EULL), "EFI_NOT_FOUND");
  EXPECT_EQ(StatusText(0xC300000000000008ULL), "ErrBadFileHash");
  EXPECT_EQ(StatusText(0xC300000000000099ULL), "0xC300000000000099");
}

}  // namespace
}  // namespace zkemu
