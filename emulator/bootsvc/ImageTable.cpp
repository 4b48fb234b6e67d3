/*
 * Keeps the table of loaded images for one boot and carries them from load through start and exit
 * to removal. LoadImage finds or copies the bytes, checks and verifies them, and publishes a
 * record on a new handle; StartImage does not execute those bytes but looks up a registered host
 * behaviour by digest or path and runs that. Host modules take a shorter way in, CreateHostImage
 * followed by StartHostImage. Both ways run through RunImage, which keeps the stack of running
 * images and catches the exception by which Exit leaves an image. The protocols installed on a
 * handle point into its record, so DestroyImage takes them off the handle before the record goes.
 */
#include "emulator/bootsvc/ImageTable.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "emulator/bootsvc/DevicePathText.h"
#include "emulator/core/PeImage.h"
#include "emulator/core/StatusText.h"
#include "platform/uefi/protocol/LoadFile.h"
#include "platform/uefi/protocol/SimpleFileSystem.h"

namespace zkemu {

namespace {

// Unwinds from Exit() to the StartImage that started the image.
struct ImageExitSignal {
  EFI_HANDLE image;
  EFI_STATUS status;
  UINTN exitDataSize;
  // Null or pool memory; whoever catches the signal must hand it on or free it.
  CHAR16* exitData;
};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 0x7F can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Builds a complete device path of one file-path node and the end node. The length counts the
// 4-byte header and the terminating zero unit: "\DxeCore.efi" has 12 characters, so 4 + 13 * 2 =
// 30, stored low byte first as 30, 0. Each char is widened with a zero high byte, so names are
// expected to be ASCII.
std::vector<uint8_t> FilePathNode(const std::string& path) {
  std::vector<uint8_t> out;
  size_t length = 4 + (path.size() + 1) * 2;
  out.push_back(MEDIA_DEVICE_PATH);
  out.push_back(MEDIA_FILEPATH_DP);
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  for (char c : path) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

// The file-path nodes of a path joined into one UCS-2 path, or nullopt when there are other
// nodes among them.
std::optional<std::u16string> FilePathUcs2(const EFI_DEVICE_PATH_PROTOCOL* path) {
  std::u16string out;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsEndNode(node);
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) +
                                                                NodeLength(node))) {
    // One foreign node spoils the whole result, because a volume can only open a plain file name.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) {
      return std::nullopt;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(node) + 4;
    std::u16string part;
    // Reads little-endian units up to the terminator or the end of the node. With a 5-byte payload
    // i takes 0 and 2; the odd last byte is ignored.
    for (size_t i = 0; i + 1 < NodeLength(node) - 4u; i += 2) {
      char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
      if (c == 0) {
        break;
      }
      part.push_back(c);
    }
    // Nodes may split a path with or without separators, so one is added when neither side brings
    // it: "\EFI" and "a.efi" give "\EFI\a.efi". Empty parts add nothing.
    if (!out.empty() && out.back() != u'\\' && !part.empty() && part.front() != u'\\') {
      out.push_back(u'\\');
    }
    out += part;
  }
  return out;
}

}  // namespace

// Tries a file system first, then a device with the Load File protocol. Once a file system matches
// the path, a failure there is final for this method: Load File is not tried, and LoadImage goes
// on to its registered sources.
std::optional<std::vector<uint8_t>> ImageTable::ReadImageFile(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy) {
  // A file on a volume: Simple File System on the longest matching device.
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE device = nullptr;
  if (handles_.LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &remaining, &device) == EFI_SUCCESS) {
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(handles_.FindInterface(device, gEfiSimpleFileSystemProtocolGuid));
    std::optional<std::u16string> name = FilePathUcs2(remaining);
    EFI_FILE_PROTOCOL* root = nullptr;
    // An empty name means the path stops at the volume itself, so there is no file to open.
    if (fs == nullptr || !name || name->empty() || fs->OpenVolume(fs, &root) != EFI_SUCCESS) {
      return std::nullopt;
    }
    EFI_FILE_PROTOCOL* file = nullptr;
    EFI_STATUS status = root->Open(root, &file, name->c_str(), EFI_FILE_MODE_READ, 0);
    // Closed before the status is looked at, so the root is released whether or not the open
    // succeeded.
    root->Close(root);
    if (status != EFI_SUCCESS) {
      return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    // The size is found by seeking to the end and asking for the position; the seek back to 0 is
    // needed before reading. Files above 2 GiB are refused before any buffer is allocated.
    if (file->SetPosition(file, EFI_FILE_POSITION_END) == EFI_SUCCESS &&
        file->GetPosition(file, &size) == EFI_SUCCESS && file->SetPosition(file, 0) == EFI_SUCCESS &&
        size <= (1ull << 31)) {
      bytes.resize(size);
      UINTN got = size;
      // A short read counts as a device error. An empty file skips the read and yields an empty
      // vector, which the caller still takes as found.
      if (size != 0 && (file->Read(file, &got, bytes.data()) != EFI_SUCCESS || got != size)) {
        bytes.clear();
        size = 0;
        status = EFI_DEVICE_ERROR;
      }
    } else {
      status = EFI_DEVICE_ERROR;
    }
    // Read failures are carried in status rather than returned at once, so that the file is closed
    // on every outcome.
    file->Close(file);
    if (status != EFI_SUCCESS) {
      return std::nullopt;
    }
    return bytes;
  }
  // A device that produces files itself (network boot, firmware volumes).
  remaining = path;
  if (handles_.LocateDevicePath(&gEfiLoadFileProtocolGuid, &remaining, &device) == EFI_SUCCESS) {
    auto* lf = static_cast<EFI_LOAD_FILE_PROTOCOL*>(handles_.FindInterface(device, gEfiLoadFileProtocolGuid));
    UINTN size = 0;
    // The size query: with no buffer and size 0, the one acceptable answer is
    // EFI_BUFFER_TOO_SMALL, with the needed size filled in. Even EFI_SUCCESS ends the attempt.
    if (lf == nullptr || lf->LoadFile(lf, remaining, bootPolicy, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    if (lf->LoadFile(lf, remaining, bootPolicy, &size, bytes.data()) != EFI_SUCCESS) {
      return std::nullopt;
    }
    // The second call may report fewer bytes than the first announced; the surplus is cut off.
    bytes.resize(size);
    return bytes;
  }
  return std::nullopt;
}


// The path is lowered once here and the image's path in StartImage, which makes the match
// case-insensitive. Order counts: the first registered match wins. Reset keeps the behaviours and
// the image sources.
void ImageTable::RegisterImageBehaviour(ImageMatch match, ImageBehaviour behaviour) {
  match.filePath = Lower(match.filePath);
  behaviours_.emplace_back(std::move(match), std::move(behaviour));
}

void ImageTable::AddImageSource(ImageSource source) { imageSources_.push_back(std::move(source)); }

// The records are held through pointers of their own, so a result stays valid while the list
// grows, but not once the image is destroyed. Look the handle up again after running code that
// could unload it.
ImageRecord* ImageTable::ToImage(EFI_HANDLE handle) {
  for (const auto& image : images_) {
    if (image->handle == handle && handle != nullptr) {
      return image.get();
    }
  }
  return nullptr;
}

// Makes an image with no PE bytes behind it, for code that already lives in the host process. The
// hostModule mark makes StartImage refuse it; StartHostImage is its way in.
EFI_HANDLE ImageTable::CreateHostImage(const std::string& name) {
  auto image = std::make_unique<ImageRecord>();
  image->name = name;
  image->hostModule = true;
  image->subsystem = ZKEMU_SUBSYSTEM_BOOT_SERVICE_DRIVER;
  image->filePath = "\\" + name + ".efi";
  image->filePathBytes = FilePathNode(image->filePath);
  image->devicePathBytes = image->filePathBytes;
  EFI_LOADED_IMAGE_PROTOCOL& li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = firmwareImage_;
  li.SystemTable = machine_.SystemTable();
  li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->filePathBytes.data());
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  // Starting from null, the first install creates the handle and the second adds to it. Both
  // interfaces point into the record, so its path buffers must not be resized afterwards.
  EFI_HANDLE handle = nullptr;
  (void)handles_.InstallOne(&handle, gEfiLoadedImageProtocolGuid, &image->loaded, true);
  (void)handles_.InstallOne(&handle, gEfiLoadedImageDevicePathProtocolGuid, image->devicePathBytes.data(), true);
  image->handle = handle;
  images_.push_back(std::move(image));
  return handle;
}

// Runs body as the given image and returns its status, whether it came back normally or through
// Exit. Images nest: when A starts B the stack is A, B, and B must end before A can exit.
EFI_STATUS ImageTable::RunImage(ImageRecord* image, const std::function<EFI_STATUS()>& body, UINTN* exitDataSize,
                                     CHAR16** exitData) {
  EFI_HANDLE handle = image->handle;
  image->started = true;
  imageStack_.push_back(handle);
  EFI_TPL startTpl = events_.Tpl();
  // An image must give back the level it was started at; firmware would go on at the raised one.
  auto checkLevel = [&] {
    // The level is put back in two ways because RestoreTPL is meant for going down: started at 4
    // and back at 8 uses RestoreTPL(4), while started at 8 and back at 4 uses SetTpl(8).
    if (events_.Tpl() != startTpl) {
      machine_.Fault("image " + handles_.HandleName(handle) + " returned at TPL " + std::to_string(events_.Tpl()) + ", started at TPL " +
            std::to_string(startTpl));
      if (events_.Tpl() > startTpl) {
        events_.RestoreTPL(startTpl);
      } else {
        events_.SetTpl(startTpl);
      }
    }
  };
  EFI_STATUS status;
  try {
    status = body();
    checkLevel();
  } catch (const ImageExitSignal& exit) {
    // An exit that belongs to another image travels on to the RunImage of that image.
    if (exit.image != handle) {
      throw;
    }
    checkLevel();
    status = exit.status;
    // Ownership of the exit data passes to the caller only when both out pointers are given.
    // StartHostImage gives neither, so its image's exit data is freed.
    if (exitDataSize != nullptr && exitData != nullptr && exit.exitData != nullptr) {
      *exitDataSize = exit.exitDataSize;
      *exitData = exit.exitData;
    } else if (exit.exitData != nullptr) {
      (void)memory_.FreePool(exit.exitData);  // Nobody asked for it: the firmware frees it.
    }
  }
  // Reset can empty the stack while an image runs, so the top is popped only if it is still this
  // image.
  if (!imageStack_.empty() && imageStack_.back() == handle) {
    imageStack_.pop_back();
  }
  return status;
}

EFI_STATUS ImageTable::StartHostImage(EFI_HANDLE handle, EFI_IMAGE_ENTRY_POINT entry) {
  ImageRecord* image = ToImage(handle);
  // The started mark is never cleared, so an image can be started once.
  if (image == nullptr || image->started) {
    return EFI_INVALID_PARAMETER;
  }
  return RunImage(
      image, [&] { return entry(handle, machine_.SystemTable()); }, nullptr, nullptr);
}

EFI_STATUS ImageTable::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path,
                                      void* source, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  if (events_.Tpl() > TPL_APPLICATION) {
    machine_.Fault("LoadImage called above TPL_APPLICATION");
  }
  // The parent must itself be an image in this table; any other handle is refused.
  if (imageHandle == nullptr || ToImage(parent) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A malformed path is refused before anything walks it; the sizes dereferenced further down rely
  // on this check.
  if (path != nullptr && !DevicePathSize(path)) {
    return EFI_INVALID_PARAMETER;
  }
  std::string filePath = path ? FilePathText(path) : "";
  std::vector<uint8_t> bytes;
  if (source != nullptr) {
    // Copied, so the record does not depend on the caller's buffer. With a source buffer the path
    // is not read from; it just names the image and its device.
    bytes.assign(static_cast<uint8_t*>(source), static_cast<uint8_t*>(source) + sourceSize);
  } else {
    if (path == nullptr) {
      return EFI_NOT_FOUND;
    }
    bool found = false;
    if (auto content = ReadImageFile(path, bootPolicy)) {
      bytes = std::move(*content);
      found = true;
    }
    // Registered sources are the last resort, asked in order of registration until one gives
    // content.
    for (const ImageSource& s : imageSources_) {
      if (found) {
        break;
      }
      if (auto content = s(path, filePath)) {
        bytes = std::move(*content);
        found = true;
        break;
      }
    }
    if (!found) {
      Record(TraceKind::Image, "load " + DevicePathText(path) + ": not found",
             {{"action", "load"}, {"status", "EFI_NOT_FOUND"}});
      return EFI_NOT_FOUND;
    }
  }
  uint16_t subsystem = 0;
  EFI_STATUS check = CheckPeImage(bytes.data(), bytes.size(), &subsystem);
  if (EFI_ERROR(check)) {
    Record(TraceKind::Image,
           "load " + (path ? DevicePathText(path) : std::string("<buffer>")) +
               " refused: " + (check == EFI_LOAD_ERROR ? "not a PE image" : "unsupported machine or subsystem"),
           {{"action", "load"}, {"status", StatusText(check)}, {"path", filePath}});
    return check;
  }
  const uint64_t digest = ImageDigest(bytes.data(), bytes.size());
  // Without a verifier every image passes. EFI_ACCESS_DENIED ends the load with no handle made,
  // whereas EFI_SECURITY_VIOLATION lets it complete and is remembered in the record, where
  // StartImage finds it.
  const EFI_STATUS verification = imageVerifier_ ? imageVerifier_(filePath, digest) : EFI_SUCCESS;
  if (verification == EFI_ACCESS_DENIED) {
    Record(TraceKind::Image,
           "load " + (path ? DevicePathText(path) : std::string("<buffer>")) + " refused: access denied",
           {{"action", "load"}, {"status", StatusText(verification)}, {"path", filePath}});
    return verification;
  }
  // Counted before anything is installed, so a failure here leaves no handle or record behind.
  if (!memory_.CountAllocation()) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto image = std::make_unique<ImageRecord>();
  image->verification = verification;
  image->bytes = std::move(bytes);
  image->digest = digest;
  image->subsystem = subsystem;
  image->filePath = filePath;
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  if (path != nullptr) {
    size_t total = *DevicePathSize(path);
    image->devicePathBytes.assign(reinterpret_cast<uint8_t*>(path), reinterpret_cast<uint8_t*>(path) + total);
    // On success remaining has moved past the part that names the device, and the rest becomes the
    // image's FilePath. With no matching device FilePath is the whole path and DeviceHandle stays
    // null.
    if (handles_.LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &device) != EFI_SUCCESS) {
      device = nullptr;
      remaining = path;
    }
    size_t rest = *DevicePathSize(remaining);
    image->filePathBytes.assign(reinterpret_cast<uint8_t*>(remaining), reinterpret_cast<uint8_t*>(remaining) + rest);
  }
  EFI_LOADED_IMAGE_PROTOCOL& li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = machine_.SystemTable();
  li.DeviceHandle = device;
  li.FilePath =
      image->filePathBytes.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->filePathBytes.data());
  li.ImageBase = image->bytes.data();
  li.ImageSize = image->bytes.size();
  bool application = subsystem == ZKEMU_SUBSYSTEM_APPLICATION;
  bool runtime = subsystem == ZKEMU_SUBSYSTEM_RUNTIME_DRIVER;
  // Whatever is neither an application nor a runtime driver gets the boot services memory types.
  li.ImageCodeType = application ? EfiLoaderCode : runtime ? EfiRuntimeServicesCode : EfiBootServicesCode;
  li.ImageDataType = application ? EfiLoaderData : runtime ? EfiRuntimeServicesData : EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  (void)handles_.InstallOne(&handle, gEfiLoadedImageProtocolGuid, &image->loaded, true);
  // An image loaded from a buffer without a path carries no device path protocol, which is why
  // DestroyImage looks for the entry before removing it.
  if (!image->devicePathBytes.empty()) {
    (void)handles_.InstallOne(&handle, gEfiLoadedImageDevicePathProtocolGuid, image->devicePathBytes.data(), true);
  }
  image->handle = handle;
  const bool violation = verification == EFI_SECURITY_VIOLATION;
  Record(TraceKind::Image,
         "load " + (path ? DevicePathText(path) : std::string("<buffer>")) + " as " + handles_.HandleName(handle) +
             (violation ? ": security violation (the image stays loaded)" : ""),
         {{"action", "load"},
          {"status", StatusText(violation ? verification : EFI_SUCCESS)},
          {"path", filePath},
          {"handle", handles_.HandleName(handle)},
          {"device", handles_.HandleName(device)},
          {"subsystem", std::to_string(subsystem)}});
  // Moving the pointer leaves the record where it is, so the interfaces installed above stay
  // valid.
  images_.push_back(std::move(image));
  *imageHandle = handle;
  // The one error status that comes with a valid handle: the caller still has to unload the image.
  return violation ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_STATUS ImageTable::StartImage(EFI_HANDLE handle, UINTN* exitDataSize, CHAR16** exitData) {
  ImageRecord* image = ToImage(handle);
  if (events_.Tpl() > TPL_APPLICATION) {
    machine_.Fault("StartImage called above TPL_APPLICATION");
  }
  if (image == nullptr || image->started || image->hostModule) {
    return EFI_INVALID_PARAMETER;
  }
  // Cleared before the run, so an image that returns without calling Exit leaves size 0 and a null
  // pointer.
  if (exitDataSize != nullptr) {
    *exitDataSize = 0;
  }
  if (exitData != nullptr) {
    *exitData = nullptr;
  }
  // The image is neither started nor destroyed here; its handle stays until it is unloaded.
  if (image->verification == EFI_SECURITY_VIOLATION) {
    Record(
        TraceKind::Image,
        "start " + handles_.HandleName(handle) + " (" + image->filePath + ") refused: the image did not authenticate",
        {{"action", "start"},
         {"handle", handles_.HandleName(handle)},
         {"path", image->filePath},
         {"status", StatusText(EFI_SECURITY_VIOLATION)}});
    return EFI_SECURITY_VIOLATION;
  }
  const ImageBehaviour* behaviour = nullptr;
  std::string path = Lower(image->filePath);
  for (const auto& [match, b] : behaviours_) {
    // Either criterion is enough. An empty path in a match is skipped, since otherwise a
    // digest-only match would also take every image that has no path.
    if ((match.digest && *match.digest == image->digest) || (!match.filePath.empty() && match.filePath == path)) {
      behaviour = &b;
      break;
    }
  }
  std::string name = handles_.HandleName(handle);
  // The started mark is still unset at this point, so the same handle can be started later, once a
  // behaviour is registered.
  if (behaviour == nullptr) {
    Record(TraceKind::Image, "start " + name + " (" + image->filePath + ") refused: no host behaviour for this image",
           {{"action", "start"}, {"handle", name}, {"path", image->filePath}, {"status", StatusText(EFI_UNSUPPORTED)}});
    return EFI_UNSUPPORTED;
  }
  Record(TraceKind::Image, "start " + name + " (" + image->filePath + ")",
         {{"action", "start"},
          {"handle", name},
          {"path", image->filePath},
          {"load-options-size", std::to_string(image->loaded.LoadOptionsSize)}});
  ImageContext context;
  context.machine = &machine_;
  context.imageHandle = handle;
  context.loadedImage = &image->loaded;
  context.systemTable = machine_.SystemTable();
  context.filePath = image->filePath;
  ImageBehaviour run = *behaviour;  // The list may grow while the image runs.
  EFI_STATUS status = RunImage(
      image, [&] { return run(context); }, exitDataSize, exitData);
  Record(TraceKind::Image, "image " + name + " returned " + StatusText(status),
         {{"action", "exit"}, {"handle", name}, {"status", StatusText(status)}});
  // The image may have been unloaded while it ran, so the old pointer cannot be used.
  image = ToImage(handle);
  // Applications go as soon as they end, whatever their status. A driver stays resident on success
  // and goes on an error: one returning EFI_NOT_FOUND is destroyed, one returning EFI_SUCCESS
  // remains.
  if (image != nullptr && (image->subsystem == ZKEMU_SUBSYSTEM_APPLICATION || EFI_ERROR(status))) {
    DestroyImage(image);
  }
  return status;
}

EFI_STATUS ImageTable::Exit(EFI_HANDLE handle, EFI_STATUS status, UINTN exitDataSize, CHAR16* exitData) {
  events_.RequireTpl("Exit", TPL_CALLBACK);
  ImageRecord* image = ToImage(handle);
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Exit on an image that never ran just unloads it, and this call returns normally.
  if (!image->started) {
    DestroyImage(image);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit; otherwise the exception would cut through the
  // frames of another image still running.
  if (imageStack_.empty() || imageStack_.back() != handle) {
    return EFI_INVALID_PARAMETER;
  }
  // RunImage frees the data or passes it on as pool memory, so any other pointer is dropped here.
  if (exitData != nullptr && !memory_.OwnsPool(exitData)) {
    machine_.Fault("Exit with exit data that is not pool memory");
    exitData = nullptr;
    exitDataSize = 0;
  }
  // Does not return to the image. Host code between here and RunImage must let the exception pass;
  // a catch-all that swallows it would keep the image running.
  throw ImageExitSignal{handle, status, exitDataSize, exitData};
}

EFI_STATUS ImageTable::UnloadImage(EFI_HANDLE handle) {
  events_.RequireTpl("UnloadImage", TPL_CALLBACK);
  ImageRecord* image = ToImage(handle);
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A started image must agree to go: without an Unload handler it cannot be unloaded, and an
  // error from the handler keeps it loaded.
  if (image->started) {
    if (image->loaded.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS status = image->loaded.Unload(handle);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The handler may have removed the image itself, which counts as success.
    image = ToImage(handle);
    if (image == nullptr) {
      return EFI_SUCCESS;
    }
  }
  DestroyImage(image);
  return EFI_SUCCESS;
}

// Removes an image without consulting its Unload handler; an unknown handle is ignored.
void ImageTable::DiscardImage(EFI_HANDLE handle) {
  if (ImageRecord* image = ToImage(handle)) {
    DestroyImage(image);
  }
}

void ImageTable::DestroyImage(ImageRecord* image) {
  // Kept in a local because the record is gone at the end. The caller's pointer dangles after this
  // call.
  EFI_HANDLE handle = image->handle;
  Record(TraceKind::Image, "unload " + handles_.HandleName(handle),
         {{"action", "unload"}, {"handle", handles_.HandleName(handle)}});
  // What the image opened is closed for it, as firmware does when an image goes.
  handles_.CloseOpensBy(handle);
  if (HandleRecord* h = handles_.ToHandle(handle)) {
    if (handles_.FindEntry(h, gEfiLoadedImageDevicePathProtocolGuid)) {
      handles_.RemoveEntry(h, gEfiLoadedImageDevicePathProtocolGuid);
    }
    // Looked up again because removing the last protocol retires a handle, after which it is no
    // longer found.
    h = handles_.ToHandle(handle);
    if (h && handles_.FindEntry(h, gEfiLoadedImageProtocolGuid)) {
      handles_.RemoveEntry(h, gEfiLoadedImageProtocolGuid);
    }
  }
  std::erase_if(images_, [&](const auto& i) { return i.get() == image; });
}

ImageTable::ImageTable(Machine& machine, HandleDatabase& handles, EventQueue& events, MemoryPool& memory)
    : machine_(machine), handles_(handles), events_(events), memory_(memory) {}

ImageTable::~ImageTable() {
  // Image records can hold pointers into module code, such as Unload, so they go before the
  // modules are closed.
  Reset();
  CloseModules();
}

void ImageTable::Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields) {
  machine_.trace().Record({.kind = kind, .source = "boot-services", .summary = summary, .fields = std::move(fields)});
}

void ImageTable::CreateFirmwareImage() {
  // CreateHostImage takes the parent from this field; null makes the firmware image the root, with
  // no parent.
  firmwareImage_ = nullptr;
  firmwareImage_ = CreateHostImage("DxeCore");
}

// Takes over one dlopen reference, which CloseModules gives back. The path must be one by which
// dlopen finds the same module again.
void ImageTable::AdoptModule(void* module, const std::string& path) { modules_.emplace_back(module, path); }

// Drops the records without touching the handle database, whose handles still point at them until
// it is reset too.
void ImageTable::Reset() {
  images_.clear();
  imageStack_.clear();
  firmwareImage_ = nullptr;
}

void ImageTable::CloseModules() {
  for (auto& [module, path] : modules_) {
    dlclose(module);
    // A module that stays resident (unique symbols, a leaked reference) would carry its
    // driver-wide state into the next boot.
    if (void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      // RTLD_NOLOAD loads nothing, but on a resident module it still adds a reference, which has
      // to be returned.
      dlclose(again);
      machine_.Fault("driver module " + path + " stayed loaded after its boot; its state would leak into the next one");
    }
  }
  modules_.clear();
}

}  // namespace zkemu
