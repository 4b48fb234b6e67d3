/*
 * Offers drivers the HII config routing protocol through plain functions that recover the owning
 * service from the protocol pointer and forward to its methods. Block conversions are done here:
 * the string is parsed into header and elements, then bytes are copied out of or into the caller's
 * block. Extract and route requests are only parsed as far as the header, whose GUID and name pick
 * a varstore in the HII database and so the driver whose Config Access takes the call. Install has
 * to run first, because allocation and driver lookup both go through the machine it stores.
 */
#include "emulator/hii/ConfigRouting.h"

#include <algorithm>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/hii/ConfigStrings.h"
#include "emulator/hii/HiiDatabase.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

// The table drivers see sits inside the service's block_, next to the signature and owner that
// Install fills in, so This can lead back to the service. The const_cast is needed because the
// protocol passes This as const while the service methods are not const. Callers turn a null
// result into EFI_INVALID_PARAMETER.
ConfigRoutingService* Self(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This) {
  return This == nullptr ? nullptr
                         : ServiceFrom<ConfigRoutingService>(const_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(This),
                                                             ConfigRoutingService::kSignature);
}

EFI_STATUS EFIAPI RoutingExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* request, CHAR16** progress,
                                 CHAR16** results) {
  ConfigRoutingService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->ExtractConfig(request, progress, results);
}
// Answers from its arguments alone, so it needs no service: a null results pointer is reported
// before the lack of support.
EFI_STATUS EFIAPI RoutingExport(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, CHAR16** results) {
  return results == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RoutingRoute(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* configuration,
                               CHAR16** progress) {
  ConfigRoutingService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->RouteConfig(configuration, progress);
}
EFI_STATUS EFIAPI RoutingBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* request,
                                       const UINT8* block, UINTN blockSize, CHAR16** config, CHAR16** progress) {
  ConfigRoutingService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->BlockToConfig(request, block, blockSize, config, progress);
}
EFI_STATUS EFIAPI RoutingConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* response,
                                       UINT8* block, UINTN* blockSize, CHAR16** progress) {
  ConfigRoutingService* self = Self(This);
  return self == nullptr ? EFI_INVALID_PARAMETER : self->ConfigToBlock(response, block, blockSize, progress);
}
EFI_STATUS EFIAPI RoutingGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16* response, const EFI_GUID*,
                                      const CHAR16*, const EFI_DEVICE_PATH_PROTOCOL*, const UINT16*,
                                      CHAR16** altResponse) {
  // No driver of this system hands out alternative configurations.
  return response == nullptr || altResponse == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

// Copies up to the terminating NUL, so s must not be null; the service methods check that first.
// Indexes into the copy are also indexes into s, which lets At turn a parse position into a
// progress pointer.
std::u16string Text(const CHAR16* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

// The protocol types progress as a pointer to non-const characters although it points into the
// caller's const string, hence the cast.
CHAR16* At(const CHAR16* s, size_t index) { return const_cast<CHAR16*>(s) + index; }

// A configuration string read as its header and elements. On a fault, *progress points at the
// header or at the first character that does not parse, as BlockToConfig and ConfigToBlock report.
struct ParsedConfig {
  size_t headerEnd = 0;
  std::vector<ConfigElement> elements;
};
EFI_STATUS ParseConfig(const CHAR16* s, const std::u16string& text, ParsedConfig* parsed, CHAR16** progress) {
  *progress = At(s, 0);
  const auto header = ParseConfigHeaderText(text);
  if (!header) {
    return EFI_INVALID_PARAMETER;
  }
  size_t failedAt = 0;
  parsed->headerEnd = header->end;
  parsed->elements = ParseConfigElements(text, header->end, &failedAt);
  // A failing element starts before the end of the text, so failedAt equal to text.size() can only
  // mean that everything parsed.
  if (failedAt != text.size()) {
    *progress = At(s, failedAt);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The installed table is a member of this service, not a copy made here, so the service must stay
// alive and in place while drivers can still call it.
void ConfigRoutingService::Install(Machine& machine) {
  machine_ = &machine;
  block_.signature = kSignature;
  block_.owner = this;
  // The entries are positional and must keep the member order of the protocol structure.
  block_.table = {RoutingExtract,       RoutingExport,       RoutingRoute,
                  RoutingBlockToConfig, RoutingConfigToBlock, RoutingGetAltConfig};
  EFI_HANDLE handle = nullptr;
  machine.InstallProtocol(&handle, gEfiHiiConfigRoutingProtocolGuid, &block_.table);
}

// The size counts the terminating NUL: a text of 10 characters takes 22 bytes. A failed allocation
// comes back as null, which the caller has to handle.
CHAR16* ConfigRoutingService::DriverString(const std::u16string& text) {
  auto* out = static_cast<CHAR16*>(machine_->AllocateDriverPool((text.size() + 1) * sizeof(CHAR16)));
  if (out != nullptr) {
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  }
  return out;
}

// Repeats the request's header and gives each element its value from the block. With a block of 10
// 11 12 13 (hex), "&OFFSET=2&WIDTH=2" becomes "&OFFSET=2&WIDTH=2&VALUE=1312", the last byte first.
EFI_STATUS ConfigRoutingService::BlockToConfig(const CHAR16* request, const UINT8* block, UINTN blockSize,
                                               CHAR16** config, CHAR16** progress) {
  if (request == nullptr || block == nullptr || config == nullptr || progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string text = Text(request);
  ParsedConfig parsed;
  if (const EFI_STATUS status = ParseConfig(request, text, &parsed, progress); EFI_ERROR(status)) {
    return status;
  }
  const std::vector<ConfigElement>& elements = parsed.elements;
  std::u16string out = text.substr(0, parsed.headerEnd);
  if (elements.empty()) {
    out += ConfigValueElement(0, blockSize, block);  // the whole block
  }
  for (const ConfigElement& e : elements) {
    // A request must not carry values, so one that does is malformed, while a range past the block
    // is a device error. Offset 6 with width 4 ends at 10: a block of 8 bytes fails and one of 10
    // passes.
    if (e.value || e.offset + e.width > blockSize) {
      *progress = At(request, e.at);
      return e.value ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR;
    }
    out += ConfigValueElement(e.offset, e.width, block);
  }
  *config = DriverString(out);
  // *progress still points at the start of the request here, where ParseConfig left it.
  if (*config == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *progress = At(request, text.size());
  return EFI_SUCCESS;
}

// Works in two passes: the first checks the elements and finds the size, the second writes. A
// string that is refused therefore leaves the block untouched.
EFI_STATUS ConfigRoutingService::ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* blockSize,
                                               CHAR16** progress) {
  if (response == nullptr || blockSize == nullptr || progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string text = Text(response);
  ParsedConfig parsed;
  if (const EFI_STATUS status = ParseConfig(response, text, &parsed, progress); EFI_ERROR(status)) {
    return status;
  }
  const std::vector<ConfigElement>& elements = parsed.elements;
  uint64_t needed = 0;
  for (const ConfigElement& e : elements) {
    if (!e.value) {
      *progress = At(response, e.at);
      return EFI_INVALID_PARAMETER;
    }
    // The block must reach the furthest element end, whatever their order: elements 8/4 and 0/2
    // (offset/width) need 12 bytes, not 6.
    needed = std::max(needed, e.offset + e.width);
  }
  if (needed > *blockSize) {
    *blockSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so a caller may pass a null block with a size that is too small
  // to learn the size needed.
  if (block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ConfigElement& e : elements) {
    // ParseConfigElements pads each value to its width, so this copies exactly width bytes in
    // block order.
    std::copy(e.value->begin(), e.value->end(), block + e.offset);
  }
  *progress = At(response, text.size());
  return EFI_SUCCESS;
}

// Searches the database anew on each call, so form sets registered after Install are found too.
// Null means no database, no matching varstore with a driver behind it, or no Config Access found
// on that driver's handle.
EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigRoutingService::AccessFor(const EFI_GUID& guid, const std::u16string& name) {
  void* database = nullptr;
  EFI_BOOT_SERVICES* bs = machine_->SystemTable()->BootServices;
  if (EFI_ERROR(bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &database))) {
    return nullptr;
  }
  auto* hii = ServiceFrom<HiiDatabaseService>(static_cast<EFI_HII_DATABASE_PROTOCOL*>(database),
                                              HiiDatabaseService::kDatabaseSignature);
  if (hii == nullptr) {
    return nullptr;
  }
  // The header carries 16-bit characters while varstore names are narrow strings, so the name is
  // narrowed for the comparison.
  const std::string ascii(name.begin(), name.end());
  for (const auto& list : hii->Lists()) {
    for (const HiiFormSet& set : list->formSets) {
      for (const HiiVarstore& store : set.varstores) {
        // Name and GUID must both match. A package list without a driver handle is passed over and
        // the search goes on, since there is no driver to call.
        if (store.name == ascii && std::memcmp(&store.guid, &guid, sizeof guid) == 0 && list->driverHandle) {
          return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(
              machine_->FindInterface(list->driverHandle, gEfiHiiConfigAccessProtocolGuid));
        }
      }
    }
  }
  return nullptr;
}

// Only the header is checked here; the elements are left to the driver, which gets the request
// unchanged. *progress is set to the start first, so it is defined when no driver is reached. The
// header's PATH must parse but plays no part in choosing the driver.
EFI_STATUS ConfigRoutingService::ExtractConfig(const CHAR16* request, CHAR16** progress, CHAR16** results) {
  if (request == nullptr || progress == nullptr || results == nullptr) {
    return EFI_INVALID_PARAMETER;  // the export of every configuration is not offered
  }
  *progress = At(request, 0);
  const auto header = ParseConfigHeaderText(Text(request));
  if (!header) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessFor(header->guid, header->name);
  return access == nullptr ? EFI_NOT_FOUND : access->ExtractConfig(access, request, progress, results);
}

// Follows the same path as ExtractConfig: the header selects the driver, and the driver receives
// the whole string and reports its own progress.
EFI_STATUS ConfigRoutingService::RouteConfig(const CHAR16* configuration, CHAR16** progress) {
  if (configuration == nullptr || progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *progress = At(configuration, 0);
  const auto header = ParseConfigHeaderText(Text(configuration));
  if (!header) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessFor(header->guid, header->name);
  return access == nullptr ? EFI_NOT_FOUND : access->RouteConfig(access, configuration, progress);
}

ZKEMU_REGISTER_SERVICE("hii-config-routing", ConfigRoutingService);

}  // namespace zkemu
