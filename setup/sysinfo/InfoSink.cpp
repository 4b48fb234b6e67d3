/*
 * Passes item texts to the information sink and, for texts too long for one line, rewrites the HII
 * strings of the separate lines. SendLongText and SendFeatureByte go on only after the sink
 * accepts the whole text; they then set the pieces and record the layout in SetupMemFlags. A
 * missing sink is reported as EFI_NOT_FOUND, so neither strings nor flags change.
 */
#include "setup/sysinfo/InfoSink.h"

#include "platform/lib/Globals.h"
#include "platform/lib/HiiLib.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Strings.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/entry/LookupProtocols.h"
#include "setup/entry/SetupDriver.h"
#include "setup/sysinfo/InfoFormats.h"

namespace zk::setup {
namespace {

constexpr UINTN kMemFlagsSize = 6;
constexpr UINTN kLongTextCharacters = 50;
constexpr UINT32 kFeatureByteItem = 15;
constexpr UINTN kMaxFeatureLines = 5;  // items 15 to 19
constexpr UINTN kMaxText = 255;

void SetPiece(UINT32 item, const CHAR16* text, UINTN start, UINTN count) {
  CHAR16 piece[kMaxText + 1];
  // The cap keeps the copy and its terminator inside the 256-character buffer.
  if (count > kMaxText) {
    count = kMaxText;
  }
  CopyMem(piece, text + start, count * sizeof(CHAR16));
  piece[count] = 0;
  SetItemString(item, piece);
}

}  // namespace

EFI_STATUS SendInfo(SystemInfoSinkProtocol* sink, UINT32 item, const CHAR16* text) {
  return sink == nullptr ? EFI_NOT_FOUND : sink->SetInfoString(item, text);
}

void SetItemString(UINT32 item, const CHAR16* text) {
  EFI_HII_HANDLE handle = nullptr;
  EFI_STRING_ID id = 0;
  // Without the HII string protocol or a known item there is no string to set, and the call
  // quietly does nothing.
  if (gSetup.hiiString == nullptr || EFI_ERROR(LookupInfoItem(item, &handle, &id))) {
    return;
  }
  HiiSetString(gSetup.hiiString, handle, id, text, nullptr);
}

void SetMemoryFlag(UINTN index, UINT8 value) {
  PoolPtr<UINT8> flags;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (index >= kMemFlagsSize ||
      EFI_ERROR(ReadVariable(u"SetupMemFlags", gZkVendorVariableGuid, &flags, &size, &attributes)) ||
      size < kMemFlagsSize) {
    return;
  }
  flags[index] = value;
  // Writes back the size that was read, so bytes beyond the first six survive.
  gRT->SetVariable(u"SetupMemFlags", &gZkVendorVariableGuid, attributes, size, flags.Get());
}

void SendLongText(SystemInfoSinkProtocol* sink, UINT32 first, UINT32 second, const CHAR16* text) {
  if (EFI_ERROR(SendInfo(sink, first, text))) {
    return;
  }
  const UINTN length = StrLen(text);
  const bool split = length > kLongTextCharacters;
  if (split) {
    // The first line takes the odd character: 51 characters split into 26 and 25, while 50 stay on
    // one line with flag 0.
    const UINTN head = (length + 1) / 2;
    SetPiece(first, text, 0, head);
    SetPiece(second, text, head, length - head);
  }
  SetMemoryFlag(0, split ? 1 : 0);
}

void SendFeatureByte(SystemInfoSinkProtocol* sink, const CHAR16* text) {
  if (EFI_ERROR(SendInfo(sink, kFeatureByteItem, text))) {
    return;
  }
  const UINTN length = StrLen(text);
  UINTN lines = FeatureByteLineCount(length);
  if (lines > kMaxFeatureLines) {
    lines = kMaxFeatureLines;  // 250 characters fill five lines of 50
  }
  // A single line skips the loop and sets no string here, but the flag below still gets 1.
  for (UINTN k = 0; lines > 1 && k < lines; ++k) {
    UINTN start = 0, count = 0;
    FeatureByteLine(length, lines, k, &start, &count);
    // Line k belongs to item 15 + k, so the cap of five lines keeps the items within 15 to 19.
    SetPiece(kFeatureByteItem + static_cast<UINT32>(k), text, start, count);
  }
  SetMemoryFlag(1, static_cast<UINT8>(lines));
}

}  // namespace zk::setup
