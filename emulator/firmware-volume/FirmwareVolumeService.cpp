// Firmware volumes: each a handle with Firmware Volume 2 and the device path
// MemoryMapped(0xB, base, base + size - 1), holding files named by GUID whose content is a list
// of sections (a PE32 section with an image, or raw data). ReadFile hands out the file as it is
// stored (sections with their 4-byte headers); ReadSection hands out one section's data. A
// buffer the volume allocates is pool the caller frees.
//
//   services:
//     firmware-volumes:
//       - base: 0xFFC00000
//         size: 0x400000
//         files:
//           - {name: "{GUID}", type: 9, pe32: {pe: app, tag: shell}}   # type 9: an application
//           - {name: "{GUID}", raw: {hex: "01 02"}}                    # a file without sections
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/storage/BlockDevice.h"
#include "emulator/storage/DiskBuilder.h"
#include "platform/uefi/Memory.h"
#include "platform/uefi/pi/FirmwareVolume2.h"

namespace zkemu {
namespace {

// One file in the two forms the protocol reads: content goes out through ReadFile, pe32 through
// ReadSection.
struct FvFile {
  EFI_GUID name{};
  uint8_t type = 0x09;
  std::vector<uint8_t> content;  // as stored
  // The bare image without its section header; empty for a raw file, which therefore has no
  // section to read.
  std::optional<std::vector<uint8_t>> pe32;
};

struct VolumeDescription {
  uint64_t base = 0xFFC00000;
  uint64_t size = 0x400000;
  std::vector<FvFile> files;
};

// Puts the 4-byte section header before the data: a 24-bit little-endian size that includes the
// header, then the type. For 0x1234 data bytes the size is 0x1238, stored as 38 12 00.
std::vector<uint8_t> Section(uint8_t type, const std::vector<uint8_t>& data) {
  const size_t size = 4 + data.size();
  std::vector<uint8_t> out = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), type};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// One live volume for one boot. The installed protocols point into this object (path_ and
// fv_.table) and fv_.owner points back to it, so it must neither move nor go away while they are
// in use. It also keeps a reference to its description, which must outlive it.
class Volume {
 public:
  static constexpr uint64_t kSignature = 0x32564645564B5AULL;  // "ZKVEFV2"

  Volume(Machine& machine, const VolumeDescription& description) : machine_(machine), description_(description) {
    uint8_t body[20] = {};
    const uint32_t type = EfiMemoryMappedIO;
    // The range is inclusive: 0xFFC00000 + 0x400000 - 1 = 0xFFFFFFFF.
    const uint64_t end = description.base + description.size - 1;
    // The node body is packed: a 4-byte memory type, then two 8-byte addresses at offsets 4 and
    // 12, which are not 8-byte aligned, hence memcpy.
    std::memcpy(body, &type, 4);
    std::memcpy(body + 4, &description.base, 8);
    std::memcpy(body + 12, &end, 8);
    path_ = devpath::Join({devpath::Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body, 20), devpath::End()});
    fv_.signature = kSignature;
    fv_.owner = this;
    EFI_FIRMWARE_VOLUME2_PROTOCOL& t = fv_.table;
    t.GetVolumeAttributes = GetAttributes;
    t.SetVolumeAttributes = SetAttributes;
    t.ReadFile = ReadFile;
    t.ReadSection = ReadSection;
    t.WriteFile = WriteFile;
    t.GetNextFile = GetNextFile;
    // Tells callers how large a key GetNextFile needs; it must match the UINTN index kept there.
    t.KeySize = sizeof(UINTN);
    t.GetInfo = GetInfo;
    t.SetInfo = SetInfo;
  }

  EFI_STATUS Install() {
    // handle_ starts as null, so this call creates the handle and the next one adds the second
    // protocol to it.
    EFI_STATUS status = machine_.InstallProtocol(&handle_, gEfiDevicePathProtocolGuid, path_.data());
    return EFI_ERROR(status) ? status : machine_.InstallProtocol(&handle_, gEfiFirmwareVolume2ProtocolGuid, &fv_.table);
  }

 private:
  static Volume* From(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self) {
    return ServiceFrom<Volume>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(self), kSignature);
  }

  // Returns the first match, so a later file with the same GUID cannot be reached by name. A null
  // name matches nothing.
  const FvFile* Find(const EFI_GUID* name) const {
    for (const FvFile& f : description_.files) {
      if (name != nullptr && std::memcmp(&f.name, name, sizeof(EFI_GUID)) == 0) {
        return &f;
      }
    }
    return nullptr;
  }

  // Buffer semantics of ReadFile and ReadSection: *buffer null means the volume allocates.
  EFI_STATUS Hand(const std::vector<uint8_t>& data, VOID** buffer, UINTN* size) {
    if (*buffer == nullptr) {
      *buffer = machine_.AllocateDriverPool(data.empty() ? 1 : data.size());
      if (*buffer == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      std::memcpy(*buffer, data.data(), data.size());
      *size = data.size();
      return EFI_SUCCESS;
    }
    // A buffer from the caller is filled as far as it goes: with 100 bytes of data and *size 64,
    // 64 bytes are copied and *size stays 64.
    const size_t copied = std::min<size_t>(*size, data.size());
    std::memcpy(*buffer, data.data(), copied);
    const bool whole = copied == data.size();
    *size = copied;
    // This is a warning, not an error, so EFI_ERROR does not catch it; a caller must compare the
    // status with EFI_SUCCESS to notice the cut.
    return whole ? EFI_SUCCESS : EFI_WARN_BUFFER_TOO_SMALL;
  }

  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *attributes = 0x4;  // EFI_FV2_READ_STATUS: readable, never writable
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, VOID** buffer,
                                    UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attributes,
                                    UINT32* authentication) {
    Volume* v = From(self);
    if (v == nullptr || name == nullptr || size == nullptr || type == nullptr || attributes == nullptr ||
        authentication == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const FvFile* file = v->Find(name);
    if (file == nullptr) {
      return EFI_NOT_FOUND;
    }
    *type = file->type;
    *attributes = 0;
    *authentication = 0;
    // There are two kinds of null here: no buffer argument at all asks only for the size, while a
    // pointer to a null pointer asks Hand to allocate.
    if (buffer == nullptr) {
      *size = file->content.size();
      return EFI_SUCCESS;
    }
    return v->Hand(file->content, buffer, size);
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                       UINT32* authentication) {
    Volume* v = From(self);
    if (v == nullptr || name == nullptr || buffer == nullptr || size == nullptr || authentication == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const FvFile* file = v->Find(name);
    if (file == nullptr) {
      return EFI_NOT_FOUND;
    }
    *authentication = 0;
    // A file holds at most one PE32 section, so any instance but 0, and any other section type, is
    // not found.
    if (type != EFI_SECTION_PE32 || instance != 0 || !file->pe32) {
      return EFI_NOT_FOUND;
    }
    return v->Hand(*file->pe32, buffer, size);
  }
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY,
                                     EFI_FV_WRITE_FILE_DATA*) {
    return EFI_WRITE_PROTECTED;
  }
  // Steps through the files with the caller's key, which holds the index to look at next. The
  // caller zeroes it before the first call and passes it back unchanged.
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, VOID* key, EFI_FV_FILETYPE* type,
                                       EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
    Volume* v = From(self);
    if (v == nullptr || key == nullptr || type == nullptr || name == nullptr || attributes == nullptr ||
        size == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN index = 0;
    std::memcpy(&index, key, sizeof(index));
    for (; index < v->description_.files.size(); ++index) {
      const FvFile& f = v->description_.files[index];
      // Type 0 asks for files of any type. Since *type is overwritten with the type found, a
      // caller that wants them all must set it to 0 again before each call.
      if (*type == 0 || *type == f.type) {
        *type = f.type;
        *name = f.name;
        *attributes = 0;
        *size = f.content.size();
        // Stores the index after the match: a hit at index 2 leaves 3 in the key. When nothing
        // matches, the key stays as it was.
        ++index;
        std::memcpy(key, &index, sizeof(index));
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
    return EFI_UNSUPPORTED;
  }

  Machine& machine_;
  const VolumeDescription& description_;
  std::vector<uint8_t> path_;
  InterfaceBlock<Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL> fv_{};
  EFI_HANDLE handle_ = nullptr;
};

// Keeps the descriptions from the settings for its whole life and builds the live volumes from
// them anew in each Install.
class FirmwareVolumesService : public Service {
 public:
  void Configure(const YAML::Node& settings) override {
    // An empty map counts as no volumes, although the setting is otherwise a sequence.
    if (!settings || settings.IsNull() || (settings.IsMap() && settings.size() == 0)) {
      return;
    }
    RequireSequence(settings, "firmware-volumes");
    for (const YAML::Node& v : settings) {
      CheckKeys(v, {"base", "size", "files"}, "a firmware volume");
      VolumeDescription description;
      description.base = UintOr(v, "base", 0xFFC00000, UINT64_MAX - 0x10000);
      description.size = UintOr(v, "size", 0x400000, 1ull << 32);
      // With size 0 the inclusive end address would fall below the base.
      if (description.size == 0) {
        FailAt(v["size"], "a firmware volume has a size");
      }
      if (const YAML::Node files = v["files"]) {
        RequireSequence(files, "a firmware volume's files");
        for (const YAML::Node& f : files) {
          description.files.push_back(ReadFile(f));
        }
      }
      volumes_.push_back(std::move(description));
    }
  }

  void Install(Machine& machine) override {
    live_.clear();
    for (const VolumeDescription& description : volumes_) {
      // Held by unique_ptr so that the volume's address stays the same when live_ grows.
      auto volume = std::make_unique<Volume>(machine, description);
      if (!EFI_ERROR(volume->Install())) {
        live_.push_back(std::move(volume));
      }
    }
  }
  // Only the live volumes go; the descriptions remain for the next boot.
  void EndBoot(Machine&) override { live_.clear(); }

 private:
  // Turns one file entry into its stored form. With neither pe32 nor raw the file is accepted with
  // empty content.
  static FvFile ReadFile(const YAML::Node& f) {
    CheckKeys(f, {"name", "type", "pe32", "raw"}, "a firmware volume file");
    RequireKeys(f, {"name"}, "a firmware volume file");
    FvFile file;
    file.name = ReadGuid(f["name"]);
    file.type = static_cast<uint8_t>(UintOr(f, "type", 0x09, 0xFF));
    if (f["pe32"] && f["raw"]) {
      FailAt(f, "a file holds a PE32 section or raw data, not both");
    }
    if (f["pe32"]) {
      file.pe32 = ReadFileContent(f["pe32"]);
      // ReadFile callers see the image wrapped in its section, so the content is built from the
      // pe32 bytes set just above.
      file.content = Section(EFI_SECTION_PE32, *file.pe32);
    } else if (f["raw"]) {
      file.content = ReadFileContent(f["raw"]);
    }
    return file;
  }

  std::vector<VolumeDescription> volumes_;
  // Declared after volumes_, so it is destroyed first and no volume outlives the description it
  // refers to.
  std::vector<std::unique_ptr<Volume>> live_;
};

}  // namespace

ZKEMU_REGISTER_SERVICE("firmware-volumes", FirmwareVolumesService);

}  // namespace zkemu
