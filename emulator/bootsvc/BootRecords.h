// The records behind the handles, events, registrations, pool blocks and images one boot hands
// out, shared by the objects that make up the boot services.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/SystemTable.h"
#include "platform/uefi/protocol/LoadedImage.h"

namespace zkemu {

// Handles and events are numbered in one sequence from 1 in every boot's trace.
struct BootOrdinals {
  uint64_t next = 1;
};

struct ProtocolOpen {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  uint32_t attributes;
  uint32_t count;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void* interface;
  uint64_t installOrder;
  std::vector<ProtocolOpen> opens;
};

struct HandleRecord {
  uint64_t signature;
  uint64_t ordinal;
  std::vector<ProtocolEntry> protocols;
};

struct EventRecord {
  uint64_t signature;
  uint32_t type;
  EFI_TPL notifyTpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  bool queued = false;
  bool closed = false;
  // Timer.
  bool armed = false;
  uint64_t dueUs = 0;
  uint64_t periodUs = 0;
  uint64_t ordinal = 0;
};

struct NotifyRegistration {
  uint64_t signature;
  EFI_GUID protocol;
  EventRecord* event;
  std::deque<EFI_HANDLE> pending;  // Handles installed since registration, not yet located.
};

struct PoolBlock {
  size_t size;
  EFI_MEMORY_TYPE type;
  uint64_t ordinal;  // Which allocation of the boot it was.
};

struct PageBlock {
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

struct ImageRecord {
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> filePathBytes;    // Copy of the file-path part of the device path.
  std::vector<uint8_t> devicePathBytes;  // Whole device path (Loaded Image Device Path).
  std::string filePath;
  uint64_t digest = 0;
  uint16_t subsystem = 0;
  bool started = false;
  bool hostModule = false;  // A driver module loaded by the boot runner.
  EFI_STATUS verification = EFI_SUCCESS;  // What the image verifier said at LoadImage.
  std::string name;
};

// Allocation bookkeeping and fault injection switches, for tests.
struct AllocationStats {
  uint64_t allocations = 0;  // Pool and page allocations attempted this boot.
  int64_t poolBytes = 0;     // Net pool held.
  std::map<EFI_MEMORY_TYPE, int64_t> poolByType;
  uint64_t pagesHeld = 0;
};

}  // namespace zkemu
