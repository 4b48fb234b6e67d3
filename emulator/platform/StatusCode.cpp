// The Status Code Runtime protocol: every report goes to the trace with its type, severity,
// value, instance and the caller's GUID decoded. Extended data is recorded by kind and size
// only (a failed variable write carries the variable's data, which may be a secret).
#include "platform/uefi/pi/StatusCode.h"

#include <cstdio>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"

namespace zkemu {
namespace {

class StatusCodePart;
// The protocol's function takes no context argument, so the static Report finds its object through
// this pointer. Install sets it, the last installed object wins, and it is null when no part is
// active.
StatusCodePart* gActive = nullptr;

// Ten characters and a terminator fit the 16-byte buffer; the fixed width keeps leading zeros, so
// 5 becomes 0x00000005.
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Builds the name from two independent bit fields, the kind in the low bits and the severity in
// the high ones. For example, 0x80000002 splits into kind 2 and severity 0x80000000 and reads
// "error (major)". Bits outside both masks don't show here, but Record keeps the raw value in its
// "type" field.
std::string TypeName(EFI_STATUS_CODE_TYPE type) {
  std::string name;
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      name = "progress";
      break;
    case EFI_ERROR_CODE:
      name = "error";
      break;
    case EFI_DEBUG_CODE:
      name = "debug";
      break;
    default:
      name = "type " + std::to_string(type & EFI_STATUS_CODE_TYPE_MASK);
  }
  switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
    // No severity bits, as is usual for progress and debug codes, leaves the kind without a
    // suffix.
    case 0:
      break;
    case EFI_ERROR_MINOR:
      name += " (minor)";
      break;
    case EFI_ERROR_MAJOR:
      name += " (major)";
      break;
    case EFI_ERROR_UNRECOVERED:
      name += " (unrecovered)";
      break;
    case EFI_ERROR_UNCONTAINED:
      name += " (uncontained)";
      break;
    default:
      name += " (severity " + Hex32(type & EFI_STATUS_CODE_SEVERITY_MASK) + ")";
  }
  return name;
}

class StatusCodePart : public Service {
 public:
  // The machine is given the address of a member, so this object has to outlive any use of the
  // protocol. The null handle asks for a new one.
  void Install(Machine& machine) override {
    machine_ = &machine;
    gActive = this;
    protocol_.ReportStatusCode = Report;
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gEfiStatusCodeRuntimeProtocolGuid, &protocol_);
  }
  // Clears the pointer only if it still names this object; destroying an older part must not
  // disconnect one installed after it.
  ~StatusCodePart() override {
    if (gActive == this)
      gActive = nullptr;
  }

  EFI_STATUS Record(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* caller,
                    const EFI_STATUS_CODE_DATA* data) {
    std::string callerText = caller != nullptr ? "{" + FormatGuid(*caller) + "}" : "none";
    if (caller != nullptr) {
      // A lookup that yields just the formatted GUID adds nothing, so the caller is then shown
      // once, in braces, instead of twice.
      const std::string name = machine_->GuidName(*caller);
      if (name != FormatGuid(*caller))
        callerText = name + " " + callerText;
    }
    std::map<std::string, std::string> fields = {{"type", Hex32(type)},
                                                 {"type-name", TypeName(type)},
                                                 {"value", Hex32(value)},
                                                 {"instance", std::to_string(instance)},
                                                 {"caller", callerText}};
    std::string summary =
        TypeName(type) + " " + Hex32(value) + " instance " + std::to_string(instance) + " from " + callerText;
    if (data != nullptr) {
      // HeaderSize has to cover at least the fixed header, which holds the Type and Size read
      // below; a larger value is accepted.
      if (data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
        machine_->Fault("ReportStatusCode with extended data whose header size is " + std::to_string(data->HeaderSize));
      }
      fields["data-type"] = "{" + FormatGuid(data->Type) + "}";
      fields["data-size"] = std::to_string(data->Size);
      summary += ", " + std::to_string(data->Size) + " bytes of data {" + FormatGuid(data->Type) + "}";
    }
    machine_->trace().Record({0, 0, 0, TraceKind::StatusCode, "status-code", summary, std::move(fields)});
    return EFI_SUCCESS;
  }

 private:
  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                  const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
    // A report made before Install or after the part is destroyed gets a device error instead of
    // reaching a null object.
    return gActive != nullptr && gActive->machine_ != nullptr ? gActive->Record(type, value, instance, caller, data)
                                                              : EFI_DEVICE_ERROR;
  }

  Machine* machine_ = nullptr;
  EFI_STATUS_CODE_PROTOCOL protocol_{};
};

}  // namespace

ZKEMU_REGISTER_SERVICE("status-code", StatusCodePart);

}  // namespace zkemu
