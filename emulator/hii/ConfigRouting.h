// EFI_HII_CONFIG_ROUTING_PROTOCOL of every emulated machine (a built-in service,
// "hii-config-routing"): BlockToConfig and ConfigToBlock over the configuration-string syntax of
// ConfigStrings.h, and ExtractConfig and RouteConfig routed to the Config Access of the driver
// whose registered form set declares the varstore the string names.
//
// Strings handed out are driver pool, freed by the caller as with firmware.
#pragma once

#include <string>

#include "emulator/core/Service.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/uefi/protocol/HiiConfigRouting.h"

namespace zkemu {

class Machine;

class ConfigRoutingService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x4752434949454B5AULL;  // "ZKEIICRG"

  void Install(Machine& machine) override;

  EFI_STATUS BlockToConfig(const CHAR16* request, const UINT8* block, UINTN blockSize, CHAR16** config,
                           CHAR16** progress);
  EFI_STATUS ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* blockSize, CHAR16** progress);
  EFI_STATUS ExtractConfig(const CHAR16* request, CHAR16** progress, CHAR16** results);
  EFI_STATUS RouteConfig(const CHAR16* configuration, CHAR16** progress);

  EFI_HII_CONFIG_ROUTING_PROTOCOL* Protocol() { return &block_.table; }

 private:
  // The Config Access of the driver whose form set declares the varstore of GUID and name.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessFor(const EFI_GUID& guid, const std::u16string& name);
  CHAR16* DriverString(const std::u16string& text);

  InterfaceBlock<ConfigRoutingService, EFI_HII_CONFIG_ROUTING_PROTOCOL> block_{};
  Machine* machine_ = nullptr;
};

}  // namespace zkemu
