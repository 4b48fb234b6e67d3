// Events, event groups, timers on the virtual clock, the watchdog and the task priority levels
// of one boot.
//
// Notification functions are queued per TPL and run, highest level first and FIFO within a
// level, as soon as the current level drops below theirs, each at its own level. Timers fire
// when the clock moves (Stall, WaitForEvent, CheckEvent polling, devices that read the clock);
// below TPL_HIGH_LEVEL only, as a masked timer interrupt would. Events are never freed within
// a boot, so a closed event is recognised and reported instead of aliasing a new one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bootsvc/BootRecords.h"
#include "emulator/core/Machine.h"
#include "emulator/core/VirtualClock.h"

namespace zkemu {

std::string TplName(EFI_TPL tpl);

class EventQueue {
 public:
  // Faults and the trace go to machine; time is the clock's; events take their ordinals from
  // ordinals, shared with the handles so that the trace numbers both in one sequence.
  EventQueue(Machine& machine, VirtualClock& clock, BootOrdinals& ordinals);

  EFI_TPL Tpl() const { return tpl_; }
  // Reports a call of `service` above the highest level the firmware allows it at.
  void RequireTpl(const char* service, EFI_TPL highest);

  // The boot services of this object.
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16* data);

  // Signals every open event of the group; notifications above the current level run before
  // it returns.
  void SignalEventGroup(const EFI_GUID& group);
  // The open event behind a handle, or null with a fault naming the service.
  EventRecord* ToEvent(EFI_EVENT event, const char* service);
  // Signals one event (its notification queued, not yet run) and runs what is queued above
  // `above`: for the handle database's protocol notifications.
  void Signal(EventRecord* event);
  void DispatchNotifies(EFI_TPL above);
  // Sets the level without the checks of RaiseTPL/RestoreTPL, for the platform's own raises.
  void SetTpl(EFI_TPL tpl) { tpl_ = tpl; }

  // Moves the virtual clock forward, firing timers that fall due on the way and the watchdog
  // when it expires (ending the boot with a cold reset).
  void AdvanceTime(uint64_t us);

  // Called for an event that is closed, before it is marked so (protocol notify registrations
  // on it go away).
  std::function<void(EventRecord*)> onClose;

  // Open events numbered from `ordinal` on (the drivers' ones, for the audit).
  size_t OpenEventsFrom(uint64_t ordinal) const;
  // After a reset unwound the drivers: TPL_APPLICATION, nothing queued.
  void Settle();
  // The end of a boot: no events, TPL_APPLICATION, the watchdog disarmed.
  void Reset();

 private:
  void QueueNotify(EventRecord* event);
  // Runs a wait event's notification when it is not signaled yet, then takes the signal; true
  // when there was one.
  bool TakeSignal(EventRecord* event);
  void SignalMembers(const EFI_GUID& group);
  void FireDueTimers(uint64_t untilUs);
  void Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields,
              const std::string& source = "boot-services");

  Machine& machine_;
  VirtualClock& clock_;
  BootOrdinals& ordinals_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::vector<std::deque<EventRecord*>> queues_;  // Per TPL, FIFO.
  std::vector<std::unique_ptr<EventRecord>> events_;  // All of this boot, closed ones included.
  uint64_t watchdogDeadlineUs_ = 0;  // 0 = disarmed.
};

}  // namespace zkemu
