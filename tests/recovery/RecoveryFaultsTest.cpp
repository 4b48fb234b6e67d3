// A whole recovery with each of its allocations, and then each of its variable writes, failed
// in turn. Every run must end as specified: the agent booted where the failure does not matter,
// else the error exit with its status, screen and cold reset, or, for a failure before the
// sequence starts, a request that returns having freed what it took; never a platform fault.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/recovery/RecoveryRunFixture.h"

namespace zk::recovery::testing {
namespace {

// Notes the driver pool when ready-to-boot begins (its event is created before any driver's,
// so it runs first).
class ReadyToBootPool : public zkemu::Service {
 public:
  explicit ReadyToBootPool(zkemu::EmulatedMachine& machine) : machine_(machine) {}
  void Install(zkemu::Machine& machine) override {
    pool = -1;
    EFI_EVENT event = nullptr;
    machine.SystemTable()->BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
                                                       &gEfiEventReadyToBootGuid, &event);
  }
  int64_t pool = -1;

 private:
  static void EFIAPI Notify(EFI_EVENT event, void* context) {
    auto* self = static_cast<ReadyToBootPool*>(context);
    self->pool = self->machine_.memory().DriverPoolBalance();
    self->machine_.SystemTable()->BootServices->CloseEvent(event);
  }
  zkemu::EmulatedMachine& machine_;
};

class RecoveryFaults : public RecoveryRun {
 protected:
  // The same machine for every run: an administrator's request, an image on the local drive,
  // an active embedded device to refresh and an information log to fill.
  void Prepare(const std::string& injection) {
    for (const zkemu::StoredVariable& v : machine.variables().All()) {
      machine.variables().Remove(v.name, v.guid);
    }
    SetVariable(u"ZkCpr", gZkVendorVariableGuid, 7, {1, 1, 1, 1});
    SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, 7, TextBytes(std::string("en-US") + '\0'));
    RequestedByApplication();
    CreateInfoLog();
    RemoveDisks();
    Settings(", config-bits: 8");
    AddEmbeddedDevice({{"efi/zk/devfw/fw.bin", TextBytes("firmware")}});
    AddLocalDrive(RecoveryImage::WithAgent("local", 5));
    AddService("fault-injection", "{boot: " + std::to_string(outcomes.size() + 1) + injection + "}");
    watch_ = &AddService<ReadyToBootPool>("ready-to-boot-pool", std::make_unique<ReadyToBootPool>(machine));
  }

  struct Tally {
    size_t booted = 0, errorExits = 0, refused = 0;
  };

  // One run with the injection; false once the injection found nothing left to fail.
  bool RunOnce(const std::string& injection, zkemu::TraceKind injectedKind, const char* injectedText, Tally* tally) {
    Prepare(injection);
    const zkemu::BootOutcome outcome = Boot();
    bool injected = false;
    for (const zkemu::TraceEvent& e : Events(injectedKind, outcome.boot)) {
      injected = injected || e.summary.find(injectedText) != std::string::npos;
    }
    if (!injected) {
      return false;
    }
    EXPECT_TRUE(TakeFaults().empty()) << "the emulator reports a fault";
    EXPECT_FALSE(outcome.stopped) << outcome.endReason;
    const size_t started = CountIn("NotifyStarted", outcome.boot);
    const size_t finished = CountIn("NotifyFinished", outcome.boot);
    // NotifyFinished is never sent twice; it is missing only when its own message could not be
    // built (its result is ignored by design).
    EXPECT_LE(finished, 1u);
    if (AgentStartedIn(outcome.boot)) {
      ++tally->booted;
      EXPECT_EQ(ResetType(outcome), "cold");
    } else if (started != 0) {
      ++tally->errorExits;
      EXPECT_EQ(ResetType(outcome), "cold") << "the error exit resets";
      std::vector<std::string> statuses;
      for (const zkemu::TraceEvent& e : With(zkemu::TraceKind::Variable, "name", "OsRecoveryStatus")) {
        if (e.boot == outcome.boot) {
          statuses.push_back(e.fields.at("data"));
        }
      }
      EXPECT_FALSE(statuses.empty()) << "the error exit records its status";
      if (!statuses.empty()) {
        EXPECT_NE(statuses.back(), "00000000") << "an error, not success";
      }
      bool screen = false;
      for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Dialog, outcome.boot)) {
        screen = screen || (e.fields.count("title") != 0 && e.fields.at("title") == "Zk Lazarine Failed");
      }
      EXPECT_TRUE(screen || !Events(zkemu::TraceKind::AllocFail, outcome.boot).empty()) << "the error screen is shown";
    } else {
      ++tally->refused;
      EXPECT_FALSE(outcome.Reset()) << "refused before the sequence: the request returns";
      EXPECT_EQ(finished, 0u);
      EXPECT_EQ(outcome.poolBalance, watch_->pool) << "the returning request freed what it took";
    }
    return true;
  }

  size_t CountIn(const std::string& operation, uint32_t boot) {
    size_t n = 0;
    for (const zkemu::TraceEvent& e : Notified(operation)) {
      n += e.boot == boot;
    }
    return n;
  }
  bool AgentStartedIn(uint32_t boot) {
    for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Agent, boot)) {
      if (e.fields.count("what") != 0 && e.fields.at("what") == "start") {
        return true;
      }
    }
    return false;
  }

  // Fails the first, the second... of what the key names until a run has none left to fail;
  // returns how many were failed. Stops at the first run that does not end as specified.
  uint64_t FailEachInTurn(const std::string& key, zkemu::TraceKind kind, const char* injected, Tally* tally) {
    uint64_t failed = 0;
    while (RunOnce(", " + key + ": " + std::to_string(failed + 1), kind, injected, tally)) {
      ++failed;
      if (HasFailure()) {
        ADD_FAILURE() << key << " " << failed;
        break;
      }
    }
    return failed;
  }

  ReadyToBootPool* watch_ = nullptr;
};

TEST_F(RecoveryFaults, EveryAllocationAndEveryVariableWriteOfARecoveryFailedInTurn) {
  Prepare("");
  const zkemu::BootOutcome clean = Boot();
  ASSERT_TRUE(AgentBooted()) << "the recovery works without faults";
  ASSERT_EQ(ResetType(clean), "cold");

  Tally allocations;
  const uint64_t failedAllocations =
      FailEachInTurn("fail-allocation", zkemu::TraceKind::AllocFail, "(injected)", &allocations);
  Tally writes;
  const uint64_t failedWrites =
      FailEachInTurn("fail-variable-write", zkemu::TraceKind::Variable, "(failure injected)", &writes);
  EXPECT_GT(failedAllocations, 50u) << "the recovery's allocations were reached";
  EXPECT_GT(failedWrites, 5u);
  std::cout << "fault injection: " << failedAllocations << " allocations failed in turn (" << allocations.booted
            << " runs booted the agent, " << allocations.errorExits << " ended in the error exit, "
            << allocations.refused << " were refused before the sequence); " << failedWrites
            << " variable writes failed in turn (" << writes.booted << " booted, " << writes.errorExits
            << " error exits, " << writes.refused << " refused)\n";
}

}  // namespace
}  // namespace zk::recovery::testing
