// fuzz_seeds DIR: writes the binary seed inputs of the fuzz targets into DIR/<target>/, made with
// the emulator's own formatter so that they follow the code: small disks (bare FAT12, MBR and GPT
// with one FAT12 partition, files in a subdirectory with long names), load options with and
// without the maker's trailer, a package list of two string packages, and variable state files
// with one variable of each kind zkemu vars decodes (and each such variable alone), a CMOS bank
// and PE32+ headers.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/PeImage.h"
#include "emulator/runtime/MemoryVariableStore.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/DiskBuilder.h"
#include "emulator/storage/GptReseal.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/SystemTable.h"
#include "platform/vendor/VendorGuids.h"
#include "platform/vendor/BootRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = 512;
constexpr uint64_t kVolumeSectors = 64;  // the formatter's smallest volume

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A FAT12 volume of kVolumeSectors at offset in store, with a few files.
bool FormatVolumeAt(const std::shared_ptr<zkemu::ByteStore>& store, uint64_t offset) {
  zkemu::SubStore volume(store, offset, kVolumeSectors * kSector);
  if (zkemu::FormatFatVolume(volume, 12, "LZ_AED") != EFI_SUCCESS) {
    return false;
  }
  const std::vector<zkemu::FileContent> files = {
      {"recovery.mft", Bytes{'a', 'g', 'e', 'n', 't', '_', 'v', 'e', 'r', 's', 'i', 'o', 'n', '=', '1', '\n'}},
      {"efi/boot/a long file name.efi", Bytes(1300, 0x5A)},
      {"EFI/ZK/SHORT.TXT", Bytes{'x'}},
  };
  return zkemu::WriteFilesToVolume(volume, files) == EFI_SUCCESS;
}

Bytes Contents(zkemu::MemoryStore& store) { return Bytes(store.data(), store.data() + store.size()); }

// The damaged volumes the volume routines must refuse: a directory whose first cluster is its
// parent's, and a 60-byte file whose entry claims 4 GiB - 1 bytes.
bool DamagedVolumes(Bytes* cycle, Bytes* huge) {
  auto store = std::make_shared<zkemu::MemoryStore>(kVolumeSectors * kSector);
  if (zkemu::FormatFatVolume(*store, 12, "LZ_AED") != EFI_SUCCESS ||
      zkemu::WriteFilesToVolume(*store, {{"loop/g", Bytes{'g'}}, {"loop/sub/f", Bytes{'f'}}, {"big.bin", Bytes(60, 1)}}) !=
          EFI_SUCCESS) {
    return false;
  }
  const Bytes sound = Contents(*store);
  if (zkemu::MakeDirectoryCycle(*store, "loop/sub") != EFI_SUCCESS) {
    return false;
  }
  *cycle = Contents(*store);
  std::memcpy(store->data(), sound.data(), sound.size());
  if (zkemu::SetClaimedFileSize(*store, "big.bin", 0xFFFFFFFFu) != EFI_SUCCESS) {
    return false;
  }
  *huge = Contents(*store);
  return true;
}

// A HOB list: a handoff-table header, the time-base GUID HOB, an unrelated GUID HOB, the end.
Bytes HobList() {
  Bytes b;
  const auto header = [&b](uint16_t type, uint16_t length) {
    Put16(b, type);
    Put16(b, length);
    Put32(b, 0);
  };
  header(0x0001, 56);  // PHIT
  b.resize(56, 0);
  const auto guidHob = [&](const EFI_GUID& guid, uint64_t value) {
    header(0x0004, 8 + 16 + 8);
    const auto* g = reinterpret_cast<const uint8_t*>(&guid);
    b.insert(b.end(), g, g + 16);
    for (int i = 0; i < 8; ++i) {
      b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  guidHob({0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}}, 7);
  guidHob({0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}}, 2400000000ull);
  header(0xFFFF, 8);
  return b;
}

// A maker's boot-order record (a permutation of three entries), ZK_BootOptions, the flags
// byte, BootNext and a BootOrder of the same numbers.
Bytes BootOrderInput() {
  UefiBootOrderRecord order{};
  order.EntryCount = 3;
  const uint16_t numbers[] = {0xA1, 0x10, 0xA2};
  const uint8_t index[] = {3, 1, 2};
  for (int i = 0; i < 3; ++i) {
    order.OptionNumbers[i] = numbers[i];
    order.OrderIndex[i] = index[i];
    order.EntryEnabled[i] = static_cast<uint8_t>(i != 2);
  }
  Bytes b(sizeof order);
  std::memcpy(b.data(), &order, sizeof order);
  Append(b, {1, 0, 0, 5, 1, 0});
  b.push_back(0x07);
  Put16(b, 0x10);
  for (uint16_t n : numbers) {
    Put16(b, n);
  }
  return b;
}

// Three conventional region entries of one page, then a successful reply of a whole record.
Bytes NotificationInput() {
  Bytes b = {3, 8};
  for (int i = 0; i < 3; ++i) {
    Append(b, {7, 1});
  }
  for (int i = 0; i < 8; ++i) {
    b.push_back(0);  // EFI_SUCCESS
  }
  Put32(b, 39);
  b.push_back(0);
  for (int i = 0; i < 39; ++i) {
    b.push_back(static_cast<uint8_t>(i));
  }
  return b;
}

// UCS-2 URL, user name and password, NUL-separated.
Bytes SettingsInput(const std::u16string& url, const std::u16string& user, const std::u16string& password) {
  Bytes b;
  for (const std::u16string* s : {&url, &user, &password}) {
    for (char16_t c : *s) {
      Put16(b, c);
    }
    Put16(b, 0);
  }
  return b;
}

bool BareVolume(Bytes* out) {
  auto store = std::make_shared<zkemu::MemoryStore>(kVolumeSectors * kSector);
  if (!FormatVolumeAt(store, 0)) {
    return false;
  }
  *out = Contents(*store);
  return true;
}

void MbrRecord(uint8_t* disk, int index, uint8_t type, uint32_t start, uint32_t sectors) {
  MBR_PARTITION_RECORD r{};
  r.OSIndicator = type;
  std::memcpy(r.StartingLBA, &start, 4);
  std::memcpy(r.SizeInLBA, &sectors, 4);
  std::memcpy(disk + 446 + 16 * index, &r, sizeof(r));
  disk[510] = 0x55;
  disk[511] = 0xAA;
}

bool MbrDisk(Bytes* out) {
  constexpr uint32_t kStart = 8;
  auto store = std::make_shared<zkemu::MemoryStore>((kStart + kVolumeSectors) * kSector);
  if (!FormatVolumeAt(store, kStart * kSector)) {
    return false;
  }
  MbrRecord(store->data(), 0, 0x01, kStart, kVolumeSectors);
  *out = Contents(*store);
  return true;
}

// Protective MBR, header at 1, 16 entries at 2..5, the partition at 8, backup array and header at
// the end.
bool GptDisk(Bytes* out) {
  constexpr uint64_t kStart = 8, kEntries = 16;
  constexpr uint64_t kArraySectors = kEntries * sizeof(EFI_PARTITION_ENTRY) / kSector;
  constexpr uint64_t kBlocks = kStart + kVolumeSectors + kArraySectors + 1;
  auto store = std::make_shared<zkemu::MemoryStore>(kBlocks * kSector);
  if (!FormatVolumeAt(store, kStart * kSector)) {
    return false;
  }
  uint8_t* disk = store->data();
  MbrRecord(disk, 0, 0xEE, 1, static_cast<uint32_t>(kBlocks - 1));

  EFI_PARTITION_ENTRY e{};
  e.PartitionTypeGUID = gEfiPartTypeSystemPartGuid;
  e.UniquePartitionGUID = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  e.StartingLBA = kStart;
  e.EndingLBA = kStart + kVolumeSectors - 1;
  std::memcpy(e.PartitionName, u"fuzz", 10);
  const uint64_t backupArray = kBlocks - 1 - kArraySectors;
  std::memcpy(disk + 2 * kSector, &e, sizeof(e));
  std::memcpy(disk + backupArray * kSector, &e, sizeof(e));

  EFI_PARTITION_TABLE_HEADER h{};
  h.Signature = EFI_PTAB_HEADER_ID;
  h.Revision = 0x00010000;
  h.HeaderSize = EFI_GPT_HEADER_SIZE;
  h.FirstUsableLBA = kStart;
  h.LastUsableLBA = kStart + kVolumeSectors - 1;
  h.DiskGUID = {0xABCD, 0xEF01, 0x2345, {9, 8, 7, 6, 5, 4, 3, 2}};
  h.NumberOfPartitionEntries = kEntries;
  h.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
  h.MyLBA = 1;
  h.AlternateLBA = kBlocks - 1;
  h.PartitionEntryLBA = 2;
  std::memcpy(disk + kSector, &h, sizeof(h));
  h.MyLBA = kBlocks - 1;
  h.AlternateLBA = 1;
  h.PartitionEntryLBA = backupArray;
  std::memcpy(disk + (kBlocks - 1) * kSector, &h, sizeof(h));
  zkemu::ResealGpt(*store);
  *out = Contents(*store);
  return true;
}

// Attributes, FilePathListLength, description, path, optional data, and the trailer when asked.
Bytes LoadOption(const std::u16string& description, const Bytes& path, const Bytes& optional, bool trailer) {
  Bytes b;
  Put32(b, 1);  // LOAD_OPTION_ACTIVE
  Put16(b, static_cast<uint16_t>(path.size()));
  for (char16_t c : description) {
    Put16(b, c);
  }
  Put16(b, 0);
  Append(b, path);
  Append(b, optional);
  if (trailer) {
    Put32(b, 1u << 3);  // device class 1
    Put32(b, 0x5A4B5349);
  }
  return b;
}

Bytes UsbFilePath() {
  Bytes file = {4, 4, 0, 0};  // media device path, file path node; length set below
  for (char16_t c : std::u16string(u"\\EFI\\BOOT\\BOOTX64.EFI")) {
    Put16(file, c);
  }
  Put16(file, 0);
  file[2] = static_cast<uint8_t>(file.size());
  const Bytes usb = {3, 5, 6, 0, 1, 0};  // messaging, USB, port 1 interface 0
  return zkemu::devpath::Join(
      {zkemu::devpath::AcpiRoot(), zkemu::devpath::Pci(0x14, 0), usb, file, zkemu::devpath::End()});
}

Bytes StringPackage(const std::string& tag, const std::vector<std::u16string>& texts) {
  Bytes p;
  const uint32_t header = 46 + static_cast<uint32_t>(tag.size()) + 1;
  Put32(p, 0);
  Put32(p, header);
  Put32(p, header);
  for (int i = 0; i < 16; ++i) {
    Put16(p, 0);
  }
  Put16(p, 1);  // language name: string 1
  p.insert(p.end(), tag.begin(), tag.end());
  p.push_back(0);
  for (const std::u16string& t : texts) {
    p.push_back(0x14);  // UCS-2 string block
    for (char16_t c : t) {
      Put16(p, c);
    }
    Put16(p, 0);
  }
  p.push_back(0x15);  // SKIP1: one id left out
  p.push_back(1);
  p.push_back(0x14);
  Put16(p, u'z');
  Put16(p, 0);
  p.push_back(0x00);  // end block
  const uint32_t length = static_cast<uint32_t>(p.size()) | (0x04u << 24);
  std::memcpy(p.data(), &length, 4);
  return p;
}

Bytes PackageList() {
  Bytes l(20, 0);
  const EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  std::memcpy(l.data(), &guid, 16);
  Append(l, StringPackage("en-US", {u"English", u"Hello %s", u"Line\nbreak"}));
  Append(l, StringPackage("de-DE", {u"Deutsch", u"Hallo %s", u"Zeilen\numbruch"}));
  Put32(l, 4u | (0xDFu << 24));  // end package
  const uint32_t length = static_cast<uint32_t>(l.size());
  std::memcpy(l.data() + 16, &length, 4);
  return l;
}

// One variable of each kind the decoder tells apart, in the order of fuzz_variable_store's names.
std::vector<zkemu::StoredVariable> DecodedVariables(const Bytes& option) {
  constexpr uint32_t kNvBsRt = 7;
  constexpr EFI_GUID kInfoLog = {0xEC8FEB88, 0xB1D1, 0x4F0F, {0xAB, 0x9F, 0x86, 0xCD, 0xB5, 0x3E, 0xA4, 0x45}};
  constexpr EFI_GUID kOther = {0x5B0E2C51, 0x1F3A, 0x4D22, {0x9E, 0x01, 0x6A, 0x7C, 0x33, 0x48, 0x90, 0x12}};
  UefiBootOrderRecord order{};
  order.EntryCount = 2;
  order.OrderIndex[0] = 2;
  order.OrderIndex[1] = 1;
  order.OptionNumbers[0] = 1;
  order.OptionNumbers[1] = 3;
  order.EntryEnabled[0] = 1;
  Bytes record(sizeof order);
  std::memcpy(record.data(), &order, sizeof order);
  Bytes log(48, 0);
  log[0] = 2;
  log[1] = 3;  // agent version 3, network
  log[7] = 1;  // agent version 1, local drive
  log[9] = 3;
  log[40] = 1;
  log[44] = 2;
  const std::string url = "https://user:pass@host.test/image";
  return {
      {u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, option},
      {u"Driver00A0", gEfiGlobalVariableGuid, kNvBsRt, option},
      {u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {1, 0, 3, 0}},
      {u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {3, 0}},
      {kUefiBootOrderName, gZkVendorVariableGuid, kNvBsRt, record},
      {kBootOptionsName, gZkVendorVariableGuid, kNvBsRt, {1, 0, 0, 5, 1, 1}},
      {u"OsRecoveryStatus", gZkRecoveryVariableGuid, kNvBsRt, {0x0E, 0, 0, 0}},
      {u"OsRecoveryInfoLog", kInfoLog, kNvBsRt, log},
      {u"OsRecoveryPassword", kOther, kNvBsRt, {'s', 'e', 'c', 'r', 'e', 't'}},
      {u"OsRecoveryImageSign", kOther, kNvBsRt, Bytes(32, 0xA5)},
      {u"PlatformLang", gEfiGlobalVariableGuid, kNvBsRt, {'e', 'n', '-', 'U', 'S', 0}},
      {u"SomeUrl", kOther, kNvBsRt, Bytes(url.begin(), url.end())},
  };
}

Bytes StateFile(const std::vector<zkemu::StoredVariable>& variables) {
  zkemu::MemoryVariableStore store;
  for (const zkemu::StoredVariable& v : variables) {
    store.Put(v);
  }
  const std::string text = store.NonVolatileText();
  return Bytes(text.begin(), text.end());
}

// The decoder-only form: name index, attributes, data.
Bytes OneVariable(size_t index, const zkemu::StoredVariable& v) {
  Bytes b = {static_cast<uint8_t>(index)};
  Put32(b, v.attributes);
  Append(b, v.data);
  return b;
}

// A package list with a forms package: a FORM_SET, two buffer varstores, the END opcode.
Bytes FormsPackageList() {
  Bytes ops = {0x0E, 24};
  ops.resize(24, 0);
  for (const char* name : {"ZK_BootOptions", "ZK_TAGS"}) {
    Bytes op = {0x24, 0};
    op.resize(2 + 16, 0xAB);
    Append(op, Bytes{0x06, 0x00, 0x06, 0x00});
    for (const char* c = name; *c != 0; ++c) {
      op.push_back(static_cast<uint8_t>(*c));
    }
    op.push_back(0);
    op[1] = static_cast<uint8_t>(op.size());
    Append(ops, op);
  }
  Append(ops, Bytes{0x29, 0x02});
  Bytes list(16, 0x11);
  Put32(list, static_cast<uint32_t>(20 + 4 + ops.size() + 4));
  Put32(list, static_cast<uint32_t>((4 + ops.size()) | 0x02u << 24));
  Append(list, ops);
  Put32(list, 4u | 0xDFu << 24);
  return list;
}

bool Write(const std::filesystem::path& dir, const std::string& target, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  Bytes bare, mbr, gpt;
  if (!BareVolume(&bare) || !MbrDisk(&mbr) || !GptDisk(&gpt)) {
    std::cerr << "fuzz_seeds: cannot build the seed disks\n";
    return 1;
  }
  const Bytes path = UsbFilePath();
  // The GPT disk spread over 4 MiB by the trailer, its CRCs recomputed or left as they are.
  Bytes spread = gpt;
  Append(spread, Bytes{'Z', 'K', 'F', 'Z', 0, 4});
  Bytes unsealed = gpt;
  Append(unsealed, Bytes{'Z', 'K', 'F', 'Z', 1, 0});
  Bytes cmos(256, 0);
  cmos[0x6B] = 0x01;
  Bytes cycle, huge;
  if (!DamagedVolumes(&cycle, &huge)) {
    std::cerr << "fuzz_seeds: cannot build the damaged volumes\n";
    return 1;
  }
  Bytes cprSeed = {4, 1, 0, 1, 1};
  Bytes logSeed = {48, 2, 5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0, 3, 0, 0, 0};
  bool ok = Write(dir, "fuzz_volume_files", "bare-fat12.img", bare) &&
            Write(dir, "fuzz_volume_files", "gpt-fat12.img", gpt) &&
            Write(dir, "fuzz_volume_files", "directory-cycle.img", cycle) &&
            Write(dir, "fuzz_volume_files", "huge-size.img", huge) &&
            Write(dir, "fuzz_boot_order", "three-entries.bin", BootOrderInput()) &&
            Write(dir, "fuzz_info_log", "two-sources.bin", logSeed) &&
            Write(dir, "fuzz_policy_records", "cpr.bin", cprSeed) &&
            Write(dir, "fuzz_hob_list", "time-base.bin", HobList()) &&
            Write(dir, "fuzz_form_varstores", "two-varstores.bin", FormsPackageList()) &&
            Write(dir, "fuzz_device_path", "usb-file.bin", path) &&
            Write(dir, "fuzz_notification", "three-regions.bin", NotificationInput()) &&
            Write(dir, "fuzz_recovery_config", "credentials.bin",
                  SettingsInput(u"https://host.test/image/", u"us@er/x", u"p:ss?#word")) &&
            Write(dir, "fuzz_recovery_config", "no-scheme.bin", SettingsInput(u"host.test", u"", u"")) &&
            Write(dir, "fuzz_disk_image", "gpt-spread-4mib.img", spread) &&
            Write(dir, "fuzz_disk_image", "gpt-crcs-as-stored.img", unsealed) &&
            Write(dir, "fuzz_cmos_image", "fast-boot.bin", cmos) &&
            Write(dir, "fuzz_pe_image", "driver.efi", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER)) &&
            Write(dir, "fuzz_pe_image", "application.efi", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {1, 2})) &&
            Write(dir, "fuzz_pe_image", "pe32.efi", zkemu::BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, {}, 0x8664, 0x10B)) &&
            Write(dir, "fuzz_disk_image", "bare-fat12.img", bare) &&
            Write(dir, "fuzz_disk_image", "mbr-fat12.img", mbr) &&
            Write(dir, "fuzz_disk_image", "gpt-fat12.img", gpt) &&
            Write(dir, "fuzz_load_option", "usb-trailer.bin", LoadOption(u"USB drive", path, {}, true)) &&
            Write(dir, "fuzz_load_option", "usb-optional.bin",
                  LoadOption(u"Recovery", path, Bytes{'R', 'C', 0, 0, 1}, false)) &&
            Write(dir, "fuzz_hii_package_list", "two-languages.bin", PackageList());
  const std::vector<zkemu::StoredVariable> variables =
      DecodedVariables(LoadOption(u"USB drive", path, Bytes{'R', 'C'}, true));
  ok = ok && Write(dir, "fuzz_variable_store", "all-kinds.json", StateFile(variables)) &&
       Write(dir, "fuzz_variable_store", "empty.json", StateFile({}));
  for (size_t i = 0; ok && i < variables.size(); ++i) {
    ok = Write(dir, "fuzz_variable_store", "one-" + std::to_string(i) + ".bin", OneVariable(i, variables[i]));
  }
  if (!ok) {
    std::cerr << "fuzz_seeds: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}
