/*
 * Fills the System Information page in one pass, run from an event. Walk visits the SMBIOS
 * records, sending simple values at once and collecting processors, caches and memory figures in a
 * Fill; the lines that depend on collected data are sent afterwards. Variables then supply the
 * factory texts, dates and UUIDs. ZkCpuFlags has to be written before FillMemorySlots, which reads
 * it back and adds the device counts.
 */
#include "setup/sysinfo/SystemInfoFill.h"

#include "common/UnattendedMode.h"
#include "platform/lib/Globals.h"
#include "platform/lib/Hardware.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Print.h"
#include "platform/lib/Strings.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/Smbios.h"
#include "platform/vendor/SetupPlatformProtocols.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/sysinfo/InfoFormats.h"
#include "setup/sysinfo/InfoSink.h"
#include "setup/sysinfo/MemorySlots.h"
#include "setup/sysinfo/SmbiosFields.h"

namespace zk::setup {
namespace {

constexpr UINTN kMaxRecords = 4096;
constexpr UINTN kProcessors = 2;
constexpr UINTN kCpuFlagsSize = 6;
constexpr UINTN kProductNameLine = 50;
constexpr UINT32 kMicrocodeMsr = 0x8B;
constexpr UINTN kFactoryConfigCharacters = 250;
constexpr UINTN kBuildIdCharacters = 56;
constexpr UINTN kTagsCharacters = 162;  // the first 324 bytes of ZK_TAGS
constexpr UINTN kMudSize = 430;
constexpr UINTN kMudUuidOffset = 414;
constexpr UINTN kUuidSize = 16;
constexpr UINTN kPlatformSupportMicrocodeByte = 7;
constexpr UINTN kText = kMaxSmbiosString + 1;

// The kinds index the cache tables in Fill; kCacheKinds comes last so that it gives their size.
enum CacheKind { kL1Data, kL1Other, kL2, kL3, kCacheKinds };

struct CacheRecord {
  UINT16 handle;
  UINT16 configuration;
  UINT8 systemType;
  UINT64 kib;
};

struct Processor {
  UINT16 cacheHandles[3];  // L1, L2, L3
};

// Lives for one fill. Caches and processors are joined only after the walk, so their records may
// come in any order.
struct Fill {
  SystemInfoSinkProtocol* sink = nullptr;
  Processor cpu[kProcessors] = {};
  UINTN cpus = 0;
  CacheRecord caches[kCacheKinds][2] = {};
  UINTN cacheCount[kCacheKinds] = {};
  UINTN batteries = 0;
  bool haveMemorySize = false;
  UINT64 memoryMib = 0;
  bool haveMemorySpeed = false;
  UINT16 memorySpeed = 0;
};

void SendString(Fill& f, UINT32 item, const SmbiosView& r, UINTN offset) {
  CHAR16 text[kText];
  // A string that cannot be read sends nothing, so the item keeps whatever it showed before.
  if (ReadSmbiosString(r, offset, text)) {
    SendInfo(f.sink, item, text);
  }
}

// The microcode revision: after CPUID leaf 1 in the upper half of IA32_BIOS_SIGN_ID, or the
// whole register when the platform says so; false when PlatformSupport cannot be read.
bool MicrocodeRevision(CHAR16* out, UINTN outCharacters) {
  PoolPtr<UINT8> support;
  UINTN size = 0;
  // Byte 7 is read below, so the variable needs at least 8 bytes.
  if (EFI_ERROR(ReadVariable(u"PlatformSupport", gZkVendorVariableGuid, &support, &size)) ||
      size <= kPlatformSupportMicrocodeByte) {
    return false;
  }
  if (support[kPlatformSupportMicrocodeByte] != 0) {
    // The order matters: the register is cleared, CPUID leaf 1 makes the processor load its
    // revision, and only then is the upper half read.
    WriteMsr(kMicrocodeMsr, 0);
    UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
    Cpuid(1, 0, &eax, &ebx, &ecx, &edx);
    FormatHex(ReadMsr(kMicrocodeMsr) >> 32, out, outCharacters);
  } else {
    FormatHex(ReadMsr(kMicrocodeMsr), out, outCharacters);
  }
  return true;
}

void Bios(Fill& f, const SmbiosView& r) {
  CHAR16 version[kText], date[kText];
  const bool hasVersion = ReadSmbiosString(r, 0x05, version);
  const bool hasDate = ReadSmbiosString(r, 0x08, date);
  CHAR16 line[kBiosLineCharacters + 1];
  // A missing string becomes empty, so the combined line is sent even when the separate items 43
  // and 44 are not.
  FormatBiosLine(hasVersion ? version : u"", hasDate ? date : u"", line, kBiosLineCharacters + 1);
  SendInfo(f.sink, 1, line);
  if (hasVersion) {
    SendInfo(f.sink, 43, version);
  }
  if (hasDate) {
    SendInfo(f.sink, 44, date);
  }
}

void System(Fill& f, const SmbiosView& r) {
  CHAR16 product[kText];
  if (ReadSmbiosString(r, 0x05, product)) {
    SendInfo(f.sink, 3, product);
    // The flag marks a name too long for one line: 51 characters set it, 50 do not.
    if (StrLen(product) > kProductNameLine) {
      SetMemoryFlag(4, 1);
    }
  }
  SendString(f, 4, r, 0x07);
  SendString(f, 6, r, 0x19);
  SendString(f, 21, r, 0x1A);
}

void ProcessorRecord(Fill& f, const SmbiosView& r) {
  if (f.cpus >= kProcessors) {
    return;
  }
  // The index is 0 or 1 and selects one of two neighbouring items, such as 47 or 48. It is used up
  // even if later fields are missing.
  const UINT32 n = static_cast<UINT32>(f.cpus++);
  SendString(f, 47 + n, r, 0x10);
  CHAR16 text[kText];
  UINT16 speed = 0;
  if (ReadWord(r, 0x16, &speed)) {
    UnicodeSPrint(text, sizeof text, u"%d MHz", speed > 9999 ? 9999 : speed);  // at most 4 digits
    SendInfo(f.sink, 49 + n, text);
  }
  UINT32 signature = 0;
  if (ReadDword(r, 0x08, &signature)) {
    // The low four bits of the CPUID signature are the stepping: 0x000906EA shows "A".
    UnicodeSPrint(text, sizeof text, u"%X", signature & 0xF);
    SendInfo(f.sink, 51 + n, text);
  }
  if (MicrocodeRevision(text, kText)) {
    SendInfo(f.sink, 53 + n, text);
  }
  UINT8 cores = 0;
  if (ReadByte(r, 0x23, &cores)) {
    UINT16 count = cores;
    UINT16 wide = 0;
    // 0xFF refers to the wider count; if the record is too short to have it, 255 is shown.
    if (cores == 0xFF && ReadWord(r, 0x2A, &wide)) {
      count = wide;  // more than 255 cores
    }
    UnicodeSPrint(text, sizeof text, u"%d", count > 999 ? 999 : count);
    SendInfo(f.sink, 123 + n, text);
  }
  for (UINTN level = 0; level < 3; ++level) {
    // Preset to the SMBIOS value for no cache information, which stays in place when the record is
    // too short for the field at 0x1A, 0x1C or 0x1E.
    f.cpu[n].cacheHandles[level] = 0xFFFF;
    ReadWord(r, 0x1A + 2 * level, &f.cpu[n].cacheHandles[level]);
  }
}

void CacheRecordOf(Fill& f, const SmbiosView& r) {
  CacheRecord c = {};
  UINT16 installed = 0;
  // Configuration and installed size are both required; without either the record is dropped. The
  // later type field is optional and stays 0 when absent.
  if (!ReadWord(r, 0x05, &c.configuration) || !ReadWord(r, 0x09, &installed)) {
    return;
  }
  ReadByte(r, 0x11, &c.systemType);
  UINT32 installed2 = 0;
  const bool hasInstalled2 = ReadDword(r, 0x17, &installed2);
  c.kib = CacheSizeKib(installed, hasInstalled2, installed2);
  c.handle = r.handle;
  // SMBIOS counts cache levels from zero, so configuration 0x0181 has level bits 1 and is an L2
  // cache. Level 1 caches are further divided by type.
  const UINT16 levelBits = c.configuration & 0x3;
  const CacheKind kind = levelBits == 2   ? kL3
                         : levelBits == 1 ? kL2
                         : c.systemType == SMBIOS_CACHE_TYPE_DATA ? kL1Data
                                                                  : kL1Other;
  // Each kind has room for two records, one per processor shown; further ones are ignored.
  if (f.cacheCount[kind] < 2) {
    f.caches[kind][f.cacheCount[kind]++] = c;
  }
}

void Battery(Fill& f, const SmbiosView& r) {
  if (f.batteries >= 2) {
    return;
  }
  // The slot is taken before the fields are read, so a battery with missing fields leaves its own
  // line unset and the next one still gets the second line.
  const UINT32 n = static_cast<UINT32>(f.batteries++);
  UINT16 serial = 0, date = 0;
  if (ReadWord(r, 0x10, &serial) && ReadWord(r, 0x12, &date)) {
    CHAR16 text[kText];
    FormatBattery(serial, date, text, kText);
    SendInfo(f.sink, 28 + n, text);
  }
}

void Walk(EFI_SMBIOS_PROTOCOL* smbios, Fill& f) {
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  // The record limit ends the walk even if GetNext never reports an end.
  for (UINTN n = 0; n < kMaxRecords && !EFI_ERROR(smbios->GetNext(smbios, &handle, nullptr, &record, nullptr)); ++n) {
    const SmbiosView r = ViewOf(record);
    switch (r.type) {
      case SMBIOS_TYPE_BIOS_INFORMATION: Bios(f, r); break;
      case SMBIOS_TYPE_SYSTEM_INFORMATION: System(f, r); break;
      case SMBIOS_TYPE_BASEBOARD_INFORMATION:
        SendString(f, 9, r, 0x07);
        SendString(f, 22, r, 0x05);
        break;
      case SMBIOS_TYPE_SYSTEM_ENCLOSURE: {
        CHAR16 tag[kText];
        if (ReadSmbiosString(r, 0x08, tag)) {
          SendLongText(f.sink, 10, 11, tag);
        }
        break;
      }
      case SMBIOS_TYPE_PROCESSOR_INFORMATION: ProcessorRecord(f, r); break;
      case SMBIOS_TYPE_CACHE_INFORMATION: CacheRecordOf(f, r); break;
      case SMBIOS_TYPE_MEMORY_DEVICE: {
        UINT16 speed = 0, configured = 0;
        // Devices reporting speed 0 are passed over, so an empty slot does not replace the speed
        // of a fitted module. Among the rest, the last one read decides.
        if (ReadWord(r, 0x15, &speed) && speed != 0 && ReadWord(r, 0x20, &configured)) {
          f.haveMemorySpeed = true;
          f.memorySpeed = configured;
        }
        break;
      }
      case SMBIOS_TYPE_MEMORY_ARRAY_MAPPED_ADDRESS: {
        UINT32 start = 0, end = 0;
        UINT64 startByte = 0, endByte = 0;
        if (ReadDword(r, 0x04, &start) && ReadDword(r, 0x08, &end)) {
          // Shorter records lack the 64-bit addresses; both must be present before MappedRangeMib
          // may use them.
          const bool extended = ReadQword(r, 0x0F, &startByte) && ReadQword(r, 0x17, &endByte);
          f.haveMemorySize = true;
          f.memoryMib = MappedRangeMib(start, end, extended, startByte, endByte);
        }
        break;
      }
      case SMBIOS_TYPE_PORTABLE_BATTERY: Battery(f, r); break;
      default: break;
    }
  }
}

// One processor's caches: its L1 data and other L1 records added in KiB, its L2 and L3 found by
// the handles it names.
void SendCaches(Fill& f, UINT32 n) {
  const Processor& cpu = f.cpu[n];
  UINT64 l1Data = 0, l1Other = 0, l2 = 0, l3 = 0;
  for (UINTN i = 0; i < f.cacheCount[kL1Data]; ++i) {
    const CacheRecord& c = f.caches[kL1Data][i];
    // A level 1 data record is accepted by its handle or by its level bits alone, and the last
    // match sets the size.
    if (c.handle == cpu.cacheHandles[0] || (c.configuration & SMBIOS_CACHE_LEVEL_MASK) == 0) {
      l1Data = c.kib;
    }
  }
  for (UINTN i = 0; i < f.cacheCount[kL1Other]; ++i) {
    const CacheRecord& c = f.caches[kL1Other][i];
    // Without a matching handle, only an instruction cache is accepted here.
    if (c.handle == cpu.cacheHandles[0] ||
        ((c.configuration & SMBIOS_CACHE_LEVEL_MASK) == 0 && c.systemType == SMBIOS_CACHE_TYPE_INSTRUCTION)) {
      l1Other = c.kib;
    }
  }
  for (UINTN i = 0; i < f.cacheCount[kL2]; ++i) {
    // Without a matching handle the size stays 0, which FormatCacheSize shows as "0".
    l2 = f.caches[kL2][i].handle == cpu.cacheHandles[1] ? f.caches[kL2][i].kib : l2;
  }
  for (UINTN i = 0; i < f.cacheCount[kL3]; ++i) {
    l3 = f.caches[kL3][i].handle == cpu.cacheHandles[2] ? f.caches[kL3][i].kib : l3;
  }
  CHAR16 l1Text[24], l2Text[24], l3Text[24], line[80];
  // The two level 1 sizes are summed before formatting: 384 and 256 KiB appear as "640 KB".
  FormatCacheSize(l1Data + l1Other, l1Text, 24);
  FormatCacheSize(l2, l2Text, 24);
  FormatCacheSize(l3, l3Text, 24);
  UnicodeSPrint(line, sizeof line, u"%s / %s / %s", l1Text, l2Text, l3Text);
  SendInfo(f.sink, 45 + n, line);
}

// A UCS-2 string variable measured within its field and terminated in the copy; false when
// it cannot be read.
bool ReadText(const CHAR16* name, const EFI_GUID& guid, UINTN characters, CHAR16* out) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariable(name, guid, &data, &size))) {
    return false;
  }
  // Works in whole characters and drops an odd last byte: 7 bytes hold 3 characters. out needs one
  // element more than characters for the terminator.
  const UINTN room = (size < characters * sizeof(CHAR16) ? size : characters * sizeof(CHAR16)) / sizeof(CHAR16);
  UINTN length = 0;
  while (length < room && (data[2 * length] | data[2 * length + 1]) != 0) {
    // Joins the bytes low first; the shift binds tighter than the or.
    out[length] = static_cast<CHAR16>(data[2 * length] | data[2 * length + 1] << 8);
    ++length;
  }
  out[length] = 0;
  return true;
}

void FactoryValues(Fill& f) {
  CHAR16 feature[kFactoryConfigCharacters + 1];
  if (ReadText(u"FactoryConfig", gZkFactoryVariableGuid, kFactoryConfigCharacters, feature)) {
    SendFeatureByte(f.sink, feature);
  }
  CHAR16 build[kBuildIdCharacters + 1];
  if (ReadText(u"BuildId", gZkFactoryVariableGuid, kBuildIdCharacters, build)) {
    SendInfo(f.sink, 20, build);
  }
  CHAR16 tags[kTagsCharacters + 1];
  if (!ReadText(u"ZK_TAGS", gZkVendorVariableGuid, kTagsCharacters, tags)) {
    tags[0] = 0;  // an unread tag counts as empty
  }
  SendLongText(f.sink, 12, 13, tags);
}

void BornOnDate(Fill& f) {
  PoolPtr<UINT8> data;
  UINTN size = 0;
  CHAR16 text[16];
  // An unreadable or short value still produces a line, with a zero date.
  if (EFI_ERROR(ReadVariable(u"BornOnDate", gZkBornOnDateVariableGuid, &data, &size)) || size < 8) {
    StrCpyS(text, 16, u"00/00/0000");
  } else {
    // The variable holds ASCII digits, year first: "20240315" becomes "03/15/2024". The extra
    // element in each array is the terminator, as CopyMem adds none.
    CHAR8 year[5] = {}, month[3] = {}, day[3] = {};
    CopyMem(year, data.Get(), 4);
    CopyMem(month, data.Get() + 4, 2);
    CopyMem(day, data.Get() + 6, 2);
    UnicodeSPrint(text, sizeof text, u"%a/%a/%a", month, day, year);
  }
  SendInfo(f.sink, 41, text);
}

// The first-boot date: stored once, never replaced; a value of another size is left alone.
void InstallDate(Fill& f) {
  EFI_TIME time = {};
  UINTN size = sizeof time;
  // A longer stored value fails with a buffer error and a shorter one changes size, so the check
  // below catches both.
  EFI_STATUS status = gRT->GetVariable(u"BiosInstallDate", &gZkVendorVariableGuid, nullptr, &size, &time);
  if (status == EFI_NOT_FOUND) {
    // The date is shown only after it has been stored, so a failed write leaves the line unset.
    if (EFI_ERROR(gRT->GetTime(&time, nullptr)) ||
        EFI_ERROR(gRT->SetVariable(u"BiosInstallDate", &gZkVendorVariableGuid, kNvBsRt, sizeof time, &time))) {
      return;
    }
  } else if (EFI_ERROR(status) || size != sizeof time) {
    return;
  }
  CHAR16 text[16];
  UnicodeSPrint(text, sizeof text, u"%02d/%02d/%04d", time.Month, time.Day, time.Year);
  SendInfo(f.sink, 42, text);
}

void Uuids(Fill& f) {
  PoolPtr<UINT8> mud;
  UINTN size = 0;
  CHAR16 text[48];
  // The size check covers the whole UUID, since 414 + 16 = 430.
  if (!EFI_ERROR(ReadVariable(u"ZK_MUD", gZkFactoryVariableGuid, &mud, &size)) && size >= kMudSize) {
    const UINT8* uuid = mud.Get() + kMudUuidOffset;
    for (UINTN i = 0; i < kUuidSize; ++i) {
      // Each step writes two digits and a terminator, which the next step overwrites; after 16
      // bytes the text is 32 digits long.
      UnicodeSPrint(text + 2 * i, 3 * sizeof(CHAR16), u"%02X", uuid[i]);
    }
    SendInfo(f.sink, 8, text);
    EFI_GUID guid;
    CopyMem(&guid, uuid, sizeof guid);
    // The GUID form reads the first three fields as little-endian numbers, so bytes 01 02 03 04
    // start item 8 as 01020304 but item 128 as 04030201.
    UnicodeSPrint(text, sizeof text, u"%g", &guid);
    SendInfo(f.sink, 128, text);
  }
  bool smbiosUuid = false;
  PoolPtr<UINT8> override;
  if (!EFI_ERROR(ReadVariable(u"E83D2AA9", gZkFactoryVariableGuid, &override, &size)) && size >= kUuidSize) {
    // Sixteen 0xFF bytes mean that no UUID is set; one differing byte is enough to show it.
    bool unset = true;
    for (UINTN i = 0; i < kUuidSize; ++i) {
      unset = unset && override[i] == 0xFF;
      UnicodeSPrint(text + 2 * i, 3 * sizeof(CHAR16), u"%02X", override[i]);
    }
    if (!unset) {
      SendInfo(f.sink, 129, text);
      smbiosUuid = true;
    }
  }
  // The conditional applies to the whole or-expression: either condition sets the flag, and
  // neither clears it.
  SetMemoryFlag(5, common::IsUnattendedModeActive() || smbiosUuid ? 1 : 0);
}

}  // namespace

void EFIAPI FillSystemInformation(EFI_EVENT event, void*) {
  void* found = nullptr;
  EFI_SMBIOS_PROTOCOL* smbios = nullptr;
  Fill f;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, &found))) {
    smbios = static_cast<EFI_SMBIOS_PROTOCOL*>(found);
  }
  if (!EFI_ERROR(gBS->LocateProtocol(&gSystemInfoSinkProtocolGuid, nullptr, &found))) {
    f.sink = static_cast<SystemInfoSinkProtocol*>(found);
  }
  // Both protocols are required. The event is closed here as well as at the end, so an early
  // return does not leave it open.
  if (smbios == nullptr || f.sink == nullptr) {
    gBS->CloseEvent(event);
    return;
  }
  Walk(smbios, f);
  if (f.haveMemorySize) {
    CHAR16 text[32];
    UnicodeSPrint(text, sizeof text, u"%lu MB", f.memoryMib);
    SendInfo(f.sink, 14, text);
  }
  if (f.haveMemorySpeed) {
    CHAR16 text[32];
    UnicodeSPrint(text, sizeof text, u"%d MHz", f.memorySpeed);
    SendInfo(f.sink, 55, text);
  }
  // Starts from zeros, so device counts of an earlier fill are dropped. Bytes 0 and 1 mark the
  // processors found; cpus never exceeds 2, so the index stays inside the array.
  UINT8 cpuFlags[kCpuFlagsSize] = {};
  for (UINTN n = 0; n < f.cpus; ++n) {
    cpuFlags[n] = 1;
  }
  gRT->SetVariable(u"ZkCpuFlags", &gZkVendorVariableGuid, kBsRt, sizeof cpuFlags, cpuFlags);
  for (UINTN n = 0; n < f.cpus; ++n) {
    SendCaches(f, static_cast<UINT32>(n));
  }
  FactoryValues(f);
  BornOnDate(f);
  FillMemorySlots(smbios, f.sink);
  InstallDate(f);
  Uuids(f);
  gBS->CloseEvent(event);
}

}  // namespace zk::setup
