// The partition driver: binds to a Block I/O disk, reads its MBR or GPT (every CRC and bound
// checked; a damaged primary GPT falls back to the backup) and creates one child handle per
// partition with a hard-drive node, Block I/O and Disk I/O.
#include <algorithm>
#include <cstring>
#include <map>

#include "emulator/core/Bytes.h"
#include "emulator/core/Machine.h"
#include "emulator/storage/StorageDrivers.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// The one binding of the storage drivers, for the boot in progress.
struct BindingHub {
  static constexpr uint64_t kSignature = 0x4255484B454B5AULL;  // "ZKEKHUB"
  InterfaceBlock<BindingHub, EFI_DRIVER_BINDING_PROTOCOL> block{};
  Machine* machine = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<BindingDriver*> drivers;           // by Order()
  std::map<EFI_HANDLE, BindingDriver*> started;  // controller -> the driver managing it
};
// Shared by every BindingDriver: Install fills it, the three entry points route calls through it,
// and EndBoot empties it again.
BindingHub gHub;

BindingHub* FromBinding(EFI_DRIVER_BINDING_PROTOCOL* self) {
  return self == nullptr ? nullptr : ServiceFrom<BindingHub>(self, BindingHub::kSignature);
}
// The first driver in Order() that accepts the controller decides. When all refuse, the caller
// gets the status of the last one asked, and EFI_UNSUPPORTED when there are no drivers.
EFI_STATUS EFIAPI SupportedEntry(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  BindingHub* hub = FromBinding(self);
  if (hub == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (BindingDriver* d : hub->drivers) {
    status = d->Supported(controller);
    if (!EFI_ERROR(status)) {
      return status;
    }
  }
  return status;
}
// Asks Supported again for each driver, because the earlier Supported call doesn't record which
// one accepted. A driver that accepts but fails to start gives the next one its turn, and the last
// such failure is what the caller sees if none starts.
EFI_STATUS EFIAPI StartEntry(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  BindingHub* hub = FromBinding(self);
  if (hub == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (BindingDriver* d : hub->drivers) {
    if (EFI_ERROR(d->Supported(controller))) {
      continue;
    }
    status = d->Start(controller);
    if (!EFI_ERROR(status)) {
      // StopEntry finds the driver to stop through this record.
      hub->started[controller] = d;
      return status;
    }
  }
  return status;
}
EFI_STATUS EFIAPI StopEntry(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, UINTN n, EFI_HANDLE* children) {
  BindingHub* hub = FromBinding(self);
  if (hub == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = hub->started.find(controller);
  if (it == hub->started.end()) {
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS status = it->second->Stop(controller, n, children);
  // A call that lists children only removes those; the driver keeps the controller until a call
  // with n of 0 succeeds, so the record must outlive the earlier ones.
  if (!EFI_ERROR(status) && n == 0) {
    hub->started.erase(it);
  }
  return status;
}

// number is the entry's place in the table counted from 1, and start and blocks count blocks of
// the disk. signature holds a 16-byte GUID, or the 4-byte MBR signature followed by zeros.
struct FoundPartition {
  uint32_t number;
  uint64_t start;
  uint64_t blocks;
  uint8_t signature[16];
  uint8_t mbrType;
  uint8_t signatureType;
};

EFI_STATUS ReadBlocks(EFI_BLOCK_IO_PROTOCOL* io, uint64_t lba, std::vector<uint8_t>* out, size_t bytes) {
  const uint32_t bs = io->Media->BlockSize;
  // Rounds up to whole blocks: 512 bytes from a disk with 4096-byte blocks reads 4096. out may
  // therefore be longer than bytes, and callers that sum the data must use their own length.
  out->assign((bytes + bs - 1) / bs * bs, 0);
  return io->ReadBlocks(io, io->Media->MediaId, lba, out->size(), out->data());
}

// Entries that share a block with another are all left out: neither can be trusted to be the
// partition the disk's owner meant, so neither is exposed (a sweep in start order, so a large
// array costs n log n).
void SkipOverlapping(std::vector<FoundPartition>* found) {
  std::vector<size_t> order(found->size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  // Sorts indexes, not the entries, so that the survivors keep their table order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*found)[a].start < (*found)[b].start; });
  std::vector<bool> overlapping(found->size(), false);
  size_t reach = 0;  // the entry seen so far that ends last
  for (size_t k = 1; k < order.size(); ++k) {
    const FoundPartition& widest = (*found)[order[reach]];
    const FoundPartition& current = (*found)[order[k]];
    // Comparing with the entry that ends last is enough. With A at 10-99, B at 20-29 and C at
    // 50-59, C misses its neighbour B but still hits A, and all three are marked. The subtraction
    // gives the last block, so blocks must be at least 1; both table readers see to that.
    if (current.start <= widest.start + widest.blocks - 1) {
      overlapping[order[reach]] = true;
      overlapping[order[k]] = true;
    }
    if (current.start + current.blocks > widest.start + widest.blocks) {
      reach = k;
    }
  }
  std::vector<FoundPartition> kept;
  for (size_t i = 0; i < found->size(); ++i) {
    if (!overlapping[i]) {
      kept.push_back((*found)[i]);
    }
  }
  *found = std::move(kept);
}

// One GPT header and its array, checked. Empty result when anything is off.
bool ReadGpt(EFI_BLOCK_IO_PROTOCOL* io, uint64_t lba, std::vector<FoundPartition>* found) {
  const uint32_t bs = io->Media->BlockSize;
  const uint64_t last = io->Media->LastBlock;
  std::vector<uint8_t> block;
  if (EFI_ERROR(ReadBlocks(io, lba, &block, bs))) {
    return false;
  }
  EFI_PARTITION_TABLE_HEADER h;
  std::memcpy(&h, block.data(), sizeof(h));
  // MyLBA must name the block the header was read from, so a primary header copied to the last
  // block does not pass as the backup.
  if (h.Signature != EFI_PTAB_HEADER_ID || h.HeaderSize < EFI_GPT_HEADER_SIZE || h.HeaderSize > bs || h.MyLBA != lba) {
    return false;
  }
  const uint32_t stored = h.CRC32;
  // The header's checksum field, at byte 16, counts as zero in its own sum; the stored value was
  // saved above.
  std::memset(block.data() + 16, 0, 4);
  if (Crc32(block.data(), h.HeaderSize) != stored) {
    return false;
  }
  // These limits come before the array is allocated or read: at most 1 MiB in total, while the
  // usual 128 entries of 128 bytes take 16,384. The minimum entry size also keeps the copy of each
  // entry below inside its own slot.
  if (h.SizeOfPartitionEntry < 128 || h.SizeOfPartitionEntry % 8 != 0 || h.NumberOfPartitionEntries == 0 ||
      static_cast<uint64_t>(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry > (1u << 20) ||
      h.FirstUsableLBA > h.LastUsableLBA || h.LastUsableLBA > last || h.PartitionEntryLBA > last) {
    return false;
  }
  const size_t arrayBytes = static_cast<size_t>(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
  // An array of 16,384 bytes at block 2 takes 32 blocks of 512 bytes and ends before block 34, so
  // last must be at least 33.
  if (h.PartitionEntryLBA + (arrayBytes + bs - 1) / bs > last + 1) {
    return false;
  }
  std::vector<uint8_t> array;
  if (EFI_ERROR(ReadBlocks(io, h.PartitionEntryLBA, &array, arrayBytes)) ||
      Crc32(array.data(), arrayBytes) != h.PartitionEntryArrayCRC32) {
    return false;
  }
  // Reached only after both checksums match, so a failed read leaves the caller's list alone.
  found->clear();
  for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
    EFI_PARTITION_ENTRY e;
    std::memcpy(&e, array.data() + static_cast<size_t>(i) * h.SizeOfPartitionEntry, sizeof(e));
    if (e.PartitionTypeGUID == gEfiPartTypeUnusedGuid) {
      continue;
    }
    // Outside the usable area, or over the protective MBR of a header that claims block 0 as
    // usable: not exposed.
    if (e.StartingLBA > e.EndingLBA || e.StartingLBA < h.FirstUsableLBA || e.EndingLBA > h.LastUsableLBA ||
        e.StartingLBA == 0) {
      continue;
    }
    FoundPartition p{};
    // Unused slots still count: entries in slots 0 and 2 become partitions 1 and 3.
    p.number = i + 1;
    p.start = e.StartingLBA;
    // EndingLBA is inclusive: 2048 to 4095 is 2048 blocks.
    p.blocks = e.EndingLBA - e.StartingLBA + 1;
    std::memcpy(p.signature, &e.UniquePartitionGUID, 16);
    p.mbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    p.signatureType = SIGNATURE_TYPE_GUID;
    found->push_back(p);
  }
  SkipOverlapping(found);
  return true;
}

// EFI_SUCCESS with the partitions found (possibly none on a GPT disk); EFI_UNSUPPORTED when
// the disk has no partition table.
EFI_STATUS ReadPartitionTable(EFI_BLOCK_IO_PROTOCOL* io, std::vector<FoundPartition>* found) {
  std::vector<uint8_t> block;
  EFI_STATUS status = ReadBlocks(io, 0, &block, 512);
  if (EFI_ERROR(status)) {
    return status;
  }
  MASTER_BOOT_RECORD mbr;
  std::memcpy(&mbr, block.data(), sizeof(mbr));
  if (mbr.Signature != MBR_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  const uint64_t blocks = io->Media->LastBlock + 1;
  // As the firmware's driver does, a GPT is looked for only behind a protective record that
  // starts at block 1.
  bool protective = false;
  for (const MBR_PARTITION_RECORD& r : mbr.Partition) {
    // The protective record may sit in any of the four slots.
    protective = protective || (r.OSIndicator == PMBR_GPT_PARTITION && Le32(r.StartingLBA) == 1);
  }
  if (protective) {
    // The backup is looked for in the disk's last block, not where the primary header says it is,
    // since that header has just failed its checks. If both fail, the MBR records are not used
    // instead.
    if (ReadGpt(io, 1, found) || ReadGpt(io, io->Media->LastBlock, found)) {
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  // A FAT boot sector also ends in 55 AA; it has a jump instruction where code would be.
  if (block[0] == 0xEB || block[0] == 0xE9) {
    return EFI_UNSUPPORTED;
  }
  found->clear();
  for (uint32_t i = 0; i < 4; ++i) {
    const MBR_PARTITION_RECORD& r = mbr.Partition[i];
    uint32_t start = 0;
    uint32_t size = 0;
    std::memcpy(&start, r.StartingLBA, 4);
    std::memcpy(&size, r.SizeInLBA, 4);
    // The sum is taken in 64 bits: a start of 0xFFFFFFFF with a size of 1 would wrap to 0 in 32
    // bits and pass the bound.
    if (r.OSIndicator == 0 || r.OSIndicator == 0x05 || r.OSIndicator == 0x0F || r.OSIndicator == PMBR_GPT_PARTITION ||
        size == 0 || start == 0 || static_cast<uint64_t>(start) + size > blocks) {
      continue;
    }
    FoundPartition p{};
    p.number = i + 1;
    p.start = start;
    p.blocks = size;
    std::memcpy(p.signature, mbr.UniqueMbrSignature, 4);
    p.mbrType = MBR_TYPE_PCAT;
    p.signatureType = SIGNATURE_TYPE_MBR;
    found->push_back(p);
  }
  // Unlike a GPT, which may be valid with no partitions, an MBR without a usable record counts as
  // no partition table, which leaves the disk to other drivers.
  return found->empty() ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

}  // namespace

EFI_BOOT_SERVICES& BindingDriver::bs() const { return *machine_->SystemTable()->BootServices; }

// All storage drivers open protocols as this one agent, so each open and its matching close must
// both use it.
EFI_HANDLE BindingDriver::agent() const { return gHub.handle; }

// Each driver calls this once per boot. The first call installs the shared binding and later ones
// only join the list.
void BindingDriver::Install(Machine& machine) {
  machine_ = &machine;
  // A new machine or a new boot (the hub's binding gone with the old handles): install afresh.
  const bool installed = gHub.machine == &machine && !gHub.drivers.empty() &&
                         machine.FindInterface(gHub.handle, gEfiDriverBindingProtocolGuid) == &gHub.block.table;
  if (!installed) {
    gHub.drivers.clear();
    gHub.started.clear();
    gHub.machine = &machine;
    gHub.block.signature = BindingHub::kSignature;
    gHub.block.owner = &gHub;
    gHub.block.table = {SupportedEntry, StartEntry, StopEntry, 0x10, nullptr, nullptr};
    gHub.handle = machine.FirmwareImageHandle();
    machine.InstallProtocol(&gHub.handle, gEfiDriverBindingProtocolGuid, &gHub.block.table);
    // Set after the install, which takes the handle by address and may change it.
    gHub.block.table.ImageHandle = gHub.handle;
    gHub.block.table.DriverBindingHandle = gHub.handle;
  }
  gHub.drivers.push_back(this);
  // Stable, so drivers with equal Order() are asked in the order they were installed.
  std::stable_sort(gHub.drivers.begin(), gHub.drivers.end(),
                   [](const BindingDriver* a, const BindingDriver* b) { return a->Order() < b->Order(); });
}

// Withdraws this driver and the controllers it manages from the hub. The last one out also clears
// the machine and handle, so the next Install sets up a fresh binding.
void BindingDriver::EndBoot(Machine& machine) {
  std::erase(gHub.drivers, this);
  for (auto it = gHub.started.begin(); it != gHub.started.end();) {
    it = it->second == this ? gHub.started.erase(it) : std::next(it);
  }
  if (gHub.drivers.empty() && gHub.machine == &machine) {
    gHub.machine = nullptr;
    gHub.handle = nullptr;
  }
}

// Opening BY_DRIVER is itself the test: it fails when a driver already holds the disk.
EFI_STATUS PartitionDriver::Supported(EFI_HANDLE controller) {
  void* io = nullptr;
  EFI_STATUS status =
      bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &io, agent(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    return status;
  }
  const auto* blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(io);
  // Start marks its children as logical partitions, so this check keeps the driver from looking
  // for a partition table inside a partition.
  const bool usable = blockIo->Media->MediaPresent && !blockIo->Media->LogicalPartition;
  // Released again in either case, because Start makes the same exclusive open itself.
  bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
  return usable ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// On success the Block I/O protocol stays open BY_DRIVER until Stop is called with a count of 0; a
// failed table read closes it here.
EFI_STATUS PartitionDriver::Start(EFI_HANDLE controller) {
  void* io = nullptr;
  EFI_STATUS status =
      bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &io, agent(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) {
    return status;
  }
  auto* blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(io);
  std::vector<FoundPartition> found;
  status = ReadPartitionTable(blockIo, &found);
  if (EFI_ERROR(status)) {
    bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
    return status;
  }
  void* dpInterface = nullptr;
  bs().HandleProtocol(controller, &gEfiDevicePathProtocolGuid, &dpInterface);
  // The end node is cut off so that each child's path can continue with its hard-drive node.
  const std::vector<uint8_t> parentPath =
      devpath::WithoutEnd(devpath::Copy(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dpInterface)));
  // Creates the list even when the table has no partitions; such a disk is still started and
  // managed.
  auto& children = children_[controller];
  for (const FoundPartition& p : found) {
    MediaFlags flags;
    flags.blockSize = blockIo->Media->BlockSize;
    flags.readOnly = blockIo->Media->ReadOnly;
    flags.removable = blockIo->Media->RemovableMedia;
    flags.logicalPartition = true;
    // Blocks become bytes here: a partition at block 2048 of a 512-byte disk starts at byte
    // 1,048,576.
    auto store = std::make_shared<RangeStore>(blockIo, p.start * flags.blockSize, p.blocks * flags.blockSize);
    auto child = std::make_unique<BlockDevice>(
        *machine_, store, flags, blockIo->Media->MediaId,
        devpath::Join({parentPath,
                       devpath::HardDrive(p.number, p.start, p.blocks, p.signature, p.mbrType, p.signatureType),
                       devpath::End()}));
    EFI_HANDLE handle = nullptr;
    // A child that can't be installed is dropped, and the other partitions are still exposed.
    if (EFI_ERROR(child->Install(&handle))) {
      continue;
    }
    void* unused = nullptr;
    // Records the new handle as a child of the controller. Disconnecting the controller finds its
    // children through these records, and Stop closes them one by one.
    bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &unused, agent(), handle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    children.push_back(std::move(child));
  }
  machine_->trace().Record({.kind = TraceKind::Storage,
                            .source = "partition",
                            .summary = "partition table read: " + std::to_string(children.size()) + " partitions",
                            .fields = {{"partitions", std::to_string(children.size())}}});
  // Children are connected by the recursive ConnectController that started this driver; a
  // direct Start (from a reinstall) connects them here.
  for (const auto& child : children) {
    bs().ConnectController(child->handle(), nullptr, nullptr, TRUE);
  }
  return EFI_SUCCESS;
}

// Works in two stages, as UEFI calls it: first with the child handles to remove, then with a count
// of 0 to let go of the disk itself. The second stage is refused while any child remains.
EFI_STATUS PartitionDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* buffer) {
  auto it = children_.find(controller);
  if (count == 0) {
    if (it != children_.end() && !it->second.empty()) {
      return EFI_DEVICE_ERROR;  // children still there
    }
    children_.erase(controller);
    return bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), controller);
  }
  if (it == children_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end(); ++c) {
      // A handle that matches no child is passed over without an error.
      if ((*c)->handle() != buffer[i]) {
        continue;
      }
      bs().CloseProtocol(controller, &gEfiBlockIoProtocolGuid, agent(), buffer[i]);
      const EFI_STATUS s = (*c)->Uninstall();
      if (EFI_ERROR(s)) {
        void* unused = nullptr;
        // The child is still in use, so the link closed above is opened again and the child stays
        // in the list for a later attempt. The remaining handles are still tried, and the last
        // failure is returned.
        bs().OpenProtocol(controller, &gEfiBlockIoProtocolGuid, &unused, agent(), buffer[i],
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        result = s;
      } else {
        // Destroys the child and invalidates c, so the loop must end right after.
        list.erase(c);
      }
      break;
    }
  }
  return result;
}

ZKEMU_REGISTER_SERVICE("partition", PartitionDriver);

}  // namespace zkemu
