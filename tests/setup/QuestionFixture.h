// A booted SetupFormsDxe with the callback dispatcher and the form browser: the questions are
// asked through a form set's Config Access Callback, as the browser asks them, and what they
// did is read from the trace, the browser's copies, the variables and CMOS.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/browser/FormBrowser.h"
#include "emulator/hii/HiiDatabase.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "platform/uefi/protocol/HiiConfigAccess.h"
#include "platform/vendor/CallbackDispatchProtocol.h"
#include "platform/vendor/VendorGuids.h"
#include "setup/forms/FormSets.h"

namespace zk::setup::testing {

using Bytes = std::vector<uint8_t>;
inline constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// What one question did.
struct Answer {
  EFI_STATUS status = EFI_SUCCESS;
  bool reset = false;  // the handler restarted the machine
};

class QuestionFixture : public zkemu::testing::BootFixture {
 public:
  QuestionFixture() {
    plan.drivers = {"SetupFormsDxe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    AddService("callback-dispatch");
    AddService("form-browser");
  }
  using BootFixture::AddService;
  using BootFixture::SetVariable;

  zkemu::FormBrowserService& Browser() { return *FindService<zkemu::FormBrowserService>("form-browser"); }

  // The form set that holds a question of this driver, by the first digit of its id.
  static const EFI_GUID& FormSetOf(EFI_QUESTION_ID id) {
    switch (id >> 12) {
      case 0x2:
        return id == 0x2000 || id == 0x2005 ? gMainFormSetGuid : gSecurityFormSetGuid;
      case 0x3:
        return id == 0x302D ? gMainFormSetGuid : gAdvancedFormSetGuid;
      case 0xF:
        return gUefiDriversFormSetGuid;
      default:
        return gMainFormSetGuid;
    }
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessOf(const EFI_GUID& formSet) {
    auto* hii = FindService<zkemu::HiiDatabaseService>("hii");
    for (const auto& list : hii->Lists()) {
      for (const auto& set : list->formSets) {
        if (std::memcmp(&set.guid, &formSet, sizeof formSet) == 0) {
          void* access = nullptr;
          EXPECT_EQ(BS()->HandleProtocol(list->driverHandle, &gEfiHiiConfigAccessProtocolGuid, &access), EFI_SUCCESS);
          return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
        }
      }
    }
    ADD_FAILURE() << "no such form set";
    return nullptr;
  }

  // Opens the question's form set in the browser (once) and asks the question.
  Answer Ask(EFI_QUESTION_ID id, EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_CHANGED, bool open = true) {
    if (open && !sessionOpen_) {
      sessionOpen_ = Browser().OpenSession(FormSetOf(id));
      EXPECT_TRUE(sessionOpen_);
    }
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = AccessOf(FormSetOf(id));
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Answer answer;
    const int64_t pool = PoolBalance();
    try {
      answer.status = access->Callback(access, action, id, EFI_IFR_TYPE_ACTION, &value, &request);
    } catch (const zkemu::BootEnded& ended) {
      answer.reset = ended.isReset && ended.type == EfiResetCold;
      machine.SettleAfterBootEnded();
    }
    // A question gives back all the pool it took, whatever became of it.
    if (!answer.reset) {
      EXPECT_EQ(PoolBalance(), pool) << "question 0x" << std::hex << id;
    }
    return answer;
  }

  // The handler this driver registered for a question, as the dispatcher hands it out.
  QuestionHandler HandlerOf(EFI_QUESTION_ID id) {
    void* found = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gCallbackDispatchProtocolGuid, nullptr, &found), EFI_SUCCESS);
    auto* dispatch = static_cast<CallbackDispatchProtocol*>(found);
    QuestionHandler handler = nullptr;
    EFI_STATUS status = EFI_VOLUME_FULL;
    for (int i = 0; i < 8 && status == EFI_VOLUME_FULL; ++i) {
      status = dispatch->NextHandler(id, &handler);
    }
    return handler;
  }

  const zkemu::VarstoreCopy* Copy(const EFI_GUID& guid, const std::u16string& name) {
    return Browser().Copy(guid, name);
  }
  // What the user changed in the browser before the question was asked.
  void SetCopy(const EFI_GUID& guid, const std::u16string& name, size_t offset, const Bytes& bytes) {
    auto* copy = const_cast<zkemu::VarstoreCopy*>(Copy(guid, name));
    ASSERT_NE(copy, nullptr);
    ASSERT_LE(offset + bytes.size(), copy->bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // Calls of a service by operation, in order.
  std::vector<std::string> Operations(const std::string& service) const {
    std::vector<std::string> out;
    for (const auto& e : Calls(service)) {
      out.push_back(e.fields.at("operation"));
    }
    return out;
  }
  // The dialogs shown, as "title|lines" of each box in order.
  std::vector<zkemu::TraceEvent> Dialogs() const { return Events(zkemu::TraceKind::Dialog); }

  static Bytes Ucs2(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
  }

 private:
  bool sessionOpen_ = false;
};

}  // namespace zk::setup::testing
