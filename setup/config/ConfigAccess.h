// EFI_HII_CONFIG_ACCESS_PROTOCOL of the four form sets: one set of functions for all of them.
// Each varstore is the UEFI variable of its name under its GUID; only the varstores the form
// sets declare are served, so the browser's strings reach no other variable.
#pragma once

#include "platform/uefi/protocol/HiiConfigAccess.h"

namespace zk::setup {

// The variable behind Request's header, as BlockToConfig renders the elements Request asks for
// (a request without elements asks for the whole varstore; Progress then ends at its NUL).
//   EFI_INVALID_PARAMETER  Progress or Results null, or a malformed header (Progress = Request)
//   EFI_NOT_FOUND          Request null; a varstore no form set declares, or whose variable
//                          does not exist (Progress = Request)
//   other                  GetVariable's and BlockToConfig's
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request, CHAR16** Progress,
                                CHAR16** Results);

// Stores the elements of Configuration into the existing variable behind its header, keeping
// the variable's attributes; FactoryConfig and BuildId go through the factory-data handler,
// FactoryConfigFlags is never written. Unchanged bytes write nothing. A pending
// security-policy commit runs after any successful route.
//   EFI_INVALID_PARAMETER  Configuration or Progress null, or a malformed header
//   EFI_NOT_FOUND          an undeclared varstore, or its variable does not exist
//   EFI_OUT_OF_RESOURCES   no buffer for the variable
//   other                  ConfigToBlock's, SetVariable's, the factory-data handler's
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                              CHAR16** Progress);

// Hands the question to the callback dispatcher (CallbackDispatch.h).
//   EFI_UNSUPPORTED  the text-mode flag ZK_IsTextModeUefiDriver (one byte) is set: no handler runs
//   other            DispatchCallback's
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest);

}  // namespace zk::setup
