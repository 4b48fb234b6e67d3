// Builds a HOB list as the PEI phase leaves it: the handoff information table (with the boot
// mode) first, then GUID-extension HOBs with their data, then the end-of-list HOB. Every HOB is
// padded to a multiple of 8 bytes, as the format requires.
//
// Settings of the hob-list service (scenario key hobs:):
//   boot-mode: 0
//   guids: [{guid: "{3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA}", data: {int: 2400000000, width: 8}}]
//   memory-types: [{type: 4, pages: 100}, ...]   the memory-type information HOB (pages the
//                                                previous boot reserved), closed by type 15
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/pi/Hob.h"

namespace zkemu {

class HobListBuilder {
 public:
  HobListBuilder& BootMode(EFI_BOOT_MODE mode) {
    bootMode_ = mode;
    return *this;
  }
  HobListBuilder& GuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);
  // The list laid out at base (the address it will live at: the handoff table's
  // EfiEndOfHobList points into it).
  std::vector<uint8_t> Build(uint64_t base) const;
  size_t Size() const;

 private:
  EFI_BOOT_MODE bootMode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> guids_;
};

class HobListService : public Service {
 public:
  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;
  HobListBuilder& builder() { return builder_; }

 private:
  HobListBuilder builder_;
};

}  // namespace zkemu
