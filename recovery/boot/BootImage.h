// Locating and reading a boot image: connecting the devices a load option's path names,
// resolving its short forms (hard-drive, USB class and WWID, firmware-volume file, a device
// booted through its removable-media default file), the HDDP cache of resolved partitions, and
// reading the file from a firmware volume, a file system or a Load File device.
//
// Paths given to and returned by these functions are pool buffers; the functions that consume a
// path say so.
#pragma once

#include "platform/uefi/DevicePath.h"
#include "platform/uefi/SystemTable.h"

namespace zk::recovery {

// The HDDP variable's namespace.
inline constexpr EFI_GUID gHddpVariableGuid = {
    0xFAB7E9E1, 0x39DD, 0x4F2B, {0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE}};
inline constexpr CHAR16 kRemovableMediaBootFile[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// Reads the image a load option's path names. Consumes *path: on return it is the full path the
// image was read from (the caller frees it), or nullptr. Returns the image in a pool buffer the
// caller frees with its size in *size, or nullptr with *size 0 at every dead end (no image, a
// path with a node too short for its type, no memory).
void* GetBootImage(EFI_DEVICE_PATH_PROTOCOL** path, UINTN* size);

// Connects the controllers along path, one node further at each pass (not recursive).
//   EFI_SUCCESS            the whole path leads to a handle
//   EFI_NOT_FOUND          no driver takes the path further
//   else the status of LocateDevicePath, or of the DXE dispatcher when it has nothing to start
EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);

// Connects every controller recursively, then runs the DXE dispatcher once.
void ConnectAllControllers();

// Resolves a path that begins with a hard-drive node to the full path of the partition it names
// followed by the rest of the short form, through the HDDP cache or by connecting everything.
// Consumes *path; *path becomes the expanded path, or nullptr when no partition matches.
void ExpandHardDriveShortForm(EFI_DEVICE_PATH_PROTOCOL** path);

// The first Simple File System handle under path whose default file is an x64 EFI application,
// leaving out reserved and excluded volumes; nullptr when none.
EFI_HANDLE FindRemovableBootVolume(const EFI_DEVICE_PATH_PROTOCOL* path);

// Reads the file path names from a firmware volume (its PE32 section, else the whole file), a
// file system (read-only, directories refused) or a Load File device. A pool buffer the caller
// frees and its size, or nullptr with *size 0.
void* ReadFileByDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size);

}  // namespace zk::recovery
