// Readable names of the standard GUIDs for the trace and the report (services name their own
// with EmulatedMachine::NameGuid).
#include "emulator/core/GuidNames.h"

#include "platform/uefi/DevicePath.h"
#include "platform/uefi/Gpt.h"
#include "platform/uefi/HiiPackage.h"
#include "platform/uefi/Ifr.h"
#include "platform/uefi/Memory.h"
#include "platform/uefi/SimpleText.h"
#include "platform/uefi/SystemTable.h"
#include "platform/uefi/pi/DxeServices.h"
#include "platform/uefi/pi/FirmwareVolume2.h"
#include "platform/uefi/pi/Hob.h"
#include "platform/uefi/pi/Pcd.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "platform/uefi/pi/StatusCode.h"
#include "platform/uefi/protocol/AdapterInformation.h"
#include "platform/uefi/protocol/BlockIo.h"
#include "platform/uefi/protocol/BootLogo.h"
#include "platform/uefi/protocol/DiskIo.h"
#include "platform/uefi/protocol/DriverBinding.h"
#include "platform/uefi/protocol/FormBrowser2.h"
#include "platform/uefi/protocol/GraphicsOutput.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/uefi/protocol/HiiConfigRouting.h"
#include "platform/uefi/protocol/HiiDatabase.h"
#include "platform/uefi/protocol/HiiFontImage.h"
#include "platform/uefi/protocol/HiiString.h"
#include "platform/uefi/protocol/Ip4Config2.h"
#include "platform/uefi/protocol/LoadFile.h"
#include "platform/uefi/protocol/LoadedImage.h"
#include "platform/uefi/protocol/ManagedNetwork.h"
#include "platform/uefi/protocol/PciIo.h"
#include "platform/uefi/protocol/RamDisk.h"
#include "platform/uefi/protocol/RegularExpression.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"
#include "platform/uefi/protocol/SimpleNetwork.h"
#include "platform/uefi/protocol/Smbios.h"
#include "platform/uefi/protocol/UsbIo.h"

namespace zkemu {

// Each label is the constant's name without its leading g and Efi and its trailing Guid and
// Protocol: gEfiBlockIoProtocolGuid becomes "BlockIo". The exception is gEfiPcdProtocolGuid, which
// keeps "EfiPcd" because gPcdProtocolGuid, a different protocol, already shortens to "Pcd". Keep
// labels distinct when adding entries, or two GUIDs will look the same in a trace. A new entry
// also needs the header that declares its constant.
const std::vector<std::pair<EFI_GUID, const char*>>& StandardGuidNames() {
  // Built on the first call and kept until the program ends, so later calls cost nothing and hand
  // out the same table. C++ guarantees that this initialization runs once even when threads race
  // to it. The pairs hold copies of the GUID values, while the labels are pointers to string
  // literals, which live as long as the program, so nothing here needs freeing.
  static const std::vector<std::pair<EFI_GUID, const char*>> names = {
      {gEfiDevicePathProtocolGuid, "DevicePath"},
      {gEfiVirtualDiskGuid, "VirtualDisk"},
      {gEfiPartTypeUnusedGuid, "PartTypeUnused"},
      {gEfiPartTypeSystemPartGuid, "PartTypeSystemPart"},
      {gEfiHiiPackageListProtocolGuid, "HiiPackageList"},
      {gEfiHiiPlatformSetupFormsetGuid, "HiiPlatformSetupFormset"},
      {gEfiHiiStandardFormGuid, "HiiStandardForm"},
      {gIfrExtensionGuid, "IfrExtension"},
      {gEfiMemoryTypeInformationGuid, "MemoryTypeInformation"},
      {gEfiSimpleTextInProtocolGuid, "SimpleTextIn"},
      {gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
      {gEfiGlobalVariableGuid, "GlobalVariable"},
      {gEfiEndOfDxeEventGroupGuid, "EndOfDxeEventGroup"},
      {gEfiEventReadyToBootGuid, "EventReadyToBoot"},
      {gEfiEventExitBootServicesGuid, "EventExitBootServices"},
      {gEfiDxeServicesTableGuid, "DxeServicesTable"},
      {gEfiFirmwareVolume2ProtocolGuid, "FirmwareVolume2"},
      {gEfiHobListGuid, "HobList"},
      {gEfiPcdProtocolGuid, "EfiPcd"},
      {gPcdProtocolGuid, "Pcd"},
      {gEfiSmmCommunicationProtocolGuid, "SmmCommunication"},
      {gSmmCommunicationRegionTableGuid, "SmmCommunicationRegionTable"},
      {gEfiStatusCodeRuntimeProtocolGuid, "StatusCodeRuntime"},
      {gStatusCodeDataTypeVariableGuid, "StatusCodeDataTypeVariable"},
      {gEfiAdapterInformationProtocolGuid, "AdapterInformation"},
      {gEfiAdapterInfoMediaStateGuid, "AdapterInfoMediaState"},
      {gEfiBlockIoProtocolGuid, "BlockIo"},
      {gEfiBootLogoProtocolGuid, "BootLogo"},
      {gEfiDiskIoProtocolGuid, "DiskIo"},
      {gEfiDriverBindingProtocolGuid, "DriverBinding"},
      {gEfiFormBrowser2ProtocolGuid, "FormBrowser2"},
      {gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
      {gEfiHiiConfigAccessProtocolGuid, "HiiConfigAccess"},
      {gEfiHiiConfigRoutingProtocolGuid, "HiiConfigRouting"},
      {gEfiHiiDatabaseProtocolGuid, "HiiDatabase"},
      {gEfiHiiFontProtocolGuid, "HiiFont"},
      {gEfiHiiImageProtocolGuid, "HiiImage"},
      {gEfiHiiStringProtocolGuid, "HiiString"},
      {gEfiIp4Config2ProtocolGuid, "Ip4Config2"},
      {gEfiLoadFileProtocolGuid, "LoadFile"},
      {gEfiLoadFile2ProtocolGuid, "LoadFile2"},
      {gEfiLoadedImageProtocolGuid, "LoadedImage"},
      {gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
      {gEfiManagedNetworkServiceBindingProtocolGuid, "ManagedNetworkServiceBinding"},
      {gEfiManagedNetworkProtocolGuid, "ManagedNetwork"},
      {gEfiPciIoProtocolGuid, "PciIo"},
      {gEfiRamDiskProtocolGuid, "RamDisk"},
      {gEfiVirtualCdGuid, "VirtualCd"},
      {gEfiPersistentVirtualDiskGuid, "PersistentVirtualDisk"},
      {gEfiPersistentVirtualCdGuid, "PersistentVirtualCd"},
      {gEfiRegularExpressionProtocolGuid, "RegularExpression"},
      {gEfiRegexSyntaxTypePerlGuid, "RegexSyntaxTypePerl"},
      {gEfiSimpleFileSystemProtocolGuid, "SimpleFileSystem"},
      {gEfiFileInfoGuid, "FileInfo"},
      {gEfiFileSystemInfoGuid, "FileSystemInfo"},
      {gEfiFileSystemVolumeLabelInfoIdGuid, "FileSystemVolumeLabelInfoId"},
      {gEfiSimpleNetworkProtocolGuid, "SimpleNetwork"},
      {gEfiSmbiosProtocolGuid, "Smbios"},
      {gEfiSmbiosTableGuid, "SmbiosTable"},
      {gEfiSmbios3TableGuid, "Smbios3Table"},
      {gEfiUsbIoProtocolGuid, "UsbIo"},
  };
  // Callers get a reference to the shared table, not a copy. It is const and is not changed after
  // it is built, so references and iterators into it stay valid between calls. The entries are in
  // no sorted order, so a lookup by GUID has to scan the pairs or build its own index, and must
  // compare the GUID's contents.
  return names;
}

}  // namespace zkemu
