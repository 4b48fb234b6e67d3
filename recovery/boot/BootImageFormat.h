// The byte-level rules of boot image location: how long each device-path node this code reads
// must be, short-form matching (hard-drive signatures, USB class and WWID nodes), the HDDP cache
// of resolved hard-drive paths, and the test that a volume's default file is an x64 EFI
// application. Nothing here calls a firmware service.
//
// Device paths reach this code from variables the OS can write (Boot####, HDDP), so every node
// is checked against its type's minimum length before a field is read, and all size arithmetic
// is done in 64 bits.
#pragma once

#include "platform/lib/Core.h"
#include "platform/uefi/DevicePath.h"
#include "platform/uefi/protocol/UsbIo.h"

namespace zk::recovery {

inline constexpr UINTN kUsbWwidNodeMinLength = sizeof(USB_WWID_DEVICE_PATH);

// The least length a node of this type must have for this code to read it; the header size for
// types whose fields are not read.
UINTN MinimumNodeLength(UINT8 type, UINT8 subType);
// The node is long enough for its type, and a file-path node's string ends inside it (a USB
// WWID node must also hold whole UCS-2 characters).
bool IsNodeReadable(const EFI_DEVICE_PATH_PROTOCOL* node);
// Every node of a valid path up to its end is readable.
bool AreNodesReadable(const EFI_DEVICE_PATH_PROTOCOL* path);

bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, UINT8 type, UINT8 subType);
// The first node of a valid path with this type and subtype, or nullptr.
const EFI_DEVICE_PATH_PROTOCOL* FindNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType);
// The first USB class or USB WWID node, or nullptr.
const EFI_DEVICE_PATH_PROTOCOL* FindUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* path);

// Two hard-drive nodes name the same partition: the same partition format and signature type,
// and for signature type 1 the same 32-bit MBR signature, for type 2 the same GUID. Other types,
// or a node shorter than 42 bytes, never match. Number, start and size are not compared.
bool HardDriveNodesMatch(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b);

// A USB class node against a device: vendor and product equal unless 0xFFFF in the node; class,
// subclass and protocol from the device descriptor (the interface descriptor when the device
// class is 0) equal unless 0xFF in the node. A node shorter than 11 bytes matches nothing.
bool UsbClassMatches(const EFI_DEVICE_PATH_PROTOCOL* node, const EFI_USB_DEVICE_DESCRIPTOR& device,
                     const EFI_USB_INTERFACE_DESCRIPTOR& interface);
// The identifiers of a USB WWID node against a device: vendor and product of the device, the
// interface number of its interface, and a serial-number string present. A node that is not
// readable (shorter than 10 bytes, or odd) matches nothing.
bool UsbWwidIdsMatch(const EFI_DEVICE_PATH_PROTOCOL* node, const EFI_USB_DEVICE_DESCRIPTOR& device,
                     const EFI_USB_INTERFACE_DESCRIPTOR& interface);
// The node's serial number is a suffix of the device's (terminated) serial string; a zero last
// character of the node does not count.
bool UsbSerialMatches(const EFI_DEVICE_PATH_PROTOCOL* node, const CHAR16* serial);

// ---- The HDDP cache: a multi-instance device path, most recently resolved first ----
inline constexpr UINTN kHddpMaxInstances = 12;

// The cache is well formed for its size: readable nodes, instances ending in end-of-instance
// nodes, the last in the end-of-entire-path node that ends exactly at the size, no empty
// instance.
bool IsHddpCacheValid(ConstByteSpan cache);
// Walks the instances: *offset starts at 0; each call gives the next instance's bytes (its end
// node left out) and advances. False after the last.
bool NextHddpInstance(ConstByteSpan cache, UINTN* offset, ConstByteSpan* instance);
// Writes the new cache into out: front (a device path; its end node is replaced), then the
// instances of cache not equal to it, at most kHddpMaxInstances in all. out must hold
// front's bytes plus cache's bytes. Returns the bytes written, 0 when out is too small or front
// is not a valid path.
UINTN BuildHddpCache(const EFI_DEVICE_PATH_PROTOCOL* front, ConstByteSpan cache, ByteSpan out);

// ---- The removable-media default file ----
inline constexpr UINTN kDosHeaderBytes = 64;
inline constexpr UINTN kPeHeaderBytes = 264;
// The PE header offset of a file that starts with dos (at least 64 bytes read): "MZ" and the
// UINT32 at offset 60 below fileSize with 264 bytes of the file behind it. False otherwise.
bool DefaultFilePeOffset(ConstByteSpan dos, UINT64 fileSize, UINT64* peOffset);
// The 264 bytes at the PE header offset describe an x64 EFI application: "PE\0\0", optional
// header magic 0x10B or 0x20B, machine 0x8664, subsystem 10.
bool IsX64EfiApplicationHeader(ConstByteSpan pe);

}  // namespace zk::recovery
