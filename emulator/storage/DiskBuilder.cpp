/*
 * Builds the emulator's disks from scenario settings and puts them on handles when a boot starts.
 * Configure turns YAML into layouts and has BuildDisk make the bytes; Install later wraps those
 * same stores in fresh block devices, so what one boot writes is there for the next. BuildDisk
 * opens an image file or fills memory: the partition table first, then a window onto the disk for
 * each volume. Formatting comes before labels and files, because those steps mount the volume as
 * FAT. Two further functions rewrite one directory entry so that it can contradict the rest of a
 * finished volume.
 */
#include "emulator/storage/DiskBuilder.h"

#include <algorithm>
#include <functional>

#include <cstring>
#include <stdexcept>

#include "emulator/core/Bytes.h"
#include "emulator/core/Machine.h"
#include "emulator/core/PeImage.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/Settings.h"
#include "emulator/storage/GptReseal.h"
#include "platform/uefi/Fat.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/VendorGuids.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

// The unit of the FAT layout below, and the default block size of a disk.
constexpr uint32_t kSector = 512;

// A deterministic GUID per disk and partition, so that traces stay the same run to run.
EFI_GUID MadeGuid(const std::string& name, uint32_t index) {
  // FNV-1a over the name fills the first field; the index goes into the second field and the last
  // two bytes. BuildDisk uses index 0 for the disk and i + 1 for its partitions, so these differ
  // within a disk. Two disks of the same name get the same GUIDs.
  uint32_t h = 2166136261u;
  for (char c : name) {
    h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  }
  // 0x4000 and 0x80 carry the version 4 and variant bits, which keep the value a well-formed GUID
  // although nothing in it is random.
  EFI_GUID g{h, static_cast<uint16_t>(index), 0x4000, {0x80, 0x5A, 0x4B, 0x45, 0x4D, 0x55, 0, 0}};
  g.Data4[6] = static_cast<uint8_t>(index);
  g.Data4[7] = static_cast<uint8_t>(index >> 8);
  return g;
}

// Names and labels are UTF-8 in scenarios and on the host; FAT long names and GPT partition
// names hold UTF-16. Empty for text that is not UTF-8 (Configure refuses it first).
std::u16string Utf16(const std::string& s) { return zktools::Utf8ToUtf16(s).value_or(u""); }

// The whole disk lives in memory.
constexpr uint64_t kMaxDiskBytes = 2048ull << 20;

// What an encrypted volume shows of itself: the BitLocker signature where a FAT boot sector has
// its OEM name, and the fields a FAT driver would need left zero.
void WriteBitLockerBootSector(ByteStore& store) {
  // Sets just the jump, the signature, 512 bytes per sector, 8 sectors per cluster and the closing
  // 55 AA. The FAT count and FAT sizes stay zero, and nothing beyond the first sector is written.
  std::vector<uint8_t> boot(kSector, 0);
  const uint8_t head[] = {0xEB, 0x58, 0x90, '-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
  std::memcpy(boot.data(), head, sizeof(head));
  Put16(&boot[11], kSector);
  boot[13] = 8;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  store.Write(0, boot.data(), boot.size());
}

}  // namespace

// Offsets are relative to the window. Testing offset first keeps size_ - offset from wrapping: in
// a window of 100 bytes, 20 bytes at 90 are refused because 20 > 10. Without the check an access
// could run into the neighbouring partition.
EFI_STATUS SubStore::Read(uint64_t offset, void* buffer, size_t size) {
  if (offset > size_ || size > size_ - offset) {
    return EFI_DEVICE_ERROR;
  }
  return parent_->Read(offset_ + offset, buffer, size);
}

EFI_STATUS SubStore::Write(uint64_t offset, const void* buffer, size_t size) {
  if (offset > size_ || size > size_ - offset) {
    return EFI_DEVICE_ERROR;
  }
  return parent_->Write(offset_ + offset, buffer, size);
}

// Lays out an empty FAT volume across the store: boot sector, two FATs, root directory, data. A
// size, FAT type or label that does not fit is refused before the first write, so the store is
// then unchanged; after a failed write it may be half formatted.
EFI_STATUS FormatFatVolume(ByteStore& store, int fatBits, const std::string& label) {
  const uint64_t sectors64 = store.size() / kSector;
  // The minimum leaves room for the reserved sectors, two FATs and the fixed root, so the unsigned
  // subtractions below do not wrap. The maximum is what the 32-bit sector count of the boot sector
  // can hold.
  if (sectors64 < 64 || sectors64 > 0xFFFFFFFFull) {
    return EFI_INVALID_PARAMETER;
  }
  const uint32_t sectors = static_cast<uint32_t>(sectors64);
  if (fatBits == 0) {
    // With sizes in whole MiB this gives FAT12 up to 4 MiB, FAT16 from 5 to 511 MiB and FAT32 from
    // 512 MiB.
    fatBits = sectors < 8400 ? 12 : sectors < 1048576 ? 16 : 32;
  }
  uint32_t spc = 1;
  if (fatBits == 16) {
    // Clusters grow with the volume to keep their number within the limits of the FAT type. The
    // limits are tested after the FAT size is known, so changes to these steps must be checked at
    // the boundaries: 262144 sectors at 4 per cluster still give 65399 clusters, below 65525.
    spc = sectors <= 32680 ? 2 : sectors <= 262144 ? 4 : sectors <= 524288 ? 8 : sectors <= 1048576 ? 16 : 32;
  } else if (fatBits == 32) {
    spc = sectors <= 532480 ? 1 : sectors <= 16777216 ? 8 : 16;
  } else {
    spc = sectors <= 4000 ? 1 : sectors <= 8000 ? 2 : 4;
  }
  // FAT32 needs reserved space for its information sector and the backup boot sector. Its root is
  // an ordinary cluster chain, while FAT12/16 get a fixed root of 512 entries of 32 bytes, which
  // is 32 sectors.
  const uint32_t reserved = fatBits == 32 ? 32 : 1;
  const uint32_t rootEntries = fatBits == 32 ? 0 : 512;
  const uint32_t rootSectors = rootEntries * 32 / kSector;
  // FAT size: enough entries for every cluster that the rest of the volume can hold.
  uint32_t fatSectors = 1;
  // A larger FAT leaves fewer clusters to describe, so the need falls while the space grows and
  // the loop ends. The 2 added entries are there because cluster numbers start at 2. For 64 MiB as
  // FAT16, 131072 sectors at 4 per cluster, it stops at 128 sectors: 32695 clusters need 65394
  // bytes and 65536 are there.
  while (true) {
    const uint32_t data = sectors - reserved - 2 * fatSectors - rootSectors;
    const uint64_t clusters = data / spc;
    const uint64_t bytes = fatBits == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * (fatBits / 8);
    if (static_cast<uint64_t>(fatSectors) * kSector >= bytes) {
      break;
    }
    ++fatSectors;
  }
  const uint32_t clusters = (sectors - reserved - 2 * fatSectors - rootSectors) / spc;
  // Drivers tell the FAT type from the cluster count alone, so a volume outside these ranges would
  // be read as another type than the one written.
  if ((fatBits == 12 && clusters >= 4085) || (fatBits == 16 && (clusters < 4085 || clusters >= 65525)) ||
      (fatBits == 32 && clusters < 65525)) {
    return EFI_INVALID_PARAMETER;  // this size cannot hold that FAT type
  }
  const std::string paddedLabel = FatLabelBytes(label.empty() ? u"NO NAME" : Utf16(label));
  if (paddedLabel.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  // The BPB and extended record are the same fields in both forms; only where the extended
  // record sits differs, so both are filled in a FAT32 sector and moved for FAT12/16.
  Fat32BootSector boot{};
  FatBiosParameterBlock& bpb = boot.Bpb;
  const uint8_t jump[] = {0xEB, 0x3C, 0x90};
  std::memcpy(bpb.JumpBoot, jump, sizeof(jump));
  std::memcpy(bpb.OemName, "ZKEMUFAT", sizeof(bpb.OemName));
  bpb.BytesPerSector = kSector;
  bpb.SectorsPerCluster = static_cast<uint8_t>(spc);
  bpb.ReservedSectors = static_cast<uint16_t>(reserved);
  bpb.NumberOfFats = 2;
  bpb.RootEntries = static_cast<uint16_t>(rootEntries);
  // One of the two count fields is filled and the other stays zero, which tells a reader which one
  // to use. FAT32 uses the 32-bit field at any size.
  if (sectors < 65536 && fatBits != 32) {
    bpb.TotalSectors16 = static_cast<uint16_t>(sectors);
  } else {
    bpb.TotalSectors32 = sectors;
  }
  bpb.Media = 0xF8;
  bpb.SectorsPerTrack = 63;
  bpb.NumberOfHeads = 255;
  FatExtendedBootRecord ext{};
  ext.DriveNumber = 0x80;
  ext.BootSignature = FAT_EXTENDED_BOOT_SIGNATURE;
  // The serial follows from the size, so it repeats from run to run: 131072 sectors give a
  // remainder of 2 and the serial 0x5A4B0002. Volumes of equal size share it.
  ext.VolumeSerial = 0x5A4B0000u | sectors % 0xFFFF;
  std::memcpy(ext.VolumeLabel, paddedLabel.data(), sizeof(ext.VolumeLabel));
  std::memcpy(ext.FileSystemType, fatBits == 32 ? "FAT32   " : fatBits == 12 ? "FAT12   " : "FAT16   ",
              sizeof(ext.FileSystemType));
  boot.Signature = FAT_BOOT_SIGNATURE;
  uint8_t sector[kSector];
  if (fatBits == 32) {
    boot.FatSize32 = fatSectors;
    boot.RootCluster = 2;
    boot.FsInfoSector = 1;
    boot.BackupBootSector = 6;
    boot.Extended = ext;
    std::memcpy(sector, &boot, sizeof(sector));
  } else {
    // The narrowing is sound because fewer than 65525 clusters of 2 bytes need at most 256
    // sectors.
    bpb.FatSize16 = static_cast<uint16_t>(fatSectors);
    Fat16BootSector small{};
    small.Bpb = bpb;
    small.Extended = ext;
    small.Signature = FAT_BOOT_SIGNATURE;
    std::memcpy(sector, &small, sizeof(sector));
  }
  EFI_STATUS s = store.Write(0, sector, kSector);
  if (fatBits == 32 && !EFI_ERROR(s)) {
    // The backup copy and the information sector must sit at the sectors named in the boot record
    // above, 6 and 1. The free count is one short of the total because the root directory occupies
    // cluster 2, which also makes 3 the next free cluster.
    s = store.Write(6 * kSector, sector, kSector);
    Fat32FsInfo info{};
    info.LeadSignature = FAT_FSINFO_LEAD_SIGNATURE;
    info.StructSignature = FAT_FSINFO_STRUCT_SIGNATURE;
    info.FreeCount = clusters - 1;
    info.NextFree = 3;
    info.TrailSignature = FAT_FSINFO_TRAIL_SIGNATURE;
    if (!EFI_ERROR(s)) {
      s = store.Write(kSector, &info, sizeof(info));
    }
  }
  // Both FATs, the fixed root or the root cluster, zeroed, then the reserved entries.
  std::vector<uint8_t> zero(kSector, 0);
  // Cluster 2 is the first of the data area, so for FAT32 one more cluster is cleared to give an
  // empty root. In the 64 MiB FAT16 example this clears sectors 1 to 288; later data clusters keep
  // their old bytes.
  const uint32_t clearTo = reserved + 2 * fatSectors + rootSectors + (fatBits == 32 ? spc : 0);
  for (uint32_t sct = reserved; sct < clearTo && !EFI_ERROR(s); ++sct) {
    s = store.Write(static_cast<uint64_t>(sct) * kSector, zero.data(), kSector);
  }
  // Entry 0 repeats the media byte 0xF8 with the other bits set, and entry 1 is an end mark. FAT32
  // has a third entry, which ends the root's chain at cluster 2; without it the root's cluster
  // would count as free. This must follow the clearing, which would wipe it.
  std::vector<uint8_t> first(12, 0);
  size_t firstBytes = 0;
  if (fatBits == 12) {
    const uint8_t v[] = {0xF8, 0xFF, 0xFF};
    std::memcpy(first.data(), v, 3);
    firstBytes = 3;
  } else if (fatBits == 16) {
    const uint8_t v[] = {0xF8, 0xFF, 0xFF, 0xFF};
    std::memcpy(first.data(), v, 4);
    firstBytes = 4;
  } else {
    Put32(&first[0], 0x0FFFFFF8);
    Put32(&first[4], 0x0FFFFFFF);
    Put32(&first[8], 0x0FFFFFFF);
    firstBytes = 12;
  }
  for (uint32_t copy = 0; copy < 2 && !EFI_ERROR(s); ++copy) {
    s = store.Write((reserved + static_cast<uint64_t>(copy) * fatSectors) * kSector, first.data(), firstBytes);
  }
  if (EFI_ERROR(s)) {
    return s;
  }
  // The label goes through the mounted volume, which is possible only now that both FATs and the
  // root are in place.
  if (!label.empty()) {
    std::unique_ptr<FatVolume> volume = MountStore(store, &s);
    if (volume == nullptr) {
      return s;
    }
    return volume->SetLabel(Utf16(label));
  }
  return EFI_SUCCESS;
}

// The medium's callbacks hold a reference to the store, so the store must outlive the returned
// volume. On failure the result is null and the reason is in *status, which may be left out.
std::unique_ptr<FatVolume> MountStore(ByteStore& store, EFI_STATUS* status) {
  FatMedium medium;
  medium.size = store.size();
  medium.read = [&store](uint64_t o, void* b, size_t n) { return store.Read(o, b, n); };
  medium.write = [&store](uint64_t o, const void* b, size_t n) { return store.Write(o, b, n); };
  std::unique_ptr<FatVolume> volume;
  const EFI_STATUS s = FatVolume::Mount(std::move(medium), &volume);
  if (status != nullptr) {
    *status = s;
  }
  return volume;
}

namespace {

// The node at a '/'-separated path, and its parent directory.
EFI_STATUS LookupPath(FatVolume& volume, const std::string& path, FatNode* parent, FatNode* node) {
  *node = volume.Root();
  *parent = *node;
  // Empty components are skipped, so leading, doubled and trailing slashes do no harm, and an
  // empty path gives the root as both node and parent. For "/EFI/BOOT" the first pass finds
  // nothing before the slash, the second sets parent to the root and node to EFI, the third sets
  // parent to EFI and node to BOOT.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      *parent = *node;
      const EFI_STATUS s = volume.Lookup(*parent, Utf16(path.substr(start, end - start)), node);
      if (EFI_ERROR(s)) {
        return s;
      }
    }
    start = end + 1;
  }
  return EFI_SUCCESS;
}

}  // namespace

namespace {

// Mounts the volume, finds the entry at path and rewrites it as edit changed it; edit refuses
// an entry it cannot damage that way with false.
EFI_STATUS EditEntry(ByteStore& store, const std::string& path,
                     const std::function<bool(const FatNode& parent, FatNode* node)>& edit) {
  // The edit works on a copy of the entry in memory. When it refuses, the function returns before
  // UpdateEntry, so the entry on the volume is not rewritten.
  EFI_STATUS s = EFI_SUCCESS;
  std::unique_ptr<FatVolume> volume = MountStore(store, &s);
  if (volume == nullptr) {
    return s;
  }
  FatNode parent, node;
  s = LookupPath(*volume, path, &parent, &node);
  if (EFI_ERROR(s)) {
    return s;
  }
  if (!edit(parent, &node)) {
    return EFI_INVALID_PARAMETER;
  }
  s = volume->UpdateEntry(node);
  return EFI_ERROR(s) ? s : volume->Flush();
}

}  // namespace

// Gives the directory its parent's first cluster, so opening it lists the parent, which contains
// it again. For a/b, the paths a/b/b and a/b/b/b then resolve too, and a walk without a depth
// limit does not end.
EFI_STATUS MakeDirectoryCycle(ByteStore& store, const std::string& path) {
  return EditEntry(store, path, [](const FatNode& parent, FatNode* node) {
    // The cycle needs a directory below a directory.
    if (!node->IsDirectory() || node->isRoot || parent.isRoot) {
      return false;
    }
    node->firstCluster = parent.firstCluster;
    return true;
  });
}

// Changes the size in the directory entry but not the cluster chain, so the entry can claim more
// or fewer bytes than the chain holds. Directories are refused.
EFI_STATUS SetClaimedFileSize(ByteStore& store, const std::string& path, uint32_t size) {
  return EditEntry(store, path, [size](const FatNode&, FatNode* node) {
    if (node->IsDirectory()) {
      return false;
    }
    node->size = size;
    return true;
  });
}

// Creates missing directories and writes the files in list order. A path given twice ends with the
// later content. An error returns at once, without the final flush, and earlier files are not
// undone.
EFI_STATUS WriteFilesToVolume(ByteStore& store, const std::vector<FileContent>& files) {
  EFI_STATUS s = EFI_SUCCESS;
  std::unique_ptr<FatVolume> volume = MountStore(store, &s);
  if (volume == nullptr) {
    return s;
  }
  for (const FileContent& file : files) {
    FatNode dir = volume->Root();
    std::vector<std::string> parts;
    std::string current;
    for (char c : file.path) {
      if (c == '/' || c == '\\') {
        if (!current.empty()) {
          parts.push_back(current);
        }
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    // What follows the last separator is the file name, so an empty path or one ending in a
    // separator names no file. "EFI/BOOT/BOOTX64.EFI" gives the directories EFI and BOOT and the
    // name BOOTX64.EFI.
    if (current.empty()) {
      return EFI_INVALID_PARAMETER;
    }
    // Utf16 would turn invalid text into an empty name. Testing the whole path covers its parts,
    // since a split at an ASCII separator cannot cut a UTF-8 sequence.
    if (!zktools::Utf8ToUtf16(file.path)) {
      return EFI_INVALID_PARAMETER;
    }
    for (const std::string& part : parts) {
      FatNode next;
      s = volume->Lookup(dir, Utf16(part), &next);
      if (s == EFI_NOT_FOUND) {
        s = volume->Create(dir, Utf16(part), kFatAttrDirectory, &next);
      }
      if (EFI_ERROR(s)) {
        return s;
      }
      dir = next;
    }
    FatNode node;
    s = volume->Lookup(dir, Utf16(current), &node);
    if (s == EFI_NOT_FOUND) {
      s = volume->Create(dir, Utf16(current), kFatAttrArchive, &node);
    }
    if (EFI_ERROR(s)) {
      return s;
    }
    size_t size = file.data.size();
    // Truncating first leaves no tail of the old content when an existing file is replaced by a
    // shorter one.
    s = volume->Resize(&node, 0);
    if (!EFI_ERROR(s) && size != 0) {
      s = volume->Write(&node, 0, file.data.data(), &size);
    }
    if (EFI_ERROR(s)) {
      return s;
    }
  }
  return volume->Flush();
}

// Attach compares paths with these bytes to find a disk's partitions, so the result must depend on
// the layout alone. The SATA port is fixed at 0, which leaves the PCI path to tell two disks
// apart.
std::vector<uint8_t> DiskDevicePath(const DiskLayout& layout) {
  std::vector<uint8_t> path = devpath::AcpiRoot();
  for (const PciNode& node : layout.pciPath) {
    const auto pci = devpath::Pci(node.device, node.function);
    path.insert(path.end(), pci.begin(), pci.end());
  }
  const auto sata = devpath::Sata(0);
  path.insert(path.end(), sata.begin(), sata.end());
  const auto end = devpath::End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// With an image file the table and volumes of the layout are not used: the file is served as it
// is, writable unless the disk is read-only. Otherwise the disk is made in memory. Problems are
// reported as std::runtime_error, which Configure ties to the disk's place in the scenario.
std::shared_ptr<ByteStore> BuildDisk(const DiskLayout& layout) {
  if (!layout.imageFile.empty()) {
    return std::make_shared<FileStore>(layout.imageFile, !layout.flags.readOnly);
  }
  // The limits are the 128 entries of the GPT array written below and the four records of an MBR;
  // no extended partitions are made.
  if (layout.table == PartitionTable::Gpt && layout.volumes.size() > 128) {
    throw std::runtime_error("a GPT disk holds at most 128 volumes");
  }
  if (layout.table == PartitionTable::Mbr && layout.volumes.size() > 4) {
    throw std::runtime_error("an MBR disk holds at most 4 volumes");
  }
  if (layout.table == PartitionTable::None && layout.volumes.size() > 1) {
    throw std::runtime_error("a disk without a partition table holds one volume");
  }
  const uint64_t alignment = 1 << 20;  // partitions start on MiB boundaries
  // A partitioned disk has 1 MiB before the first volume for the table and 1 MiB after the last,
  // where GPT keeps its backup. One 64 MiB volume thus makes a 66 MiB disk. Without a table the
  // volume starts at byte 0.
  uint64_t total = layout.table == PartitionTable::None ? 0 : 2 * alignment;
  for (const VolumeLayout& v : layout.volumes) {
    // Testing the size alone first keeps the sum from overflowing. The total and the limit are
    // both whole MiB, so rounding the volume up afterwards cannot pass the limit.
    if (v.sizeBytes > kMaxDiskBytes || total + v.sizeBytes > kMaxDiskBytes) {
      throw std::runtime_error("a disk holds at most " + std::to_string(kMaxDiskBytes >> 20) + " MiB");
    }
    total += (v.sizeBytes + alignment - 1) / alignment * alignment;
  }
  auto disk = std::make_shared<MemoryStore>(total);
  const uint64_t bs = layout.flags.blockSize;
  const uint64_t blocks = total / bs;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // byte offset, size
  uint64_t at = layout.table == PartitionTable::None ? 0 : alignment;
  for (const VolumeLayout& v : layout.volumes) {
    const uint64_t size = (v.sizeBytes + alignment - 1) / alignment * alignment;
    ranges.push_back({at, size});
    at += size;
  }
  if (layout.table == PartitionTable::Mbr) {
    MASTER_BOOT_RECORD mbr{};
    Put32(mbr.UniqueMbrSignature, 0x5A4B0001u);
    for (size_t i = 0; i < ranges.size() && i < 4; ++i) {
      MBR_PARTITION_RECORD& r = mbr.Partition[i];
      r.OSIndicator = layout.volumes[i].fatBits == 12 ? 0x01 : layout.volumes[i].fatBits == 16 ? 0x0E : 0x0C;
      // The head, sector and track bytes are the same for each partition; its real place is in the
      // two LBA fields, counted in blocks of the disk.
      r.StartSector = 1;
      r.EndHead = 0xFE;
      r.EndSector = 0xFF;
      r.EndTrack = 0xFF;
      Put32(r.StartingLBA, static_cast<uint32_t>(ranges[i].first / bs));
      Put32(r.SizeInLBA, static_cast<uint32_t>(ranges[i].second / bs));
    }
    mbr.Signature = MBR_SIGNATURE;
    disk->Write(0, &mbr, sizeof(mbr));
  } else if (layout.table == PartitionTable::Gpt) {
    // The protective MBR covers the disk from block 1 with one partition, so that software knowing
    // only MBR sees no free space.
    MASTER_BOOT_RECORD mbr{};
    mbr.Partition[0].OSIndicator = PMBR_GPT_PARTITION;
    mbr.Partition[0].StartSector = 2;
    mbr.Partition[0].EndHead = 0xFF;
    mbr.Partition[0].EndSector = 0xFF;
    mbr.Partition[0].EndTrack = 0xFF;
    Put32(mbr.Partition[0].StartingLBA, 1);
    Put32(mbr.Partition[0].SizeInLBA, static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFF)));
    mbr.Signature = MBR_SIGNATURE;
    disk->Write(0, &mbr, sizeof(mbr));
    // 128 entries of 128 bytes are 16384 bytes: 32 blocks of 512 or 4 blocks of 4096.
    std::vector<uint8_t> entries(128 * 128, 0);
    const uint64_t entryBlocks = (entries.size() + bs - 1) / bs;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EFI_PARTITION_ENTRY e{};
      e.PartitionTypeGUID = gEfiPartTypeSystemPartGuid;
      e.UniquePartitionGUID = MadeGuid(layout.name, static_cast<uint32_t>(i + 1));
      e.StartingLBA = ranges[i].first / bs;
      // The last block is inclusive. A 64 MiB volume at 1 MiB runs from block 2048 to 133119 with
      // 512-byte blocks.
      e.EndingLBA = (ranges[i].first + ranges[i].second) / bs - 1;
      const std::u16string name = Utf16(layout.volumes[i].label.empty() ? "volume" : layout.volumes[i].label);
      // 35 units and the terminator, without splitting a surrogate pair.
      size_t units = std::min<size_t>(name.size(), 35);
      if (units > 0 && units < name.size() && name[units - 1] >= 0xD800 && name[units - 1] <= 0xDBFF) {
        --units;
      }
      std::memcpy(e.PartitionName, name.data(), units * 2);
      std::memcpy(entries.data() + i * 128, &e, sizeof(e));
    }
    // On the 66 MiB example of 135168 blocks, usable space runs from 34 to 135134, between the two
    // copies of the table. The checksum fields are still zero here.
    EFI_PARTITION_TABLE_HEADER h{};
    h.Signature = EFI_PTAB_HEADER_ID;
    h.Revision = EFI_GPT_REVISION_1_0;
    h.HeaderSize = EFI_GPT_HEADER_SIZE;
    h.MyLBA = 1;
    h.AlternateLBA = blocks - 1;
    h.FirstUsableLBA = 2 + entryBlocks;
    h.LastUsableLBA = blocks - entryBlocks - 2;
    h.DiskGUID = MadeGuid(layout.name, 0);
    h.PartitionEntryLBA = 2;
    h.NumberOfPartitionEntries = 128;
    h.SizeOfPartitionEntry = 128;
    disk->Write(bs, &h, sizeof(h));
    disk->Write(2 * bs, entries.data(), entries.size());
    // The backup mirrors the primary: its header takes the last block with the two header
    // addresses swapped, and its entries lie just before it, at block 135135 in the example.
    h.MyLBA = blocks - 1;
    h.AlternateLBA = 1;
    h.PartitionEntryLBA = blocks - entryBlocks - 1;
    disk->Write((blocks - 1) * bs, &h, sizeof(h));
    disk->Write((blocks - entryBlocks - 1) * bs, entries.data(), entries.size());
    // Runs after both copies are on the disk, since it works from the disk's contents. A later
    // change to a header or entry would make the checksums stale again.
    if (!ResealGpt(*disk, static_cast<uint32_t>(bs))) {
      throw std::runtime_error("cannot seal the partition table of disk " + layout.name);
    }
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    SubStore volume(disk, ranges[i].first, ranges[i].second);
    // Such a volume gets no FAT and no files; its label still serves as the GPT partition name.
    if (layout.volumes[i].bitLocker) {
      WriteBitLockerBootSector(volume);
      continue;
    }
    EFI_STATUS s = FormatFatVolume(volume, layout.volumes[i].fatBits, layout.volumes[i].label);
    if (!EFI_ERROR(s)) {
      s = WriteFilesToVolume(volume, layout.volumes[i].files);
    }
    if (EFI_ERROR(s)) {
      throw std::runtime_error("cannot build volume " + std::to_string(i + 1) + " of disk " + layout.name);
    }
  }
  return disk;
}

// Takes three forms: a scalar is the file's text byte for byte, a map with a pe key is a generated
// PE image, and the rest goes to ReadData. The tag becomes the image's payload, so images of the
// same kind can differ in content.
std::vector<uint8_t> ReadFileContent(const YAML::Node& node) {
  if (node.IsScalar()) {
    const std::string text = ReadString(node);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (node.IsMap() && node["pe"]) {
    CheckKeys(node, {"pe", "tag"}, "a PE image file");
    const std::string kind = ReadString(node["pe"]);
    const std::string tag = StringOr(node, "tag", "");
    const std::vector<uint8_t> payload(tag.begin(), tag.end());
    if (kind == "app") {
      return BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, payload);
    }
    if (kind == "driver") {
      return BuildPeImage(ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER, payload);
    }
    if (kind == "ia32-app") {
      // 0x014C is the PE machine type of 32-bit x86 and 0x10B the magic of a PE32 optional header.
      return BuildPeImage(ZKEMU_SUBSYSTEM_APPLICATION, payload, 0x014C, 0x10B);
    }
    FailAt(node["pe"], "pe is app, driver or ia32-app");
  }
  return ReadData(node);
}

DiskLayout ReadDiskLayout(const YAML::Node& d, const std::string& defaultName) {
  CheckKeys(d,
            {"name", "table", "pci", "read-only", "removable", "present", "image", "volumes", "block-size"},
            "a disk");
  DiskLayout layout;
  layout.name = d["name"].as<std::string>(defaultName);
  const std::string table = d["table"].as<std::string>("gpt");
  if (table == "gpt") {
    layout.table = PartitionTable::Gpt;
  } else if (table == "mbr") {
    layout.table = PartitionTable::Mbr;
  } else if (table == "none") {
    layout.table = PartitionTable::None;
  } else {
    FailAt(d["table"], "table must be gpt, mbr or none");
  }
  if (d["pci"]) {
    // A given path replaces the layout's default instead of extending it.
    layout.pciPath.clear();
    RequireSequence(d["pci"], "a disk's pci path");
    for (const YAML::Node& p : d["pci"]) {
      CheckKeys(p, {"device", "function"}, "a PCI node");
      layout.pciPath.push_back({p["device"].as<uint8_t>(), p["function"].as<uint8_t>(0)});
    }
  }
  layout.flags.readOnly = d["read-only"].as<bool>(false);
  layout.flags.removable = d["removable"].as<bool>(false);
  layout.flags.present = d["present"].as<bool>(true);
  layout.flags.blockSize = static_cast<uint32_t>(UintOr(d, "block-size", kSector, 4096));
  if (layout.flags.blockSize != 512 && layout.flags.blockSize != 4096) {
    FailAt(d["block-size"], "block-size is 512 or 4096");
  }
  layout.imageFile = d["image"].as<std::string>("");
  if (d["volumes"]) {
    RequireSequence(d["volumes"], "a disk's volumes");
  }
  for (const YAML::Node& v : d["volumes"]) {
    CheckKeys(v, {"label", "size-mib", "fat", "excluded", "bitlocker", "files"}, "a volume");
    VolumeLayout volume;
    volume.label = StringOr(v, "label", "");
    // UTF-8 is tested separately because Utf16 turns invalid text into an empty string, which
    // would look like a missing label.
    if (!zktools::Utf8ToUtf16(volume.label) || FatLabelBytes(Utf16(volume.label)).empty()) {
      FailAt(v["label"], "a volume label is at most 11 characters of code page 850");
    }
    // This limits one volume; BuildDisk limits the sum. A volume of 2047 MiB passes here but fails
    // on a GPT disk, where the 2 MiB around the volumes bring it to 2049.
    const uint64_t mib = UintOr(v, "size-mib", 64, kMaxDiskBytes >> 20);
    if (mib == 0) {
      FailAt(v["size-mib"], "a volume needs at least 1 MiB");
    }
    volume.sizeBytes = mib << 20;
    // 0 lets FormatFatVolume choose by size. Whether a requested type fits the size is also
    // decided there.
    volume.fatBits = static_cast<int>(UintOr(v, "fat", 0, 32));
    if (volume.fatBits != 0 && volume.fatBits != 12 && volume.fatBits != 16 && volume.fatBits != 32) {
      FailAt(v["fat"], "fat must be 12, 16 or 32");
    }
    volume.excluded = BoolOr(v, "excluded", false);
    volume.bitLocker = BoolOr(v, "bitlocker", false);
    if (v["files"] && !v["files"].IsMap()) {
      FailAt(v["files"], "files must be a map of path: content");
    }
    for (const auto& f : v["files"]) {
      const std::string path = ReadString(f.first);
      if (!zktools::Utf8ToUtf16(path)) {
        FailAt(f.first, "a file path must be UTF-8");
      }
      volume.files.push_back({path, ReadFileContent(f.second)});
    }
    layout.volumes.push_back(std::move(volume));
  }
  return layout;
}

void DisksService::Configure(const YAML::Node& settings) {
  // No disks, or only the part's own settings (present: true).
  if (!settings || settings.IsNull() || (settings.IsMap() && settings.size() == 0)) {
    return;
  }
  RequireSequence(settings, "disks");
  for (const YAML::Node& d : settings) {
    // Unnamed disks are called disk0, disk1 and so on by their position, which keeps their GUIDs
    // stable between runs.
    DiskLayout layout = ReadDiskLayout(d, "disk" + std::to_string(layouts_.size()));
    try {
      AddDisk(layout);
    } catch (const std::runtime_error& e) {
      FailAt(d, e.what());
    }
  }
}

// The layout and its store share one index, on which Attach relies. The caller gets shared
// ownership of the store.
std::shared_ptr<ByteStore> DisksService::AddDisk(const DiskLayout& layout) {
  layouts_.push_back(layout);
  stores_.push_back(BuildDisk(layout));
  return stores_.back();
}

// Puts one disk on a new handle for this boot and returns it, or null when the interfaces cannot
// be installed. The index must be that of an added disk.
EFI_HANDLE DisksService::Attach(Machine& machine, size_t index) {
  const DiskLayout& layout = layouts_[index];
  auto device = std::make_unique<BlockDevice>(machine, stores_[index], layout.flags, 1, DiskDevicePath(layout));
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(device->Install(&handle))) {
    return nullptr;
  }
  devices_.push_back(std::move(device));
  EFI_BOOT_SERVICES* bs = machine.SystemTable()->BootServices;
  // The recursive connect lets drivers bind and create the partition handles. The search below
  // must come after it, or there would be no partitions to mark.
  bs->ConnectController(handle, nullptr, nullptr, TRUE);
  // The marker goes on the partitions chosen, found by their partition number.
  const std::vector<uint8_t> prefix = devpath::WithoutEnd(DiskDevicePath(layout));
  for (size_t v = 0; v < layout.volumes.size(); ++v) {
    if (!layout.volumes[v].excluded) {
      continue;
    }
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, &handles))) {
      continue;
    }
    for (UINTN i = 0; i < count; ++i) {
      void* dp = nullptr;
      bs->HandleProtocol(handles[i], &gEfiDevicePathProtocolGuid, &dp);
      const std::vector<uint8_t> path = devpath::Copy(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp));
      // Without a partition table the volume is the disk's own handle, so the whole path must
      // match.
      const bool whole = layout.table == PartitionTable::None && path == DiskDevicePath(layout);
      bool partition = false;
      // A partition's path is the disk's path, one hard drive node and the 4-byte end node. The
      // exact length leaves out handles deeper down and keeps the comparison and the copy within
      // the path.
      if (path.size() == prefix.size() + sizeof(HARDDRIVE_DEVICE_PATH) + 4 &&
          std::equal(prefix.begin(), prefix.end(), path.begin())) {
        HARDDRIVE_DEVICE_PATH hd;
        std::memcpy(&hd, path.data() + prefix.size(), sizeof(hd));
        // Partition numbers start at 1 and follow the order in which BuildDisk wrote the volumes.
        partition = hd.Header.Type == MEDIA_DEVICE_PATH && hd.PartitionNumber == v + 1;
      }
      if (whole || partition) {
        EFI_HANDLE target = handles[i];
        // Marked handles share the address of markerToken_, so this service must outlive their
        // use.
        machine.InstallProtocol(&target, gExcludedVolumeMarkerGuid, &markerToken_);
      }
    }
    bs->FreePool(handles);
  }
  return handle;
}

// Drops devices left from an earlier boot, then attaches the disks in the order they were added.
void DisksService::Install(Machine& machine) {
  devices_.clear();
  for (size_t i = 0; i < layouts_.size(); ++i) {
    Attach(machine, i);
  }
}

// Releases the per-boot devices but keeps the layouts and stores, so disk contents survive into
// the next boot.
void DisksService::EndBoot(Machine&) { devices_.clear(); }

ZKEMU_REGISTER_SERVICE("disks", DisksService);

}  // namespace zkemu
