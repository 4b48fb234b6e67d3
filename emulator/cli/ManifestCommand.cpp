// zkemu manifest FILE [--json]
//
// Parses a manifest with the recovery driver's own parser on the emulated regular-expression
// service and prints the agent version, every entry (digest in hex, path, size) and why the
// entry list ended.
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/boot/ProbeBoot.h"
#include "emulator/core/StatusText.h"
#include "emulator/cli/Command.h"
#include "emulator/core/HostFiles.h"
#include "emulator/image/RecoveryImage.h"
#include "emulator/probes/RecoveryManifestProbe.h"
#include "recovery/acquire/ManifestParser.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

constexpr const char* kUsage = "zkemu manifest FILE [--json]";

struct Entry {
  std::string digest;
  std::string path;
  uint64_t size;
};

std::string Hex(const UINT8* bytes, size_t n) {
  std::ostringstream out;
  out << std::hex;
  for (size_t i = 0; i < n; ++i) {
    out << static_cast<int>(bytes[i] >> 4) << static_cast<int>(bytes[i] & 15);
  }
  return out.str();
}

EFI_STATUS Collect(void* context, const zk::recovery::ManifestEntry& entry) {
  static_cast<std::vector<Entry>*>(context)->push_back(
      {Hex(entry.Digest, sizeof(entry.Digest)), zktools::Ucs2ToUtf8(entry.Path), entry.Size});
  return EFI_SUCCESS;
}

int RunManifestCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::string file;
  bool asJson = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      asJson = true;
    } else if (file.empty() && !a.empty() && a[0] != '-') {
      file = a;
    } else {
      io.err << "zkemu manifest: unexpected " << a << " (zkemu help manifest)\n";
      return 2;
    }
  }
  if (file.empty()) {
    io.err << "usage: " << kUsage << "\n";
    return 2;
  }
  // Larger than any manifest, so that the parser's own refusal of an oversized one is shown.
  std::string text, error;
  if (!ReadHostFile(file, 64ull << 20, &text, &error)) {
    io.err << "zkemu manifest: " << file << ": " << error << "\n";
    return 2;
  }
  const auto* bytes = reinterpret_cast<const UINT8*>(text.data());

  // The entry walk needs the regular-expression service: it runs in a module on a machine.
  ProbeBoot boot;
  auto* probe = static_cast<RecoveryManifestProbeProtocol*>(
      boot.Start("RecoveryManifestProbe", gRecoveryManifestProbeProtocolGuid, &error));
  if (probe == nullptr) {
    io.err << "zkemu manifest: " << error << "\n";
    return 1;
  }
  UINT16 version = 0;
  const EFI_STATUS versionStatus = zk::recovery::ReadManifestAgentVersion(bytes, text.size(), &version);
  std::vector<Entry> entries;
  zk::recovery::ManifestWalkEnd end{};
  const EFI_STATUS walk = probe->WalkManifestEntries(bytes, text.size(), Collect, &entries, &end);
  const std::string reason = ManifestListEnd(walk, end, text);

  if (asJson) {
    nlohmann::json out;
    out["file"] = file;
    out["bytes"] = text.size();
    if (EFI_ERROR(versionStatus)) {
      out["agent_version"] = nullptr;
      out["agent_version_status"] = StatusText(versionStatus);
    } else {
      out["agent_version"] = version;
    }
    out["status"] = StatusText(walk);
    out["entries"] = nlohmann::json::array();
    for (const Entry& e : entries) {
      out["entries"].push_back({{"digest", e.digest}, {"path", e.path}, {"size", e.size}});
    }
    out["end"] = {{"offset", end.Offset}, {"status", StatusText(end.Reason)}, {"reason", reason}};
    // The file name is the host's and may be any bytes.
    io.out << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    io.out << "manifest " << file << " (" << text.size() << " bytes)\n";
    if (EFI_ERROR(versionStatus)) {
      io.out << "agent version: unusable (" << StatusText(versionStatus) << ", the source would be dropped)\n";
    } else {
      io.out << "agent version: " << version << "\n";
    }
    io.out << "entries: " << entries.size() << "\n";
    for (const Entry& e : entries) {
      io.out << "  " << e.digest << "  " << e.path << "  " << e.size << "\n";
    }
    io.out << "list ended at character " << end.Offset << ": " << reason << "\n";
    io.out << "result: " << StatusText(walk) << "\n";
  }
  // A manifest too short for its version is dropped by a recovery as surely as one without entries.
  return EFI_ERROR(walk) || EFI_ERROR(versionStatus) ? 1 : 0;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("manifest", "parse a manifest with the recovery driver's parser", kUsage, RunManifestCommand,
                       "Prints the agent version, every entry (digest, path, size) and where and why the\n"
                       "entry list ended, as the recovery driver reads recovery.mft. Exit code 1 when the\n"
                       "manifest would be refused or its source dropped (too short for its agent version).\n"
                       "\n"
                       "  --json  the same as JSON\n");

}  // namespace zkemu
