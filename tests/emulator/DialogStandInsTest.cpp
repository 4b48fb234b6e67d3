// The display stand-ins under allocation failure: every pool they hand to a driver may be
// missing, and then the call fails with EFI_OUT_OF_RESOURCES, hands out nothing and leaves the
// pool as it was, instead of writing through a null pointer.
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

}  // namespace
}  // namespace zkemu
