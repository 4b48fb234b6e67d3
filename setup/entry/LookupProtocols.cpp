/*
 * Tells other drivers where setup data lives in the HII database: the handle of a form set by its
 * GUID, and the handle and string ID behind a numbered information item. The first lookup scans
 * the records in gSetup; the second goes from the item table to a form-set GUID and asks the HII
 * database for matching package lists. Both read gSetup when called, so their answers follow what
 * has been located and registered by then.
 */
#include "setup/entry/LookupProtocols.h"

#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "setup/entry/SetupDriver.h"
#include "setup/forms/FormSets.h"

namespace zk::setup {
namespace {

// Form sets of the item table by their index in the form-set table; kNoFormSet matches every
// package list.
constexpr UINT8 kAdvanced = 1;
constexpr UINT8 kSecurity = 2;
constexpr UINT8 kMain = 3;
constexpr UINT8 kNoFormSet = 0xFF;

// formSet is an index into kFormSets or kNoFormSet, so the constants above must follow that
// table's order; {88, kAdvanced, 754} means string 754 in the package list of kFormSets[1].
struct InfoItem {
  UINT8 item;
  UINT8 formSet;
  EFI_STRING_ID string;
};

// Searched in this order; each item occurs once.
constexpr InfoItem kInfoItems[] = {
    {1, kMain, 937}, {2, kMain, 987}, {3, kMain, 909}, {4, kMain, 938}, {5, kMain, 921}, {6, kMain, 919},
    {7, kMain, 923}, {8, kMain, 939}, {9, kMain, 917}, {10, kMain, 941}, {11, kMain, 942}, {12, kMain, 943},
    {13, kMain, 944}, {47, kMain, 928}, {48, kMain, 929}, {45, kMain, 1034}, {46, kMain, 1035}, {49, kMain, 931},
    {50, kMain, 932}, {53, kMain, 1037}, {54, kMain, 1038}, {51, kMain, 1040}, {52, kMain, 1041},
    {55, kMain, 1043}, {14, kMain, 936}, {15, kMain, 1023}, {16, kMain, 1024}, {17, kMain, 1025},
    {18, kMain, 1026}, {19, kMain, 1027}, {20, kMain, 911}, {21, kMain, 913}, {22, kMain, 915}, {24, kMain, 945},
    {25, kMain, 946}, {26, kMain, 947}, {27, kMain, 925}, {28, kMain, 949}, {29, kMain, 951}, {30, kMain, 952},
    {31, kMain, 953}, {32, kMain, 954}, {33, kMain, 955}, {56, kMain, 991}, {57, kMain, 993}, {58, kMain, 995},
    {59, kMain, 997}, {60, kMain, 999}, {61, kMain, 1001}, {62, kMain, 1003}, {63, kMain, 1005}, {64, kMain, 1007},
    {65, kMain, 1009}, {66, kMain, 1011}, {67, kMain, 1013}, {68, kMain, 1015}, {69, kMain, 1017},
    {70, kMain, 1019}, {71, kMain, 1021}, {72, kMain, 990}, {73, kMain, 992}, {74, kMain, 994}, {75, kMain, 996},
    {76, kMain, 998}, {77, kMain, 1000}, {78, kMain, 1002}, {79, kMain, 1004}, {80, kMain, 1006},
    {81, kMain, 1008}, {82, kMain, 1010}, {83, kMain, 1012}, {84, kMain, 1014}, {85, kMain, 1016},
    {86, kMain, 1018}, {87, kMain, 1020}, {34, kMain, 1058}, {35, kMain, 1060}, {36, kMain, 1045},
    {37, kMain, 1047}, {38, kMain, 1049}, {39, kMain, 1051}, {40, kMain, 1053}, {41, kMain, 927},
    {110, kMain, 1289}, {42, kMain, 985}, {103, kMain, 865}, {104, kMain, 866}, {105, kMain, 867},
    {106, kMain, 868}, {107, kMain, 869}, {108, kMain, 870}, {43, kMain, 981}, {44, kMain, 983},
    {111, kMain, 1080}, {112, kMain, 964}, {113, kMain, 962}, {123, kMain, 934}, {124, kMain, 935},
    {125, kMain, 1055}, {128, kMain, 940}, {129, kMain, 1088}, {88, kAdvanced, 754}, {89, kAdvanced, 755},
    {90, kAdvanced, 756}, {91, kAdvanced, 757}, {92, kAdvanced, 758}, {93, kAdvanced, 759}, {94, kAdvanced, 760},
    {95, kAdvanced, 761}, {96, kAdvanced, 762}, {97, kAdvanced, 763}, {98, kAdvanced, 764}, {99, kAdvanced, 765},
    {100, kAdvanced, 766}, {101, kAdvanced, 767}, {102, kAdvanced, 768}, {126, kAdvanced, 769},
    {114, kAdvanced, 699}, {115, kAdvanced, 700}, {116, kAdvanced, 701}, {117, kAdvanced, 703},
    {118, kAdvanced, 704}, {119, kAdvanced, 705}, {120, kAdvanced, 706}, {121, kAdvanced, 708},
    {122, kAdvanced, 707}, {130, kAdvanced, 710}, {131, kAdvanced, 711}, {109, kSecurity, 1175},
    {0, kSecurity, 1261}, {127, kSecurity, 904}, {23, kNoFormSet, 152},
};
// Breaks the build when a row is lost or added by accident. It does not notice a duplicate item;
// the search would then use the first.
static_assert(CountOf(kInfoItems) == 132);

// The protocol database keeps pointers to these structures, so they need static storage.
FormSetHandleProtocol gFormSetHandleProtocol = {GetFormSetHiiHandle};
InfoItemLookupProtocol gInfoItemLookupProtocol = {LookupInfoItem};

}  // namespace

EFI_HII_HANDLE EFIAPI GetFormSetHiiHandle(const EFI_GUID* FormSetGuid) {
  // Without records or a GUID the answer is null, the same as for an unknown GUID, so a caller
  // cannot tell these cases apart.
  if (FormSetGuid == nullptr || gSetup.records == nullptr) {
    return nullptr;
  }
  for (UINTN i = 0; i < kFormSetCount; ++i) {
    if (CompareMem(&gSetup.records[i].FormSetGuid, FormSetGuid, sizeof(EFI_GUID)) == 0) {
      return gSetup.records[i].HiiHandle;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI LookupInfoItem(UINT32 ItemId, EFI_HII_HANDLE* HiiHandle, EFI_STRING_ID* StringId) {
  if (HiiHandle == nullptr || StringId == nullptr || ItemId > INFO_ITEM_MAX_ID) {
    return EFI_INVALID_PARAMETER;
  }
  const InfoItem* row = nullptr;
  for (const InfoItem& candidate : kInfoItems) {
    if (candidate.item == ItemId) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr || gSetup.hiiDatabase == nullptr) {
    return EFI_NOT_FOUND;
  }
  // kNoFormSet has to be caught before the indexing, since 0xFF lies far beyond the four entries
  // of kFormSets. Item 23 takes this path and searches with a null GUID.
  const EFI_GUID* guid = row->formSet == kNoFormSet ? nullptr : kFormSets[row->formSet].guid;
  PoolPtr<EFI_HII_HANDLE> handles(HiiGetHiiHandles(gSetup.hiiDatabase, guid));
  // No match can show up as a null list or as a list that starts with its null terminator. The
  // outputs are written only after this test, so a failed call leaves them untouched.
  if (!handles || handles[0] == nullptr) {
    return EFI_NOT_FOUND;
  }
  *HiiHandle = handles[0];
  *StringId = row->string;
  return EFI_SUCCESS;
}

EFI_STATUS InstallLookupProtocols() {
  // A null handle asks the boot service for a new one. Either both interfaces go on it or, on an
  // error, neither.
  EFI_HANDLE handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &gFormSetHandleProtocolGuid, &gFormSetHandleProtocol,
                                                &gInfoItemLookupProtocolGuid, &gInfoItemLookupProtocol, nullptr);
}

}  // namespace zk::setup
