// The SMBIOS table of the emulated machine (a built-in service, scenario key "smbios"): records
// as data, each its formatted area with its strings after it, behind EFI_SMBIOS_PROTOCOL and the
// SMBIOS 3.x entry point in the configuration table.
//
//   smbios:
//     version: "3.2"                      major.minor (protocol and entry point)
//     records:                            in table order
//       - type: 4
//         handle: 0x0040                  default: the record's position
//         length: 0x30                    formatted area, header included; default 4 + bytes
//         bytes: "01 03 B3 02 ..."        the formatted area after the 4-byte header (zero-padded)
//         fields: {0x16: {word: 2400}, 0x23: 8}       values at offsets from the record's start
//         strings: ["CPU 1", "Zk Silicon", "Zk Core i7"]
//     present: false                      no SMBIOS at all
//
// Without records the machine has a plain laptop's table (BIOS, system, board, chassis, one
// processor with its three caches, one memory array with two devices, its mapped range and a
// battery).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/core/Service.h"
#include "platform/uefi/protocol/Smbios.h"

namespace zkemu {

struct SmbiosRecord {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> formatted;  // header included
  std::vector<std::string> strings;
};

// The bytes of a record in a table: its formatted area, then its strings and the double NUL.
std::vector<uint8_t> SmbiosRecordBytes(const SmbiosRecord& record);

class SmbiosService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x534F49424D534B5AULL;  // "ZKSMBIOS"

  void Configure(const YAML::Node& settings) override;
  void Install(Machine& machine) override;

  EFI_STATUS GetNext(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record);
  EFI_STATUS Add(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TABLE_HEADER* record);
  EFI_STATUS Remove(EFI_SMBIOS_HANDLE handle);

 private:
  void Build();

  InterfaceBlock<SmbiosService, EFI_SMBIOS_PROTOCOL> block_{};
  Machine* machine_ = nullptr;
  uint8_t major_ = 3, minor_ = 2;
  std::vector<SmbiosRecord> configured_;
  std::vector<SmbiosRecord> records_;  // this boot's, with what drivers added
  uint8_t* table_ = nullptr;           // boot memory of the current table
  std::vector<size_t> offsets_;        // each record's place in table_
  size_t tableSize_ = 0;
};

}  // namespace zkemu
