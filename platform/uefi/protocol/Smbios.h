// SMBIOS protocol (UEFI PI specification, volume 5 chapter 6) and the SMBIOS structures the
// drivers read (SMBIOS 3.x). A record is its formatted area (Length bytes) followed by its
// string set: NUL-terminated ASCII strings ended by an extra NUL; a string field is a 1-based
// index into that set, 0 for none.
#pragma once

#include "platform/uefi/Base.h"

// Gives access to the firmware's SMBIOS records, which describe the machine's hardware. A driver
// either walks them with GetNext, or finds an entry point in the configuration tables and parses
// the raw table. In both cases it reads the common header first, uses Type to pick one of the
// packed structures, and checks Length before reading a field, because older records are shorter.
// Records refer to each other by handle and to their text by string number.
inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = {
    0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};
// Configuration tables holding the 32-bit and 64-bit entry points.
inline constexpr EFI_GUID gEfiSmbiosTableGuid = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiSmbios3TableGuid = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
// Holds a string number, not a character. To resolve it, start at the record's address plus Length
// and skip number - 1 strings; 3 means skipping two. Test for 0 first, and stop at the empty
// string that ends the set in case the number is too high.
typedef UINT8 SMBIOS_TABLE_STRING;

// GetNext from this handle starts at the first record.
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFE

// Packed like the structures below, since records follow each other at arbitrary byte addresses
// and their fields are often unaligned.
struct EFI_PACKED EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  // Covers the formatted area, header included, but not the strings. The next record begins after
  // the double NUL that closes the string set; a record without strings still has both NULs.
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL;
// Record must include its string set with the closing double NUL. Passing 0xFFFE in *SmbiosHandle
// asks for a free handle, which is written back.
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TABLE_HEADER* Record);
// *StringNumber is the one-based number stored in the record's string field.
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_UPDATE_STRING)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                     UINTN* StringNumber, CHAR8* String);
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_REMOVE)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
// Type NULL walks every record; EFI_NOT_FOUND after the last. *Record points into the table.
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                                EFI_HANDLE* ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  // SmbiosHandle is both input and output: set it to SMBIOS_HANDLE_PI_RESERVED once, then pass the
  // same variable back so each call continues after the record just found. Resetting it inside the
  // loop would return the first record forever.
  EFI_SMBIOS_GET_NEXT GetNext;
  // The SMBIOS version of the table, not a revision of this protocol.
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(EFI_OFFSET_OF(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(EFI_OFFSET_OF(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);

// ---------------------------------------------------------------------------------------------
// Structures, up to the fields the drivers read; a shorter record lacks the later fields.

#define SMBIOS_TYPE_BIOS_INFORMATION 0
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_TYPE_BASEBOARD_INFORMATION 2
#define SMBIOS_TYPE_SYSTEM_ENCLOSURE 3
#define SMBIOS_TYPE_PROCESSOR_INFORMATION 4
#define SMBIOS_TYPE_CACHE_INFORMATION 7
#define SMBIOS_TYPE_PHYSICAL_MEMORY_ARRAY 16
#define SMBIOS_TYPE_MEMORY_DEVICE 17
#define SMBIOS_TYPE_MEMORY_ARRAY_MAPPED_ADDRESS 19
#define SMBIOS_TYPE_PORTABLE_BATTERY 22
// Ends a walk over the raw table; nothing after this record is to be parsed.
#define SMBIOS_TYPE_END_OF_TABLE 127

struct EFI_PACKED SMBIOS_TABLE_TYPE0 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Vendor;
  SMBIOS_TABLE_STRING BiosVersion;
  UINT16 BiosSegment;
  SMBIOS_TABLE_STRING BiosReleaseDate;
  // Counts 64 KiB units minus one: 0x0F means 16 * 64 KiB = 1 MiB. 0xFF means the size is in
  // ExtendedBiosSize.
  UINT8 BiosSize;
  UINT64 BiosCharacteristics;
  UINT8 BiosCharacteristicsExtensionBytes[2];
  UINT8 SystemBiosMajorRelease;
  UINT8 SystemBiosMinorRelease;
  UINT8 EmbeddedControllerFirmwareMajorRelease;
  UINT8 EmbeddedControllerFirmwareMinorRelease;
  // Bits 0-13 are the size and bits 14-15 the unit, 0 for MiB and 1 for GiB, so 0x0020 is 32 MiB.
  // Present only if Length reaches 0x1A.
  UINT16 ExtendedBiosSize;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE0, BiosVersion) == 0x05);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE0, BiosReleaseDate) == 0x08);
static_assert(sizeof(SMBIOS_TABLE_TYPE0) == 0x1A);

struct EFI_PACKED SMBIOS_TABLE_TYPE1 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ProductName;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  // Sixteen bytes at offset 0x08, which is not 8-byte aligned in memory in general. All 0x00 or
  // all 0xFF bytes mean that no usable ID is set.
  EFI_GUID Uuid;
  UINT8 WakeUpType;
  SMBIOS_TABLE_STRING SKUNumber;
  SMBIOS_TABLE_STRING Family;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE1, ProductName) == 0x05);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE1, SerialNumber) == 0x07);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE1, SKUNumber) == 0x19);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE1, Family) == 0x1A);
static_assert(sizeof(SMBIOS_TABLE_TYPE1) == 0x1B);

struct EFI_PACKED SMBIOS_TABLE_TYPE2 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ProductName;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  UINT8 FeatureFlag;
  SMBIOS_TABLE_STRING LocationInChassis;
  UINT16 ChassisHandle;
  UINT8 BoardType;
  // Each contained handle is a UINT16, so the formatted area grows by two bytes per entry: three
  // handles make it 0x0F + 6 = 0x15 bytes.
  UINT8 NumberOfContainedObjectHandles;
  // Followed by the contained object handles.
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE2, ProductName) == 0x05);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE2, SerialNumber) == 0x07);
static_assert(sizeof(SMBIOS_TABLE_TYPE2) == 0x0F);

struct EFI_PACKED SMBIOS_TABLE_TYPE3 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  // Bit 7 tells whether a chassis lock is present; mask with 0x7F to get the enclosure type.
  UINT8 Type;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  UINT8 BootupState;
  UINT8 PowerSupplyState;
  UINT8 ThermalState;
  UINT8 SecurityStatus;
  UINT32 OemDefined;
  UINT8 Height;
  UINT8 NumberofPowerCords;
  UINT8 ContainedElementCount;
  // The SKU number has no fixed offset: it sits at 0x15 + ContainedElementCount *
  // ContainedElementRecordLength. Two elements of 3 bytes put it at 0x1B, and Length must be
  // greater than that for it to exist.
  UINT8 ContainedElementRecordLength;
  // Followed by the contained elements and the SKU number string field.
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE3, AssetTag) == 0x08);
static_assert(sizeof(SMBIOS_TABLE_TYPE3) == 0x15);

struct EFI_PACKED SMBIOS_TABLE_TYPE4 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Socket;
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;
  SMBIOS_TABLE_STRING ProcessorManufacturer;
  UINT32 ProcessorIdSignature;  // CPUID leaf 1 EAX: stepping in bits 0-3
  UINT32 ProcessorIdFeatureFlags;
  SMBIOS_TABLE_STRING ProcessorVersion;
  // With bit 7 set, bits 0-6 are the voltage in tenths: 0x8C is 12, or 1.2 V. With it clear, the
  // low bits flag supported voltages.
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;  // MHz
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  // This and the next two handles name type 7 records; 0xFFFF means no cache record is given, so
  // it must not be looked up.
  UINT16 L1CacheHandle;
  UINT16 L2CacheHandle;
  UINT16 L3CacheHandle;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  SMBIOS_TABLE_STRING PartNumber;
  // 0xFF means the count does not fit and CoreCount2 holds it; the enabled-core and thread counts
  // work the same way. The wide fields exist only if Length covers them, so test that before
  // following the 0xFF.
  UINT8 CoreCount;
  UINT8 EnabledCoreCount;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  UINT16 CoreCount2;
  UINT16 EnabledCoreCount2;
  UINT16 ThreadCount2;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorIdSignature) == 0x08);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorVersion) == 0x10);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, CurrentSpeed) == 0x16);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, L1CacheHandle) == 0x1A);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, L2CacheHandle) == 0x1C);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, L3CacheHandle) == 0x1E);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, CoreCount) == 0x23);
static_assert(sizeof(SMBIOS_TABLE_TYPE4) == 0x30);

// Cache configuration bits 0-2 hold the level minus one.
#define SMBIOS_CACHE_LEVEL_MASK 0x0007u
// System cache types.
#define SMBIOS_CACHE_TYPE_INSTRUCTION 0x03
#define SMBIOS_CACHE_TYPE_DATA 0x04
#define SMBIOS_CACHE_TYPE_UNIFIED 0x05
// Installed-size words: bit 15 selects 64 KiB units instead of 1 KiB.
#define SMBIOS_CACHE_SIZE_64K_GRANULARITY 0x8000u

struct EFI_PACKED SMBIOS_TABLE_TYPE7 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING SocketDesignation;
  // Level is (value & SMBIOS_CACHE_LEVEL_MASK) + 1: 0x0181 gives 1 + 1, an L2 cache.
  UINT16 CacheConfiguration;
  UINT16 MaximumCacheSize;
  // 0x0200 is 512 KiB, while 0x8010 has bit 15 set and is 16 * 64 KiB = 1 MiB. Mask bit 15 off
  // before multiplying. 0xFFFF sends the reader to InstalledSize2.
  UINT16 InstalledSize;
  UINT16 SupportedSRAMType;
  UINT16 CurrentSRAMType;
  UINT8 CacheSpeed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
  UINT32 MaximumCacheSize2;
  // Same scheme as InstalledSize, with the unit flag moved to bit 31 and the count in bits 0-30.
  UINT32 InstalledSize2;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, CacheConfiguration) == 0x05);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, InstalledSize) == 0x09);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, SystemCacheType) == 0x11);
static_assert(sizeof(SMBIOS_TABLE_TYPE7) == 0x1B);

struct EFI_PACKED SMBIOS_TABLE_TYPE16 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  UINT8 Location;
  UINT8 Use;
  UINT8 MemoryErrorCorrection;
  // In KiB; 0x80000000 means the capacity is in ExtendedMaximumCapacity, which counts bytes
  // instead.
  UINT32 MaximumCapacity;
  UINT16 MemoryErrorInformationHandle;
  UINT16 NumberOfMemoryDevices;
  UINT64 ExtendedMaximumCapacity;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE16, NumberOfMemoryDevices) == 0x0D);
static_assert(sizeof(SMBIOS_TABLE_TYPE16) == 0x17);

struct EFI_PACKED SMBIOS_TABLE_TYPE17 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  UINT16 MemoryArrayHandle;
  UINT16 MemoryErrorInformationHandle;
  UINT16 TotalWidth;
  UINT16 DataWidth;
  // 0x4000 is 16384 MiB, or 16 GiB, and 0x8200 is 512 KiB. A 32 GiB module needs 0x8000 MiB, which
  // would collide with the unit bit, so it stores 0x7FFF here and 0x8000 in ExtendedSize. Compare
  // with the two special values before testing bit 15; 0 means an empty socket.
  UINT16 Size;  // 0xFFFF unknown, 0x7FFF see ExtendedSize, bit 15 KiB units else MiB
  UINT8 FormFactor;
  UINT8 DeviceSet;
  SMBIOS_TABLE_STRING DeviceLocator;
  SMBIOS_TABLE_STRING BankLocator;
  UINT8 MemoryType;
  UINT16 TypeDetail;
  UINT16 Speed;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  SMBIOS_TABLE_STRING PartNumber;
  UINT8 Attributes;
  UINT32 ExtendedSize;  // MiB
  UINT16 ConfiguredMemorySpeed;
  UINT16 MinimumVoltage;
  UINT16 MaximumVoltage;
  UINT16 ConfiguredVoltage;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, MemoryArrayHandle) == 0x04);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, Size) == 0x0C);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, DeviceLocator) == 0x10);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, Speed) == 0x15);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, Manufacturer) == 0x17);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, ExtendedSize) == 0x1C);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE17, ConfiguredMemorySpeed) == 0x20);
static_assert(sizeof(SMBIOS_TABLE_TYPE17) == 0x28);

struct EFI_PACKED SMBIOS_TABLE_TYPE19 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  UINT32 StartingAddress;  // KiB
  // Inclusive, the last KiB of the range, so the size is EndingAddress - StartingAddress + 1: 0 to
  // 0x007FFFFF is 0x00800000 KiB, or 8 GiB.
  UINT32 EndingAddress;    // KiB
  UINT16 MemoryArrayHandle;
  UINT8 PartitionWidth;
  // Used when StartingAddress is 0xFFFFFFFF. This pair counts bytes, not KiB, so the two forms
  // must not be mixed.
  UINT64 ExtendedStartingAddress;
  UINT64 ExtendedEndingAddress;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE19, StartingAddress) == 0x04);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE19, EndingAddress) == 0x08);
static_assert(sizeof(SMBIOS_TABLE_TYPE19) == 0x1F);

struct EFI_PACKED SMBIOS_TABLE_TYPE22 {
  EFI_SMBIOS_TABLE_HEADER Hdr;
  SMBIOS_TABLE_STRING Location;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ManufactureDate;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING DeviceName;
  UINT8 DeviceChemistry;
  // In mWh before scaling by DesignCapacityMultiplier: 5000 with a multiplier of 10 is 50000 mWh.
  // 0 means unknown.
  UINT16 DeviceCapacity;
  UINT16 DesignVoltage;
  SMBIOS_TABLE_STRING SBDSVersionNumber;
  UINT8 MaximumErrorInBatteryData;
  UINT16 SBDSSerialNumber;
  // Applies when the ManufactureDate string number is 0. 0x52CF splits into 41, 6 and 15, which is
  // 15 June 2021.
  UINT16 SBDSManufactureDate;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  SMBIOS_TABLE_STRING SBDSDeviceChemistry;
  UINT8 DesignCapacityMultiplier;
  UINT32 OEMSpecific;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE22, SBDSSerialNumber) == 0x10);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE22, SBDSManufactureDate) == 0x12);
static_assert(sizeof(SMBIOS_TABLE_TYPE22) == 0x1A);
