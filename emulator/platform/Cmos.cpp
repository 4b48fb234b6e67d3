/*
 * Emulates a 256-byte CMOS bank reached through an index port and a data port. The scenario can
 * fill the bank, port writes change it and leave a trace record, and Save and Load carry it to and
 * from a host file as raw bytes. The port handlers work directly on the same array, so whatever
 * was configured or loaded is what the machine reads.
 */
#include "emulator/platform/Cmos.h"

#include <cstdio>
#include <fstream>

#include "emulator/core/HostFiles.h"
#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"

namespace zkemu {

void CmosService::Configure(const YAML::Node& s) {
  if (!s || s.IsNull()) {
    return;
  }
  if (!s.IsMap()) {
    FailAt(s, "cmos must be a map of index: value");
  }
  if (const YAML::Node image = s["image"]) {
    const std::vector<uint8_t> bytes = ReadHex(image);
    if (bytes.size() > bytes_.size()) {
      FailAt(image, "a CMOS image holds at most 256 bytes");
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  // Single entries are applied after the image wherever they stand in the map, so they override
  // it. A 16-byte image with an entry 5: 7 sets bytes 0 to 15, then byte 5 to 7.
  for (const auto& item : s) {
    if (item.first.Scalar() == "image") {
      continue;
    }
    const uint64_t index = ReadUint(item.first, 255);
    bytes_[index] = static_cast<uint8_t>(ReadUint(item.second, 255));
  }
}

void CmosService::Install(Machine& machine) {
  // Only the selected index is reset; the bank keeps its contents through Install.
  index_ = 0;
  Machine* m = &machine;
  machine.io().Claim(
      kIndexPort, kDataPort,
      [this](uint16_t port, uint8_t) -> uint32_t { return port == kIndexPort ? index_ : bytes_[index_]; },
      [this, m](uint16_t port, uint8_t, uint32_t value) {
        // Wider writes keep their low byte: 0x1234 stores 0x34.
        const auto byte = static_cast<uint8_t>(value);
        if (port == kIndexPort) {
          index_ = byte;
          return;
        }
        const uint8_t old = bytes_[index_];
        bytes_[index_] = byte;
        char summary[64];
        std::snprintf(summary, sizeof summary, "CMOS[0x%02X] = 0x%02X (was 0x%02X)", index_, byte, old);
        m->trace().Record(
            {0,
             0,
             0,
             TraceKind::Cmos,
             "cmos",
             summary,
             {{"index", std::to_string(index_)}, {"value", std::to_string(byte)}, {"old", std::to_string(old)}}});
      });
}

bool CmosService::Save(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  // A failed open also leaves the stream in a failed state, so it is reported here too.
  if (!out) {
    if (error)
      *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool CmosService::Load(const std::string& path, std::string* error) {
  std::string bytes;
  std::string problem;
  if (!ReadHostFile(path, 1 << 20, &bytes, &problem)) {
    problem = path + ": " + problem;
  } else if (!LoadImage(bytes, &problem)) {
    problem = path + " " + problem;
  }
  // An empty problem means success. On failure the bank is unchanged, since LoadImage checks the
  // size before it copies.
  if (!problem.empty() && error != nullptr) {
    *error = problem;
  }
  return problem.empty();
}

bool CmosService::LoadImage(const std::string& bytes, std::string* error) {
  // Neither cut short nor with anything after the bank: the file is what a boot saved.
  if (bytes.size() != bytes_.size()) {
    if (error)
      *error = "is not a 256-byte CMOS image (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  return true;
}

ZKEMU_REGISTER_SERVICE("cmos", CmosService);

}  // namespace zkemu
