// A FAT12/16/32 file system over a byte range of a block device: the engine behind the
// emulator's Simple File System driver. Long names, directories, create, read, write, resize,
// delete. Every structure read from the medium is checked before use; a damaged one gives
// EFI_VOLUME_CORRUPTED, and no access ever leaves the volume's byte range.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/uefi/Fat.h"
#include "platform/uefi/Status.h"

namespace zkemu {

// Byte access to the volume: offsets are relative to its first byte.
struct FatMedium {
  std::function<EFI_STATUS(uint64_t offset, void* buffer, size_t size)> read;
  std::function<EFI_STATUS(uint64_t offset, const void* buffer, size_t size)> write;
  uint64_t size = 0;
  bool readOnly = false;
};

enum class FatType { Fat12, Fat16, Fat32 };

inline constexpr uint8_t kFatAttrReadOnly = FAT_ATTR_READ_ONLY;
inline constexpr uint8_t kFatAttrHidden = FAT_ATTR_HIDDEN;
inline constexpr uint8_t kFatAttrSystem = FAT_ATTR_SYSTEM;
inline constexpr uint8_t kFatAttrVolumeId = FAT_ATTR_VOLUME_ID;
inline constexpr uint8_t kFatAttrDirectory = FAT_ATTR_DIRECTORY;
inline constexpr uint8_t kFatAttrArchive = FAT_ATTR_ARCHIVE;
inline constexpr uint8_t kFatAttrLongName = FAT_ATTR_LONG_NAME;

struct FatTimestamp {
  uint16_t date = 0;  // DOS date: year-1980 << 9 | month << 5 | day
  uint16_t time = 0;  // DOS time: hour << 11 | minute << 5 | second / 2
};

// One directory entry, with where it lives so that it can be rewritten.
struct FatNode {
  bool isRoot = false;
  uint32_t parentCluster = 0;  // directory holding the entry (0: fixed FAT12/16 root)
  uint32_t slot = 0;           // index of the short entry in that directory
  uint32_t longSlots = 0;      // long-name entries in front of it
  std::u16string name;
  std::string shortName;  // the 11 bytes of the short entry, when known
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  FatTimestamp created, modified;
  uint16_t accessedDate = 0;

  bool IsDirectory() const { return isRoot || (attributes & kFatAttrDirectory) != 0; }
};

class FatVolume {
 public:
  // Reads and checks the boot sector and the FAT. EFI_UNSUPPORTED: no FAT file system here;
  // EFI_VOLUME_CORRUPTED: one whose structures do not hold together.
  static EFI_STATUS Mount(FatMedium medium, std::unique_ptr<FatVolume>* volume);

  FatType type() const { return type_; }
  bool readOnly() const { return medium_.readOnly; }
  uint32_t clusterBytes() const { return clusterBytes_; }
  uint32_t sectorBytes() const { return bytesPerSector_; }
  uint64_t totalBytes() const { return static_cast<uint64_t>(clusterCount_) * clusterBytes_; }
  uint64_t freeBytes() const { return static_cast<uint64_t>(freeClusters_) * clusterBytes_; }
  uint32_t serial() const { return serial_; }
  // The root directory's label entry, else the boot sector's label (unless "NO NAME").
  std::u16string Label() const { return label_; }
  EFI_STATUS SetLabel(std::u16string_view label);

  FatNode Root() const;
  // Entries of a directory, without "." and "..", in on-disk order.
  EFI_STATUS List(const FatNode& directory, std::vector<FatNode>* entries);
  // The first entry after slot afterSlot (-1: the first of all), without "." and "..";
  // *found false past the last.
  EFI_STATUS Next(const FatNode& directory, int64_t afterSlot, FatNode* node, bool* found);
  // One name inside a directory (case-insensitive); "." and ".." resolve to directories.
  EFI_STATUS Lookup(const FatNode& directory, std::u16string_view name, FatNode* node);
  // A new empty file or directory (with its "." and ".." entries). EFI_ACCESS_DENIED when the
  // name exists, EFI_INVALID_PARAMETER for an unusable name, EFI_VOLUME_FULL.
  EFI_STATUS Create(const FatNode& directory, std::u16string_view name, uint8_t attributes, FatNode* node);

  EFI_STATUS Read(const FatNode& node, uint64_t position, void* buffer, size_t* size);
  // Writes at position, extending the file (and its cluster chain) as needed; zero-fills a gap.
  EFI_STATUS Write(FatNode* node, uint64_t position, const void* buffer, size_t* size);
  EFI_STATUS Resize(FatNode* node, uint64_t size);
  // Rewrites the node's directory entry (size, attributes, times, first cluster).
  EFI_STATUS UpdateEntry(const FatNode& node);
  // Removes an entry and frees its clusters; EFI_ACCESS_DENIED for a non-empty directory.
  EFI_STATUS Remove(const FatNode& node);
  // Writes dirty FAT sectors (every copy) and the FSInfo free count.
  EFI_STATUS Flush();

  void SetClock(std::function<FatTimestamp()> clock) { clock_ = std::move(clock); }

 private:
  explicit FatVolume(FatMedium medium) : medium_(std::move(medium)) {}
  EFI_STATUS Load();

  uint32_t FatEntry(uint32_t cluster) const;
  void SetFatEntry(uint32_t cluster, uint32_t value);
  bool IsEndOfChain(uint32_t value) const;
  bool IsDataCluster(uint32_t value) const { return value >= 2 && value < clusterCount_ + 2; }
  EFI_STATUS Chain(uint32_t first, std::vector<uint32_t>* clusters) const;
  EFI_STATUS AllocateChain(uint32_t count, uint32_t after, uint32_t* first);
  void FreeChain(uint32_t first);
  uint64_t ClusterOffset(uint32_t cluster) const {
    return dataStart_ + static_cast<uint64_t>(cluster - 2) * clusterBytes_;
  }
  EFI_STATUS ReadBytes(uint64_t offset, void* buffer, size_t size) const;
  EFI_STATUS WriteBytes(uint64_t offset, const void* buffer, size_t size);

  // Raw 32-byte slots of a directory as on the medium (cluster 0: the fixed root).
  EFI_STATUS ReadDirectory(uint32_t cluster, std::vector<uint8_t>* bytes, std::vector<uint64_t>* slotOffsets);

  // A directory's slots and its entries by slot, with its names and short names indexed: read
  // once and changed with every write to the directory, so that opening, creating and listing
  // cost the same in a directory of 5,000 entries as in one of 50.
  struct DirectoryIndex {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    std::map<uint32_t, FatNode> entries;                   // by slot, "." and ".." included
    std::unordered_map<std::u16string, uint32_t> names;    // folded name -> slot of the first
    std::unordered_map<std::string, uint32_t> shortNames;  // 11 bytes -> slot of the first
    std::unordered_map<std::string, uint32_t> nextTail;    // short base.ext -> next tail to try
    uint32_t end = 0;    // the first slot marked free to the end
    bool holes = false;  // deleted slots before end
  };
  EFI_STATUS Index(uint32_t cluster, DirectoryIndex** index);
  // The index of a directory node, after the checks every directory access makes.
  EFI_STATUS DirectoryOf(const FatNode& directory, DirectoryIndex** index);
  void ParseSlots(uint32_t cluster, DirectoryIndex* index);
  void AddEntry(DirectoryIndex& index, const FatNode& node);
  void DropEntry(DirectoryIndex& index, uint32_t slot);
  // Drops every index: a write from elsewhere (file data, a fresh cluster) landed on a cluster
  // that an indexed directory holds, which only a damaged FAT allows.
  void Forget();
  void ForgetIfIndexed(uint32_t cluster);
  EFI_STATUS WriteSlots(uint32_t cluster, uint32_t firstSlot, const std::vector<uint8_t>& slots);
  EFI_STATUS ReserveSlots(uint32_t cluster, uint32_t count, uint32_t* firstSlot);
  std::string MakeShortName(DirectoryIndex& index, std::u16string_view name, bool* needsLong, uint8_t* caseBits);

  FatMedium medium_;
  FatType type_ = FatType::Fat32;
  uint32_t bytesPerSector_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t clusterBytes_ = 0;
  uint32_t reservedSectors_ = 0;
  uint32_t numberOfFats_ = 0;
  uint32_t fatSectors_ = 0;
  uint32_t rootEntries_ = 0;
  uint32_t rootCluster_ = 0;
  uint32_t fsInfoSector_ = 0;
  uint64_t rootStart_ = 0;  // byte offset of the fixed root (FAT12/16)
  uint64_t dataStart_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t freeClusters_ = 0;
  uint32_t nextFree_ = 2;
  uint32_t serial_ = 0;
  std::u16string label_;
  std::vector<uint8_t> fat_;  // the first FAT, as on disk
  std::vector<bool> dirtyFatSectors_;
  std::function<FatTimestamp()> clock_;
  std::map<uint32_t, DirectoryIndex> indexes_;               // by first cluster
  std::unordered_map<uint32_t, uint32_t> indexedClusters_;  // cluster -> the directory holding it
  bool crossLinked_ = false;  // directories share clusters: each access reads afresh
  DirectoryIndex scratch_;    // such a fresh read
};

// The 11 bytes of a label field for label: upper case, in the OEM code page, blank-padded;
// empty for a label longer than 11 characters or with a character the code page lacks.
std::string FatLabelBytes(std::u16string_view label);

// Case-insensitive comparison of long names, as FAT compares them (ASCII and Latin-1 folding).
bool FatNamesEqual(std::u16string_view a, std::u16string_view b);
// What a name is on a FAT volume: without leading blanks and trailing blanks and dots, folded.
// Two names with the same key are one entry.
std::u16string FatNameKey(std::u16string_view name);

}  // namespace zkemu
