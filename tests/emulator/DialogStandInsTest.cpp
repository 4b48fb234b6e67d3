// The display stand-ins under allocation failure: every pool they hand to a driver may be
// missing, and then the call fails with EFI_OUT_OF_RESOURCES, hands out nothing and leaves the
// pool as it was, instead of writing through a null pointer; and the levels they may be called at.
#include <gtest/gtest.h>

#include <functional>

#include "emulator/testing/BootFixture.h"
#include "platform/vendor/DialogServiceProtocol.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"

namespace zkemu {
namespace {

class DialogStandIns : public testing::BootFixture {
 protected:
  void SetUp() override {
    AddService("dialog", "{answers: [{text: abc}, {text: abc}, {text: abc}, {text: abc}]}");
    AddService("download-status");
    AddService("confirmation-prompt");
    plan.drivers = {DriverDirectory() + "/test/ProbeDriver.so"};
    Boot();
  }
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<T*>(interface);
  }
  // Fails the first, second... allocation of call until it succeeds; returns how many failed.
  // call gets the text it must free on success.
  int FailEachAllocation(const std::function<EFI_STATUS(CHAR16**)>& call) {
    for (int nth = 1; nth < 10; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
      machine.FailAllocation(nth);
      CHAR16* text = reinterpret_cast<CHAR16*>(1);
      const int64_t before = PoolBalance();
      const EFI_STATUS status = call(&text);
      machine.FailAllocation(0);
      if (status == EFI_SUCCESS) {
        EXPECT_NE(text, nullptr);
        EXPECT_EQ(BS()->FreePool(text), EFI_SUCCESS);
        EXPECT_EQ(PoolBalance(), before);
        return nth - 1;
      }
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(PoolBalance(), before) << "nothing stays allocated";
      EXPECT_TRUE(text == nullptr || text == reinterpret_cast<CHAR16*>(1)) << "no text is handed out";
    }
    ADD_FAILURE() << "the call never succeeded";
    return -1;
  }
};

TEST_F(DialogStandIns, EditStringFailsWithoutPoolForTheText) {
  auto* dialog = Locate<DialogServiceProtocol>(gDialogServiceProtocolGuid);
  ASSERT_NE(dialog, nullptr);
  DialogLineRecord line{DIALOG_LINE_TEXT, 0, u"User name:"};
  DialogLineRecord* lines[] = {&line, nullptr};
  EXPECT_EQ(FailEachAllocation([&](CHAR16** text) {
              UINTN length = 0;
              return dialog->EditString(u"Name", lines, 8, text, &length);
            }),
            1);
  const auto calls = Calls("dialog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields.at("status"), "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ(calls[1].fields.at("status"), "EFI_SUCCESS");
}

TEST_F(DialogStandIns, GetStatusTextFailsWithoutPoolForTheText) {
  auto* download = Locate<RecoveryDownloadProtocol>(gRecoveryDownloadProtocolGuid);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(FailEachAllocation([&](CHAR16** text) {
              return download->GetStatusText(DOWNLOAD_STATUS_FAMILY | 7, text);
            }),
            1);
}

// A box that waits reads keys with WaitForEvent and counts down on a timer, which firmware does
// only at TPL_APPLICATION; a progress screen only draws and may come from TPL_CALLBACK.
TEST_F(DialogStandIns, WaitingBoxesAreFaultsAboveTplApplication) {
  auto* dialog = Locate<DialogServiceProtocol>(gDialogServiceProtocolGuid);
  auto* prompt = Locate<ConfirmationPromptProtocol>(gConfirmationPromptProtocolGuid);
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(prompt, nullptr);
  DialogLineRecord line{DIALOG_LINE_TEXT, 0, u"Line"};
  DialogLineRecord* lines[] = {&line, nullptr};
  DialogButtonRecord button{u"Ok", 0};
  DialogButtonRecord* buttons[] = {&button, nullptr};
  DialogProgressRecord bar{};
  bar.Percent = 50;
  bar.Text = u"50%";
  DialogProgressRecord* progress[] = {&bar, nullptr};
  const CHAR16* texts[] = {u"Line"};
  struct Row {
    const char* name;
    std::function<EFI_STATUS()> call;
    bool waits;
  } rows[] = {
      {"ShowMessage",
       [&] {
         UINT64 selected = 0;
         return dialog->ShowMessage(u"T", 0, lines, buttons, 0, 1, 0, 0, &selected, 1, 5, 1);
       },
       true},
      {"ShowChoice",
       [&] {
         UINT64 selected = 0;
         return dialog->ShowChoice(u"T", 0, lines, buttons, 0, 0, 1, 0, &selected, 1, 30);
       },
       true},
      {"PromptForCode", [&] { return prompt->PromptForCode(u"T", texts, 1, u"Code", 4, 1, 0, 0, 1, 1); }, true},
      {"ShowProgress", [&] { return dialog->ShowProgress(u"T", 0, lines, progress); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.call(), EFI_DEVICE_ERROR) << "allowed at TPL_APPLICATION";
    EXPECT_TRUE(TakeFaults().empty());
    const EFI_TPL old = BS()->RaiseTPL(TPL_CALLBACK);
    const EFI_STATUS status = row.call();
    BS()->RestoreTPL(old);
    const std::vector<std::string> faults = TakeFaults();
    EXPECT_EQ(status == EFI_DEVICE_ERROR, row.waits);
    ASSERT_EQ(faults.size(), row.waits ? 1u : 0u);
    if (row.waits) {
      EXPECT_NE(faults[0].find("TPL_APPLICATION"), std::string::npos) << faults[0];
    }
  }
}

}  // namespace
}  // namespace zkemu
