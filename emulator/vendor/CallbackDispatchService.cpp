// callback-dispatch: the firmware's setup callback dispatcher (CallbackDispatchProtocol).
// Drivers register question handlers by id; NextHandler hands them out in registration order,
// EFI_VOLUME_FULL while more follow and EFI_SUCCESS with the last, then starts over for the next
// callback. The handlers of the other firmware drivers are scenario data, registered before
// any driver starts:
//
//   services:
//     callback-dispatch:
//       handlers:                       other drivers' handlers, in registration order
//         - {question: 0x3010, status: success}
//         - {question: 0x3010, status: EFI_DEVICE_ERROR}
//       always-more: true               a faulty dispatcher: NextHandler never says "last"
//
// Registrations and the other drivers' handler runs are recorded (kind "call").
#include <array>
#include <map>
#include <vector>

#include "emulator/core/Machine.h"
#include "emulator/core/Service.h"
#include "emulator/core/Settings.h"
#include "emulator/core/StatusText.h"
#include "emulator/vendor/VendorSupport.h"
#include "platform/uefi/Status.h"
#include "platform/vendor/CallbackDispatchProtocol.h"

namespace zkemu {
namespace {

// Keeps a list of question handlers per question id and feeds it to the firmware's callback loop
// one handler at a time. Configure reads the scenario's handlers into foreign_, and Install turns
// them into function pointers at the head of the lists before it publishes the table. Drivers then
// append through RegisterHandler, and NextHandler walks a list with a cursor kept per question.
// The table's functions carry no object pointer, so they reach the service through the static
// active_, which Install sets and the destructor clears.
constexpr const char* kName = "callback-dispatch";
// Also the number of ForeignHandler instances compiled in, so Install can index the trampolines by
// position. The error text in Configure spells out 16 and must change with it.
constexpr size_t kMaxForeignHandlers = 16;

// The longest result is "0x" with 16 digits and a terminator, 19 bytes, so 24 are enough.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

class CallbackDispatchService : public Service {
 public:
  void Configure(const YAML::Node& s) override {
    CheckKeys(s, {"handlers", "always-more"}, kName);
    alwaysMore_ = BoolOr(s, "always-more", false);
    if (!s || !s["handlers"]) {
      return;
    }
    RequireSequence(s["handlers"], "handlers");
    for (const YAML::Node& h : s["handlers"]) {
      CheckKeys(h, {"question", "status"}, "a handler");
      // Tested before the push: the sixteenth handler is still accepted and the seventeenth is
      // refused.
      if (foreign_.size() == kMaxForeignHandlers) {
        FailAt(h, "at most 16 handlers");
      }
      if (!h["question"]) {
        FailAt(h, "a handler needs its question");
      }
      foreign_.push_back({static_cast<EFI_QUESTION_ID>(ReadUint(h["question"], 0xFFFF)), StatusOr(h, "status", EFI_SUCCESS)});
    }
  }

  void Install(Machine& machine) override {
    machine_ = &machine;
    active_ = this;
    // Both maps are emptied so that a repeated Install starts from the scenario's handlers alone,
    // with no half-finished walk left over.
    handlers_.clear();
    cursors_.clear();
    for (size_t i = 0; i < foreign_.size(); ++i) {
      // Position i in foreign_ is paired with trampoline i, which looks up the same index when it
      // runs.
      handlers_[foreign_[i].question].push_back(ForeignTrampolines()[i]);
    }
    table_ = {RegisterHandler, nullptr, NextHandler};
    EFI_HANDLE handle = nullptr;
    machine.InstallProtocol(&handle, gCallbackDispatchProtocolGuid, &table_);
  }

 private:
  struct Foreign {
    EFI_QUESTION_ID question;
    EFI_STATUS status;
  };

  static EFI_STATUS EFIAPI RegisterHandler(UINTN question, QuestionHandler handler) {
    CallbackDispatchService* self = active_;
    if (self == nullptr) {
      return EFI_NOT_READY;
    }
    // The id arrives as a UINTN but the map key has 16 bits: without the range test 0x13010 would
    // be filed under 0x3010.
    if (handler == nullptr || question > 0xFFFF) {
      self->machine_->Fault(std::string(kName) + ": RegisterHandler with " +
                            (handler == nullptr ? "no handler" : "question id " + Hex(question)));
      return EFI_INVALID_PARAMETER;
    }
    self->handlers_[static_cast<EFI_QUESTION_ID>(question)].push_back(handler);
    RecordCall(*self->machine_, kName, "RegisterHandler", {{"question", Hex(question)}});
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI NextHandler(UINT16 question, QuestionHandler* handler) {
    CallbackDispatchService* self = active_;
    if (self == nullptr || handler == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto it = self->handlers_.find(question);
    if (it == self->handlers_.end() || it->second.empty()) {
      *handler = nullptr;
      return EFI_NOT_FOUND;
    }
    // A question's first use creates its cursor at 0.
    size_t& cursor = self->cursors_[question];
    *handler = it->second[cursor++ % it->second.size()];
    // The cursor has already moved on here. With two handlers the first call leaves it at 1 and
    // returns EFI_VOLUME_FULL, the second leaves it at 2 and returns EFI_SUCCESS. With always-more
    // it keeps growing, and the modulo above hands out the first handler again on the third call.
    if (self->alwaysMore_ || cursor < it->second.size()) {
      return EFI_VOLUME_FULL;
    }
    cursor = 0;
    return EFI_SUCCESS;
  }

  template <size_t N>
  static EFI_STATUS EFIAPI ForeignHandler(CallbackRequest* request) {
    CallbackDispatchService* self = active_;
    if (self == nullptr || N >= self->foreign_.size() || request == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A handler receives just the request, so its place in foreign_ has to be part of its type: N
    // is that place.
    const Foreign& f = self->foreign_[N];
    RecordCall(*self->machine_, kName, "handler",
               {{"handler", std::to_string(N)},
                {"question", Hex(request->QuestionId)},
                {"action", Hex(request->Action)},
                {"status", StatusText(f.status)}},
               StatusText(f.status));
    return f.status;
  }
  template <size_t... I>
  static std::array<QuestionHandler, sizeof...(I)> MakeTrampolines(std::index_sequence<I...>) {
    return {&ForeignHandler<I>...};
  }
  static const std::array<QuestionHandler, kMaxForeignHandlers>& ForeignTrampolines() {
    // Built once, on first use, with one instance for each index from 0 to 15.
    static const auto trampolines = MakeTrampolines(std::make_index_sequence<kMaxForeignHandlers>());
    return trampolines;
  }

  static inline CallbackDispatchService* active_ = nullptr;
  Machine* machine_ = nullptr;
  CallbackDispatchProtocol table_{};
  std::vector<Foreign> foreign_;
  bool alwaysMore_ = false;
  std::map<EFI_QUESTION_ID, std::vector<QuestionHandler>> handlers_;
  std::map<EFI_QUESTION_ID, size_t> cursors_;

 public:
  ~CallbackDispatchService() override {
    // A newer service may have taken over active_ by now, and its pointer must stay.
    if (active_ == this) {
      active_ = nullptr;
    }
  }
};

}  // namespace

ZKEMU_REGISTER_SERVICE("callback-dispatch", CallbackDispatchService);

}  // namespace zkemu
