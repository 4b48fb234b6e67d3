// The notification channel to the SMM recovery handler, through a fresh copy of the recovery
// library: token fetch, exchange bounds, reset demands, the region buffers and the cancel.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "emulator/core/Machine.h"
#include "emulator/vendor/RecoveryNotifyHandler.h"
#include "platform/uefi/pi/SmmCommunication.h"
#include "platform/vendor/RecoveryNotifyHandler.h"
#include "platform/vendor/RecoveryRequestProtocol.h"
#include "tests/recovery/StartFixture.h"

namespace zk::recovery::testing {
namespace {

using Token = std::array<uint8_t, 32>;

// Sends notifications from the recovery library to an emulated SMM handler and checks the returned
// status, the token the driver holds, the handler's trace and the descriptors of the communication
// region table. Tests that use the handler add it with its YAML settings before they boot the
// probe. The driver's token starts as zeros, and a successful FetchToken replaces it with the
// handler's. Resets come out of the driver call as an exception, which ResetBy turns into a value.
class NotificationTest : public RecoveryCoreTest {
 protected:
  // The cast is unchecked. It holds because the service is added under the name that belongs to
  // this type.
  zkemu::RecoveryNotifyHandlerService& Handler(const std::string& yaml = "{}") {
    return static_cast<zkemu::RecoveryNotifyHandlerService&>(AddService("recovery-notify-handler", yaml));
  }
  Token DriverToken(RecoveryCoreProbeProtocol* probe) {
    Token token{};
    probe->GetToken(token.data());
    return token;
  }
  // Runs work that must end the boot in a reset, and returns the reset type.
  std::optional<EFI_RESET_TYPE> ResetBy(const std::function<void()>& work) {
    // A reset unwinds out of the driver call, so whatever follows the call inside work doesn't
    // run, not even the assignment of its result. An empty return value means that work came back
    // normally.
    try {
      work();
    } catch (const zkemu::BootEnded& ended) {
      return ended.type;
    }
    return std::nullopt;
  }
  // Finds the region table by its GUID among the configuration tables and returns null if there is
  // none. The index must lie within the table's entries.
  EFI_MEMORY_DESCRIPTOR* Region(uint32_t index) {
    for (UINTN i = 0; i < ST()->NumberOfTableEntries; ++i) {
      EFI_CONFIGURATION_TABLE& entry = ST()->ConfigurationTable[i];
      if (std::memcmp(&entry.VendorGuid, &gSmmCommunicationRegionTableGuid, sizeof(EFI_GUID)) == 0) {
        auto* table = static_cast<SMM_COMMUNICATION_REGION_TABLE*>(entry.VendorTable);
        // The descriptors start right behind the table header. The step is the size the table
        // states, not sizeof: with a DescriptorSize of 48, index 2 lies 96 bytes in.
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(table + 1) +
                                                        index * table->DescriptorSize);
      }
    }
    return nullptr;
  }
};

TEST_F(NotificationTest, TokenFetchKeepsTheHandlersToken) {
  zkemu::RecoveryNotifyHandlerService& handler = Handler("{seed: 99}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  EXPECT_EQ(DriverToken(probe), Token{});
  ASSERT_EQ(probe->FetchToken(), EFI_SUCCESS);
  EXPECT_EQ(DriverToken(probe), handler.Token());
  // Without this, a handler whose token is all zeros would satisfy the comparison above even if
  // nothing had been fetched.
  EXPECT_NE(handler.Token(), Token{});
  // Later notifications carry it.
  EXPECT_EQ(probe->SendNotification(NotifyStarted, handler.Token().data(), RECOVERY_REQUEST_USER), EFI_SUCCESS);
  // The handler's trace names the request data "token", gives the request type as a number and
  // counts the whole 39-byte record.
  const zkemu::TraceEvent started = CallsOf("recovery-notify-handler", "NotifyStarted").at(0);
  EXPECT_EQ(started.fields.at("data"), "token");
  EXPECT_EQ(started.fields.at("type"), "1");
  EXPECT_EQ(started.fields.at("length"), "39");
}

TEST_F(NotificationTest, TokenReplyOfAnotherLengthIsRefusedAndLeavesTheToken) {
  // The two lengths next to the right one, 39.
  for (const char* settings : {"{token-reply-length: 38}", "{token-reply-length: 40}"}) {
    SCOPED_TRACE(settings);
    Handler(settings);
    RecoveryCoreProbeProtocol* probe = BootProbe();
    EXPECT_EQ(probe->FetchToken(), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(DriverToken(probe), Token{});
  }
}

TEST_F(NotificationTest, ReplyIsCutToTheRecordAndItsLengthReported) {
  Handler("{token-reply-length: 40}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  std::vector<uint8_t> record(39, 0);
  UINTN length = record.size();
  // Exchange itself accepts a reply of another length; it is FetchToken that refuses it. The
  // caller's buffer has 39 bytes, yet the length comes back as 40, so a caller must compare the
  // two before it relies on the content.
  ASSERT_EQ(probe->Exchange(NotifyGetToken, record.data(), &length), EFI_SUCCESS);
  EXPECT_EQ(length, 40u);
}

TEST_F(NotificationTest, ReplyTooLargeOnlyReportsItsLength) {
  Handler("{token-reply-length: 64, status: {get-token: EFI_BUFFER_TOO_SMALL}}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  std::vector<uint8_t> record(39, 0);
  UINTN length = record.size();
  // The handler's error is passed on, and the length still tells the caller how much room the
  // reply needs.
  ASSERT_EQ(probe->Exchange(NotifyGetToken, record.data(), &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(probe->FetchToken(), EFI_BUFFER_TOO_SMALL);
  Token token{};
  probe->GetToken(token.data());
  EXPECT_EQ(token, Token{});
}

TEST_F(NotificationTest, WithoutAHandlerEveryExchangeIsNotFound) {
  RecoveryCoreProbeProtocol* probe = BootProbe();
  EXPECT_EQ(probe->FetchToken(), EFI_NOT_FOUND);
  EXPECT_EQ(probe->SendNotification(NotifyAuthorize, nullptr, RECOVERY_REQUEST_USER), EFI_NOT_FOUND);
}

TEST_F(NotificationTest, ExchangeArguments) {
  Handler();
  RecoveryCoreProbeProtocol* probe = BootProbe();
  uint8_t record[39] = {};
  UINTN zero = 0;
  UINTN length = sizeof(record);
  // Data and length go together: a record without a length, a zero length and a length without a
  // record are all refused. Passing neither is valid and sends a notification without data, which
  // the trace shows by having no data field.
  EXPECT_EQ(probe->Exchange(NotifyStarted, record, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe->Exchange(NotifyStarted, record, &zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe->Exchange(NotifyStarted, nullptr, &length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(probe->Exchange(NotifyStarted, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(CallsOf("recovery-notify-handler", "NotifyStarted").at(0).fields.count("data") == 0);
}

TEST_F(NotificationTest, ResetDemandIsHonouredOnlyOnSuccess) {
  Handler("{reset-demand: [authorize, started]}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  // The handler accepts the request and demands a reset, so the call never returns to the caller.
  EXPECT_EQ(ResetBy([&] { probe->SendNotification(NotifyAuthorize, nullptr, RECOVERY_REQUEST_APPLICATION); }),
            EfiResetCold);

  Handler("{reset-demand: [authorize], status: {authorize: EFI_ACCESS_DENIED}}");
  probe = BootProbe();
  // Starts as success so that the check below proves the call returned and stored the handler's
  // refusal.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(ResetBy([&] { status = probe->SendNotification(NotifyAuthorize, nullptr, RECOVERY_REQUEST_USER); }),
            std::nullopt);
  EXPECT_EQ(status, EFI_ACCESS_DENIED);
}

TEST_F(NotificationTest, AuthorizationPolicyOfTheHandler) {
  // With these settings the handler refuses on two grounds, the request type and the token, and
  // its trace says which one applied.
  zkemu::RecoveryNotifyHandlerService& handler = Handler("{authorize-types: [1, 3], require-token: true}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  ASSERT_EQ(probe->FetchToken(), EFI_SUCCESS);
  const Token token = handler.Token();
  const Token other{};
  EXPECT_EQ(probe->SendNotification(NotifyAuthorize, token.data(), RECOVERY_REQUEST_APPLICATION), EFI_SUCCESS);
  EXPECT_EQ(probe->SendNotification(NotifyAuthorize, token.data(), RECOVERY_REQUEST_BOOT_FAILURE), EFI_ACCESS_DENIED);
  // RECOVERY_REQUEST_USER is 1, a type the handler permits, so the zero token is the only ground
  // left for refusing.
  EXPECT_EQ(probe->SendNotification(NotifyAuthorize, other.data(), RECOVERY_REQUEST_USER), EFI_ACCESS_DENIED);
  const std::vector<zkemu::TraceEvent> asked = CallsOf("recovery-notify-handler", "NotifyAuthorize");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].fields.at("refused"), "type");
  EXPECT_EQ(asked[2].fields.at("refused"), "token");
}

TEST_F(NotificationTest, TheFirstRegionDescriptorIsNeverTaken) {
  Handler();
  // Entry 0 is free and large, entry 1 is reserved. Since the first entry is never used, no buffer
  // is left and the fetch fails before the handler is called.
  AddService("smm-regions", "{entries: [{pages: 16}, {pages: 4, type: reserved}]}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  EXPECT_EQ(probe->FetchToken(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Calls("recovery-notify-handler").empty());
  EXPECT_EQ(Region(0)->Type, static_cast<uint32_t>(EfiConventionalMemory));
  EXPECT_EQ(Region(0)->VirtualStart, 0u);
}

TEST_F(NotificationTest, OtherOwnersBuffersAreNeverReleased) {
  Handler();
  const uint64_t attribute = (uint64_t{64} << 32) | 1;
  // Entry 1 belongs to another owner, so after skipping entry 0 the exchange has only entries 2
  // and 3 to work with. The owner and attribute of entry 1 are nonzero, so that clearing them
  // would show.
  AddService("smm-regions",
             "{entries: [{pages: 1}, {pages: 1, type: reserved, owner: 0x1122334455667788, "
             "attribute: " +
                 std::to_string(attribute) + "}, {pages: 1}, {pages: 1}]}");
  RecoveryCoreProbeProtocol* probe = BootProbe();
  ASSERT_EQ(probe->FetchToken(), EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR* other = Region(1);
  EXPECT_EQ(other->Type, static_cast<uint32_t>(EfiReservedMemoryType));
  EXPECT_EQ(other->VirtualStart, 0x1122334455667788u);
  EXPECT_EQ(other->Attribute, attribute);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(other->PhysicalStart), 0xA5) << "its memory is not wiped";
  // Ours went back, wiped.
  for (uint32_t i : {2u, 3u}) {
    EXPECT_EQ(Region(i)->Type, static_cast<uint32_t>(EfiConventionalMemory));
    EXPECT_EQ(Region(i)->VirtualStart, 0u);
    EXPECT_EQ(Region(i)->Attribute, 0u);
    // Memory nobody touched still reads 0xA5, as entry 1 does above, so a zero here means that the
    // buffer was wiped.
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(Region(i)->PhysicalStart), 0);
  }
}

TEST_F(NotificationTest, CancelNeedsTheServiceAndTheHandler) {
  // The rows follow the order of a cancel: the cancel service is asked first, and if it is missing
  // or refuses, the handler isn't notified. If the handler then refuses, its status is returned
  // without a reset. Once both agree, the machine restarts warm, unless the handler's own demand
  // makes it a cold reset.
  struct Case {
    const char* name;
    const char* cancel;  // null: service absent
    const char* handler;
    EFI_STATUS status;
    std::optional<EFI_RESET_TYPE> reset;
    size_t notified;
  } cases[] = {
      {"no cancel service", nullptr, "{}", EFI_NOT_FOUND, std::nullopt, 0},
      {"cancel refused", "{status: EFI_ACCESS_DENIED}", "{}", EFI_ACCESS_DENIED, std::nullopt, 0},
      {"handler refuses", "{}", "{status: {cancelled: EFI_DEVICE_ERROR}}", EFI_DEVICE_ERROR, std::nullopt, 1},
      {"cancelled", "{}", "{}", EFI_SUCCESS, EfiResetWarm, 1},
      {"cancelled with a reset demand", "{}", "{reset-demand: [cancelled]}", EFI_SUCCESS, EfiResetCold, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service added by the previous row would otherwise still be there for a row that needs it
    // absent or set up differently.
    RemoveService("recovery-cancel");
    if (c.cancel != nullptr) {
      AddService("recovery-cancel", c.cancel);
    }
    Handler(c.handler);
    RecoveryCoreProbeProtocol* probe = BootProbe();
    ASSERT_EQ(probe->FetchToken(), EFI_SUCCESS);
    // The trace goes on across the rows, so only the calls after this point belong to the current
    // one.
    const size_t before = CallsOf("recovery-notify-handler", "NotifyCancelled").size();
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_EQ(ResetBy([&] { status = probe->Cancel(RECOVERY_REQUEST_RUNTIME_PROTECTION); }), c.reset);
    // When the call ends in a reset, status was never assigned and still holds its starting value.
    if (!c.reset) {
      EXPECT_EQ(status, c.status);
    }
    const std::vector<zkemu::TraceEvent> sent = CallsOf("recovery-notify-handler", "NotifyCancelled");
    ASSERT_EQ(sent.size() - before, c.notified);
    if (c.notified != 0) {
      // The type given to Cancel reaches the handler unchanged.
      EXPECT_EQ(sent.back().fields.at("type"), "4");
      EXPECT_EQ(sent.back().fields.at("data"), "token") << "the request data is the token";
    }
  }
}

}  // namespace
}  // namespace zk::recovery::testing
