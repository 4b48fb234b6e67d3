// Typed readers for scenario nodes, shared by the scenario loader and every service's
// Configure(). Each reader checks what it reads and fails with the node's line; maps are
// checked against the keys their reader knows, so a misspelt key is an error, not a no-op.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/TextForms.h"
#include "emulator/core/ScenarioError.h"
#include "platform/uefi/Base.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {

// Fails unless node is a map (or null, which reads as empty) whose keys are all in allowed.
// Refuses a key that a map gives twice: YAML readers keep one of them and drop the other quietly.
void RefuseRepeatedKeys(const YAML::Node& map);
void CheckKeys(const YAML::Node& node, std::initializer_list<const char*> allowed, const char* what);
void RequireKeys(const YAML::Node& node, std::initializer_list<const char*> required, const char* what);
void RequireSequence(const YAML::Node& node, const char* what);

// The map without one key, its other nodes shared (so their lines stay known).
YAML::Node WithoutKey(const YAML::Node& map, const char* key);

uint64_t ReadUint(const YAML::Node& node, uint64_t max = UINT64_MAX);
int64_t ReadInt(const YAML::Node& node);
bool ReadBool(const YAML::Node& node);
std::string ReadString(const YAML::Node& node);
double ReadNumber(const YAML::Node& node);

// Optional member readers: the default when the key is absent.
uint64_t UintOr(const YAML::Node& map, const char* key, uint64_t fallback, uint64_t max = UINT64_MAX);
bool BoolOr(const YAML::Node& map, const char* key, bool fallback);
std::string StringOr(const YAML::Node& map, const char* key, const std::string& fallback);

// A GUID as ParseGuid reads it, or one of the short names global (EFI global variables),
// recovery, vendor (maker settings) and factory.
EFI_GUID ReadGuid(const YAML::Node& node);

// Hex bytes as ParseHex reads them.
std::vector<uint8_t> ReadHex(const YAML::Node& node);
std::string FormatHex(const std::vector<uint8_t>& bytes, size_t limit = SIZE_MAX);

// Variable attributes: a list of NV, BS, RT, HR, AT, AW or a number.
uint32_t ReadAttributes(const YAML::Node& node);
std::string FormatAttributes(uint32_t attributes);  // "NV+BS+RT".

// A data block: a map with exactly one of
//   hex: "01 02"            bytes as written
//   ucs2: "text"            UTF-8 text stored as UCS-2, NUL-terminated unless nul: false
//   ascii: "text"           stored as is, NUL-terminated unless nul: false
//   int: 5  (width: 4)      little-endian integer of 1, 2, 4 or 8 bytes (default 4)
// A plain string reads as hex.
std::vector<uint8_t> ReadData(const YAML::Node& node);

// UTF-8 <-> UCS-2 (no surrogates: UEFI strings are UCS-2).
std::optional<std::u16string> Utf8ToUcs2(const std::string& text);
using zktools::Ucs2ToUtf8;

}  // namespace zkemu
