// The event queue as an object of its own, on a clock of its own: what the machine relies on
// when it composes it (ordinals shared with the handles, the close hook, the audit count, the
// reset between boots, timers held back while masked).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/bootsvc/EventQueue.h"
#include "emulator/machine/EmulatedMachine.h"

namespace zkemu {
namespace {

std::vector<std::string>* gFired = nullptr;

void EFIAPI Fired(EFI_EVENT, void* context) { gFired->push_back(static_cast<const char*>(context)); }

class EventQueueTest : public ::testing::Test {
 protected:
  EventQueueTest() { gFired = &fired; }
  ~EventQueueTest() override { gFired = nullptr; }

  EFI_EVENT Timer(const char* name) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(queue.CreateEventEx(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fired, name, nullptr, &e), EFI_SUCCESS);
    return e;
  }

  EmulatedMachine machine;  // Only where faults and the trace go.
  VirtualClock clock;
  BootOrdinals ordinals;
  EventQueue queue{machine, clock, ordinals};
  std::vector<std::string> fired;
};

TEST_F(EventQueueTest, OrdinalsAreSharedAndTheAuditCountsOpenEventsFromAnOrdinal) {
  ordinals.next = 7;  // Handles took 1..6.
  EFI_EVENT platform = Timer("platform");
  const uint64_t drivers = ordinals.next;
  EXPECT_EQ(drivers, 8u);
  EFI_EVENT first = Timer("first");
  Timer("second");
  EXPECT_EQ(queue.OpenEventsFrom(drivers), 2u);

  std::vector<EventRecord*> closed;
  queue.onClose = [&](EventRecord* e) { closed.push_back(e); };
  ASSERT_EQ(queue.CloseEvent(first), EFI_SUCCESS);
  EXPECT_EQ(closed, std::vector<EventRecord*>{static_cast<EventRecord*>(first)});
  EXPECT_EQ(queue.OpenEventsFrom(drivers), 1u);
  EXPECT_EQ(queue.OpenEventsFrom(0), 2u) << "the platform's event counts from its own ordinal";
  (void)platform;
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(EventQueueTest, TimersDueWhileMaskedFireInOrderWhenTheLevelDrops) {
  EFI_EVENT late = Timer("late");
  EFI_EVENT early = Timer("early");
  EFI_EVENT tie = Timer("tie");
  ASSERT_EQ(queue.SetTimer(late, TimerRelative, 30000), EFI_SUCCESS);   // 3 ms
  ASSERT_EQ(queue.SetTimer(early, TimerRelative, 10000), EFI_SUCCESS);  // 1 ms
  ASSERT_EQ(queue.SetTimer(tie, TimerRelative, 30000), EFI_SUCCESS);    // 3 ms, created after "late"

  const EFI_TPL old = queue.RaiseTPL(TPL_HIGH_LEVEL);
  queue.AdvanceTime(5000);
  EXPECT_TRUE(fired.empty()) << "no timer fires at TPL_HIGH_LEVEL";
  EXPECT_EQ(clock.NowUs(), 5000u);
  queue.RestoreTPL(old);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late", "tie"}));
  EXPECT_TRUE(machine.Faults().empty());
}

// A countdown on a TPL_CALLBACK timer cannot run under a caller at TPL_CALLBACK: the timer is
// due, but its notification waits until the level drops.
TEST_F(EventQueueTest, ACallbackTimerWaitsWhileItsCallerIsAtTplCallback) {
  EFI_EVENT tick = Timer("tick");
  ASSERT_EQ(queue.SetTimer(tick, TimerRelative, 10000), EFI_SUCCESS);
  const EFI_TPL old = queue.RaiseTPL(TPL_CALLBACK);
  queue.AdvanceTime(5000);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.NowUs(), 5000u) << "time passes; only the notification is held";
  queue.RestoreTPL(old);
  EXPECT_EQ(fired, std::vector<std::string>{"tick"});
  EXPECT_TRUE(machine.Faults().empty());
}

TEST_F(EventQueueTest, ResetForgetsEventsAndDisarmsTheWatchdog) {
  EFI_EVENT periodic = Timer("tick");
  ASSERT_EQ(queue.SetTimer(periodic, TimerPeriodic, 10000), EFI_SUCCESS);
  ASSERT_EQ(queue.SetWatchdogTimer(1, 0, 0, nullptr), EFI_SUCCESS);
  queue.AdvanceTime(3000);
  EXPECT_EQ(fired.size(), 3u);

  queue.Reset();
  queue.AdvanceTime(2 * 1000000);  // Past the old watchdog deadline: nothing ends the boot.
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(queue.OpenEventsFrom(0), 0u);
  EXPECT_EQ(queue.Tpl(), TPL_APPLICATION);
  EXPECT_EQ(queue.SignalEvent(periodic), EFI_INVALID_PARAMETER) << "an event of the last boot is unknown";
  EXPECT_EQ(machine.Faults(), std::vector<std::string>{"SignalEvent with an unknown event"});
  machine.ClearFaults();
}

TEST_F(EventQueueTest, SettleDropsWhatAnUnwoundBootLeftQueued) {
  EFI_EVENT e = nullptr;
  ASSERT_EQ(queue.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Fired, "queued", nullptr, &e),
            EFI_SUCCESS);
  queue.RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(queue.SignalEvent(e), EFI_SUCCESS);
  queue.Settle();  // A reset unwound the frame that would have restored the level.
  EXPECT_EQ(queue.Tpl(), TPL_APPLICATION);
  queue.DispatchNotifies(TPL_APPLICATION);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(machine.Faults().empty());
}

}  // namespace
}  // namespace zkemu
