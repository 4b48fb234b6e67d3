// The built-in services every emulated machine has, whatever the scenario says: each is a
// Service in the registry, installed into every boot, and configured from its own top-level
// scenario key (or from services: NAME when it has none). One given `present: false` is left
// out, so a test can take away what real firmware normally has (the region table, the PCD
// protocol...).
#pragma once

#include <string>
#include <vector>

namespace zkemu {

struct BuiltInService {
  const char* service;  // Registry name.
  const char* key;      // Top-level scenario key, or nullptr.
};

inline const std::vector<BuiltInService>& BuiltInServices() {
  static const std::vector<BuiltInService> services = {
      {"host-cpu", "cpu"},               // ZK_HOST_CPU_PROTOCOL: I/O ports, TSC, CPUID, MSRs, IF.
      {"cmos", "cmos"},                  // Upper bank at 0x72/0x73.
      {"pm-timer", nullptr},             // ACPI PM timer at 0x1808.
      {"hob-list", "hobs"},              // HOB list configuration table.
      {"dxe-services", nullptr},         // DXE services table (Dispatch).
      {"smm-regions", "regions"},        // SMM communication region table.
      {"memory-types", "memory-types"},  // Memory-type statistics table.
      {"pcd", "pcd"},                    // Firmware kit PCD protocol and the PI PCD protocol.
      {"status-code", nullptr},          // Status Code Runtime protocol.
      {"console-out", "console"},        // ConOut.
      {"console-in", "input"},           // ConIn and the scripted keystrokes.
      {"graphics", "graphics"},          // Graphics Output.
      {"hii", "hii"},                    // HII database and HII string protocols.
      {"hii-config-routing", nullptr},   // HII Config Routing protocol.
      {"smbios", "smbios"},              // SMBIOS protocol and the SMBIOS 3.x table.
      {"regex", nullptr},                // Regular Expression protocol (Perl syntax).
      {"ram-disk", nullptr},             // RAM Disk protocol.
      {"partition", nullptr},            // Partition driver (MBR, GPT), bound through ConnectController.
      {"fat", nullptr},                  // FAT file-system driver.
      {"disks", "disks"},                // The machine's disks and their volumes.
  };
  return services;
}

inline const BuiltInService* FindBuiltInService(const std::string& service) {
  for (const BuiltInService& builtIn : BuiltInServices()) {
    if (service == builtIn.service) {
      return &builtIn;
    }
  }
  return nullptr;
}

}  // namespace zkemu
