// Events and task priority levels as drivers rely on them: group signalling, notification
// order and level, timers on the virtual clock, and the strict rules reported as faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/testing/BootFixture.h"

namespace zkemu {
namespace {

constexpr EFI_GUID kOtherGroup = {0xABCDEF01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Log {
  std::vector<std::string> calls;
};
struct Tag {
  Log* log;
  std::string name;
};

// Records its tag and the level it runs at.
void EFIAPI Note(EFI_EVENT, void* context) {
  auto* tag = static_cast<Tag*>(context);
  EFI_TPL now = EmulatedMachine::Current()->CurrentTpl();
  tag->log->calls.push_back(tag->name + "@" + std::to_string(now));
}

class EventsTest : public testing::BootFixture {
 protected:
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, Tag* tag, const EFI_GUID* group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(BS()->CreateEventEx(type, tpl, Note, tag, group, &e), EFI_SUCCESS);
    return e;
  }
  Log log;
};

TEST_F(EventsTest, SignallingOneGroupMemberSignalsTheWholeGroupOnce) {
  Tag a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, other{&log, "other"};
  EFI_EVENT ea = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &a, &gEfiEndOfDxeEventGroupGuid);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &b, &gEfiEndOfDxeEventGroupGuid);
  EFI_EVENT ec = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &c, &gEfiEndOfDxeEventGroupGuid);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &other, &kOtherGroup);
  ASSERT_EQ(BS()->CloseEvent(ec), EFI_SUCCESS);  // A closed member is out of the group.

  ASSERT_EQ(BS()->SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a@8", "b@8"}));

  // The platform's own signal of the group reaches the same members.
  log.calls.clear();
  machine.SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a@8", "b@8"}));
}

TEST_F(EventsTest, NotificationsRunHighestLevelFirstFifoWithinALevelAtTheirOwnLevel) {
  Tag c1{&log, "c1"}, n1{&log, "n1"}, c2{&log, "c2"}, n2{&log, "n2"};
  EFI_EVENT events[] = {Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c1), Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &n1),
                        Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &c2), Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &n2)};
  EFI_TPL old = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT e : events) {
    BS()->SignalEvent(e);
  }
  BS()->SignalEvent(events[0]);  // Already pending: not queued twice.
  EXPECT_TRUE(log.calls.empty());

  // Dropping to TPL_CALLBACK runs only what is above it; the rest waits.
  BS()->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"n1@16", "n2@16"}));
  BS()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"n1@16", "n2@16", "c1@8", "c2@8"}));
  EXPECT_EQ(machine.CurrentTpl(), TPL_APPLICATION);

  // Signalled below its level, a notification runs at once.
  log.calls.clear();
  BS()->SignalEvent(events[1]);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"n1@16"}));
}

TEST_F(EventsTest, TimersFollowTheVirtualClock) {
  Tag periodic{&log, "tick"};
  EFI_EVENT tick = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &periodic);
  ASSERT_EQ(BS()->SetTimer(tick, TimerPeriodic, 10 * 10000), EFI_SUCCESS);  // 10 ms.
  BS()->Stall(35 * 1000);
  EXPECT_EQ(log.calls.size(), 3u);

  // WaitForEvent on a relative timer returns when it falls due, having moved the clock.
  EFI_EVENT once = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &once), EFI_SUCCESS);
  ASSERT_EQ(BS()->SetTimer(once, TimerRelative, 2 * 10000000ull), EFI_SUCCESS);  // 2 s.
  uint64_t before = machine.clock().NowUs();
  UINTN index = 9;
  ASSERT_EQ(BS()->WaitForEvent(1, &once, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(machine.clock().NowUs() - before, 2000000u);
  EXPECT_EQ(BS()->CheckEvent(once), EFI_NOT_READY);  // Waiting consumed the signal.

  ASSERT_EQ(BS()->SetTimer(tick, TimerCancel, 0), EFI_SUCCESS);
  size_t ticks = log.calls.size();
  BS()->Stall(100 * 1000);
  EXPECT_EQ(log.calls.size(), ticks);
  // A timer does not fire while the level masks it; it catches up when the level drops.
  ASSERT_EQ(BS()->SetTimer(tick, TimerRelative, 10000), EFI_SUCCESS);
  EFI_TPL old = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  machine.clock().Advance(5000);
  EXPECT_EQ(log.calls.size(), ticks);
  BS()->RestoreTPL(old);
  EXPECT_EQ(log.calls.size(), ticks + 1);
}

TEST_F(EventsTest, BrokenRulesAreFaults) {
  struct Case {
    const char* fault;
    std::function<void(EventsTest&)> act;
  };
  const Case cases[] = {
      {"RaiseTPL to TPL_APPLICATION below the current TPL_NOTIFY",
       [](EventsTest& t) {
         EFI_TPL old = t.BS()->RaiseTPL(TPL_NOTIFY);
         t.BS()->RaiseTPL(TPL_APPLICATION);
         t.BS()->RestoreTPL(old);
       }},
      {"RestoreTPL to TPL_NOTIFY above the current TPL_APPLICATION",
       [](EventsTest& t) { t.BS()->RestoreTPL(TPL_NOTIFY); }},
      {"WaitForEvent called at TPL_CALLBACK",
       [](EventsTest& t) {
         EFI_EVENT e = nullptr;
         t.BS()->CreateEvent(0, 0, nullptr, nullptr, &e);
         EFI_TPL old = t.BS()->RaiseTPL(TPL_CALLBACK);
         UINTN index = 0;
         EXPECT_EQ(t.BS()->WaitForEvent(1, &e, &index), EFI_UNSUPPORTED);
         t.BS()->RestoreTPL(old);
       }},
      {"GetVariable called at TPL 16",
       [](EventsTest& t) {
         EFI_TPL old = t.BS()->RaiseTPL(TPL_NOTIFY);
         UINTN size = 0;
         t.machine.SystemTable()->RuntimeServices->GetVariable(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &size,
                                                               nullptr);
         t.BS()->RestoreTPL(old);
       }},
      {"SignalEvent with a closed event",
       [](EventsTest& t) {
         EFI_EVENT e = nullptr;
         t.BS()->CreateEvent(0, 0, nullptr, nullptr, &e);
         t.BS()->CloseEvent(e);
         EXPECT_EQ(t.BS()->SignalEvent(e), EFI_INVALID_PARAMETER);
       }},
      {"CloseEvent with an unknown event",
       [](EventsTest& t) {
         int notAnEvent = 0;
         EXPECT_EQ(t.BS()->CloseEvent(&notAnEvent), EFI_INVALID_PARAMETER);
       }},
      {"RaiseTPL to the reserved TPL 20", [](EventsTest& t) { EXPECT_EQ(t.BS()->RaiseTPL(20), TPL_APPLICATION); }},
      {"RestoreTPL to the reserved TPL 6",
       [](EventsTest& t) {
         EFI_TPL old = t.BS()->RaiseTPL(TPL_NOTIFY);
         t.BS()->RestoreTPL(6);
         t.BS()->RestoreTPL(old);
       }},
      {"SetTimer with a closed event",
       [](EventsTest& t) {
         EFI_EVENT e = nullptr;
         t.BS()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e);
         t.BS()->CloseEvent(e);
         EXPECT_EQ(t.BS()->SetTimer(e, TimerRelative, 10), EFI_INVALID_PARAMETER);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    c.act(*this);
    std::vector<std::string> faults = TakeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], c.fault);
    EXPECT_EQ(machine.CurrentTpl(), TPL_APPLICATION);
  }
  // Bad arguments are refused without being faults.
  EFI_EVENT e = nullptr;
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Note, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Note, nullptr, &e),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Note, nullptr, &kOtherGroup, &e),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(TakeFaults().empty());
}

// Wait notifications run from CheckEvent until they signal their event.
void EFIAPI SignalOnThirdCheck(EFI_EVENT event, void* context) {
  if (++*static_cast<int*>(context) == 3) {
    EmulatedMachine::Current()->SystemTable()->BootServices->SignalEvent(event);
  }
}

TEST_F(EventsTest, SignalCheckAndCloseFollowTheirRules) {
  // A signal is a state, not a count: two signals are taken once.
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->CheckEvent(plain), EFI_NOT_READY);

  // A notify-signal event cannot be polled or waited on.
  Tag n{&log, "n"};
  EFI_EVENT notify = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &n);
  EXPECT_EQ(BS()->CheckEvent(notify), EFI_INVALID_PARAMETER);
  EFI_EVENT both[] = {plain, notify};
  UINTN index = 0;
  EXPECT_EQ(BS()->WaitForEvent(2, both, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);

  // Closing an event whose notification is pending drops the notification.
  EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
  BS()->SignalEvent(notify);
  EXPECT_EQ(BS()->CloseEvent(notify), EFI_SUCCESS);
  BS()->RestoreTPL(old);
  EXPECT_TRUE(log.calls.empty());

  // A wait event's notification runs at each check until the event is signalled.
  int checks = 0;
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalOnThirdCheck, &checks, &wait), EFI_SUCCESS);
  EXPECT_EQ(checks, 0);  // Not at creation.
  EXPECT_EQ(BS()->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(BS()->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(BS()->CloseEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseEvent(plain), EFI_SUCCESS);
}

TEST_F(EventsTest, SetTimerReplacesCancelsAndRefusesNonTimers) {
  Tag t{&log, "t"};
  EFI_EVENT timer = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &t);
  // A second SetTimer replaces the first trigger time.
  ASSERT_EQ(BS()->SetTimer(timer, TimerRelative, 10 * 10000), EFI_SUCCESS);
  ASSERT_EQ(BS()->SetTimer(timer, TimerRelative, 50 * 10000), EFI_SUCCESS);
  BS()->Stall(20 * 1000);
  EXPECT_TRUE(log.calls.empty());
  BS()->Stall(40 * 1000);
  EXPECT_EQ(log.calls.size(), 1u);
  // A relative timer fires once; zero means the next tick.
  BS()->Stall(100 * 1000);
  EXPECT_EQ(log.calls.size(), 1u);
  ASSERT_EQ(BS()->SetTimer(timer, TimerRelative, 0), EFI_SUCCESS);
  BS()->Stall(1000);
  EXPECT_EQ(log.calls.size(), 2u);
  // Periodic until cancelled.
  ASSERT_EQ(BS()->SetTimer(timer, TimerPeriodic, 10000), EFI_SUCCESS);
  BS()->Stall(5000);
  EXPECT_EQ(log.calls.size(), 7u);
  ASSERT_EQ(BS()->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
  BS()->Stall(5000);
  EXPECT_EQ(log.calls.size(), 7u);

  EFI_EVENT plain = nullptr;
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->SetTimer(timer, static_cast<EFI_TIMER_DELAY>(3), 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->CloseEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(BS()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(EventsTest, ABootThatCanNeverGoOnIsStoppedAndTheWatchdogResets) {
  // Waiting on an event that nothing can signal would hang a real machine.
  EFI_EVENT never = nullptr;
  ASSERT_EQ(BS()->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  UINTN index = 0;
  try {
    BS()->WaitForEvent(1, &never, &index);
    ADD_FAILURE() << "WaitForEvent returned";
  } catch (const BootEnded& ended) {
    EXPECT_FALSE(ended.isReset);
  }
  ExpectFault("WaitForEvent can never return");

  // An armed watchdog resets the machine when time runs out; disarming it stops that.
  ASSERT_EQ(BS()->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  BS()->Stall(4 * 1000000);
  try {
    BS()->Stall(2 * 1000000);
    ADD_FAILURE() << "the watchdog did not fire";
  } catch (const BootEnded& ended) {
    EXPECT_TRUE(ended.isReset);
    EXPECT_EQ(ended.type, EfiResetCold);
  }
  ASSERT_EQ(BS()->SetWatchdogTimer(5, 0x10000, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(BS()->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  BS()->Stall(10 * 1000000);
  EXPECT_EQ(Resets().size(), 1u);
}

}  // namespace
}  // namespace zkemu
