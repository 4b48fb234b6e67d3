/*
 * Turns the scenario's HOB settings into one contiguous HOB list in boot memory and publishes its
 * address as a configuration table. Configure fills the builder, and Install then asks for the
 * size, allocates that much, has the list built for the address it got and copies it there. Memory
 * comes before building because the handoff table holds an absolute address inside the list. Size
 * and Build work out the layout separately, so a change to one must be made in the other.
 */
#include "emulator/platform/HobList.h"

#include <cstring>

#include "emulator/core/Machine.h"
#include "platform/uefi/Memory.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

// Rounds up to a multiple of 8: 29 becomes 32, and 32 stays 32.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// Appends without looking for duplicates, so HOBs appear in call order and the same GUID may occur
// more than once.
HobListBuilder& HobListBuilder::GuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  guids_.emplace_back(name, data);
  return *this;
}

size_t HobListBuilder::Size() const {
  size_t size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  // Each entry is rounded on its own. With its 24-byte header, 5 bytes of data take 29 bytes,
  // padded to 32.
  for (const auto& [name, data] : guids_)
    size += Align8(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  return size;
}

std::vector<uint8_t> HobListBuilder::Build(uint64_t base) const {
  // Zero filling also supplies the padding bytes after each HOB's data.
  std::vector<uint8_t> out(Size(), 0);
  size_t at = 0;
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, static_cast<UINT16>(sizeof handoff), 0};
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff.BootMode = bootMode_;
  // Address of the end-of-list HOB itself, not of the byte after it.
  handoff.EfiEndOfHobList = base + out.size() - sizeof(EFI_HOB_GENERIC_HEADER);
  std::memcpy(out.data(), &handoff, sizeof handoff);
  at += sizeof handoff;
  for (const auto& [name, data] : guids_) {
    const size_t length = Align8(sizeof(EFI_HOB_GUID_TYPE) + data.size());
    EFI_HOB_GUID_TYPE hob{};
    hob.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0};
    hob.Name = name;
    std::memcpy(out.data() + at, &hob, sizeof hob);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!data.empty())
      std::memcpy(out.data() + at + sizeof hob, data.data(), data.size());
    at += length;
  }
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(out.data() + at, &end, sizeof end);
  return out;
}

void HobListService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"boot-mode", "guids", "memory-types"}, "hobs");
  if (!s || s.IsNull())
    return;
  builder_.BootMode(static_cast<EFI_BOOT_MODE>(UintOr(s, "boot-mode", BOOT_WITH_FULL_CONFIGURATION, UINT32_MAX)));
  if (const YAML::Node list = s["guids"]) {
    RequireSequence(list, "hobs.guids");
    for (const YAML::Node& item : list) {
      CheckKeys(item, {"guid", "data"}, "a GUID HOB");
      RequireKeys(item, {"guid"}, "a GUID HOB");
      std::vector<uint8_t> data = item["data"] ? ReadData(item["data"]) : std::vector<uint8_t>{};
      // The HOB length field has 16 bits and holds the padded length, so 0xFFF8 is the largest
      // multiple of 8 that fits. Less the 24-byte header, this leaves 65504 bytes.
      if (sizeof(EFI_HOB_GUID_TYPE) + data.size() > 0xFFF8) {
        FailAt(item["data"], "a HOB holds at most 65504 bytes of data");
      }
      builder_.GuidHob(ReadGuid(item["guid"]), data);
    }
  }
  // What the previous boot reserved per memory type, as the PEI phase hands it on.
  if (const YAML::Node list = s["memory-types"]) {
    RequireSequence(list, "hobs.memory-types");
    std::vector<uint8_t> data;
    // Appends v as four bytes, lowest first: 100 becomes 64 00 00 00.
    auto put = [&data](uint32_t v) {
      for (int i = 0; i < 4; ++i)
        data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const YAML::Node& item : list) {
      CheckKeys(item, {"type", "pages"}, "a memory-type entry");
      RequireKeys(item, {"type", "pages"}, "a memory-type entry");
      put(static_cast<uint32_t>(ReadUint(item["type"], UINT32_MAX)));
      put(static_cast<uint32_t>(ReadUint(item["pages"], UINT32_MAX)));
    }
    // The closing pair is written even for an empty sequence, which then gives a HOB with 8 bytes
    // of data.
    put(EfiMaxMemoryType);
    put(0);
    builder_.GuidHob(gEfiMemoryTypeInformationGuid, data);
  }
}

void HobListService::Install(Machine& machine) {
  const size_t size = builder_.Size();
  auto* memory = static_cast<uint8_t*>(machine.AllocateBootMemory(size));
  const std::vector<uint8_t> list = builder_.Build(reinterpret_cast<uintptr_t>(memory));
  std::memcpy(memory, list.data(), list.size());
  machine.InstallConfigurationTable(gEfiHobListGuid, memory);
}

ZKEMU_REGISTER_SERVICE("hob-list", HobListService);

}  // namespace zkemu
