/*
 * Walks the SMBIOS records once and shows each memory device on a numbered label and value line.
 * An array record stores its device count in ZkCpuFlags and restarts the numbering, so the devices
 * that follow it begin at line one again. A device goes to the first array's list when it names
 * that array's handle, otherwise to the other list. ZkCpuFlags must already exist with its full
 * size, or the walk ends at the first array.
 */
#include "setup/sysinfo/MemorySlots.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/sysinfo/InfoFormats.h"
#include "setup/sysinfo/InfoSink.h"
#include "setup/sysinfo/SmbiosFields.h"

namespace zk::setup {
namespace {

constexpr UINTN kCpuFlagsSize = 6;
constexpr UINTN kSlotLines = 8;
constexpr UINTN kSlotCounters = 16;  // two lists of eight lines
// The bases are eight apart, so line offsets 0 to 7 never reach the next list.
constexpr UINT32 kArrayOneLabels = 56, kOtherLabels = 64, kArrayOneValues = 72, kOtherValues = 80;
constexpr UINTN kMaxRecords = 4096;

// Stores the array's device count; false when ZkCpuFlags cannot be read or written.
bool RecordArray(UINTN index, UINT16 devices) {
  UINT8 flags[kCpuFlagsSize] = {};
  UINTN size = sizeof flags;
  if (EFI_ERROR(gRT->GetVariable(u"ZkCpuFlags", &gZkVendorVariableGuid, nullptr, &size, flags)) ||
      size != kCpuFlagsSize) {
    return false;
  }
  // Low byte first: array 0 uses bytes 2 and 3, array 1 bytes 4 and 5. Bytes 0 and 1, the
  // processor flags, are written back as read.
  flags[2 + 2 * index] = static_cast<UINT8>(devices);
  flags[3 + 2 * index] = static_cast<UINT8>(devices >> 8);
  return !EFI_ERROR(gRT->SetVariable(u"ZkCpuFlags", &gZkVendorVariableGuid, kBsRt, sizeof flags, flags));
}

void SendDevice(SystemInfoSinkProtocol* sink, const SmbiosView& device, UINTN counter, bool arrayOne) {
  UINT16 sizeWord = 0;
  UINT32 extended = 0;
  UINT32 gib = 0;
  // A missing extended size is no error yet; DeviceSizeGib rejects it only when the size word is
  // 0x7FFF.
  const bool hasExtended = ReadDword(device, 0x1C, &extended);
  if (!ReadWord(device, 0x0C, &sizeWord) || !DeviceSizeGib(sizeWord, hasExtended, extended, &gib)) {
    return;  // an older record without the size this device needs
  }
  CHAR16 maker[kMaxSmbiosString + 1];
  // A missing maker is treated like the literal "0000", so the value then shows the size alone.
  if (!ReadSmbiosString(device, 0x17, maker)) {
    StrCpyS(maker, kMaxSmbiosString + 1, u"0000");
  }
  CHAR16 value[kMaxSmbiosString + 16];
  if (gib == 0) {
    StrCpyS(value, sizeof value / sizeof(CHAR16), u"Empty");
  } else if (StrCmp(maker, u"0000") == 0) {
    UnicodeSPrint(value, sizeof value, u"%d GB", gib);
  } else {
    UnicodeSPrint(value, sizeof value, u"%d GB %s", gib, maker);
  }
  CHAR16 label[kMaxSmbiosString + 1];
  // A failed read may leave the buffer unset, so it is emptied before being sent as the label.
  if (!ReadSmbiosString(device, 0x10, label)) {
    label[0] = 0;
  }
  const UINT32 line = static_cast<UINT32>((counter - 1) % kSlotLines);
  SendInfo(sink, (arrayOne ? kArrayOneLabels : kOtherLabels) + line, label);
  SendInfo(sink, (arrayOne ? kArrayOneValues : kOtherValues) + line, value);
}

}  // namespace

void FillMemorySlots(EFI_SMBIOS_PROTOCOL* smbios, SystemInfoSinkProtocol* sink) {
  UINTN arrays = 0;
  UINT16 arrayOne = 0;
  bool haveArrayOne = false;
  UINTN counter = 0;
  // This reserved handle asks GetNext for the first record; each call then moves it on to the
  // record returned.
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  for (UINTN n = 0; n < kMaxRecords && !EFI_ERROR(smbios->GetNext(smbios, &handle, nullptr, &record, nullptr)); ++n) {
    const SmbiosView view = ViewOf(record);
    // Array records after the second are ignored: they store no count and do not restart the
    // numbering.
    if (view.type == SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY && arrays < 2) {
      UINT16 devices = 0;
      ReadWord(view, 0x0D, &devices);
      if (!RecordArray(arrays, devices)) {
        return;  // the flags cannot follow: no later record is shown
      }
      if (arrays == 0) {
        arrayOne = view.handle;
        haveArrayOne = true;
      }
      ++arrays;
      counter = 0;
    } else if (view.type == SMBIOS_TYPE_MEMORY_DEVICE) {
      ++counter;  // every device counts, whatever unit its size is given in
      UINT16 array = 0;
      const bool inArrayOne = haveArrayOne && ReadWord(view, 0x04, &array) && array == arrayOne;
      // Devices beyond the sixteenth of a run are counted but not shown, as they would overwrite
      // earlier lines.
      if (counter <= kSlotCounters) {
        SendDevice(sink, view, counter, inArrayOne);
      }
    }
  }
}

}  // namespace zk::setup
