/*
 * Turns SMBIOS records, taken from the scenario or from a built-in laptop table, into the bytes
 * that drivers read during a boot. Configure fills configured_; Install copies that into records_,
 * builds the table and publishes the protocol. Protocol calls enter through the static functions,
 * which find the service behind the interface pointer and forward to GetNext, Add or Remove.
 * GetNext answers with pointers into the built table through offsets_, which runs parallel to
 * records_, so a change to records_ must be followed by Build. Configure has to come before
 * Install, and Install before the protocol calls, because Build allocates through machine_.
 */
#include "emulator/smbios/SmbiosTable.h"

#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// Leads from the interface pointer a driver passes back to the service owning it, using the
// signature and owner that Install puts in the block. The cast drops const because Add and Remove
// change the service. A null pointer stays null, which the callers turn into
// EFI_INVALID_PARAMETER.
SmbiosService* Self(const EFI_SMBIOS_PROTOCOL* This) {
  return This == nullptr ? nullptr
                         : ServiceFrom<SmbiosService>(const_cast<EFI_SMBIOS_PROTOCOL*>(This), SmbiosService::kSignature);
}

EFI_STATUS EFIAPI SmbiosAdd(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE, EFI_SMBIOS_HANDLE* handle,
                            EFI_SMBIOS_TABLE_HEADER* record) {
  SmbiosService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Add(handle, record);
}
EFI_STATUS EFIAPI SmbiosUpdateString(const EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, UINTN*, CHAR8*) {
  return EFI_UNSUPPORTED;  // no component of this system changes strings in place
}
EFI_STATUS EFIAPI SmbiosRemove(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE handle) {
  SmbiosService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->Remove(handle);
}
EFI_STATUS EFIAPI SmbiosGetNext(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                                EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
  SmbiosService* self = Self(This);
  // No producer is tracked per record, so a caller that asks for one gets null, even when the call
  // itself fails.
  if (producer != nullptr) {
    *producer = nullptr;
  }
  return self == nullptr ? EFI_INVALID_PARAMETER : self->GetNext(handle, type, record);
}

// The layout is fixed by the SMBIOS 3 standard: 12 bytes of anchor and single-byte fields, then 4
// and 8 bytes, make 24. Build stores this same size as the entry's length and sums exactly that
// many bytes.
struct EFI_PACKED Smbios3EntryPoint {
  char AnchorString[5];  // "_SM3_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
static_assert(sizeof(Smbios3EntryPoint) == 24);

SmbiosRecord Record(uint8_t type, uint16_t handle, std::vector<uint8_t> after, std::vector<std::string> strings) {
  SmbiosRecord r;
  r.type = type;
  r.handle = handle;
  // The header is type, length and the handle in little-endian order, so handle 0xFEFF becomes FF
  // FE. The length counts the header itself but not the strings.
  r.formatted = {type, static_cast<uint8_t>(4 + after.size()), static_cast<uint8_t>(handle),
                 static_cast<uint8_t>(handle >> 8)};
  r.formatted.insert(r.formatted.end(), after.begin(), after.end());
  r.strings = std::move(strings);
  return r;
}
// Stores the low width bytes of value in little-endian order: 2400 (0x0960) as a word at 0x16 puts
// 60 at 0x16 and 09 at 0x17. It grows f when the field lies past its end but leaves the length
// byte alone, so callers size the record first.
void Put(std::vector<uint8_t>& f, size_t offset, uint64_t value, size_t width) {
  if (f.size() < offset + width) {
    f.resize(offset + width, 0);
  }
  for (size_t i = 0; i < width; ++i) {
    f[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// A plain laptop: one processor with 8 cores at 2400 MHz and caches of 384 KiB + 256 KiB / 10 MiB
// / 24 MiB, two 8-GiB devices in one array, a battery made on 2024-05-17.
std::vector<SmbiosRecord> DefaultTable() {
  std::vector<SmbiosRecord> t;
  // Pads the record to its full length and rewrites the length byte, since Record only counted the
  // bytes it was given. Then it stores the fields, each given as offset, value and width in bytes.
  auto with = [](SmbiosRecord r, std::initializer_list<std::pair<size_t, std::pair<uint64_t, size_t>>> fields,
                 size_t length) {
    r.formatted.resize(length, 0);
    r.formatted[1] = static_cast<uint8_t>(length);
    for (const auto& [offset, value] : fields) {
      Put(r.formatted, offset, value.first, value.second);
    }
    return r;
  };
  // Text fields hold the 1-based number of a string, not the text: the 3 at offset 0x08 selects
  // the third string, the date. Reordering the strings means renumbering these fields.
  t.push_back(with(Record(0, 0x0000, {}, {"Zk", "Q70 Ver. 01.02.03", "03/01/2026"}),
                   {{0x04, {1, 1}}, {0x05, {2, 1}}, {0x08, {3, 1}}}, 0x1A));
  t.push_back(with(Record(1, 0x0001, {}, {"Zk", "Zk ProBook 640 G11", "", "5CG4471XYZ", "8A1B2C3#ABA", "103C_5336AN"}),
                   {{0x04, {1, 1}}, {0x05, {2, 1}}, {0x07, {4, 1}}, {0x19, {5, 1}}, {0x1A, {6, 1}}}, 0x1B));
  t.push_back(with(Record(2, 0x0002, {}, {"Zk", "8B41", "PKBXYZ123456"}), {{0x04, {1, 1}}, {0x05, {2, 1}}, {0x07, {3, 1}}},
                   0x0F));
  t.push_back(with(Record(3, 0x0003, {}, {"Zk", "ASSET-0042"}), {{0x04, {1, 1}}, {0x05, {10, 1}}, {0x08, {2, 1}}}, 0x15));
  t.push_back(with(Record(4, 0x0004, {}, {"CPU 1", "Zk Silicon", "Zk Core Ultra 7 165U"}),
                   {{0x04, {1, 1}},
                    {0x07, {2, 1}},
                    {0x08, {0x000A06A4, 4}},
                    {0x10, {3, 1}},
                    {0x16, {2400, 2}},
                    {0x1A, {0x0005, 2}},
                    {0x1C, {0x0007, 2}},
                    {0x1E, {0x0008, 2}},
                    {0x23, {8, 1}}},
                   0x30));
  // L1 data 384 KiB and instruction 256 KiB, L2 10 MiB, L3 24 MiB (64 KiB units).
  t.push_back(with(Record(7, 0x0005, {}, {"L1 Data"}), {{0x04, {1, 1}}, {0x05, {0x0180, 2}}, {0x09, {0x0180, 2}}, {0x11, {4, 1}}},
                   0x1B));
  t.push_back(with(Record(7, 0x0006, {}, {"L1 Instruction"}),
                   {{0x04, {1, 1}}, {0x05, {0x0180, 2}}, {0x09, {0x0100, 2}}, {0x11, {3, 1}}}, 0x1B));
  // The top bit of a cache size selects 64 KiB units. 0x80A0 is therefore 160 * 64 KiB = 10 MiB,
  // and 0x8180 in the L3 record is 384 * 64 KiB = 24 MiB, while the L1 sizes without that bit
  // count single KiB.
  t.push_back(with(Record(7, 0x0007, {}, {"L2"}), {{0x04, {1, 1}}, {0x05, {0x0181, 2}}, {0x09, {0x80A0, 2}}, {0x11, {5, 1}}},
                   0x1B));
  t.push_back(with(Record(7, 0x0008, {}, {"L3"}), {{0x04, {1, 1}}, {0x05, {0x0182, 2}}, {0x09, {0x8180, 2}}, {0x11, {5, 1}}},
                   0x1B));
  t.push_back(with(Record(16, 0x0010, {}, {}), {{0x04, {3, 1}}, {0x05, {3, 1}}, {0x07, {0x02000000, 4}}, {0x0D, {2, 2}}},
                   0x17));
  for (uint16_t i = 0; i < 2; ++i) {
    // The devices take handles 0x0011 and 0x0012 and point back to the array record through its
    // handle 0x0010 at offset 0x04. Changing the array's handle means changing it here and in the
    // mapped range below.
    t.push_back(with(Record(17, static_cast<uint16_t>(0x0011 + i), {}, {i == 0 ? "DIMM 1" : "DIMM 2", "BANK 0", "Samsung"}),
                     {{0x04, {0x0010, 2}},
                      {0x0C, {8192, 2}},
                      {0x10, {1, 1}},
                      {0x11, {2, 1}},
                      {0x15, {5600, 2}},
                      {0x17, {3, 1}},
                      {0x20, {5600, 2}}},
                     0x28));
  }
  // The range is given in KiB with an inclusive end, so 16 GiB ends at 16 * 1024 * 1024 - 1.
  t.push_back(with(Record(19, 0x0013, {}, {}), {{0x04, {0, 4}}, {0x08, {16 * 1024 * 1024 - 1, 4}}, {0x0C, {0x0010, 2}}},
                   0x1F));
  // The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 44, 5 and
  // 17 give 0x58B1, which is 2024-05-17.
  t.push_back(with(Record(22, 0x0016, {}, {"Primary", "Zk", "", "", "Zk Battery"}),
                   {{0x04, {1, 1}}, {0x05, {2, 1}}, {0x08, {5, 1}}, {0x10, {4211, 2}}, {0x12, {(44 << 9) | (5 << 5) | 17, 2}}},
                   0x1A));
  // The end-of-table record has to stay last; Add looks for it there and inserts in front of it.
  t.push_back(Record(127, 0xFEFF, {}, {}));
  return t;
}

}  // namespace

std::vector<uint8_t> SmbiosRecordBytes(const SmbiosRecord& record) {
  std::vector<uint8_t> out = record.formatted;
  for (const std::string& s : record.strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // A record without strings still ends in two NULs: one here in place of the string list and one
  // below. The bare end-of-table record thus takes 4 + 2 = 6 bytes.
  if (record.strings.empty()) {
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

void SmbiosService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"version", "records", "present"}, "smbios");
  // The default table goes in first, so that a missing section, or one that gives only a version,
  // keeps it.
  configured_ = DefaultTable();
  if (!s || s.IsNull()) {
    return;
  }
  if (s["version"]) {
    const std::string version = ReadString(s["version"]);
    unsigned major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major < 3 || major > 255 || minor > 255) {
      FailAt(s["version"], "version is \"3.x\" (an SMBIOS 3 table)");
    }
    major_ = static_cast<uint8_t>(major);
    minor_ = static_cast<uint8_t>(minor);
  }
  if (!s["records"]) {
    return;
  }
  RequireSequence(s["records"], "smbios.records");
  // A records list replaces the default table as a whole instead of adding to it; an empty list
  // leaves no records, not even an end-of-table one.
  configured_.clear();
  for (const YAML::Node& r : s["records"]) {
    CheckKeys(r, {"type", "handle", "length", "bytes", "fields", "strings"}, "an SMBIOS record");
    if (!r["type"]) {
      FailAt(r, "an SMBIOS record needs its type");
    }
    SmbiosRecord record;
    record.type = static_cast<uint8_t>(ReadUint(r["type"], 255));
    // Without a handle the record gets the number of records read before it, so the third one gets
    // 2.
    record.handle = static_cast<uint16_t>(UintOr(r, "handle", configured_.size(), 0xFEFF));
    std::vector<uint8_t> after = r["bytes"] ? ReadHex(r["bytes"]) : std::vector<uint8_t>{};
    const uint64_t length = UintOr(r, "length", 4 + after.size(), 255);
    if (length < 4) {
      FailAt(r["length"], "length counts the 4-byte header");
    }
    record.formatted = {record.type, static_cast<uint8_t>(length), static_cast<uint8_t>(record.handle),
                        static_cast<uint8_t>(record.handle >> 8)};
    record.formatted.insert(record.formatted.end(), after.begin(), after.end());
    // Makes the formatted area match its length byte: three given bytes with length 0x30 are 7
    // with the header and get zeros up to 48, while bytes beyond the length are cut off.
    record.formatted.resize(length, 0);
    if (const YAML::Node fields = r["fields"]) {
      for (const auto& f : fields) {
        const uint64_t offset = ReadUint(f.first, 254);
        uint64_t value = 0;
        size_t width = 1;
        if (f.second.IsMap()) {
          CheckKeys(f.second, {"byte", "word", "dword", "qword"}, "an SMBIOS field");
          for (const auto& [key, w] : {std::pair{"byte", 1}, {"word", 2}, {"dword", 4}, {"qword", 8}}) {
            if (f.second[key]) {
              value = ReadUint(f.second[key]);
              width = static_cast<size_t>(w);
            }
          }
        } else {
          value = ReadUint(f.second, 255);
        }
        // Checked before Put, which would otherwise grow the record past its length byte. With
        // length 0x30 a word at 0x2F would need 49 bytes and is refused; offsets below 4 would
        // overwrite the header.
        if (offset < 4 || offset + width > length) {
          FailAt(f.first, "a field lies in the formatted area after the header");
        }
        Put(record.formatted, offset, value, width);
      }
    }
    if (const YAML::Node strings = r["strings"]) {
      RequireSequence(strings, "strings");
      for (const YAML::Node& str : strings) {
        record.strings.push_back(ReadString(str));
      }
    }
    configured_.push_back(std::move(record));
  }
}

void SmbiosService::Install(Machine& machine) {
  machine_ = &machine;
  // Starting again from the configured records drops what drivers added or removed in an earlier
  // boot.
  records_ = configured_;
  block_.signature = kSignature;
  block_.owner = this;
  block_.table = {SmbiosAdd, SmbiosUpdateString, SmbiosRemove, SmbiosGetNext, major_, minor_};
  // The table is built before the protocol is installed, so that a driver finding the protocol can
  // read records at once.
  Build();
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gEfiSmbiosProtocolGuid, &block_.table);
}

// The table as one block of boot memory, with its entry point in the configuration table.
void SmbiosService::Build() {
  std::vector<uint8_t> bytes;
  offsets_.clear();
  for (const SmbiosRecord& r : records_) {
    // The record's offset is the size of the table before its bytes are appended.
    offsets_.push_back(bytes.size());
    const std::vector<uint8_t> b = SmbiosRecordBytes(r);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  tableSize_ = bytes.size();
  // The extra byte keeps the request above zero when there are no records. Each Build takes a new
  // block, so record pointers handed out before an Add or Remove do not point into the current
  // table.
  table_ = static_cast<uint8_t*>(machine_->AllocateBootMemory(bytes.size() + 1));
  if (!bytes.empty()) {
    std::memcpy(table_, bytes.data(), bytes.size());
  }
  auto* entry = static_cast<Smbios3EntryPoint*>(machine_->AllocateBootMemory(sizeof(Smbios3EntryPoint)));
  std::memcpy(entry->AnchorString, "_SM3_", 5);
  entry->EntryPointLength = sizeof(Smbios3EntryPoint);
  entry->MajorVersion = major_;
  entry->MinorVersion = minor_;
  entry->EntryPointRevision = 1;
  entry->TableMaximumSize = static_cast<UINT32>(bytes.size());
  entry->TableAddress = reinterpret_cast<uintptr_t>(table_);
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof *entry; ++i) {
    sum = static_cast<uint8_t>(sum + reinterpret_cast<const uint8_t*>(entry)[i]);
  }
  // The checksum brings the sum of the entry's bytes to 0 modulo 256: a sum of 0xF4 gives 0x0C,
  // and a sum of 0 gives 0x100, which the cast cuts to 0.
  entry->EntryPointStructureChecksum = static_cast<uint8_t>(0x100 - sum);
  machine_->InstallConfigurationTable(gEfiSmbios3TableGuid, entry);
}

EFI_STATUS SmbiosService::GetNext(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TYPE* type,
                                  EFI_SMBIOS_TABLE_HEADER** record) {
  if (handle == nullptr || record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t next = 0;
  // The reserved handle starts the walk at the first record; another handle resumes after the
  // record that has it. Asking the default table for type 7 gives 0x0005 to 0x0008 in turn, then
  // EFI_NOT_FOUND with the handle set back to reserved, so that the next call starts over.
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (next < records_.size() && records_[next].handle != *handle) {
      ++next;
    }
    if (next == records_.size()) {
      return EFI_NOT_FOUND;  // no record has that handle
    }
    ++next;
  }
  for (; next < records_.size(); ++next) {
    if (type == nullptr || records_[next].type == *type) {
      *handle = records_[next].handle;
      *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(table_ + offsets_[next]);
      return EFI_SUCCESS;
    }
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

EFI_STATUS SmbiosService::Add(EFI_SMBIOS_HANDLE* handle, const EFI_SMBIOS_TABLE_HEADER* record) {
  if (handle == nullptr || record == nullptr || record->Length < sizeof(EFI_SMBIOS_TABLE_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMBIOS_HANDLE chosen = *handle;
  auto used = [this](EFI_SMBIOS_HANDLE h) {
    for (const SmbiosRecord& r : records_) {
      if (r.handle == h) {
        return true;
      }
    }
    return false;
  };
  // The reserved handle asks for a free one, searched upwards from 0. In the default table 0 to 8
  // are taken, so the first record added gets 9. A handle the caller names must not be in use.
  if (chosen == SMBIOS_HANDLE_PI_RESERVED) {
    for (chosen = 0; used(chosen) && chosen < 0xFEFF; ++chosen) {
    }
  } else if (used(chosen)) {
    return EFI_ALREADY_STARTED;
  }
  SmbiosRecord r;
  r.type = record->Type;
  r.handle = chosen;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  r.formatted.assign(bytes, bytes + record->Length);
  // The stored header gets the chosen handle, as the caller's copy may still hold the reserved
  // value.
  r.formatted[2] = static_cast<uint8_t>(chosen);
  r.formatted[3] = static_cast<uint8_t>(chosen >> 8);
  // The strings: up to the double NUL (a record without strings ends in two NULs).
  const char* s = reinterpret_cast<const char*>(bytes + record->Length);
  while (*s != 0) {
    r.strings.emplace_back(s);
    s += r.strings.back().size() + 1;
  }
  // Goes in front of a closing end-of-table record, since readers stop there; without one it is
  // appended.
  records_.insert(records_.end() - (!records_.empty() && records_.back().type == SMBIOS_TYPE_END_OF_TABLE ? 1 : 0),
                  std::move(r));
  *handle = chosen;
  Build();
  return EFI_SUCCESS;
}

EFI_STATUS SmbiosService::Remove(EFI_SMBIOS_HANDLE handle) {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].handle == handle) {
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
      // Erasing shifts the later records, so the table and offsets_ are rebuilt before anyone
      // reads them again.
      Build();
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

ZKEMU_REGISTER_SERVICE("smbios", SmbiosService);

}  // namespace zkemu
