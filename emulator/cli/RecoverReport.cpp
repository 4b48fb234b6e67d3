/*
 * Gathers the facts of a finished recovery run, its boot report and the machine's stored variables
 * into one JSON object, then turns that object into text. The text step reads nothing but the
 * JSON, so a value meant for the reader has to be put there first. Optional parts are left out as
 * keys rather than stored empty, and the renderer tests for them with contains; the remaining keys
 * must exist, because indexing a const json with a missing key is undefined. The helpers name
 * sources, format numbers and rebuild the stored error.
 */
#include "emulator/cli/RecoverReport.h"

#include <cstdio>

#include "emulator/cli/BootReport.h"
#include "emulator/core/StatusText.h"
#include "emulator/core/Trace.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

using nlohmann::json;

// High half put back onto a stored 32-bit status to form a candidate for the recovery's own error:
// low 5 gives 0xC300000000000005.
constexpr uint64_t kOwnErrorBits = 0xC300000000000000ull;

// Kind 2 has no name here and comes out as "kind 2", like other unlisted numbers, so an unexpected
// source still shows in the report.
std::string SourceName(uint32_t kind) {
  switch (kind) {
    case 0:
      return "network";
    case 1:
      return "embedded device";
    case 3:
      return "local drive (LZ_AED)";
    case 4:
      return "none";
    default:
      return "kind " + std::to_string(kind);
  }
}

std::string Hex64(uint64_t value) {
  // The text needs 2 + 16 characters and the terminator, 19 bytes of the 24.
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Mib(uint64_t bytes) {
  // Even the largest uint64_t fits: 14 digits, ".0" and " MiB" make 20 characters. 1572864 bytes
  // give "1.5 MiB".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The low 32 bits OsRecoveryStatus keeps, read back as the status they were cut from: the
// recovery's own error when one has that number, else the UEFI error.
std::optional<uint64_t> StoredRecoveryStatus(ScenarioMachine& run) {
  // A variable with fewer than 4 data bytes is passed over. No match gives nullopt, while a stored
  // success gives 0; the caller treats both as no error.
  for (const StoredVariable& v : run.machine().variables().All()) {
    if (v.name == u"OsRecoveryStatus" && v.data.size() >= 4) {
      // The bytes are little-endian: 0E 00 00 00 gives 14. The top byte is made unsigned before
      // its shift, so a value of 0x80 or more does not land in the sign bit of an int.
      const uint32_t low = static_cast<uint32_t>(v.data[0] | v.data[1] << 8 | v.data[2] << 16) |
                           static_cast<uint32_t>(v.data[3]) << 24;
      if (low == 0) {
        return 0;
      }
      // StatusText serves as the lookup: a result starting with "0x" counts as having no name. For
      // low 14 the own candidate 0xC30000000000000E is tried first, and without a name the result
      // is 0x800000000000000E, EFI_NOT_FOUND.
      const uint64_t own = kOwnErrorBits | low;
      return StatusText(own).rfind("0x", 0) != 0 ? own : 0x8000000000000000ull | low;
    }
  }
  return std::nullopt;
}

json VolumeJson(const VolumeCheck& v) {
  // An empty problem is what marks a file as verified. The keys sha256 and problem appear only
  // when they have content, and the renderer relies on that for problem.
  json files = json::array();
  for (const VolumeFileCheck& f : v.files) {
    json file = {{"path", f.path}, {"size", f.size}, {"verified", f.problem.empty()}};
    if (!f.sha256.empty()) {
      file["sha256"] = f.sha256;
    }
    if (!f.problem.empty()) {
      file["problem"] = f.problem;
    }
    files.push_back(file);
  }
  json out = {{"agent-version", v.agentVersion}, {"files", files}, {"all-verified", v.AllVerified()}};
  if (!v.problem.empty()) {
    out["problem"] = v.problem;
  }
  return out;
}

}  // namespace

// The image in the facts must be set, as it is used without a test; volume and sourceKind may be
// missing.
json BuildRecoverReport(ScenarioMachine& run, const RecoverFacts& f) {
  const json boot = BuildBootReport(run, run.CheckExpectations()).Json();
  json report;
  report["request"] = f.request;
  json image = {{"origin", f.image->origin}, {"public-key", f.image->publicKey.string()}};
  // A served image gets no dir, files or bytes. The renderer takes a present dir as the sign that
  // the other two are there as well.
  if (f.image->origin != "served") {
    image["dir"] = f.image->dir.string();
    image["files"] = f.image->files.size();
    image["bytes"] = f.image->Bytes();
  }
  report["image"] = image;
  report["offered"] = f.offered;
  if (!f.downloadUrl.empty()) {
    json server = {{"url", f.downloadUrl}, {"own", f.ownServer}};
    if (f.ownServer) {
      server["requests"] = f.serverRequests;
    }
    report["server"] = server;
  }
  report["source"] = f.sourceKind ? json(SourceName(*f.sourceKind)) : json(nullptr);
  if (f.volume != nullptr) {
    report["ramdisk-files"] = VolumeJson(*f.volume);
  }
  json agent = {{"booted", f.agentStarted}, {"record", json::array()}};
  json faults = json::array();
  int64_t pool = 0;
  // Each boot that has a reset key overwrites this, so the last such boot wins: if boot 1 resets
  // and boot 2 has no key, boot 1's reset is reported. Pool balances are added with their sign, so
  // 4096 and -1024 give 3072.
  json reset = nullptr;
  for (const json& b : boot["boots"]) {
    for (const json& line : b["agent"]) {
      agent["record"].push_back(line);
    }
    for (const json& fault : b["faults"]) {
      faults.push_back(fault);
    }
    pool += b["pool-balance"].get<int64_t>();
    if (b.contains("reset")) {
      reset = b["reset"];
    }
  }
  report["agent"] = agent;
  report["reset"] = reset;
  if (!f.agentStarted) {
    // Box texts can repeat a download URL, so title and lines are masked before they enter the
    // JSON; the text form then needs no masking of its own.
    json error = {{"title", MaskUrlCredentials(f.lastBoxTitle)}, {"text", json::array()}};
    for (const std::string& line : f.lastBox) {
      error["text"].push_back(MaskUrlCredentials(line));
    }
    if (const std::optional<uint64_t> status = StoredRecoveryStatus(run); status && *status != 0) {
      error["value"] = Hex64(*status);
      error["name"] = StatusText(*status);
    } else {
      error["value"] = nullptr;
      error["name"] = "the recovery did not run to its end (no error stored in OsRecoveryStatus)";
    }
    report["error"] = error;
  } else {
    report["error"] = nullptr;
  }
  json ramdisk;
  if (!f.ramDiskImage.empty()) {
    const std::string path = f.ramDiskImage.string();
    // Without a volume check the offset falls back to 35 * 512 = 17920 bytes. mtools takes the
    // number after @@ as the byte offset of the file system inside the image.
    const uint64_t offset = f.volume != nullptr ? f.volume->partitionOffset : 35 * 512;
    ramdisk = {{"image", path},
               {"partition-offset", offset},
               {"inspect", "sgdisk -v " + path + "; mdir -/ -i " + path + "@@" + std::to_string(offset) + " ::"}};
  } else {
    ramdisk = {{"problem", f.ramDiskProblem}};
  }
  report["ramdisk"] = ramdisk;
  report["faults"] = faults;
  report["pool-balance"] = pool;
  report["out"] = {{"dir", f.work.string()}, {"report", (f.work / "report.json").string()}};
  if (!f.scenarioFile.empty()) {
    report["out"]["scenario"] = f.scenarioFile.string();
  }
  report["boot"] = boot;
  // A missing volume check counts as not verified. The order of the tests below matters: a single
  // fault gives "fault" even when the agent booted and its files matched.
  const bool verified = f.volume != nullptr && f.volume->AllVerified();
  report["result"] = !faults.empty()                 ? "fault"
                     : f.agentStarted && verified    ? "agent booted"
                     : f.agentStarted                ? "agent booted from a RAM disk that does not match its manifest"
                                                     : "recovery failed";
  return report;
}

std::string RenderRecoverReport(const json& r) {
  std::string out;
  const json& image = r["image"];
  out += "recovery: " + r["request"].get<std::string>() + " request, image offered on " +
         (r["offered"] == "all" ? std::string("the network, an LZ_AED stick and the embedded device")
          : r["offered"] == "local" ? std::string("an LZ_AED USB stick")
          : r["offered"] == "embedded" ? std::string("the embedded recovery device")
                                       : std::string("the network")) +
         "\n";
  if (image.contains("dir")) {
    out += "  image: " + image["origin"].get<std::string>() + ", " + std::to_string(image["files"].get<size_t>()) +
           " files (" + Mib(image["bytes"].get<uint64_t>()) + ") in " + image["dir"].get<std::string>() + "\n";
  }
  out += "  trusted key: " + image["public-key"].get<std::string>() + "\n";
  if (r.contains("server")) {
    const json& s = r["server"];
    out += "  server: " + s["url"].get<std::string>() +
           (s["own"].get<bool>() ? " (zkemu's own, " + std::to_string(s["requests"].get<uint64_t>()) + " requests)"
                                 : std::string()) +
           "\n";
  }
  // A null source and kind 4 both read "none" in the text; the JSON keeps them apart.
  out += "source used: " + (r["source"].is_null() ? std::string("none") : r["source"].get<std::string>()) + "\n";
  if (r.contains("ramdisk-files")) {
    const json& v = r["ramdisk-files"];
    // A problem with the volume as a whole takes the place of the file list, which stays in the
    // JSON.
    if (v.contains("problem")) {
      out += "RAM disk files: " + v["problem"].get<std::string>() + "\n";
    } else {
      out += "RAM disk files (agent version " + std::to_string(v["agent-version"].get<unsigned>()) +
             "), each checked against recovery.mft:\n";
      for (const json& file : v["files"]) {
        // Both labels are 11 characters wide, so the paths line up.
        out += std::string(file["verified"].get<bool>() ? "  verified " : "  WRONG    ") +
               file["path"].get<std::string>() + " (" + std::to_string(file["size"].get<uint64_t>()) + " bytes" +
               (file.contains("problem") ? ": " + file["problem"].get<std::string>() : std::string()) + ")\n";
      }
    }
  }
  const json& agent = r["agent"];
  out += std::string("agent: ") + (agent["booted"].get<bool>() ? "booted" : "not booted") + "\n";
  for (const json& line : agent["record"]) {
    out += "  " + line.get<std::string>() + "\n";
  }
  if (!r["error"].is_null()) {
    const json& e = r["error"];
    // With no stored status the value is null and the name, which then holds the explanation,
    // stands alone. The box title is kept in the JSON and not printed.
    out += "error: " + (e["value"].is_null() ? std::string() : e["value"].get<std::string>() + " ") +
           e["name"].get<std::string>() + "\n";
    for (const json& line : e["text"]) {
      out += "  \"" + line.get<std::string>() + "\"\n";
    }
  }
  out += "reset: " +
         (r["reset"].is_null() ? std::string("none")
                               : r["reset"]["type"].get<std::string>() + " " + r["reset"]["status"].get<std::string>()) +
         "\n";
  const json& ramdisk = r["ramdisk"];
  if (ramdisk.contains("image")) {
    out += "RAM disk image: " + ramdisk["image"].get<std::string>() + " (1 GiB, sparse)\n  inspect: " +
           ramdisk["inspect"].get<std::string>() + "\n";
  } else {
    out += "RAM disk image: " + ramdisk["problem"].get<std::string>() + "\n";
  }
  out += "faults:" + std::string(r["faults"].empty() ? " none" : "") + "\n";
  for (const json& fault : r["faults"]) {
    out += "  " + fault.get<std::string>() + "\n";
  }
  out += "pool balance: " + std::to_string(r["pool-balance"].get<int64_t>()) + " bytes\n";
  out += "files of the run: " + r["out"]["dir"].get<std::string>() + " (report.json" +
         (r["out"].contains("scenario") ? ", scenario.yaml" : "") + ")\n";
  out += "result: " + r["result"].get<std::string>() + "\n";
  return out;
}

}  // namespace zkemu
