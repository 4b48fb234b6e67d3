/*
 * Mounts and changes FAT12, FAT16 and FAT32 volumes over a medium reached through byte-range read
 * and write functions. Mount runs Load, which checks the boot sector, keeps the first FAT in
 * memory and counts the free clusters. Directories are read whole and parsed into indexes keyed by
 * first cluster, which lookup, listing and creation share. File data and directory slots go
 * straight to the medium, whereas FAT changes stay in memory as dirty sectors until Flush, so a
 * method that changes a chain has to end with it. An index pointer holds only until the next call
 * that may read or drop an index.
 */
#include "emulator/storage/FatVolume.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "emulator/core/Bytes.h"
#include "emulator/storage/FatCodePage.h"

namespace zkemu {
namespace {

constexpr uint32_t kSlotBytes = sizeof(FatDirectoryEntry);
constexpr uint32_t kMaxDirectorySlots = 65536;  // the FAT limit on entries in one directory
// Twenty long-name entries of 13 characters hold 260, enough for this length, so ParseSlots takes
// no ordinal above 20.
constexpr size_t kMaxLongName = 255;
constexpr uint8_t kDeleted = FAT_DIRENT_DELETED;
// Bits of CaseFlags saying that the base or the extension of a short name is shown in lower case;
// with them "readme.txt" needs no long name.
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExt = 0x10;

// Directory slots are kept as the bytes read from the volume; an entry is copied out of and
// into its slot whole, as its fields are unaligned.
template <typename Entry>
Entry EntryAt(const uint8_t* slot) {
  static_assert(sizeof(Entry) == kSlotBytes);
  Entry entry;
  std::memcpy(&entry, slot, sizeof(entry));
  return entry;
}
template <typename Entry>
void PutEntry(uint8_t* slot, const Entry& entry) {
  static_assert(sizeof(Entry) == kSlotBytes);
  std::memcpy(slot, &entry, sizeof(entry));
}

// Character k (0 to 12) of the part of a long name one entry holds.
char16_t LongNameChar(const FatLongNameEntry& e, int k) {
  // The three fields hold 5, 6 and 2 characters: k = 7 is Name2[2] and k = 12 is Name3[1].
  return k < 5 ? e.Name1[k] : k < 11 ? e.Name2[k - 5] : e.Name3[k - 11];
}
void SetLongNameChar(FatLongNameEntry& e, int k, char16_t c) {
  if (k < 5) {
    e.Name1[k] = c;
  } else if (k < 11) {
    e.Name2[k - 5] = c;
  } else {
    e.Name3[k - 11] = c;
  }
}

// A new entry: created, written and last read now, starting at cluster.
void StampNewEntry(FatDirectoryEntry* e, const FatTimestamp& now, uint32_t cluster) {
  e->CreateTime = now.time;
  e->CreateDate = now.date;
  e->LastAccessDate = now.date;
  // The cluster number is stored in two halves: 0x00012345 becomes 0x0001 here and 0x2345 below.
  // An empty file has cluster 0.
  e->FirstClusterHigh = static_cast<uint16_t>(cluster >> 16);
  e->WriteTime = now.time;
  e->WriteDate = now.date;
  e->FirstClusterLow = static_cast<uint16_t>(cluster);
}

// A label or a volume-id entry in the root directory (not a long-name part, not deleted).
bool IsLabelEntry(const FatDirectoryEntry& e) {
  // The attribute value of a long-name part includes the volume-id bit, so it has to be ruled out
  // before that bit is tested. Callers check for the free mark themselves, as it ends their scan.
  return static_cast<uint8_t>(e.Name[0]) != kDeleted && e.Attributes != kFatAttrLongName &&
         (e.Attributes & kFatAttrVolumeId) != 0;
}

// v & (v - 1) clears the lowest set bit, so 8 gives 0 and 12 gives 8. Zero has no set bit and is
// refused on its own.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Upper-cases ASCII and Latin-1 letters, which lie 0x20 above their capitals: 0xE9 becomes 0xC9.
// 0xF7 is the division sign, not a letter, and 0xFF has its capital outside Latin-1, so both stay
// as they are.
char16_t Fold(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
    return static_cast<char16_t>(c - 0x20);
  }
  return c;
}

// A name as FAT compares it: folded, whole.
std::u16string Folded(std::u16string_view name) {
  std::u16string key(name);
  std::transform(key.begin(), key.end(), key.begin(), Fold);
  return key;
}

// An 11-byte label field (boot sector or root entry), trailing blanks removed.
std::u16string LabelText(const uint8_t* field) {
  std::u16string label;
  for (int i = 0; i < 11; ++i) {
    label.push_back(OemToUnicode(field[i]));
  }
  // Blanks inside a label are part of it; only the padding at the end goes.
  while (!label.empty() && label.back() == u' ') {
    label.pop_back();
  }
  return label;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256: after 'A' it is 0x41, and
// 'B' then makes 0xA0 + 0x42 = 0xE2. Long-name parts carry this sum of their short entry's 11
// bytes, which shows whether the two still belong together.
uint8_t ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  }
  return sum;
}

// Expects a character that has been through Fold, so a lower-case letter is refused. Blank, dot
// and anything from 0x80 up are refused as well, which makes a name with an accented letter need a
// long name.
bool IsShortNameChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') {
    return true;
  }
  if (c >= u'0' && c <= u'9') {
    return true;
  }
  return c < 0x80 && c > 0x20 && std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

// Joins the two padded fields of a short entry: "README  TXT" with the base bit set reads
// "readme.TXT". The dot entries have no extension and come out as "." and "..", the form other
// methods compare with.
std::u16string ShortNameToString(const FatDirectoryEntry& entry) {
  const uint8_t caseBits = entry.CaseFlags;
  auto part = [&](int from, int length, bool lower) {
    std::u16string out;
    for (int i = 0; i < length; ++i) {
      auto c = static_cast<uint8_t>(entry.Name[from + i]);
      // A first byte of 0x05 stands for 0xE5, which would otherwise mark the entry as deleted.
      if (i == 0 && from == 0 && c == 0x05) {
        c = kDeleted;
      }
      out.push_back(lower && c >= 'A' && c <= 'Z' ? static_cast<char16_t>(c + 0x20) : OemToUnicode(c));
    }
    while (!out.empty() && out.back() == u' ') {
      out.pop_back();
    }
    return out;
  };
  std::u16string name = part(0, 8, (caseBits & kCaseLowerBase) != 0);
  const std::u16string ext = part(8, 3, (caseBits & kCaseLowerExt) != 0);
  if (!ext.empty()) {
    name += u'.';
    name += ext;
  }
  return name;
}

// The 11 bytes of a short entry for a name already in 8.3 form ("README.TXT", any case);
// empty when the name is not.
std::string ShortForm(std::u16string_view name) {
  const size_t dot = name.find(u'.');
  const std::u16string_view base = name.substr(0, dot);
  const std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  // Refuses an empty base, parts over 8 and 3 characters, a second dot, and a dot with nothing
  // after it.
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find(u'.') != std::u16string_view::npos ||
      (dot != std::u16string_view::npos && ext.empty())) {
    return {};
  }
  std::string out(11, ' ');
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dot) {
      continue;
    }
    const char16_t c = Fold(name[i]);
    if (!IsShortNameChar(c)) {
      return {};
    }
    // Base characters keep their index and those after the dot start at 8: in "README.TXT" the dot
    // is at 6, so 'T' at 7 goes to 8 + (7 - 6 - 1) = 8.
    out[i < dot ? i : 8 + (i - dot - 1)] = static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Gives the 11 padded bytes of a label, folded to upper case and in the OEM code page. An empty
// result means the label cannot be stored; an empty label gives 11 blanks, so the two cases stay
// apart.
std::string FatLabelBytes(std::u16string_view label) {
  if (label.size() > 11) {
    return {};
  }
  std::string field(11, ' ');
  for (size_t i = 0; i < label.size(); ++i) {
    const std::optional<uint8_t> c = UnicodeToOem(Fold(label[i]));
    if (!c || *c < 0x20) {
      return {};
    }
    field[i] = static_cast<char>(*c);
  }
  return field;
}

// Compares by the same folding as Folded, without building the two keys.
bool FatNamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) {
      return false;
    }
  }
  return true;
}

// Drops leading blanks and trailing blanks and dots before folding, so "  Boot.efi. " gives
// "BOOT.EFI". A name of blanks gives an empty key.
std::u16string FatNameKey(std::u16string_view name) {
  const size_t first = name.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) {
    return {};
  }
  return Folded(name.substr(first, name.find_last_not_of(u" .") + 1 - first));
}

// volume is set only when Load succeeds; on failure the half-loaded object is destroyed here and
// the caller's pointer keeps its value.
EFI_STATUS FatVolume::Mount(FatMedium medium, std::unique_ptr<FatVolume>* volume) {
  std::unique_ptr<FatVolume> v(new FatVolume(std::move(medium)));
  const EFI_STATUS status = v->Load();
  if (EFI_ERROR(status)) {
    return status;
  }
  *volume = std::move(v);
  return EFI_SUCCESS;
}

EFI_STATUS FatVolume::ReadBytes(uint64_t offset, void* buffer, size_t size) const {
  // Written as a subtraction because offset + size could wrap. Offsets come from structures on the
  // volume, so one outside the medium counts as corruption. With 1000 bytes and offset 900, up to
  // 100 bytes pass.
  if (offset > medium_.size || size > medium_.size - offset) {
    return EFI_VOLUME_CORRUPTED;
  }
  return size == 0 ? EFI_SUCCESS : medium_.read(offset, buffer, size);
}

EFI_STATUS FatVolume::WriteBytes(uint64_t offset, const void* buffer, size_t size) {
  // The methods of this class write to the medium through here, so a read-only medium is refused
  // even where a caller did not test for it.
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (offset > medium_.size || size > medium_.size - offset) {
    return EFI_VOLUME_CORRUPTED;
  }
  return size == 0 ? EFI_SUCCESS : medium_.write(offset, buffer, size);
}

// Derives the geometry from the boot sector, then reads the FAT and the label. EFI_UNSUPPORTED
// means this is not a FAT volume and another driver may try; EFI_VOLUME_CORRUPTED means it looks
// like FAT but its numbers do not fit together. Later code indexes by these numbers without
// testing them again.
EFI_STATUS FatVolume::Load() {
  if (medium_.size < 512) {
    return EFI_UNSUPPORTED;
  }
  // Read in the FAT32 form; its BPB and signature are those of every form.
  Fat32BootSector boot;
  EFI_STATUS status = ReadBytes(0, &boot, sizeof(boot));
  if (EFI_ERROR(status)) {
    return status;
  }
  const FatBiosParameterBlock& bpb = boot.Bpb;
  // A FAT boot sector starts with an x86 jump, short (0xEB) or near (0xE9).
  if (boot.Signature != FAT_BOOT_SIGNATURE || (bpb.JumpBoot[0] != 0xEB && bpb.JumpBoot[0] != 0xE9)) {
    return EFI_UNSUPPORTED;
  }
  bytesPerSector_ = bpb.BytesPerSector;
  sectorsPerCluster_ = bpb.SectorsPerCluster;
  reservedSectors_ = bpb.ReservedSectors;
  numberOfFats_ = bpb.NumberOfFats;
  rootEntries_ = bpb.RootEntries;
  const uint32_t total16 = bpb.TotalSectors16;
  const uint32_t fat16 = bpb.FatSize16;
  const uint32_t total32 = bpb.TotalSectors32;
  const uint32_t fat32 = boot.FatSize32;
  // Not a FAT boot sector at all: leave the volume to some other driver.
  if ((bytesPerSector_ != 512 && bytesPerSector_ != 1024 && bytesPerSector_ != 2048 && bytesPerSector_ != 4096) ||
      !IsPowerOfTwo(sectorsPerCluster_) || numberOfFats_ == 0) {
    return EFI_UNSUPPORTED;
  }
  clusterBytes_ = bytesPerSector_ * sectorsPerCluster_;
  // FAT32 leaves the 16-bit field zero and uses the 32-bit one; the same choice is made for the
  // total of sectors.
  fatSectors_ = fat16 != 0 ? fat16 : fat32;
  const uint64_t totalSectors = total16 != 0 ? total16 : total32;
  // A volume may be smaller than its medium but not larger, or cluster offsets would run past the
  // end.
  if (reservedSectors_ == 0 || fatSectors_ == 0 || numberOfFats_ > 4 || clusterBytes_ > 65536 ||
      totalSectors * bytesPerSector_ > medium_.size) {
    return EFI_VOLUME_CORRUPTED;
  }
  const bool fat32Layout = fat16 == 0;
  // FAT32 keeps its root directory in a cluster chain, so it must not claim a fixed root as well.
  if (fat32Layout && rootEntries_ != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Rounds the fixed root up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512
  // bytes. On FAT32 it comes to 0.
  const uint64_t rootSectors =
      (static_cast<uint64_t>(rootEntries_) * kSlotBytes + bytesPerSector_ - 1) / bytesPerSector_;
  // The order on the volume is reserved sectors, FAT copies, fixed root, data.
  const uint64_t dataSector = reservedSectors_ + static_cast<uint64_t>(numberOfFats_) * fatSectors_ + rootSectors;
  if (dataSector >= totalSectors) {
    return EFI_VOLUME_CORRUPTED;
  }
  const uint64_t clusters = (totalSectors - dataSector) / sectorsPerCluster_;
  // Clusters are numbered from 2, so the highest number is the count plus 1: 0x0FFFFFF5 clusters
  // end at 0x0FFFFFF6, just under the mark for a bad cluster.
  if (clusters == 0 || clusters > 0x0FFFFFF5) {
    return EFI_VOLUME_CORRUPTED;
  }
  clusterCount_ = static_cast<uint32_t>(clusters);
  if (fat32Layout) {
    type_ = FatType::Fat32;
  } else {
    // The cluster count alone parts the two: 4084 clusters are FAT12, 4085 are FAT16. FAT32 has
    // already been recognised by its layout.
    type_ = clusterCount_ < 4085 ? FatType::Fat12 : FatType::Fat16;
  }
  const uint64_t bitsPerEntry = type_ == FatType::Fat12 ? 12 : type_ == FatType::Fat16 ? 16 : 32;
  // The FAT must have an entry for every cluster plus the two reserved ones at its start, because
  // FatEntry does not check its index. Nine sectors of 512 bytes hold 3072 entries of 12 bits,
  // enough for 3070 clusters.
  if (static_cast<uint64_t>(fatSectors_) * bytesPerSector_ * 8 / bitsPerEntry < clusters + 2) {
    return EFI_VOLUME_CORRUPTED;
  }
  rootStart_ = (reservedSectors_ + static_cast<uint64_t>(numberOfFats_) * fatSectors_) * bytesPerSector_;
  dataStart_ = dataSector * bytesPerSector_;
  FatExtendedBootRecord extended = boot.Extended;
  if (type_ == FatType::Fat32) {
    rootCluster_ = boot.RootCluster;
    fsInfoSector_ = boot.FsInfoSector;
    if (!IsDataCluster(rootCluster_)) {
      return EFI_VOLUME_CORRUPTED;
    }
  } else {
    // FAT12 and FAT16 keep the extended record at an earlier offset, so the same bytes are read
    // again in their form.
    Fat16BootSector small;
    std::memcpy(&small, &boot, sizeof(small));
    extended = small.Extended;
  }
  if (extended.BootSignature == FAT_EXTENDED_BOOT_SIGNATURE) {
    serial_ = extended.VolumeSerial;
    const std::u16string label = LabelText(reinterpret_cast<const uint8_t*>(extended.VolumeLabel));
    // "NO NAME" is what formatting tools put in this field for a volume without a label.
    if (label != u"NO NAME") {
      label_ = label;
    }
  }

  // The first copy is read and serves as the truth from here on; Flush writes its changed sectors
  // to every copy.
  fat_.assign(static_cast<size_t>(fatSectors_) * bytesPerSector_, 0);
  status = ReadBytes(static_cast<uint64_t>(reservedSectors_) * bytesPerSector_, fat_.data(), fat_.size());
  if (EFI_ERROR(status)) {
    return status;
  }
  dirtyFatSectors_.assign(fatSectors_, false);
  freeClusters_ = 0;
  // Counted from the FAT itself, as the count in the FSInfo sector may be out of date.
  // AllocateChain relies on it to refuse a request before taking any cluster.
  for (uint32_t c = 2; c < clusterCount_ + 2; ++c) {
    if (FatEntry(c) == 0) {
      ++freeClusters_;
    }
  }
  if (type_ == FatType::Fat32 && fsInfoSector_ != 0 && fsInfoSector_ < reservedSectors_) {
    Fat32FsInfo info;
    // This is a hint for where to start searching, so a failed read or a value out of range is
    // passed over without failing the mount.
    if (!EFI_ERROR(ReadBytes(static_cast<uint64_t>(fsInfoSector_) * bytesPerSector_, &info, sizeof(info))) &&
        info.LeadSignature == FAT_FSINFO_LEAD_SIGNATURE && IsDataCluster(info.NextFree)) {
      nextFree_ = info.NextFree;
    }
  }

  // A label entry in the root directory takes precedence over the boot sector's copy.
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  status = ReadDirectory(type_ == FatType::Fat32 ? rootCluster_ : 0, &bytes, &offsets);
  if (EFI_ERROR(status)) {
    return status;
  }
  for (size_t at = 0; at + kSlotBytes <= bytes.size(); at += kSlotBytes) {
    const auto e = EntryAt<FatDirectoryEntry>(bytes.data() + at);
    // A free mark ends the directory: what follows was never used and may not be looked at.
    if (e.Name[0] == FAT_DIRENT_FREE) {
      break;
    }
    if (IsLabelEntry(e)) {
      label_ = LabelText(reinterpret_cast<const uint8_t*>(e.Name));
      break;
    }
  }
  return EFI_SUCCESS;
}

// Reads one entry from the FAT in memory and brings the special values of FAT12 and FAT16 to their
// FAT32 form, so callers compare with one set of values. The cluster must be below clusterCount_ +
// 2.
uint32_t FatVolume::FatEntry(uint32_t cluster) const {
  switch (type_) {
    case FatType::Fat12: {
      // Entries take a byte and a half: cluster 4 starts at byte 6 and uses the low 12 bits of the
      // pair, cluster 5 starts at byte 7 and uses the high 12.
      const size_t at = cluster + cluster / 2;
      const uint16_t pair = static_cast<uint16_t>(fat_[at] | (fat_[at + 1] << 8));
      const uint32_t v = (cluster & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
      // 0xFFF becomes 0x0FFFFFFF, an end of chain. 0xFF7, a bad cluster, becomes 0x0FFFFFF7, which
      // is neither an end nor a usable cluster, so Chain refuses it.
      return v >= 0xFF7 ? v | 0x0FFFF000 : v;
    }
    case FatType::Fat16: {
      const uint32_t v = Le16(&fat_[cluster * 2]);
      return v >= 0xFFF7 ? v | 0x0FFF0000 : v;
    }
    case FatType::Fat32:
      // The top four bits of a FAT32 entry are reserved and are no part of the cluster number.
      return Le32(&fat_[cluster * 4]) & 0x0FFFFFFF;
  }
  return 0;
}

// Changes the FAT in memory and marks the sectors touched; the medium sees it at the next Flush.
// Values are given in FAT32 form and cut to the entry's width, so 0x0FFFFFFF is stored as 0xFFF or
// 0xFFFF.
void FatVolume::SetFatEntry(uint32_t cluster, uint32_t value) {
  size_t at = 0;
  size_t width = 0;
  switch (type_) {
    case FatType::Fat12: {
      at = cluster + cluster / 2;
      width = 2;
      uint16_t pair = static_cast<uint16_t>(fat_[at] | (fat_[at + 1] << 8));
      const uint16_t v = static_cast<uint16_t>(value & 0x0FFF);
      // Two clusters share the middle byte of their three, so the four bits of the neighbour are
      // kept.
      pair = (cluster & 1) != 0 ? static_cast<uint16_t>((pair & 0x000F) | (v << 4))
                                : static_cast<uint16_t>((pair & 0xF000) | v);
      Put16(&fat_[at], pair);
      break;
    }
    case FatType::Fat16:
      at = cluster * 2;
      width = 2;
      Put16(&fat_[at], static_cast<uint16_t>(value));
      break;
    case FatType::Fat32:
      at = cluster * 4;
      width = 4;
      // Keeps the reserved top four bits as they were found.
      Put32(&fat_[at], (Le32(&fat_[at]) & 0xF0000000) | (value & 0x0FFFFFFF));
      break;
  }
  dirtyFatSectors_[at / bytesPerSector_] = true;
  // A FAT12 entry can cross a sector boundary: with 512-byte sectors cluster 341 starts at byte
  // 511 and ends at 512, so sectors 0 and 1 both become dirty.
  dirtyFatSectors_[(at + width - 1) / bytesPerSector_] = true;
}

bool FatVolume::IsEndOfChain(uint32_t value) const { return value >= 0x0FFFFFF8; }

// Lists the clusters of a chain in order. A first cluster of 0 is an empty file and gives an empty
// list with success. A free or bad entry in the middle fails the range test on the next turn.
EFI_STATUS FatVolume::Chain(uint32_t first, std::vector<uint32_t>* clusters) const {
  clusters->clear();
  if (first == 0) {
    return EFI_SUCCESS;
  }
  uint32_t c = first;
  while (true) {
    // A chain with more members than the volume has clusters must have come round to one it
    // already holds.
    if (!IsDataCluster(c) || clusters->size() > clusterCount_) {
      return EFI_VOLUME_CORRUPTED;  // out of range, or a loop
    }
    clusters->push_back(c);
    const uint32_t next = FatEntry(c);
    if (IsEndOfChain(next)) {
      return EFI_SUCCESS;
    }
    c = next;
  }
}

// Takes count free clusters and hangs them behind after, or starts a new chain when after is 0.
// With 5 and 9 free, after = 3 and count = 2, the chain becomes 3, 5, 9, first is 5 and nextFree_
// is 10.
EFI_STATUS FatVolume::AllocateChain(uint32_t count, uint32_t after, uint32_t* first) {
  if (count > freeClusters_) {
    return EFI_VOLUME_FULL;
  }
  uint32_t head = 0;
  uint32_t previous = after;
  uint32_t c = IsDataCluster(nextFree_) ? nextFree_ : 2;
  for (uint32_t taken = 0, scanned = 0; taken < count; ++scanned) {
    if (scanned > clusterCount_) {
      return EFI_VOLUME_CORRUPTED;  // the free count did not match the FAT
    }
    if (FatEntry(c) == 0) {
      // Marked as an end before it is linked, so the chain is closed at each step and the scan
      // does not take this cluster twice.
      SetFatEntry(c, 0x0FFFFFFF);
      if (previous != 0) {
        SetFatEntry(previous, c);
      }
      if (head == 0) {
        head = c;
      }
      previous = c;
      ++taken;
      --freeClusters_;
    }
    // Wraps from the last cluster to 2, so clusters freed below the starting point are found too.
    c = c + 1 < clusterCount_ + 2 ? c + 1 : 2;
  }
  nextFree_ = c;
  *first = head;
  return EFI_SUCCESS;
}

void FatVolume::FreeChain(uint32_t first) {
  std::vector<uint32_t> clusters;
  if (EFI_ERROR(Chain(first, &clusters))) {
    return;  // a damaged chain is left as it is rather than freeing someone else's clusters
  }
  // The list was gathered first because zeroing an entry destroys the link to the next one.
  for (uint32_t c : clusters) {
    SetFatEntry(c, 0);
    ++freeClusters_;
  }
}

// Fills bytes with the raw slots and offsets with the place of each slot on the medium. Slot i
// lies at bytes i * 32, but neighbouring slots may be in distant clusters, so later writes go
// through offsets.
EFI_STATUS FatVolume::ReadDirectory(uint32_t cluster, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets) {
  bytes->clear();
  offsets->clear();
  // Cluster 0 stands for the fixed root of FAT12 and FAT16, which lies outside the data area and
  // has no chain.
  if (cluster == 0) {
    bytes->resize(static_cast<size_t>(rootEntries_) * kSlotBytes);
    for (uint32_t i = 0; i < rootEntries_; ++i) {
      offsets->push_back(rootStart_ + static_cast<uint64_t>(i) * kSlotBytes);
    }
    return ReadBytes(rootStart_, bytes->data(), bytes->size());
  }
  std::vector<uint32_t> clusters;
  EFI_STATUS status = Chain(cluster, &clusters);
  if (EFI_ERROR(status)) {
    return status;
  }
  // 65536 slots of 32 bytes are 2 MiB; a longer chain is refused before memory is taken for it.
  if (static_cast<uint64_t>(clusters.size()) * clusterBytes_ > kMaxDirectorySlots * kSlotBytes) {
    return EFI_VOLUME_CORRUPTED;
  }
  bytes->resize(clusters.size() * clusterBytes_);
  for (size_t i = 0; i < clusters.size(); ++i) {
    status = ReadBytes(ClusterOffset(clusters[i]), bytes->data() + i * clusterBytes_, clusterBytes_);
    if (EFI_ERROR(status)) {
      return status;
    }
    for (uint32_t s = 0; s < clusterBytes_ / kSlotBytes; ++s) {
      offsets->push_back(ClusterOffset(clusters[i]) + static_cast<uint64_t>(s) * kSlotBytes);
    }
  }
  return EFI_SUCCESS;
}

// Gives the parsed directory that starts at cluster, from the cache or read afresh. Once
// crossLinked_ is set, the result is in scratch_ and the next call overwrites it, so callers ask
// again after a step that may have called this.
EFI_STATUS FatVolume::Index(uint32_t cluster, DirectoryIndex** index) {
  if (!crossLinked_) {
    if (auto it = indexes_.find(cluster); it != indexes_.end()) {
      *index = &it->second;
      return EFI_SUCCESS;
    }
  }
  DirectoryIndex fresh;
  EFI_STATUS status = ReadDirectory(cluster, &fresh.bytes, &fresh.offsets);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Holds for a directory without a free mark; ParseSlots lowers it when it meets one.
  fresh.end = static_cast<uint32_t>(fresh.offsets.size());
  ParseSlots(cluster, &fresh);
  if (!crossLinked_ && cluster != 0) {
    std::vector<uint32_t> clusters;
    // The result needs no test, since ReadDirectory has just walked the same chain.
    Chain(cluster, &clusters);
    for (uint32_t c : clusters) {
      if (auto [at, added] = indexedClusters_.emplace(c, cluster); !added && at->second != cluster) {
        // Two directories share a cluster (a damaged volume): every access reads afresh, as
        // the medium is the only truth both views have in common.
        crossLinked_ = true;
        // Indexes built before the discovery may already disagree with each other, so none is
        // kept.
        Forget();
        break;
      }
    }
  }
  if (crossLinked_) {
    scratch_ = std::move(fresh);
    *index = &scratch_;
    return EFI_SUCCESS;
  }
  *index = &(indexes_[cluster] = std::move(fresh));
  return EFI_SUCCESS;
}

// Both maps go together, since indexedClusters_ says which clusters the kept indexes cover.
// Pointers got from Index before this are dead.
void FatVolume::Forget() {
  indexes_.clear();
  indexedClusters_.clear();
}

// To be called before a cluster is given other contents. If a kept index was built from it, the
// indexes are dropped and read again when next needed.
void FatVolume::ForgetIfIndexed(uint32_t cluster) {
  if (!indexedClusters_.empty() && indexedClusters_.count(cluster) != 0) {
    Forget();
  }
}

// Files the node under its slot, its folded name and its short name. The dot entries stay out of
// the two name maps, as Lookup treats those names on its own.
void FatVolume::AddEntry(DirectoryIndex& index, const FatNode& node) {
  index.entries[node.slot] = node;
  const bool dot = node.name == u"." || node.name == u"..";
  if (!dot) {
    index.names.emplace(Folded(node.name), node.slot);  // the first of equal names is found
    index.shortNames.emplace(node.shortName, node.slot);
  }
}

void FatVolume::DropEntry(DirectoryIndex& index, uint32_t slot) {
  const auto it = index.entries.find(slot);
  if (it == index.entries.end()) {
    return;
  }
  // Copied because the erase destroys the node they belong to.
  const std::u16string name = Folded(it->second.name);
  const std::string shortName = it->second.shortName;
  index.entries.erase(it);
  // A damaged directory may hold the same name twice: the next one is then the one found.
  auto refind = [&](auto& map, const auto& key, auto keyOf) {
    // When the map names another slot, the removed entry was a hidden duplicate and nothing
    // changes. With "A.TXT" in slots 4 and 9, removing 4 makes 9 the one found.
    if (auto m = map.find(key); m != map.end() && m->second == slot) {
      map.erase(m);
      for (const auto& [other, node] : index.entries) {
        if (node.name != u"." && node.name != u".." && keyOf(node) == key) {
          map.emplace(key, other);
          break;
        }
      }
    }
  };
  refind(index.names, name, [](const FatNode& n) { return Folded(n.name); });
  refind(index.shortNames, shortName, [](const FatNode& n) { return n.shortName; });
}

// Writes raw slots to the medium and then into the index's copy of the bytes. The parsed entries
// are left alone: Create adds its node afterwards, and a label has none.
EFI_STATUS FatVolume::WriteSlots(uint32_t cluster, uint32_t firstSlot, const std::vector<uint8_t>& slots) {
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = Index(cluster, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  const size_t count = slots.size() / kSlotBytes;
  if (firstSlot + count > index->offsets.size()) {
    return EFI_VOLUME_CORRUPTED;
  }
  for (size_t i = 0; i < count; ++i) {
    status = WriteBytes(index->offsets[firstSlot + i], slots.data() + i * kSlotBytes, kSlotBytes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  std::memcpy(index->bytes.data() + static_cast<size_t>(firstSlot) * kSlotBytes, slots.data(), count * kSlotBytes);
  // Slots below end count as taken, so ReserveSlots will start its search behind the new ones.
  index->end = std::max<uint32_t>(index->end, firstSlot + static_cast<uint32_t>(count));
  return EFI_SUCCESS;
}

// Turns raw slots into nodes. A long name lies in front of its short entry with its last part
// first: for 20 characters come ordinal 2 with the last flag, ordinal 1, then the short entry.
// Anything out of order drops the parts collected, and the short entry is then shown under its
// short name.
void FatVolume::ParseSlots(uint32_t cluster, DirectoryIndex* index) {
  std::u16string longName;
  int expected = 0;  // next long-name ordinal expected, 0 when none is being collected
  uint8_t checksum = 0;
  uint32_t longSlots = 0;
  for (uint32_t slot = 0; slot < index->offsets.size(); ++slot) {
    const uint8_t* raw = index->bytes.data() + static_cast<size_t>(slot) * kSlotBytes;
    const auto e = EntryAt<FatDirectoryEntry>(raw);
    const auto first = static_cast<uint8_t>(e.Name[0]);
    if (first == FAT_DIRENT_FREE) {
      index->end = slot;
      break;
    }
    if (first == kDeleted) {
      // Tells ReserveSlots that there are gaps worth searching. A deleted slot also breaks a long
      // name in progress.
      index->holes = true;
      expected = 0;
      continue;
    }
    if ((e.Attributes & 0x3F) == kFatAttrLongName) {
      const auto part = EntryAt<FatLongNameEntry>(raw);
      const int ordinal = part.Ordinal & 0x1F;
      // The flag marks the first part met, whose ordinal gives the number of parts; the buffer is
      // sized from it, and later parts have smaller ordinals and fit.
      if ((part.Ordinal & FAT_LONG_NAME_LAST) != 0) {
        expected = ordinal;
        checksum = part.Checksum;
        longSlots = 0;
        longName.assign(static_cast<size_t>(ordinal) * FAT_LONG_NAME_CHARS, u'\0');
      } else if (ordinal != expected || part.Checksum != checksum) {
        expected = 0;
        continue;
      }
      if (ordinal == 0 || ordinal > 20) {
        expected = 0;
        continue;
      }
      for (int i = 0; i < static_cast<int>(FAT_LONG_NAME_CHARS); ++i) {
        longName[static_cast<size_t>(ordinal - 1) * FAT_LONG_NAME_CHARS + i] = LongNameChar(part, i);
      }
      ++longSlots;
      --expected;
      if (expected == 0) {
        expected = -1;  // complete: waiting for its short entry
      }
      continue;
    }
    if ((e.Attributes & kFatAttrVolumeId) != 0) {
      expected = 0;
      continue;
    }
    FatNode node;
    node.parentCluster = cluster;
    node.slot = slot;
    node.attributes = e.Attributes;
    // The high half counts on FAT32 alone; on the smaller types a value found there is ignored.
    node.firstCluster =
        (type_ == FatType::Fat32 ? static_cast<uint32_t>(e.FirstClusterHigh) << 16 : 0) | e.FirstClusterLow;
    node.size = e.FileSize;
    node.created = {e.CreateDate, e.CreateTime};
    node.modified = {e.WriteDate, e.WriteTime};
    node.accessedDate = e.LastAccessDate;
    node.shortName.assign(e.Name, sizeof(e.Name));
    // The sum fails when the short entry was replaced by something that knows no long names. The
    // parts are then leftovers of another file.
    if (expected == -1 && ShortNameChecksum(raw) == checksum) {
      // A name that fills its last part exactly has no terminator; find gives npos then and substr
      // takes the whole.
      const size_t end = longName.find(u'\0');
      node.name = longName.substr(0, end);
      node.longSlots = longSlots;
    } else {
      node.name = ShortNameToString(e);
    }
    expected = 0;
    if (node.name.empty() || node.name.size() > kMaxLongName) {
      continue;
    }
    AddEntry(*index, node);
  }
}


// Made up rather than read, since the root has no directory entry. Its first cluster of 0 on FAT12
// and FAT16 leads ReadDirectory to the fixed root.
FatNode FatVolume::Root() const {
  FatNode root;
  root.isRoot = true;
  root.attributes = kFatAttrDirectory;
  root.firstCluster = type_ == FatType::Fat32 ? rootCluster_ : 0;
  return root;
}

EFI_STATUS FatVolume::DirectoryOf(const FatNode& directory, DirectoryIndex** index) {
  if (!directory.IsDirectory()) {
    return EFI_INVALID_PARAMETER;
  }
  // Without this test a damaged sub-directory with cluster 0 would be read as the fixed root.
  if (!directory.isRoot && directory.firstCluster == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  return Index(directory.firstCluster, index);
}

EFI_STATUS FatVolume::List(const FatNode& directory, std::vector<FatNode>* entries) {
  DirectoryIndex* index = nullptr;
  const EFI_STATUS status = DirectoryOf(directory, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  entries->clear();
  // Goes in slot order and leaves out the dot entries, so an empty result means an empty
  // directory, which Remove depends on.
  for (const auto& [slot, node] : index->entries) {
    if (node.name != u"." && node.name != u"..") {
      entries->push_back(node);
    }
  }
  return EFI_SUCCESS;
}

// Finds the first entry behind afterSlot, or the first of all for a negative value. found stays
// false at the end of the directory.
EFI_STATUS FatVolume::Next(const FatNode& directory, int64_t afterSlot, FatNode* node, bool* found) {
  DirectoryIndex* index = nullptr;
  const EFI_STATUS status = DirectoryOf(directory, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  *found = false;
  // upper_bound needs no entry at afterSlot itself, so a listing goes on after that entry has been
  // deleted.
  auto it = afterSlot < 0 ? index->entries.begin() : index->entries.upper_bound(static_cast<uint32_t>(afterSlot));
  for (; it != index->entries.end(); ++it) {
    if (it->second.name != u"." && it->second.name != u"..") {
      *node = it->second;
      *found = true;
      break;
    }
  }
  return EFI_SUCCESS;
}

// Resolves one path part. The dot names come first, then the displayed names, then the short
// names, so a file really called by a name wins over one that has it as its short form.
EFI_STATUS FatVolume::Lookup(const FatNode& directory, std::u16string_view name, FatNode* node) {
  if (!directory.IsDirectory()) {
    return EFI_NOT_FOUND;
  }
  if (name == u".") {
    *node = directory;
    return EFI_SUCCESS;
  }
  if (name == u"..") {
    if (directory.isRoot) {
      return EFI_NOT_FOUND;
    }
    DirectoryIndex* index = nullptr;
    EFI_STATUS status = Index(directory.firstCluster, &index);
    if (EFI_ERROR(status)) {
      return status;
    }
    for (const auto& [slot, e] : index->entries) {
      if (e.name == u"..") {
        // A parent that is the root is stored as cluster 0, and some volumes give the FAT32 root
        // cluster; both become Root() so that isRoot is set.
        if (e.firstCluster == 0 || (type_ == FatType::Fat32 && e.firstCluster == rootCluster_)) {
          *node = Root();
        } else {
          *node = e;
          node->slot = UINT32_MAX;  // reached by "..": has no entry of its own to rewrite
          node->name.clear();
        }
        return EFI_SUCCESS;
      }
    }
    return EFI_VOLUME_CORRUPTED;
  }
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = DirectoryOf(directory, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (auto it = index->names.find(Folded(name)); it != index->names.end()) {
    *node = index->entries.at(it->second);
    return EFI_SUCCESS;
  }
  // As on the firmware's driver, a name in 8.3 form also finds the entry it is the short name of.
  const std::string shortForm = ShortForm(name);
  // "progra~1" finds an entry shown as "Program Files" whose short name is "PROGRA~1".
  if (!shortForm.empty()) {
    if (auto it = index->shortNames.find(shortForm); it != index->shortNames.end()) {
      *node = index->entries.at(it->second);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Finds count free slots in a row, growing the directory when there are none. It marks nothing as
// taken: the slots become used when WriteSlots fills them.
EFI_STATUS FatVolume::ReserveSlots(uint32_t cluster, uint32_t count, uint32_t* firstSlot) {
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = Index(cluster, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  const std::vector<uint8_t>& bytes = index->bytes;
  const size_t size = index->offsets.size();
  uint32_t run = 0;
  // Without deleted slots everything before the end marker is taken: the search starts there.
  for (uint32_t slot = index->holes ? 0 : index->end; slot < size; ++slot) {
    const uint8_t first = bytes[static_cast<size_t>(slot) * kSlotBytes];
    if (first == 0) {
      // Everything from here on is free.
      if (size - (slot - run) >= count) {
        *firstSlot = slot - run;
        return EFI_SUCCESS;
      }
      // Too few slots are left, but the free ones at the end count towards the run. With 16 slots,
      // the free mark at 14 and no deleted slot before it, run is 2.
      run = static_cast<uint32_t>(size) - (slot - run);
      break;
    }
    // A deleted slot lengthens the run and a used one ends it.
    run = first == kDeleted ? run + 1 : 0;
    if (run == count) {
      *firstSlot = slot - run + 1;
      return EFI_SUCCESS;
    }
  }
  if (cluster == 0) {
    return EFI_VOLUME_FULL;  // the fixed root cannot grow
  }
  const uint32_t start = static_cast<uint32_t>(size) - run;
  const uint32_t slotsPerCluster = clusterBytes_ / kSlotBytes;
  // Clusters needed for the rest of the run: for count 4, run 2 and 16 slots per cluster, (4 - 2 +
  // 15) / 16 = 1. start above is then slot 14, and the run crosses into the new cluster.
  const uint32_t more = (count - run + slotsPerCluster - 1) / slotsPerCluster;
  if (size + static_cast<uint64_t>(more) * slotsPerCluster > kMaxDirectorySlots) {
    return EFI_VOLUME_FULL;
  }
  std::vector<uint32_t> clusters;
  status = Chain(cluster, &clusters);
  if (EFI_ERROR(status)) {
    return status;
  }
  uint32_t added = 0;
  status = AllocateChain(more, clusters.back(), &added);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Old contents of a new cluster would be read as entries, so it is zeroed, which also puts a
  // free mark behind the new slots.
  const std::vector<uint8_t> zero(clusterBytes_, 0);
  std::vector<uint32_t> tail;
  status = Chain(added, &tail);
  for (uint32_t c : tail) {
    ForgetIfIndexed(c);  // a cluster some other directory still claims
    if (!EFI_ERROR(status)) {
      status = WriteBytes(ClusterOffset(c), zero.data(), zero.size());
    }
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  // The index grows by the zeroed clusters (or is read afresh when it was dropped).
  if (auto it = indexes_.find(cluster); it != indexes_.end() && !crossLinked_) {
    for (uint32_t c : tail) {
      it->second.bytes.insert(it->second.bytes.end(), clusterBytes_, 0);
      for (uint32_t k = 0; k < slotsPerCluster; ++k) {
        it->second.offsets.push_back(ClusterOffset(c) + static_cast<uint64_t>(k) * kSlotBytes);
      }
      indexedClusters_.emplace(c, cluster);
    }
  }
  *firstSlot = start;
  return EFI_SUCCESS;
}

// Makes an 11-byte name not yet used in the directory and says how the real name is kept.
// "readme.txt" gives "README  TXT" with both case bits, "ReadMe.txt" the same bytes with a long
// name, and "My Document.docx" gives "MYDOCU~1DOC" with a long name.
std::string FatVolume::MakeShortName(DirectoryIndex& index, std::u16string_view name, bool* needsLong,
                                     uint8_t* caseBits) {
  // Base and extension from the last dot; characters outside the short-name set become '_'.
  const size_t dot = name.rfind(u'.');
  // A dot at the very start opens no extension: ".profile" is all base, loses its dot and becomes
  // "PROFIL~1".
  std::u16string_view base = dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos || dot == 0 ? std::u16string_view() : name.substr(dot + 1);
  bool lossy = false;
  // Case alone loses nothing: a part all in lower case is kept by a case bit, a part in mixed
  // case by a long name over the same short name, without a numeric tail.
  bool mixedCase = false;
  auto convert = [&](std::u16string_view part, size_t limit, bool* lower) {
    std::string out;
    bool upper = false;
    *lower = false;
    for (char16_t c : part) {
      // Blanks and dots have no place in a short name; they are left out, and the loss forces a
      // long name.
      if (c == u' ' || c == u'.') {
        lossy = true;
        continue;
      }
      char16_t u = Fold(c);
      *lower = *lower || (c >= u'a' && c <= u'z');
      upper = upper || (c >= u'A' && c <= u'Z');
      if (!IsShortNameChar(u)) {
        lossy = true;
        u = u'_';
      }
      if (out.size() == limit) {
        lossy = true;
        break;
      }
      out.push_back(static_cast<char>(u));
    }
    mixedCase = mixedCase || (*lower && upper);
    return out;
  };
  bool baseLower = false;
  bool extLower = false;
  std::string b = convert(base, 8, &baseLower);
  std::string e = convert(ext, 3, &extLower);
  // A base of nothing but blanks and dots leaves no character to build on.
  if (b.empty()) {
    b.assign(1, '_');
    lossy = true;
  }
  auto pack = [](const std::string& bb, const std::string& ee) {
    std::string s(11, ' ');
    std::copy(bb.begin(), bb.end(), s.begin());
    std::copy(ee.begin(), ee.end(), s.begin() + 8);
    return s;
  };
  // The dot entries are not in shortNames, so their two names are kept back here.
  auto used = [&](const std::string& s) { return index.shortNames.count(s) != 0 || s == ".          " || s == "..         "; };
  *caseBits = 0;
  std::string candidate = pack(b, e);
  if (!lossy && !used(candidate)) {
    *needsLong = mixedCase;
    if (!mixedCase) {
      *caseBits = static_cast<uint8_t>((baseLower ? kCaseLowerBase : 0) | (extLower ? kCaseLowerExt : 0));
    }
    return candidate;
  }
  *needsLong = true;
  // Tails are tried from one past the last this directory gave the same base and extension, so
  // that many similar names cost one try each instead of one per sibling.
  uint32_t& nextTail = index.nextTail[b + '.' + e];
  constexpr uint32_t kTails = 999999;
  // A base and extension met for the first time have 0 here, which the clamp turns into 1. After
  // 999999 the count starts again at 1, so each tail is tried once before giving up.
  for (uint32_t tries = 0, n = std::clamp<uint32_t>(nextTail, 1, kTails); tries < kTails;
       ++tries, n = n % kTails + 1) {
    // The numeric tail replaces the end of the base: NAME~1, NAM~12 ...
    char tail[12];
    const int tailLength = std::snprintf(tail, sizeof(tail), "~%u", n);
    std::string base8(11, ' ');
    // The tail takes its room from the base: "~1" leaves 6 characters and "~10" leaves 5.
    const size_t keep = std::min(b.size(), static_cast<size_t>(8 - tailLength));
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep), base8.begin());
    std::copy(tail, tail + tailLength, base8.begin() + static_cast<std::ptrdiff_t>(keep));
    std::copy(e.begin(), e.end(), base8.begin() + 8);
    candidate = base8;
    if (!used(candidate)) {
      nextTail = n + 1;
      return candidate;
    }
  }
  // Every tail is in use; Create turns the empty name into EFI_ACCESS_DENIED.
  return {};
}

// Makes an empty file or directory: checks the name, settles the short name, takes a cluster for a
// directory, reserves slots and writes them. A name that exists already, in any case, gives
// EFI_ACCESS_DENIED.
EFI_STATUS FatVolume::Create(const FatNode& directory, std::u16string_view rawName, uint8_t attributes, FatNode* node) {
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (!directory.IsDirectory()) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view name = rawName;
  while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > kMaxLongName) {
    return EFI_INVALID_PARAMETER;
  }
  for (char16_t c : name) {
    // Characters that FAT long names may not contain, the path separators among them.
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) {
      return EFI_INVALID_PARAMETER;
    }
  }
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = DirectoryOf(directory, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (index->names.count(Folded(name)) != 0) {
    return EFI_ACCESS_DENIED;
  }
  bool needsLong = false;
  uint8_t caseBits = 0;
  const std::string shortName = MakeShortName(*index, name, &needsLong, &caseBits);
  if (shortName.empty()) {
    return EFI_ACCESS_DENIED;
  }
  // Thirteen characters to a part, rounded up: 13 need one part and 14 need two.
  const uint32_t longCount = needsLong ? static_cast<uint32_t>((name.size() + 12) / 13) : 0;

  const bool isDirectory = (attributes & kFatAttrDirectory) != 0;
  uint32_t firstCluster = 0;
  if (isDirectory) {
    // A directory needs a cluster at once for its dot entries, while a file stays without one
    // until something is written to it.
    status = AllocateChain(1, 0, &firstCluster);
    if (EFI_ERROR(status)) {
      return status;
    }
    ForgetIfIndexed(firstCluster);  // free in the FAT, yet claimed by a directory
  }
  uint32_t firstSlot = 0;
  status = ReserveSlots(directory.firstCluster, longCount + 1, &firstSlot);
  if (EFI_ERROR(status)) {
    // The cluster was taken before the slots, so it has to go back when there is no room for the
    // entry.
    if (firstCluster != 0) {
      FreeChain(firstCluster);
    }
    return status;
  }
  const FatTimestamp now = clock_ ? clock_() : FatTimestamp{static_cast<uint16_t>((46 << 9) | (1 << 5) | 1), 0};
  std::vector<uint8_t> slots(static_cast<size_t>(longCount + 1) * kSlotBytes, 0);
  FatDirectoryEntry shortEntry{};
  std::memcpy(shortEntry.Name, shortName.data(), sizeof(shortEntry.Name));
  if (static_cast<uint8_t>(shortEntry.Name[0]) == kDeleted) {
    shortEntry.Name[0] = 0x05;
  }
  // Taken from the bytes as they will be stored, because ParseSlots sums the raw slot.
  const uint8_t sum = ShortNameChecksum(reinterpret_cast<const uint8_t*>(shortEntry.Name));
  for (uint32_t i = 0; i < longCount; ++i) {
    const uint32_t ordinal = longCount - i;  // the last part of the name comes first
    FatLongNameEntry part{};
    part.Ordinal = static_cast<uint8_t>(ordinal | (i == 0 ? FAT_LONG_NAME_LAST : 0));
    part.Attributes = kFatAttrLongName;
    part.Checksum = sum;
    for (int k = 0; k < static_cast<int>(FAT_LONG_NAME_CHARS); ++k) {
      const size_t at = static_cast<size_t>(ordinal - 1) * FAT_LONG_NAME_CHARS + k;
      // One zero follows the name and 0xFFFF fills the rest. For 20 characters the second part
      // holds 7 of them, the zero and five fillers; a name of exactly 13 gets neither.
      SetLongNameChar(part, k, at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF);
    }
    PutEntry(slots.data() + static_cast<size_t>(i) * kSlotBytes, part);
  }
  // With the volume-id bit the entry would be taken for a label and skipped by ParseSlots.
  shortEntry.Attributes = static_cast<uint8_t>(attributes & ~kFatAttrVolumeId);
  shortEntry.CaseFlags = caseBits;
  StampNewEntry(&shortEntry, now, firstCluster);
  PutEntry(slots.data() + static_cast<size_t>(longCount) * kSlotBytes, shortEntry);

  if (isDirectory) {
    // The whole cluster is written, so that zeros follow the dot entries and mark the end of the
    // new directory.
    std::vector<uint8_t> cluster(clusterBytes_, 0);
    const uint32_t parent =
        directory.isRoot ? 0 : directory.firstCluster;  // ".." of a child of the root names cluster 0
    for (int d = 0; d < 2; ++d) {
      FatDirectoryEntry e{};
      std::memset(e.Name, ' ', sizeof(e.Name));
      e.Name[0] = '.';
      if (d == 1) {
        e.Name[1] = '.';
      }
      e.Attributes = kFatAttrDirectory;
      StampNewEntry(&e, now, d == 0 ? firstCluster : parent);
      PutEntry(cluster.data() + d * kSlotBytes, e);
    }
    // Written before the slots that name it, so the entry does not point at a cluster with old
    // contents.
    status = WriteBytes(ClusterOffset(firstCluster), cluster.data(), cluster.size());
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  status = WriteSlots(directory.firstCluster, firstSlot, slots);
  if (EFI_ERROR(status)) {
    return status;
  }
  FatNode created;
  created.parentCluster = directory.firstCluster;
  // The node is known by the slot of its short entry, the last of the group; Remove counts back
  // from there.
  created.slot = firstSlot + longCount;
  created.longSlots = longCount;
  created.name = std::u16string(name);
  created.shortName = shortName;
  created.attributes = shortEntry.Attributes;
  created.firstCluster = firstCluster;
  created.created = now;
  created.modified = now;
  created.accessedDate = now.date;
  // The directory's index takes the new entry (after the writes, which may have dropped it).
  if (!EFI_ERROR(Index(directory.firstCluster, &index))) {
    AddEntry(*index, created);
  }
  *node = created;
  return Flush();
}

// Reads up to size bytes and sets size to the number read, cut at the end of the file. From the
// end on it reads 0 bytes with success; refusing a position past the end is left to the caller.
EFI_STATUS FatVolume::Read(const FatNode& node, uint64_t position, void* buffer, size_t* size) {
  if (position >= node.size) {
    *size = 0;
    return EFI_SUCCESS;
  }
  const uint64_t want = std::min<uint64_t>(*size, node.size - position);
  std::vector<uint32_t> clusters;
  EFI_STATUS status = Chain(node.firstCluster, &clusters);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (static_cast<uint64_t>(clusters.size()) * clusterBytes_ < node.size) {
    return EFI_VOLUME_CORRUPTED;  // the chain is shorter than the recorded size
  }
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < want) {
    const uint64_t at = position + done;
    size_t index = static_cast<size_t>(at / clusterBytes_);
    // In 4096-byte clusters, position 5000 is byte 904 of the chain's second cluster.
    const uint64_t within = at % clusterBytes_;
    // Coalesce a run of consecutive clusters into one access.
    size_t runEnd = index + 1;
    while (runEnd < clusters.size() && clusters[runEnd] == clusters[runEnd - 1] + 1 &&
           (runEnd - index) * clusterBytes_ - within < want - done) {
      ++runEnd;
    }
    const uint64_t chunk = std::min<uint64_t>((runEnd - index) * clusterBytes_ - within, want - done);
    status = ReadBytes(ClusterOffset(clusters[index]) + within, out + done, static_cast<size_t>(chunk));
    if (EFI_ERROR(status)) {
      return status;
    }
    done += chunk;
  }
  *size = static_cast<size_t>(want);
  return EFI_SUCCESS;
}

// Writes the whole request or returns an error, lengthening the chain as needed, and updates node
// to match. The order is data, directory entry, FAT.
EFI_STATUS FatVolume::Write(FatNode* node, uint64_t position, const void* buffer, size_t* size) {
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  const uint64_t end = position + *size;
  if (end > 0xFFFFFFFFull) {
    return EFI_VOLUME_FULL;  // beyond the largest FAT file
  }
  std::vector<uint32_t> clusters;
  EFI_STATUS status = Chain(node->firstCluster, &clusters);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Clusters needed to reach the new end, rounded up. A chain that is already longer keeps its
  // clusters.
  const uint64_t needed = (end + clusterBytes_ - 1) / clusterBytes_;
  if (needed > clusters.size()) {
    uint32_t added = 0;
    status =
        AllocateChain(static_cast<uint32_t>(needed - clusters.size()), clusters.empty() ? 0 : clusters.back(), &added);
    if (EFI_ERROR(status)) {
      Flush();
      return status;
    }
    // An empty file had no cluster; UpdateEntry below records this one in the directory entry.
    if (node->firstCluster == 0) {
      node->firstCluster = added;
    }
    status = Chain(node->firstCluster, &clusters);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // A write past the end leaves a gap that reads as zeros.
  auto writeRange = [&](uint64_t from, const uint8_t* data, uint64_t length, bool zero) -> EFI_STATUS {
    // Zeros come from a buffer of at most 1 MiB used over and over, so a large gap does not need
    // memory of its own size.
    std::vector<uint8_t> zeros(zero ? std::min<uint64_t>(length, 1 << 20) : 0, 0);
    uint64_t done = 0;
    while (done < length) {
      const uint64_t at = from + done;
      const size_t index = static_cast<size_t>(at / clusterBytes_);
      const uint64_t within = at % clusterBytes_;
      size_t runEnd = index + 1;
      while (runEnd < clusters.size() && clusters[runEnd] == clusters[runEnd - 1] + 1 &&
             (runEnd - index) * clusterBytes_ - within < length - done) {
        ++runEnd;
      }
      for (size_t k = index; k < runEnd; ++k) {
        ForgetIfIndexed(clusters[k]);  // file data over a directory's cluster: a damaged FAT
      }
      uint64_t chunk = std::min<uint64_t>((runEnd - index) * clusterBytes_ - within, length - done);
      if (zero) {
        chunk = std::min<uint64_t>(chunk, zeros.size());
      }
      const EFI_STATUS s = WriteBytes(ClusterOffset(clusters[index]) + within, zero ? zeros.data() : data + done,
                                      static_cast<size_t>(chunk));
      if (EFI_ERROR(s)) {
        return s;
      }
      done += chunk;
    }
    return EFI_SUCCESS;
  };
  // Clears from the old end up to position: for a file of 100 bytes written at 300, bytes 100 to
  // 299. Otherwise whatever the clusters held before would become part of the file.
  if (position > node->size) {
    status = writeRange(node->size, nullptr, position - node->size, true);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  status = writeRange(position, static_cast<const uint8_t*>(buffer), *size, false);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Overwriting inside the file leaves the size alone.
  node->size = static_cast<uint32_t>(std::max<uint64_t>(node->size, end));
  node->modified = clock_ ? clock_() : node->modified;
  node->attributes |= (node->attributes & kFatAttrDirectory) != 0 ? 0 : kFatAttrArchive;
  status = UpdateEntry(*node);
  if (EFI_ERROR(status)) {
    return status;
  }
  return Flush();
}

// Growing is done by Write; shrinking frees the clusters behind the new end and closes the chain
// there.
EFI_STATUS FatVolume::Resize(FatNode* node, uint64_t size) {
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (size > 0xFFFFFFFFull) {
    return EFI_VOLUME_FULL;
  }
  if (size > node->size) {
    // Writing nothing at the new end extends the file and zero-fills the gap.
    size_t none = 0;
    return Write(node, size, nullptr, &none);
  }
  std::vector<uint32_t> clusters;
  EFI_STATUS status = Chain(node->firstCluster, &clusters);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Clusters still needed: 5000 bytes in 4096-byte clusters keep 2, and size 0 keeps none.
  const uint64_t keep = (size + clusterBytes_ - 1) / clusterBytes_;
  if (keep < clusters.size()) {
    FreeChain(clusters[keep]);
    if (keep == 0) {
      // An empty file must name no cluster, as the one it had is now free for others.
      node->firstCluster = 0;
    } else {
      // The last cluster kept still points to a freed one until this ends the chain.
      SetFatEntry(clusters[keep - 1], 0x0FFFFFFF);
    }
  }
  node->size = static_cast<uint32_t>(size);
  status = UpdateEntry(*node);
  if (EFI_ERROR(status)) {
    return status;
  }
  return Flush();
}

// Writes a node's attributes, times, first cluster and size into its entry. The slot is copied out
// and changed field by field, so the name and case bits stay. A node without an entry of its own
// gives success with nothing written.
EFI_STATUS FatVolume::UpdateEntry(const FatNode& node) {
  if (node.isRoot || node.slot == UINT32_MAX) {
    return EFI_SUCCESS;
  }
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = Index(node.parentCluster, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (node.slot >= index->offsets.size()) {
    return EFI_VOLUME_CORRUPTED;
  }
  uint8_t* slot = index->bytes.data() + static_cast<size_t>(node.slot) * kSlotBytes;
  auto e = EntryAt<FatDirectoryEntry>(slot);
  e.Attributes = node.attributes;
  e.CreateTime = node.created.time;
  e.CreateDate = node.created.date;
  e.LastAccessDate = node.accessedDate;
  e.FirstClusterHigh = type_ == FatType::Fat32 ? static_cast<uint16_t>(node.firstCluster >> 16) : 0;
  e.WriteTime = node.modified.time;
  e.WriteDate = node.modified.date;
  e.FirstClusterLow = static_cast<uint16_t>(node.firstCluster);
  // Directories record a size of 0 on the volume; their length follows from the chain.
  e.FileSize = (node.attributes & kFatAttrDirectory) != 0 ? 0 : node.size;
  PutEntry(slot, e);
  if (auto it = index->entries.find(node.slot); it != index->entries.end()) {
    // The parsed entry must follow, as Lookup and Next hand out copies of it.
    FatNode& kept = it->second;
    kept.attributes = node.attributes;
    kept.created = node.created;
    kept.accessedDate = node.accessedDate;
    kept.modified = node.modified;
    kept.firstCluster = node.firstCluster;
    kept.size = node.size;
  }
  return WriteBytes(index->offsets[node.slot], slot, kSlotBytes);
}

// Deletes a file or an empty directory: marks its slots, forgets the entry and frees its clusters.
// Anything still in a directory gives EFI_ACCESS_DENIED.
EFI_STATUS FatVolume::Remove(const FatNode& node) {
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // The last test keeps node.slot - node.longSlots below from wrapping.
  if (node.isRoot || node.slot == UINT32_MAX || node.slot < node.longSlots) {
    return EFI_ACCESS_DENIED;
  }
  if (node.IsDirectory()) {
    std::vector<FatNode> children;
    EFI_STATUS status = List(node, &children);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!children.empty()) {
      return EFI_ACCESS_DENIED;
    }
  }
  // Fetched after List, which calls Index itself and may have replaced the contents of scratch_.
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = Index(node.parentCluster, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (node.slot >= index->offsets.size()) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Goes from the first long-name part to the short entry and changes the first byte of each slot.
  // A part left standing would be an orphan in front of whatever takes the slot next.
  for (uint32_t s = node.slot - node.longSlots; s <= node.slot; ++s) {
    const uint8_t mark = kDeleted;
    status = WriteBytes(index->offsets[s], &mark, 1);
    if (EFI_ERROR(status)) {
      return status;
    }
    index->bytes[static_cast<size_t>(s) * kSlotBytes] = mark;
  }
  index->holes = true;
  DropEntry(*index, node.slot);
  if (node.IsDirectory() && node.firstCluster != 0) {
    // The removed directory's own index goes with it.
    indexes_.erase(node.firstCluster);
    // Its clusters are about to be free; left listed here, their next use by another directory
    // would look like a cross-link.
    std::erase_if(indexedClusters_, [&](const auto& c) { return c.second == node.firstCluster; });
  }
  if (node.firstCluster != 0) {
    FreeChain(node.firstCluster);
  }
  return Flush();
}

// Writes the label as a root entry, over the present one or into a new slot. The boot sector's
// copy is not rewritten, as Load prefers the entry.
EFI_STATUS FatVolume::SetLabel(std::u16string_view label) {
  if (medium_.readOnly) {
    return EFI_WRITE_PROTECTED;
  }
  const std::string field = FatLabelBytes(label);
  if (field.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  const uint32_t root = type_ == FatType::Fat32 ? rootCluster_ : 0;
  DirectoryIndex* index = nullptr;
  EFI_STATUS status = Index(root, &index);
  if (EFI_ERROR(status)) {
    return status;
  }
  const std::vector<uint8_t>& bytes = index->bytes;
  const std::vector<uint64_t>& offsets = index->offsets;
  FatDirectoryEntry entry{};
  std::memcpy(entry.Name, field.data(), sizeof(entry.Name));
  entry.Attributes = kFatAttrVolumeId;
  uint32_t slot = UINT32_MAX;
  for (uint32_t s = 0; s < offsets.size(); ++s) {
    const auto e = EntryAt<FatDirectoryEntry>(bytes.data() + static_cast<size_t>(s) * kSlotBytes);
    if (e.Name[0] == FAT_DIRENT_FREE) {
      break;
    }
    if (IsLabelEntry(e)) {
      slot = s;
      break;
    }
  }
  if (slot == UINT32_MAX) {
    // This may drop or move the index, so the references taken above are not used after it.
    status = ReserveSlots(root, 1, &slot);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  std::vector<uint8_t> bytesOfEntry(kSlotBytes);
  PutEntry(bytesOfEntry.data(), entry);
  status = WriteSlots(root, slot, bytesOfEntry);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Read back from the stored bytes, so Label shows upper case without padding just as a new mount
  // would.
  label_ = LabelText(bytesOfEntry.data());
  return Flush();
}

// Writes the dirty FAT sectors to every FAT copy, then the two FSInfo counts on FAT32. With
// sectors 3 to 5 dirty and two copies, that makes two writes. A read-only medium has nothing to
// write and gives success.
EFI_STATUS FatVolume::Flush() {
  if (medium_.readOnly) {
    return EFI_SUCCESS;
  }
  for (uint32_t s = 0; s < fatSectors_; ++s) {
    if (!dirtyFatSectors_[s]) {
      continue;
    }
    // Runs of dirty sectors in one write per FAT copy.
    uint32_t e = s;
    while (e + 1 < fatSectors_ && dirtyFatSectors_[e + 1]) {
      ++e;
    }
    for (uint32_t copy = 0; copy < numberOfFats_; ++copy) {
      const uint64_t offset = (reservedSectors_ + static_cast<uint64_t>(copy) * fatSectors_ + s) * bytesPerSector_;
      const EFI_STATUS status = WriteBytes(offset, fat_.data() + static_cast<size_t>(s) * bytesPerSector_,
                                           static_cast<size_t>(e - s + 1) * bytesPerSector_);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    // Cleared after the last copy is written, so a failure leaves the run dirty for the next
    // Flush.
    for (uint32_t k = s; k <= e; ++k) {
      dirtyFatSectors_[k] = false;
    }
    s = e;
  }
  if (type_ == FatType::Fat32 && fsInfoSector_ != 0 && fsInfoSector_ < reservedSectors_) {
    const uint64_t offset = static_cast<uint64_t>(fsInfoSector_) * bytesPerSector_;
    Fat32FsInfo info;
    EFI_STATUS status = ReadBytes(offset, &info, sizeof(info));
    if (EFI_ERROR(status)) {
      return status;
    }
    // Both signatures must be there before anything is written, and unchanged counts cost no
    // write.
    if (info.LeadSignature == FAT_FSINFO_LEAD_SIGNATURE && info.StructSignature == FAT_FSINFO_STRUCT_SIGNATURE &&
        (info.FreeCount != freeClusters_ || info.NextFree != nextFree_)) {
      // Only the two counts are rewritten, so a sector that differs elsewhere stays as it was.
      const uint32_t counts[2] = {freeClusters_, nextFree_};
      // The two counts lie next to each other in the sector, so one write covers both.
      return WriteBytes(offset + EFI_OFFSET_OF(Fat32FsInfo, FreeCount), counts, sizeof(counts));
    }
  }
  return EFI_SUCCESS;
}

}  // namespace zkemu
