// The CMOS upper bank: 256 bytes behind index port 0x72 and data port 0x73. The bytes belong to
// the machine, not to a boot: they survive resets, and zkemu --state saves them between runs.
//
// Settings (scenario key cmos:): index: value pairs, e.g. {0x6B: 0x01}, and optionally
//   image: "hex"   up to 256 bytes from index 0 (pairs then apply on top)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "emulator/core/Service.h"

namespace zkemu {

class CmosService : public Service {
 public:
  static constexpr uint16_t kIndexPort = 0x72;
  static constexpr uint16_t kDataPort = 0x73;

  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;

  uint8_t Byte(uint8_t index) const { return bytes_[index]; }
  void SetByte(uint8_t index, uint8_t value) { bytes_[index] = value; }
  const std::array<uint8_t, 256>& Bytes() const { return bytes_; }

  // The bank as a 256-byte file.
  bool Save(const std::string& path, std::string* error) const;
  bool Load(const std::string& path, std::string* error);
  // The bank from a file's bytes: exactly 256 of them, else false with *error ("is not ...").
  bool LoadImage(const std::string& bytes, std::string* error);

 private:
  std::array<uint8_t, 256> bytes_{};
  uint8_t index_ = 0;
};

}  // namespace zkemu
