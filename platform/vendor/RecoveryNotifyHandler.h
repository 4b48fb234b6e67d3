// Messages to the SMM-side recovery handler, sent through EFI_SMM_COMMUNICATION_PROTOCOL.
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gRecoveryNotifyHandlerGuid = {
    0x67511BA8, 0x5A25, 0x4BBA, {0xAC, 0x59, 0xF0, 0x0F, 0xEB, 0x85, 0xDF, 0xFA}};

// Function codes.
inline constexpr UINT8 NotifyGetToken = 4;
inline constexpr UINT8 NotifyAuthorize = 5;
inline constexpr UINT8 NotifyStarted = 6;
inline constexpr UINT8 NotifyCancelled = 7;
inline constexpr UINT8 NotifyFinished = 8;

#define RECOVERY_TOKEN_SIZE 32u

// Zeroed before it is filled.
struct EFI_PACKED NotificationRecord {
  UINT8 RequestData[RECOVERY_TOKEN_SIZE];  // the request's 32 bytes; the token in a NotifyGetToken reply
  UINT8 RequestType;                       // low byte
  UINT32 SourceKind;                       // NotifyFinished only (4: none tried), else 0
  UINT8 ResetDemand;                       // 0 when sent; nonzero in a reply asks for a cold reset
  UINT8 MarkerAbsent;
};
static_assert(sizeof(NotificationRecord) == 39);
static_assert(EFI_OFFSET_OF(NotificationRecord, RequestType) == 32);
static_assert(EFI_OFFSET_OF(NotificationRecord, SourceKind) == 33);
static_assert(EFI_OFFSET_OF(NotificationRecord, ResetDemand) == 37);
static_assert(EFI_OFFSET_OF(NotificationRecord, MarkerAbsent) == 38);

// The whole communication buffer: an EFI_SMM_COMMUNICATE_HEADER with a 24-byte message.
struct EFI_PACKED RecoveryNotifyBuffer {
  EFI_GUID HeaderGuid;   // gRecoveryNotifyHandlerGuid
  UINT64 MessageLength;  // 24
  UINT64 DataAddress;    // physical address of the record copy, 0 without data; the handler may change it
  UINT32 DataLength;     // bytes; the handler writes the reply length here
  UINT8 FunctionCode;
  UINT8 Reserved[3];
  UINT64 Status;  // preset to EFI_NOT_FOUND; the handler writes its result here
};
static_assert(sizeof(RecoveryNotifyBuffer) == 48);
static_assert(EFI_OFFSET_OF(RecoveryNotifyBuffer, MessageLength) == 16);
static_assert(EFI_OFFSET_OF(RecoveryNotifyBuffer, DataAddress) == 24);
static_assert(EFI_OFFSET_OF(RecoveryNotifyBuffer, DataLength) == 32);
static_assert(EFI_OFFSET_OF(RecoveryNotifyBuffer, FunctionCode) == 36);
static_assert(EFI_OFFSET_OF(RecoveryNotifyBuffer, Status) == 40);
#define RECOVERY_NOTIFY_MESSAGE_LENGTH 24u
