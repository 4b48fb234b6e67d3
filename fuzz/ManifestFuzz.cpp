// Manifest bytes as a server sends them: the agent-version reader, the text conversion, the
// digit readers on the widened text, and the entry walk on the emulated regular-expression
// service. Every entry handed out must have a terminated path, which then goes through the
// volume path helpers (join, separators, the protected-path test).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "recovery/acquire/ManifestParser.h"
#include "recovery/acquire/VolumePaths.h"

namespace {

using namespace zk::recovery;

bool HasParentPart(const CHAR16* path) {
  const CHAR16* part = path;
  for (const CHAR16* c = path;; ++c) {
    if (*c == 0 || *c == u'/' || *c == u'\\') {
      if (c - part == 2 && part[0] == u'.' && part[1] == u'.') {
        return true;
      }
      if (*c == 0) {
        return false;
      }
      part = c + 1;
    }
  }
}

EFI_STATUS CheckEntry(void* context, const ManifestEntry& entry) {
  if (entry.Path == nullptr || entry.Path[0] == 0) {
    std::abort();
  }
  size_t length = 0;
  while (entry.Path[length] != 0) {
    ++length;
  }
  *static_cast<size_t*>(context) += length;

  // Entry paths go on to the volume path helpers.
  const RecoveryFuzzProbeProtocol* api = zkfuzz::Probe().api;
  zkfuzz::ProbePtr<CHAR16> joined(api->JoinPath(u"efi/zk", entry.Path));
  if (!joined) {
    std::abort();
  }
  ConvertSeparators(joined.get(), SeparatorsToSlash);
  // A ".." part can reach anywhere, so such a path must count as protected.
  if (HasParentPart(joined.get()) && !api->IsProtectedPath(joined.get())) {
    std::abort();
  }
  ConvertSeparators(joined.get(), SeparatorsToBackslash);
  return EFI_SUCCESS;
}

void DigitReaders(const uint8_t* data, size_t size) {
  std::vector<CHAR16> wide(size + 1);
  if (ConvertManifestText(data, size, wide.data(), wide.size() * sizeof(CHAR16)) != EFI_SUCCESS) {
    return;
  }
  UINT8 digest[kManifestDigestBytes];
  UINTN digestSize = sizeof(digest);
  const EFI_STATUS hex = HexToBytes(digest, &digestSize, wide.data());
  if (hex == EFI_SUCCESS ? digestSize > sizeof(digest) : hex == EFI_BUFFER_TOO_SMALL && digestSize <= sizeof(digest)) {
    std::abort();
  }
  (void)DecimalToUint64(wide.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)zkfuzz::Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkfuzz::FuzzProbe& probe = zkfuzz::Probe();
  zkfuzz::MachineCheck check(probe.machine());

  UINT16 version = 0;
  (void)ReadManifestAgentVersion(data, size, &version);
  DigitReaders(data, size);

  size_t pathChars = 0;
  ManifestWalkEnd end{};
  const EFI_STATUS walk = probe.api->WalkManifestEntries(data, size, CheckEntry, &pathChars, &end);
  if (walk == EFI_SUCCESS && (end.Entries == 0 || end.Offset > size)) {
    std::abort();
  }
  return 0;
}
