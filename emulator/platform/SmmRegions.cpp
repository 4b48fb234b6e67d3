// The SMM communication region table: the buffers firmware drivers share to pass messages to
// the SMM handler. Rebuilt in every boot from the scenario; each entry's memory is the
// machine's own, so a driver that writes past its entry is caught by the sanitizers.
//
// Settings (scenario key regions:):
//   version: 1
//   descriptor-size: 40          bytes per descriptor (a real table may use 48)
//   entries:                     default: four free entries of 4 pages
//     - {pages: 4, type: conventional | reserved | N, owner: 0, attribute: 0}
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/pi/SmmCommunication.h"

namespace zkemu {
namespace {

struct RegionEntry {
  uint32_t type = EfiConventionalMemory;
  uint64_t pages = 4;
  uint64_t owner = 0;
  uint64_t attribute = 0;
};

class SmmRegionService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"version", "descriptor-size", "entries"}, "regions");
    if (!s || s.IsNull())
      return;
    version_ = static_cast<uint32_t>(UintOr(s, "version", version_, UINT32_MAX));
    descriptorSize_ = UintOr(s, "descriptor-size", descriptorSize_, 4096);
    if (const YAML::Node list = s["entries"]) {
      RequireSequence(list, "regions.entries");
      entries_.clear();
      for (const YAML::Node& item : list) {
        CheckKeys(item, {"pages", "type", "owner", "attribute"}, "a region entry");
        RegionEntry e;
        e.pages = UintOr(item, "pages", e.pages, 1024);
        if (const YAML::Node type = item["type"]) {
          const std::string text = ReadString(type);
          if (text == "conventional") {
            e.type = EfiConventionalMemory;
          } else if (text == "reserved") {
            e.type = EfiReservedMemoryType;
          } else {
            e.type = static_cast<uint32_t>(ReadUint(type, UINT32_MAX));
          }
        }
        e.owner = UintOr(item, "owner", 0);
        e.attribute = UintOr(item, "attribute", 0);
        entries_.push_back(e);
      }
    }
  }

  void Install(Machine& machine) override {
    // Descriptors are laid out with the configured stride even when it is smaller than a
    // descriptor, so that a reader that ignores the header's size is caught.
    const size_t stride = static_cast<size_t>(descriptorSize_);
    const size_t slot = stride < sizeof(EFI_MEMORY_DESCRIPTOR) ? sizeof(EFI_MEMORY_DESCRIPTOR) : stride;
    const size_t size = sizeof(SMM_COMMUNICATION_REGION_TABLE) + stride * entries_.size() + slot;
    auto* table = static_cast<uint8_t*>(machine.AllocateBootMemory(size));
    std::memset(table, 0, size);
    auto* header = reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE*>(table);
    header->Version = version_;
    header->NumberOfEntries = static_cast<uint32_t>(entries_.size());
    header->DescriptorSize = descriptorSize_;
    for (size_t i = 0; i < entries_.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = entries_[i].type;
      d.NumberOfPages = entries_[i].pages;
      d.VirtualStart = entries_[i].owner;
      d.Attribute = entries_[i].attribute;
      if (entries_[i].pages != 0) {
        void* memory = machine.AllocateBootMemory(entries_[i].pages * EFI_PAGE_SIZE);
        // Stale content, as a reused buffer holds; takers must zero what they hand out.
        std::memset(memory, 0xA5, entries_[i].pages * EFI_PAGE_SIZE);
        d.PhysicalStart = reinterpret_cast<uintptr_t>(memory);
      }
      std::memcpy(table + sizeof(SMM_COMMUNICATION_REGION_TABLE) + i * stride, &d,
                  stride < sizeof d ? stride : sizeof d);
    }
    machine.InstallConfigurationTable(gSmmCommunicationRegionTableGuid, table);
  }

 private:
  uint32_t version_ = 1;
  uint64_t descriptorSize_ = sizeof(EFI_MEMORY_DESCRIPTOR);
  std::vector<RegionEntry> entries_ = {RegionEntry{}, RegionEntry{}, RegionEntry{}, RegionEntry{}};
};

}  // namespace

ZKEMU_REGISTER_SERVICE("smm-regions", SmmRegionService);

}  // namespace zkemu
