/*
 * Moves a varstore between the form browser, which holds it as a configuration string, and the
 * plain bytes its callers use. Reading asks the browser for the string and lets the config routing
 * protocol turn it into a block; writing goes the other way. The values are those of the open
 * form, including changes not yet saved. Each failure comes back as false, without its status.
 */
#include "setup/config/BrowserData.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Pool.h"
#include "platform/lib/Strings.h"
#include "platform/uefi/protocol/FormBrowser2.h"
#include "setup/config/ConfigString.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {
namespace {

// Looked up on each use; nullptr means no browser is installed.
EFI_FORM_BROWSER2_PROTOCOL* Browser() {
  void* found = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &found))
             ? nullptr
             : static_cast<EFI_FORM_BROWSER2_PROTOCOL*>(found);
}

}  // namespace

bool ReadBrowserData(const EFI_GUID& guid, const CHAR16* name, UINTN size, void* buffer) {
  EFI_FORM_BROWSER2_PROTOCOL* browser = Browser();
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gSetup.configRouting;
  if (browser == nullptr || routing == nullptr || buffer == nullptr) {
    return false;
  }
  UINTN characters = 0;
  // The first call passes no buffer and only asks for the length, so EFI_BUFFER_TOO_SMALL is the
  // one good answer. Even success counts as failure here, since there would be nothing to convert.
  if (browser->BrowserCallback(browser, &characters, nullptr, TRUE, &guid, name) != EFI_BUFFER_TOO_SMALL) {
    return false;
  }
  PoolPtr<CHAR16> results = AllocatePoolAs<CHAR16>(characters * sizeof(CHAR16));
  if (!results || EFI_ERROR(browser->BrowserCallback(browser, &characters, results.Get(), TRUE, &guid, name))) {
    return false;
  }
  // Tells ConfigToBlock how much room the buffer has; data that does not fit makes the call fail.
  UINTN blockSize = size;
  CHAR16* progress = nullptr;
  return !EFI_ERROR(routing->ConfigToBlock(routing, results.Get(), static_cast<UINT8*>(buffer), &blockSize, &progress));
}

bool WriteBrowserData(const EFI_GUID& guid, const CHAR16* name, UINTN size, const void* buffer) {
  EFI_FORM_BROWSER2_PROTOCOL* browser = Browser();
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gSetup.configRouting;
  // The name is checked because the request string is built from it.
  if (browser == nullptr || routing == nullptr || buffer == nullptr || name == nullptr) {
    return false;
  }
  PoolPtr<CHAR16> request = AllocatePoolAs<CHAR16>(WholeBlockRequestLength(name) * sizeof(CHAR16));
  if (!request) {
    return false;
  }
  // The request names the whole block, so all size bytes go into the string and buffer must hold
  // that many.
  WriteWholeBlockRequest(guid, name, size, request.Get());
  PoolPtr<CHAR16> config;
  CHAR16* progress = nullptr;
  // BlockToConfig allocates the result string, and config frees it on return.
  if (EFI_ERROR(routing->BlockToConfig(routing, request.Get(), static_cast<const UINT8*>(buffer), size,
                                       config.Receive(), &progress))) {
    return false;
  }
  // The count includes the terminator. FALSE in the next call makes the browser take the string
  // in, where ReadBrowserData passes TRUE to get it out.
  UINTN characters = StrLen(config.Get()) + 1;
  return !EFI_ERROR(browser->BrowserCallback(browser, &characters, config.Get(), FALSE, &guid, name));
}

}  // namespace zk::setup
