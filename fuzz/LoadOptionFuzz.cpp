// Boot####/Driver#### content as another program may have written it: split into its parts,
// taken into a record as the driver reads it, written back and split again, which must give the
// same parts. The option name reader gets the input's first characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "recovery/boot/LoadOptionFormat.h"

namespace {

using namespace zk;
using namespace zk::recovery;

using zkfuzz::Require;

void OptionName(const uint8_t* data, size_t size) {
  CHAR16 name[12] = {};
  const size_t chars = size / 2 < 11 ? size / 2 : 11;
  std::memcpy(name, data, chars * 2);
  UINT64 number = 0;
  UINT32 type = 0;
  ParseOptionName(name, &number, &type);
  Require(number <= 0xFFFF && type <= kLoadOptionTypeDriver);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)zkfuzz::Probe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkfuzz::FuzzProbe& probe = zkfuzz::Probe();
  zkfuzz::MachineCheck check(probe.machine());
  OptionName(data, size);

  LoadOptionView view{};
  if (ParseLoadOptionBytes(ConstByteSpan(data, size), &view) != EFI_SUCCESS) {
    return 0;
  }
  Require(view.FilePathBytes == DevicePathBytes(view.FilePath, view.FilePathBytes));
  (void)IsUsbPath(view.FilePath);
  (void)IsNetworkPath(view.FilePath);
  (void)PathHasPciNode(view.FilePath, 0x1F, 2);

  // The description lies unaligned in the variable; the driver reads it from an aligned copy.
  std::vector<CHAR16> description(view.DescriptionBytes / sizeof(CHAR16));
  std::memcpy(description.data(), view.Description, view.DescriptionBytes);
  LoadOption option{};
  if (probe.api->InitializeLoadOption(&option, 1, kLoadOptionTypeBoot, view.Attributes, description.data(), view.FilePath,
                           view.OptionalData, view.OptionalDataSize,
                           view.HasTrailer ? &view.Trailer : nullptr) != EFI_SUCCESS) {
    return 0;
  }
  Require(LoadOptionsEqual(option, option, true));
  (void)IsBootAllowedBy(option, nullptr);

  const UINTN rebuiltSize = LoadOptionVariableSize(option);
  Require(rebuiltSize != 0);
  std::vector<UINT8> rebuilt(rebuiltSize);
  Require(BuildLoadOptionBytes(option, ByteSpan(rebuilt.data(), rebuilt.size())) == EFI_SUCCESS);
  LoadOptionView again{};
  Require(ParseLoadOptionBytes(ConstByteSpan(rebuilt.data(), rebuilt.size()), &again) == EFI_SUCCESS);
  Require(again.Attributes == view.Attributes && again.DescriptionBytes == view.DescriptionBytes &&
          std::memcmp(again.Description, view.Description, view.DescriptionBytes) == 0);
  Require(again.FilePathBytes == view.FilePathBytes &&
          std::memcmp(again.FilePath, view.FilePath, view.FilePathBytes) == 0);
  Require(
      again.OptionalDataSize == view.OptionalDataSize &&
      (view.OptionalDataSize == 0 || std::memcmp(again.OptionalData, view.OptionalData, view.OptionalDataSize) == 0));
  Require(again.HasTrailer && again.Trailer.OptionFlags == (view.HasTrailer ? view.Trailer.OptionFlags : 0));
  Require(probe.api->FreeLoadOption(&option) == EFI_SUCCESS);
  return 0;
}
