/*
 * Serves the browser's reads, writes and callbacks for varstores that are backed by UEFI
 * variables. Reads and writes first parse the configuration header and check it against the
 * declared varstores, then load the variable and let the HII routing protocol convert between
 * bytes and text. A write is a read-modify-write that ends in SetVariable or, for two factory
 * varstores, in a request to the factory-data handler. gPolicyPending carries a password change
 * from elsewhere into the next successful RouteConfig. Callbacks touch no varstore here and go on
 * to the dispatcher.
 */
#include "setup/config/ConfigAccess.h"

#include "platform/lib/Globals.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Strings.h"
#include "platform/lib/VariableLib.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/SetupSmmHandlers.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/config/BrowserData.h"
#include "setup/config/CallbackDispatch.h"
#include "setup/config/ConfigString.h"
#include "setup/config/DeclaredVarstores.h"
#include "setup/config/FactoryData.h"
#include "setup/config/SecurityPolicy.h"
#include "setup/entry/SetupDriver.h"

namespace zk::setup {
namespace {

// The varstore a configuration string names, when a form set declares it.
EFI_STATUS ReadDeclaredHeader(const CHAR16* config, ConfigHeader* header) {
  const EFI_STATUS status = ParseConfigHeader(config, header);
  if (status == EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;  // longer than any declared name
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  return IsDeclaredVarstore(header->guid, header->name) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Both parts must match, because the same name under another GUID is a different variable.
bool IsName(const ConfigHeader& header, const EFI_GUID& guid, const CHAR16* name) {
  return CompareMem(&header.guid, &guid, sizeof(EFI_GUID)) == 0 && StrCmp(header.name, name) == 0;
}

// Shows the browser what the factory-data handler may have changed beside FactoryConfig.
void RefreshAfterFactoryConfig() {
  static constexpr const CHAR16* kRefreshed[] = {u"TpmOptions", u"ZkCpr"};
  for (const CHAR16* name : kRefreshed) {
    PoolPtr<UINT8> data;
    UINTN size = 0;
    // A variable that cannot be read leaves the browser's copy as it was.
    if (!EFI_ERROR(ReadVariable(name, gZkVendorVariableGuid, &data, &size))) {
      WriteBrowserData(gZkVendorVariableGuid, name, size, data.Get());
    }
  }
}

EFI_STATUS WriteVarstore(const ConfigHeader& header, UINT32 attributes, UINTN size, UINT8* data) {
  if (IsName(header, gZkFactoryVariableGuid, u"FactoryConfig")) {
    // The varstore bytes are taken as UTF-16 text, so the limit passed on is in characters: a
    // 10-byte variable allows at most 5.
    const EFI_STATUS status = SendFactoryDataRequest(FACTORY_DATA_WRITE_FACTORY_CONFIG,
                                                     reinterpret_cast<const CHAR16*>(data), size / sizeof(CHAR16));
    // Runs even when the request failed, and the request's own status is still what the caller
    // gets.
    RefreshAfterFactoryConfig();
    return status;
  }
  if (IsName(header, gZkFactoryVariableGuid, u"BuildId")) {
    return SendFactoryDataRequest(FACTORY_DATA_WRITE_BUILD_ID, reinterpret_cast<const CHAR16*>(data),
                                  size / sizeof(CHAR16));
  }
  return gRT->SetVariable(header.name, &header.guid, attributes, size, data);
}

EFI_STATUS Route(const CHAR16* configuration, CHAR16** progress) {
  ConfigHeader header;
  EFI_STATUS status = ReadDeclaredHeader(configuration, &header);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Tested before any variable access, so the browser sees a successful save and RouteConfig still
  // runs a pending policy commit.
  if (IsName(header, gZkFactoryVariableGuid, u"FactoryConfigFlags")) {
    return EFI_SUCCESS;  // read-only to setup, whatever the string holds
  }
  UINTN size = 0;
  UINT32 attributes = 0;
  // With a size of 0 and no buffer, an existing variable answers EFI_BUFFER_TOO_SMALL and reports
  // its size. Any other answer means there is nothing to update.
  status = gRT->GetVariable(header.name, &header.guid, &attributes, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;  // RouteConfig never creates variables
  }
  PoolPtr<UINT8> data = AllocatePoolAs<UINT8>(size);
  PoolPtr<UINT8> before = AllocatePoolAs<UINT8>(size);
  if (!data || !before) {
    return EFI_OUT_OF_RESOURCES;
  }
  // This read supplies the attributes that SetVariable gets back later. If the variable grew since
  // the size query, the read fails here and nothing is written.
  status = gRT->GetVariable(header.name, &header.guid, &attributes, &size, data.Get());
  if (EFI_ERROR(status)) {
    return status;
  }
  // ConfigToBlock edits data in place and leaves bytes the string does not mention alone, so a
  // copy of the old contents is needed to detect a change.
  CopyMem(before.Get(), data.Get(), size);
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gSetup.configRouting;
  if (routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  // ConfigToBlock overwrites its size argument, so it gets a copy; size must still be the
  // variable's full length for the comparison and the write below.
  UINTN blockSize = size;
  status = routing->ConfigToBlock(routing, configuration, data.Get(), &blockSize, progress);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Skipping equal contents spares a variable write, and also keeps the factory-data handler from
  // being called for nothing.
  if (CompareMem(before.Get(), data.Get(), size) == 0) {
    return EFI_SUCCESS;
  }
  return WriteVarstore(header, attributes, size, data.Get());
}

}  // namespace

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Request, CHAR16** Progress,
                                CHAR16** Results) {
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Request == nullptr) {
    return EFI_NOT_FOUND;  // a request for every varstore is not served
  }
  *Progress = const_cast<CHAR16*>(Request);
  ConfigHeader header;
  EFI_STATUS status = ReadDeclaredHeader(Request, &header);
  if (EFI_ERROR(status)) {
    return status;
  }
  PoolPtr<UINT8> data;
  UINTN size = 0;
  // The whole variable is loaded even for a request of a few bytes, since the offsets in Request
  // count from its start.
  status = ReadVariable(header.name, header.guid, &data, &size);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = gSetup.configRouting;
  if (routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  status = routing->BlockToConfig(routing, Request, data.Get(), size, Results, Progress);
  // Names are spelled in hex digits, so a varstore called OFFSET would not match here; the word
  // has to come from a request element.
  if (!EFI_ERROR(status) && StrStr(Request, u"OFFSET") == nullptr) {
    *Progress = const_cast<CHAR16*>(Request) + StrLen(Request);
  }
  return status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Configuration, CHAR16** Progress) {
  if (Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<CHAR16*>(Configuration);
  const EFI_STATUS status = Route(Configuration, Progress);
  // Any successful route qualifies, including one that found no change or named
  // FactoryConfigFlags. The flag is cleared after the commit, whose outcome is not reported, so
  // one password change leads to one attempt.
  if (status == EFI_SUCCESS && gPolicyPending != 0) {
    CommitSecurityPolicy(1);
    gPolicyPending = 0;
  }
  return status;
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  // Comes before the text-mode test, so registration is attempted even on a callback that is then
  // refused.
  RegisterQuestionHandlers();
  UINT8 textMode = 0;
  UINTN size = sizeof textMode;
  // The buffer holds one byte. A longer variable fails with EFI_BUFFER_TOO_SMALL and, like an
  // absent one, lets the callback through.
  if (!EFI_ERROR(gRT->GetVariable(u"ZK_IsTextModeUefiDriver", &gZkVendorVariableGuid, nullptr, &size, &textMode)) &&
      textMode != 0) {
    return EFI_UNSUPPORTED;
  }
  CallbackRequest request = {This, Action, QuestionId, Type, Value, ActionRequest};
  return DispatchCallback(&request);
}

}  // namespace zk::setup
