// The notification channel to the SMM recovery handler: the exchange of one record through the
// SMM communication region, notifications with their reset demand, and the token fetch.
#pragma once

#include "platform/uefi/Base.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryNotifyHandler.h"

namespace zk::recovery {

// Source kind sent in NotifyFinished when no source was tried.
inline constexpr UINT32 kNoSourceKind = 4;

// Fills a zeroed record: data (32 bytes, or zero when null), the low byte of type, the source
// kind and the marker-absent flag.
void BuildNotificationRecord(NotificationRecord* record, const void* data, UINT32 type, UINT32 sourceKind,
                             UINT8 markerAbsent);

// The token of a NotifyGetToken reply: EFI_BAD_BUFFER_SIZE unless the reply is exactly one
// record long; token is left untouched then.
EFI_STATUS TokenFromReply(const NotificationRecord& reply, UINTN replyLength, UINT8* token);

// Sends code with an optional record. A record needs a length pointer designating a nonzero
// length; no record needs no length pointer (else EFI_INVALID_PARAMETER). Returns the status
// the handler wrote (EFI_NOT_FOUND when nobody answered). On success the reply is copied back,
// cut to the record's length, and *length receives the reply length; on EFI_BUFFER_TOO_SMALL
// only the length is stored.
EFI_STATUS ExchangeNotification(UINT8 code, void* record, UINTN* length);

// Builds a record from data (32 bytes or null) and type and exchanges it; a successful reply
// with a reset demand resets the machine cold. Used with NotifyAuthorize, NotifyStarted and
// NotifyCancelled.
EFI_STATUS SendNotification(UINT8 code, const void* data, UINT32 type);
// NotifyFinished: the same with the kind of the source that was tried last.
EFI_STATUS SendFinishedNotification(const void* data, UINT32 type, UINT32 sourceKind);

// Asks the handler for the request token and keeps it in gRequestToken.
EFI_STATUS FetchRequestToken();

}  // namespace zk::recovery
