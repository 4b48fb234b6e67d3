// The varstore walk of saving custom defaults over package lists that other drivers registered:
// a valid list, then one length broken a row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"
#include "setup/callbacks/FormVarstoreWalk.h"

namespace zk::setup {
namespace {

using Bytes = std::vector<uint8_t>;

// An opcode's length counts its own two header bytes. The top bit of that byte is the scope flag
// in IFR, so a body has to stay within 125 bytes to keep the flag clear.
Bytes Op(uint8_t code, Bytes body) {
  Bytes op = {code, static_cast<uint8_t>(body.size() + 2)};
  op.insert(op.end(), body.begin(), body.end());
  return op;
}
// The body is GUID, id, size with the low byte first, then the name and its NUL. The GUID is one
// byte repeated 16 times, so its first byte is enough to tell varstores apart; the id is 1 in
// each.
Bytes Varstore(uint8_t guidByte, uint16_t size, const std::string& name) {
  Bytes body(16, guidByte);
  body.push_back(0x01);  // varstore id
  body.push_back(0x00);
  body.push_back(static_cast<uint8_t>(size));
  body.push_back(static_cast<uint8_t>(size >> 8));
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0);
  return Op(EFI_IFR_VARSTORE_OP, body);
}
// The header is a 24-bit length, low byte first, and the type; the length includes these 4 bytes.
Bytes Package(uint8_t type, const Bytes& body) {
  const uint32_t length = static_cast<uint32_t>(body.size() + 4);
  Bytes p = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16), type};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
// The list header is 16 bytes of GUID and a 4-byte length, so the first package starts at offset
// 20, where the tests below patch it. The length is filled in last because it covers the header,
// the packages and the end package.
Bytes List(const std::vector<Bytes>& packages) {
  Bytes list(20, 0xAA);
  for (const Bytes& p : packages) {
    list.insert(list.end(), p.begin(), p.end());
  }
  const Bytes end = Package(EFI_HII_PACKAGE_END, {});
  list.insert(list.end(), end.begin(), end.end());
  const uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + 16, &length, 4);
  return list;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Renders each varstore as name/size/first GUID byte, as in "First/6/2", and checks that the
// returned count equals the number of callbacks. The lambda captures nothing, so the vector
// reaches it through the context pointer.
std::vector<std::string> Walk(const Bytes& list) {
  std::vector<std::string> seen;
  const UINTN count = WalkFormVarstores(
      list.data(), list.size(),
      [](const FormVarstore& v, void* context) {
        auto* out = static_cast<std::vector<std::string>*>(context);
        uint8_t guid[16];
        std::memcpy(guid, v.guid, 16);
        out->push_back(std::string(v.name) + "/" + std::to_string(v.size) + "/" + std::to_string(guid[0]));
      },
      &seen);
  EXPECT_EQ(count, seen.size());
  return seen;
}

const Bytes kFormSet = Op(EFI_IFR_FORM_SET_OP, Bytes(22, 0));
const Bytes kEnd = Op(0x29, {});

// The strings package and the forms package without a FORM_SET are skipped, and the opcode between
// the two varstores is stepped over. The same forms package comes twice, but its varstores are
// reported once.
TEST(FormVarstoreWalkTest, FromTheFirstFormSetOfTheFirstFormsPackageThatHasOne) {
  const Bytes before = Varstore(1, 4, "Before");  // ahead of the FORM_SET: not walked
  const Bytes forms = Concat({before, kFormSet, Varstore(2, 6, "ZK_BootOptions"), Op(0x01, Bytes(10, 0)),
                              Varstore(3, 1, "Other"), kEnd});
  const Bytes noFormSet = Concat({Varstore(9, 2, "Orphan")});
  EXPECT_EQ(Walk(List({Package(EFI_HII_PACKAGE_STRINGS, Bytes(8, 0)), Package(EFI_HII_PACKAGE_FORMS, noFormSet),
                       Package(EFI_HII_PACKAGE_FORMS, forms), Package(EFI_HII_PACKAGE_FORMS, forms)})),
            (std::vector<std::string>{"ZK_BootOptions/6/2", "Other/1/3"}));
}

// A broken opcode ends the walk but keeps what was already reported, so "First" remains. A broken
// package or list length yields nothing.
TEST(FormVarstoreWalkTest, ABrokenLengthEndsTheWalkThere) {
  const Bytes good = Varstore(2, 6, "First");
  Bytes zeroLength = Varstore(3, 1, "Second");
  zeroLength[1] = 0;
  Bytes pastTheEnd = Varstore(3, 1, "Second");
  // The true length is 29 and the opcode claims 30. Its row puts it last, with no end opcode
  // behind it, so that the extra byte lies outside the package.
  pastTheEnd[1] = static_cast<uint8_t>(pastTheEnd.size() + 1);
  Bytes unterminated = Varstore(3, 1, "Second");
  unterminated.back() = 'x';
  struct Row {
    const char* what;
    Bytes list;
    std::vector<std::string> expected;
  };
  const Bytes forms = Concat({kFormSet, good, Varstore(3, 1, "Second"), kEnd});
  Bytes packagePastTheEnd = List({Package(EFI_HII_PACKAGE_FORMS, forms)});
  // The opcodes take 24 + 28 + 29 + 2 = 83 bytes, so the package is 87 long and now claims 100.
  // From offset 20 the 111-byte list has only 91 left.
  packagePastTheEnd[20] = static_cast<uint8_t>(forms.size() + 4 + 13);  // longer than the list
  Bytes packageOfZero = List({Package(EFI_HII_PACKAGE_FORMS, forms)});
  // All three length bytes are cleared; the type at offset 23 stays, so it is still a forms
  // package.
  packageOfZero[20] = packageOfZero[21] = packageOfZero[22] = 0;
  Bytes listTooLong = List({Package(EFI_HII_PACKAGE_FORMS, forms)});
  listTooLong.resize(listTooLong.size() - 10);  // the header still claims the full length
  const std::vector<Row> rows = {
      {"valid", List({Package(EFI_HII_PACKAGE_FORMS, forms)}), {"First/6/2", "Second/1/3"}},
      {"opcode of length 0", List({Package(EFI_HII_PACKAGE_FORMS, Concat({kFormSet, good, zeroLength, kEnd}))}),
       {"First/6/2"}},
      {"opcode one past the package", List({Package(EFI_HII_PACKAGE_FORMS, Concat({kFormSet, good, pastTheEnd}))}),
       {"First/6/2"}},
      {"name without its NUL", List({Package(EFI_HII_PACKAGE_FORMS, Concat({kFormSet, good, unterminated, kEnd}))}),
       {"First/6/2"}},
      {"package longer than the list", packagePastTheEnd, {}},
      {"package of length 0", packageOfZero, {}},
      {"list cut short", listTooLong, {}},
      {"list length shorter than its header", [&] {
         Bytes b = List({Package(EFI_HII_PACKAGE_FORMS, forms)});
         b[16] = 3;
         b[17] = b[18] = b[19] = 0;
         return b;
       }(),
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Walk(row.list), row.expected);
  }
}

}  // namespace
}  // namespace zk::setup
