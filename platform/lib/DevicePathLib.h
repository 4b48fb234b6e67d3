// Device-path helpers: node access, size, duplicate, append, file paths, a prefix test and a
// compact text form.
//
// A device path is a packed sequence of nodes ending with an end-of-entire-path node. Node
// lengths are read unaligned. Every function that walks a path first checks it (node lengths
// of at least a header, a final end node of header size) and treats a malformed path like a
// missing one. Functions returning a path give a new pool buffer the caller frees; nullptr on
// a malformed input or a failed allocation.
//
// The text functions call no service, so host code (the emulator's reports) can use them too.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/DevicePath.h"

namespace zk {

inline constexpr UINTN kDevicePathNodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

inline UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type; }
inline UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->SubType; }
inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) { return ReadLe16(node->Length); }
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* node, UINTN length) {
  WriteLe16(node->Length, static_cast<UINT16>(length));
}
inline const EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                           DevicePathNodeLength(node));
}
inline EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + DevicePathNodeLength(node));
}
// Any end node (of the whole path or of one instance).
inline bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsDevicePathEndType(node) && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return IsDevicePathEndType(node) && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}
inline void SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  node->Type = END_DEVICE_PATH_TYPE;
  node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(node, kDevicePathNodeHeaderSize);
}

// Whether path is well formed within maxSize bytes (0: no bound).
bool IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize);

// Bytes of the whole path, end node included; 0 for nullptr or a malformed path.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);
// first's nodes then second's. A null side counts as empty; both null give just an end node.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second);
// path (or an empty path when null) followed by one node; a null node gives a copy of path.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                               const EFI_DEVICE_PATH_PROTOCOL* node);

// The device path installed on handle (not a copy), or nullptr.
EFI_DEVICE_PATH_PROTOCOL* DevicePathFromHandle(EFI_HANDLE handle);
// A file-path node for fileName, after the device path of device when device has one.
EFI_DEVICE_PATH_PROTOCOL* FileDevicePath(EFI_HANDLE device, const CHAR16* fileName);

// Whether every node of prefix, up to its first end node, equals the node at the same place in
// path (type, subtype, length and bytes). An empty prefix is a prefix of every valid path.
bool IsDevicePathPrefix(const EFI_DEVICE_PATH_PROTOCOL* prefix, const EFI_DEVICE_PATH_PROTOCOL* path);

// Compact text such as "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,<guid>,0x800,
// 0x100000)/\EFI\BOOT\BOOTX64.EFI"; instances are separated by ','. Credentials in a URI node
// print as "***". Writes into buffer (bufferSize in bytes, always terminated, truncated to fit)
// and returns the characters the whole text takes, without the terminator.
UINTN DevicePathToTextBuffer(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* buffer, UINTN bufferSize);
UINTN DevicePathToAsciiText(const EFI_DEVICE_PATH_PROTOCOL* path, CHAR8* buffer, UINTN bufferSize);
// The same text in a new pool buffer the caller frees; nullptr for a malformed path.
CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace zk
