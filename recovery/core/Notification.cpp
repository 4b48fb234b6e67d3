/*
 * Exchanges records with an SMM handler by way of region buffers. Send builds a record, passes it
 * to ExchangeNotification and acts on a reset demand in the reply, while FetchRequestToken takes
 * the token out of the reply. ExchangeNotification copies the record into the region, fills in the
 * message, calls Communicate and copies the reply back before the region buffers are released.
 */
#include "recovery/core/Notification.h"

#include "common/RegionBuffers.h"
#include "platform/lib/Memory.h"
#include "platform/lib/Pool.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "recovery/core/DriverState.h"
#include "recovery/ui/StringSets.h"

namespace zk::recovery {
namespace {

// Kept after the first successful lookup; a failed lookup leaves it null, so the next exchange
// tries again.
EFI_SMM_COMMUNICATION_PROTOCOL* gSmmCommunication = nullptr;

EFI_SMM_COMMUNICATION_PROTOCOL* SmmCommunication() {
  if (gSmmCommunication == nullptr) {
    void* interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, &interface))) {
      gSmmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(interface);
    }
  }
  return gSmmCommunication;
}

EFI_STATUS Send(UINT8 code, const void* data, UINT32 type, UINT32 sourceKind) {
  PoolPtr<NotificationRecord> record = AllocatePoolAs<NotificationRecord>(sizeof(NotificationRecord));
  if (!record) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Declared after record and therefore run before it is destroyed: the request data is cleared
  // while the pool buffer still exists, on each return from here on.
  ScopeGuard wipe([&record] { SecureZeroMem(record.Get(), sizeof(NotificationRecord)); });
  BuildNotificationRecord(record.Get(), data, type, sourceKind, gMarkerAbsent);
  UINTN length = sizeof(NotificationRecord);
  const EFI_STATUS status = ExchangeNotification(code, record.Get(), &length);
  // The demand counts only after a successful exchange, because only then has a reply been copied
  // over the record that was sent.
  if (!EFI_ERROR(status) && record->ResetDemand != 0) {
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  return status;
}

}  // namespace

void BuildNotificationRecord(NotificationRecord* record, const void* data, UINT32 type, UINT32 sourceKind,
                             UINT8 markerAbsent) {
  // Clears the fields that are not set below, ResetDemand among them, so that no stale pool bytes
  // are sent or read back as a demand.
  ZeroMem(record, sizeof(*record));
  if (data != nullptr) {
    CopyMem(record->RequestData, data, RECOVERY_TOKEN_SIZE);
  }
  record->RequestType = static_cast<UINT8>(type);
  WriteLe32(&record->SourceKind, sourceKind);
  record->MarkerAbsent = markerAbsent;
}

EFI_STATUS TokenFromReply(const NotificationRecord& reply, UINTN replyLength, UINT8* token) {
  if (replyLength != sizeof(NotificationRecord)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyMem(token, reply.RequestData, RECOVERY_TOKEN_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS ExchangeNotification(UINT8 code, void* record, UINTN* length) {
  if (record != nullptr ? (length == nullptr || *length == 0) : length != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The driver's owner tag is its UI package-list GUID.
  const UINT64 owner = common::RegionOwnerTag(kRecoveryUiStringsGuid);
  // Set up before the first buffer is taken, so a failed second take also gives the first one
  // back. It runs after the reply has been copied out at the end.
  ScopeGuard release([owner] { common::ReleaseRegionBuffers(owner); });

  void* communication = nullptr;
  EFI_STATUS status = common::TakeRegionBuffer(owner, sizeof(RecoveryNotifyBuffer), &communication);
  if (EFI_ERROR(status)) {
    return status;
  }
  void* copy = nullptr;
  if (record != nullptr) {
    status = common::TakeRegionBuffer(owner, *length, &copy);
    if (EFI_ERROR(status)) {
      return status;
    }
    // DataAddress is set to this region copy and not to the caller's record, which is why a reply
    // has to be copied back explicitly.
    CopyMem(copy, record, *length);
  }

  auto* buffer = static_cast<RecoveryNotifyBuffer*>(communication);
  CopyMem(&buffer->HeaderGuid, &gRecoveryNotifyHandlerGuid, sizeof(EFI_GUID));
  buffer->MessageLength = RECOVERY_NOTIFY_MESSAGE_LENGTH;
  buffer->DataAddress = reinterpret_cast<UINTN>(copy);
  buffer->DataLength = record != nullptr ? static_cast<UINT32>(*length) : 0;
  buffer->FunctionCode = code;
  buffer->Status = EFI_NOT_FOUND;

  // Communicate's own result is not used: without a handler the status stays EFI_NOT_FOUND.
  if (EFI_SMM_COMMUNICATION_PROTOCOL* smm = SmmCommunication(); smm != nullptr) {
    UINTN size = sizeof(RecoveryNotifyBuffer);
    smm->Communicate(smm, buffer, &size);
  }

  status = buffer->Status;
  if (length != nullptr) {
    const UINTN reply = buffer->DataLength;
    if (!EFI_ERROR(status)) {
      const void* from = reinterpret_cast<const void*>(static_cast<UINTN>(buffer->DataAddress));
      if (from != nullptr) {
        // With *length 32 and a reply of 40, 32 bytes are copied and *length becomes 40. The
        // caller can tell from the larger value that the reply was cut, and TokenFromReply rejects
        // such a length.
        CopyMem(record, from, Min(*length, reply));
      }
      *length = reply;
    } else if (status == EFI_BUFFER_TOO_SMALL) {
      *length = reply;
    }
  }
  return status;
}

EFI_STATUS SendNotification(UINT8 code, const void* data, UINT32 type) { return Send(code, data, type, 0); }

EFI_STATUS SendFinishedNotification(const void* data, UINT32 type, UINT32 sourceKind) {
  return Send(NotifyFinished, data, type, sourceKind);
}

// gRequestToken changes only when the exchange succeeds and the reply has the size of one record;
// after any failure it keeps its earlier value.
EFI_STATUS FetchRequestToken() {
  PoolPtr<NotificationRecord> record = AllocatePoolAs<NotificationRecord>(sizeof(NotificationRecord));
  if (!record) {
    return EFI_OUT_OF_RESOURCES;
  }
  ScopeGuard wipe([&record] { SecureZeroMem(record.Get(), sizeof(NotificationRecord)); });
  UINTN length = sizeof(NotificationRecord);
  EFI_STATUS status = ExchangeNotification(NotifyGetToken, record.Get(), &length);
  if (!EFI_ERROR(status)) {
    status = TokenFromReply(*record, length, gRequestToken);
  }
  return status;
}

}  // namespace zk::recovery
