/*
 * Plays the SMM side of the recovery notifications: settings are read into members, installing
 * draws the 32-byte token and attaches a handler under the recovery GUID, and each message then
 * runs through one function that checks, decodes, answers and records it. Configure has to come
 * before Install, since it seeds the generator the token is drawn from. The answer goes back in
 * place, through the status and length of the message buffer and, for some successful calls,
 * through the record it points to.
 */
#include "emulator/vendor/RecoveryNotifyHandler.h"

#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/core/Settings.h"
#include "emulator/vendor/SmmCommunication.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/RecoveryNotifyHandler.h"

namespace zkemu {
namespace {

constexpr const char* kName = "recovery-notify-handler";

// Pairs the settings' spelling of a message with its code. ReadCode and the status loop of
// Configure both look names up here, while the CheckKeys call for status holds its own list, which
// has to be kept in step.
const std::map<std::string, uint8_t>& Codes() {
  static const std::map<std::string, uint8_t> codes = {{"get-token", NotifyGetToken},
                                                       {"authorize", NotifyAuthorize},
                                                       {"started", NotifyStarted},
                                                       {"cancelled", NotifyCancelled},
                                                       {"finished", NotifyFinished}};
  return codes;
}

uint8_t ReadCode(const YAML::Node& node) {
  const std::string name = ReadString(node);
  auto it = Codes().find(name);
  // FailAt must not come back here, since the return below would then read the end iterator.
  if (it == Codes().end()) {
    FailAt(node, "unknown notification \"" + name + "\"");
  }
  return it->second;
}

std::string CodeName(uint8_t code) {
  static const char* const kNames[] = {"NotifyGetToken", "NotifyAuthorize", "NotifyStarted", "NotifyCancelled",
                                       "NotifyFinished"};
  // The subtraction gives the right name only while the codes run without a gap from
  // NotifyGetToken to NotifyFinished, in the order of kNames. A code outside that range is shown
  // by its number.
  return code >= NotifyGetToken && code <= NotifyFinished ? kNames[code - NotifyGetToken]
                                                          : "code " + std::to_string(code);
}

}  // namespace

void RecoveryNotifyHandlerService::Configure(const YAML::Node& s) {
  CheckKeys(s, {"seed", "token-reply-length", "status", "reset-demand", "authorize-types", "require-token"}, kName);
  if (!s || s.IsNull()) {
    return;
  }
  // The seed fixes the sequence of tokens. Install draws on from where the generator stands, so a
  // second Install without a new Configure gets a different token.
  generator_.seed(UintOr(s, "seed", 1));
  replyLength_ = static_cast<uint32_t>(UintOr(s, "token-reply-length", replyLength_, 4096));
  if (const YAML::Node status = s["status"]) {
    CheckKeys(status, {"get-token", "authorize", "started", "cancelled", "finished"}, "status");
    for (const auto& [name, code] : Codes()) {
      if (status[name]) {
        status_[code] = ReadStatus(status[name]);
      }
    }
  }
  if (const YAML::Node list = s["authorize-types"]) {
    RequireSequence(list, "authorize-types");
    for (const YAML::Node& item : list) {
      authorizeTypes_.insert(static_cast<uint8_t>(ReadUint(item, 255)));
    }
  }
  requireToken_ = BoolOr(s, "require-token", false);
  if (const YAML::Node list = s["reset-demand"]) {
    RequireSequence(list, "reset-demand");
    for (const YAML::Node& item : list) {
      resetDemand_.insert(ReadCode(item));
    }
  }
}

void RecoveryNotifyHandlerService::Install(Machine& machine) {
  machine_ = &machine;
  NameVendorGuids(machine);
  // Four draws of 8 bytes fill the 32-byte token, each copied in the host's byte order.
  for (size_t i = 0; i < token_.size(); i += 8) {
    const uint64_t value = generator_();
    std::memcpy(token_.data() + i, &value, 8);
  }
  SmmCommunication::Attach(machine, gRecoveryNotifyHandlerGuid,
                           [this](uint8_t* message, size_t length) { Handle(message, length); });
}

void RecoveryNotifyHandlerService::Handle(uint8_t* message, size_t length) {
  Machine& machine = *machine_;
  // The message starts at DataAddress, so stepping back by that field's offset gives a pointer
  // through which the fields can be used by name.
  auto* buffer = reinterpret_cast<RecoveryNotifyBuffer*>(message - offsetof(RecoveryNotifyBuffer, DataAddress));
  if (length != RECOVERY_NOTIFY_MESSAGE_LENGTH) {
    machine.Fault("recovery notification: message length " + std::to_string(length) + ", expected 24");
    return;
  }
  const uint8_t code = buffer->FunctionCode;
  auto* record = reinterpret_cast<NotificationRecord*>(static_cast<uintptr_t>(buffer->DataAddress));
  // Read once, before any reply: DataLength may be overwritten with the reply length, while the
  // checks and copies below need the length that was sent.
  const uint32_t dataLength = buffer->DataLength;
  std::map<std::string, std::string> fields = {{"code", std::to_string(code)}, {"length", std::to_string(dataLength)}};
  if (record != nullptr && !SmmCommunication::InRegion(machine, buffer->DataAddress, dataLength)) {
    machine.Fault("recovery notification: record outside the SMM communication region");
    return;
  }
  if (record != nullptr && dataLength >= sizeof(NotificationRecord)) {
    static const uint8_t kZero[32] = {};
    const bool isToken = std::memcmp(record->RequestData, token_.data(), 32) == 0;
    const bool isZero = std::memcmp(record->RequestData, kZero, 32) == 0;
    uint32_t kind = 0;
    // The kind starts at the odd offset 33, so it is copied out instead of being read through a
    // uint32_t pointer.
    std::memcpy(&kind, reinterpret_cast<uint8_t*>(record) + 33, 4);
    fields["data"] = isToken ? "token" : isZero ? "zero" : "other";
    fields["type"] = std::to_string(record->RequestType);
    fields["source-kind"] = std::to_string(kind);
    fields["marker-absent"] = std::to_string(record->MarkerAbsent);
    fields["reset-demand-sent"] = std::to_string(record->ResetDemand);
  }

  EFI_STATUS status = EFI_SUCCESS;
  // A configured status comes first and skips the type and token checks: with authorize set to
  // success, even a type missing from authorize-types is accepted.
  if (auto it = status_.find(code); it != status_.end()) {
    status = it->second;
  } else if (code < NotifyGetToken || code > NotifyFinished) {
    status = EFI_UNSUPPORTED;
  } else if (code == NotifyAuthorize) {
    const bool complete = record != nullptr && dataLength >= sizeof(NotificationRecord);
    // With authorize-types [1, 3], type 2 is refused, and so is a record too short to be read.
    // With an empty list and no token required, even a null record passes.
    const bool typeAllowed = authorizeTypes_.empty() || (complete && authorizeTypes_.count(record->RequestType) != 0);
    const bool tokenOk = !requireToken_ || (complete && fields["data"] == "token");
    if (!typeAllowed || !tokenOk) {
      status = EFI_ACCESS_DENIED;
      fields["refused"] = !typeAllowed ? "type" : "token";
    }
  }
  // A token reply that does not fit says how long it would be.
  if (status == EFI_BUFFER_TOO_SMALL && code == NotifyGetToken) {
    buffer->DataLength = replyLength_;
  }
  if (!EFI_ERROR(status) && record != nullptr) {
    if (code == NotifyGetToken) {
      // The copy is bounded by the length the caller sent: 16 gets the first 16 token bytes, 100
      // gets all 32.
      std::memcpy(record->RequestData, token_.data(), std::min<size_t>(32, dataLength));
      buffer->DataLength = replyLength_;
    } else if (dataLength > offsetof(NotificationRecord, ResetDemand) && resetDemand_.count(code) != 0) {
      record->ResetDemand = 1;
      fields["reset-demand"] = "1";
    }
  }
  buffer->Status = status;
  fields["status"] = StatusText(status);
  RecordCall(machine, kName, CodeName(code), fields, StatusText(status));
}

ZKEMU_REGISTER_SERVICE("recovery-notify-handler", RecoveryNotifyHandlerService);

}  // namespace zkemu
