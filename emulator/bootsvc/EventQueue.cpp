/*
 * Keeps the events, timers and task priority level of one boot on a virtual clock. Signalling an
 * event only marks it and queues its notification; DispatchNotifies then runs the queued functions
 * above a given level, highest first. Time moves in AdvanceTime, which fires due timers on the way
 * and then checks the watchdog. Closed event records stay in events_ until Reset, so raw pointers
 * in queues and running notifications remain valid.
 */
#include <algorithm>

#include "emulator/bootsvc/EventQueue.h"

#include "emulator/core/TextForms.h"

namespace zkemu {

namespace {

constexpr uint64_t kEventSignature = 0x544E455645454B5AULL;  // "ZKEEVENT"
constexpr uint64_t kTimerTickUs = 1000;
// A CheckEvent that finds nothing lets this much time pass, so polling loops make progress.
constexpr uint64_t kPollTickUs = 100;
// How long one WaitForEvent may wait before the boot is declared hung (no user sits at an
// emulated machine), and the steps in which time passes when no timer is due sooner (wait
// notifications get a chance at each step).
constexpr uint64_t kIdleStepUs = 100 * 1000;
constexpr uint64_t kHangAfterUs = 3600ull * 1000 * 1000;

inline constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

}  // namespace

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return "TPL " + std::to_string(tpl);
  }
}

namespace {

bool StandardTpl(EFI_TPL tpl) {
  return tpl == TPL_APPLICATION || tpl == TPL_CALLBACK || tpl == TPL_NOTIFY || tpl == TPL_HIGH_LEVEL;
}

}  // namespace

EventQueue::EventQueue(Machine& machine, VirtualClock& clock, BootOrdinals& ordinals)
    : machine_(machine), clock_(clock), ordinals_(ordinals) {
  // One queue per level, indexed by the level itself: TPL_HIGH_LEVEL is 31, which makes 32 queues.
  queues_.resize(TPL_HIGH_LEVEL + 1);
}

void EventQueue::Record(TraceKind kind, const std::string& summary, std::map<std::string, std::string> fields,
                        const std::string& source) {
  machine_.trace().Record({.kind = kind, .source = source, .summary = summary, .fields = std::move(fields)});
}

void EventQueue::RequireTpl(const char* service, EFI_TPL highest) {
  if (tpl_ > highest) {
    machine_.Fault(std::string(service) + " called at " + TplName(tpl_) + ", above " + TplName(highest));
  }
}

// Finds the event by comparing pointers with the records held here, so an unknown handle is never
// dereferenced. Because closed records are kept, use after close can be told apart from a handle
// that was never an event.
EventRecord* EventQueue::ToEvent(EFI_EVENT event, const char* service) {
  for (const auto& e : events_) {
    if (e.get() == event && e->signature == kEventSignature) {
      if (e->closed) {
        machine_.Fault(std::string(service) + " with a closed event");
        return nullptr;
      }
      return e.get();
    }
  }
  machine_.Fault(std::string(service) + (event == nullptr ? " with a NULL event" : " with an unknown event"));
  return nullptr;
}

// Raising to the current level is allowed. The old level is returned on the error paths too, where
// tpl_ stays unchanged.
EFI_TPL EventQueue::RaiseTPL(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl < tpl_) {
    machine_.Fault("RaiseTPL to " + TplName(newTpl) + " below the current " + TplName(tpl_));
    return old;
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    machine_.Fault("RaiseTPL to " + TplName(newTpl) + " above TPL_HIGH_LEVEL");
    return old;
  }
  // The levels in between belong to the firmware.
  if (!StandardTpl(newTpl)) {
    machine_.Fault("RaiseTPL to the reserved " + TplName(newTpl));
    return old;
  }
  tpl_ = newTpl;
  return old;
}

void EventQueue::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    machine_.Fault("RestoreTPL to " + TplName(oldTpl) + " above the current " + TplName(tpl_));
    return;
  }
  if (!StandardTpl(oldTpl)) {
    machine_.Fault("RestoreTPL to the reserved " + TplName(oldTpl));
    return;
  }
  // Runs before tpl_ drops, so pending notifications above the new level finish first. Going from
  // TPL_NOTIFY (16) to TPL_APPLICATION (4) runs queued level 16 functions, then those of level 8.
  DispatchNotifies(oldTpl);
  tpl_ = oldTpl;
  // Time that passed while timers were masked catches up now.
  if (oldTpl < TPL_HIGH_LEVEL) {
    FireDueTimers(clock_.NowUs());
  }
}

// An event sits in its queue at most once; queueing it again before it has run has no effect.
void EventQueue::QueueNotify(EventRecord* event) {
  if (event->queued || event->closed || event->notify == nullptr) {
    return;
  }
  event->queued = true;
  queues_[event->notifyTpl].push_back(event);
}

void EventQueue::DispatchNotifies(EFI_TPL above) {
  for (;;) {
    // The search restarts from the top after each notification, as that function may have queued
    // something at a higher level. Within a level the order is first in, first out. A level found
    // here is at least 1, so 0 can stand for nothing pending.
    EFI_TPL level = 0;
    for (EFI_TPL l = TPL_HIGH_LEVEL; l > above; --l) {
      if (!queues_[l].empty()) {
        level = l;
        break;
      }
    }
    if (level == 0) {
      return;
    }
    EventRecord* event = queues_[level].front();
    queues_[level].pop_front();
    // Cleared before the call so that the function can queue its own event again.
    event->queued = false;
    if (event->closed) {
      continue;
    }
    // Signal ignores an event that is already signalled, so without this a notify-signal event
    // would run its function only once.
    if (event->type & EVT_NOTIFY_SIGNAL) {
      event->signaled = false;
    }
    // The function runs at its event's level. Events it signals at that same level wait until it
    // returns, since a nested dispatch takes only levels strictly above tpl_.
    EFI_TPL saved = tpl_;
    tpl_ = level;
    event->notify(event, event->context);
    if (tpl_ != level) {
      machine_.Fault("notification function returned at " + TplName(tpl_) + " instead of " + TplName(level));
    }
    tpl_ = saved;
  }
}

// Marks and queues only; callers follow with DispatchNotifies. Signalling an event again before
// its signal is consumed does nothing.
void EventQueue::Signal(EventRecord* event) {
  if (event->closed || event->signaled) {
    return;
  }
  event->signaled = true;
  if (event->type & EVT_NOTIFY_SIGNAL) {
    QueueNotify(event);
  }
}

EFI_STATUS EventQueue::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void* context,
                                          const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<EFI_GUID> groupGuid;
  if (group != nullptr) {
    groupGuid = *group;
  }
  // These two types carry a group of their own, so naming another one is an error. They are
  // compared as whole values because they contain bits that the mask in the other branch rejects
  // or treats as plain flags.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    groupGuid = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : kVirtualAddressChangeGroup;
  } else {
    constexpr uint32_t known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
    if ((type & ~known) != 0 || ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Also covers the two special types above, since both include EVT_NOTIFY_SIGNAL.
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (tpl_ > TPL_NOTIFY) {
    machine_.Fault("CreateEvent called at " + TplName(tpl_));
  }
  auto record = std::make_unique<EventRecord>();
  record->signature = kEventSignature;
  record->type = type;
  record->notifyTpl = notifyTpl;
  // Without a notify flag the function is dropped, and QueueNotify then skips the event.
  record->notify = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? notify : nullptr;
  record->context = const_cast<void*>(context);
  record->group = groupGuid;
  record->ordinal = ordinals_.next++;
  *event = record.get();
  std::map<std::string, std::string> fields = {{"action", "create"},
                                               {"type", std::to_string(type)},
                                               {"tpl", std::to_string(notifyTpl)},
                                               {"event", std::to_string(record->ordinal)}};
  std::string summary = "create event %" + std::to_string(record->ordinal);
  if (groupGuid) {
    fields["group"] = FormatGuid(*groupGuid);
    summary += " in group " + machine_.GuidName(*groupGuid);
  }
  // The vector owns the record through a pointer, so the handle given to the caller stays valid
  // when the vector grows.
  events_.push_back(std::move(record));
  Record(TraceKind::Event, summary, std::move(fields));
  return EFI_SUCCESS;
}

EFI_STATUS EventQueue::CloseEvent(EFI_EVENT event) {
  // Closing frees the event's memory, which firmware cannot do above TPL_NOTIFY.
  RequireTpl("CloseEvent", TPL_NOTIFY);
  EventRecord* e = ToEvent(event, "CloseEvent");
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  e->closed = true;
  e->armed = false;
  // A notification still waiting is withdrawn, so it does not run after the close.
  if (e->queued) {
    std::erase(queues_[e->notifyTpl], e);
    e->queued = false;
  }
  if (onClose) {
    onClose(e);
  }
  Record(TraceKind::Event, "close event %" + std::to_string(e->ordinal),
         {{"action", "close"}, {"event", std::to_string(e->ordinal)}});
  return EFI_SUCCESS;
}

EFI_STATUS EventQueue::SignalEvent(EFI_EVENT event) {
  EventRecord* e = ToEvent(event, "SignalEvent");
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Signalling one member of a group signals the whole group.
  if (e->group) {
    SignalEventGroup(*e->group);
    return EFI_SUCCESS;
  }
  Record(TraceKind::Event, "signal event %" + std::to_string(e->ordinal),
         {{"action", "signal"}, {"event", std::to_string(e->ordinal)}});
  Signal(e);
  DispatchNotifies(tpl_);
  return EFI_SUCCESS;
}

void EventQueue::SignalEventGroup(const EFI_GUID& group) {
  Record(TraceKind::Event, "signal group " + machine_.GuidName(group),
         {{"action", "signal-group"}, {"group", FormatGuid(group)}});
  SignalMembers(group);
  DispatchNotifies(tpl_);
}

// Queues without dispatching, so that the members are in their queues before the first function
// runs; the caller's dispatch then orders them by level.
void EventQueue::SignalMembers(const EFI_GUID& group) {
  std::vector<EventRecord*> members;
  for (const auto& e : events_) {
    if (!e->closed && e->group && *e->group == group) {
      members.push_back(e.get());
    }
  }
  for (EventRecord* e : members) {
    Signal(e);
  }
}

bool EventQueue::TakeSignal(EventRecord* e) {
  // A notify-wait event gets its function run here, which may signal it. That happens at once only
  // if its level is above the current one.
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    QueueNotify(e);
    DispatchNotifies(tpl_);
  }
  if (!e->signaled) {
    return false;
  }
  // A successful check consumes the signal, so the next check needs a new one.
  e->signaled = false;
  return true;
}

EFI_STATUS EventQueue::CheckEvent(EFI_EVENT event) {
  EventRecord* e = ToEvent(event, "CheckEvent");
  if (e == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (e->type & EVT_NOTIFY_SIGNAL) {
    return EFI_INVALID_PARAMETER;
  }
  // The second try comes after 100 us of virtual time, so a timer due within that span is already
  // seen by this call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (TakeSignal(e)) {
      return EFI_SUCCESS;
    }
    if (attempt == 0) {
      AdvanceTime(kPollTickUs);
    }
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventQueue::WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (count == 0 || events == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (tpl_ != TPL_APPLICATION) {
    machine_.Fault("WaitForEvent called at " + TplName(tpl_));
    return EFI_UNSUPPORTED;
  }
  uint64_t start = clock_.NowUs();
  for (;;) {
    // Lower indexes win when several events are ready. Each pass looks the handles up again, as a
    // notification may have closed one in the meantime.
    for (UINTN i = 0; i < count; ++i) {
      EventRecord* e = ToEvent(events[i], "WaitForEvent");
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (TakeSignal(e)) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Nothing ready: let time pass up to the next timer, or in idle steps.
    uint64_t now = clock_.NowUs();
    std::optional<uint64_t> next;
    // Looks at the timers of all events and not just those waited for, because another timer's
    // notification may signal one of them.
    for (const auto& e : events_) {
      if (e->armed && !e->closed && (!next || e->dueUs < *next)) {
        next = e->dueUs;
      }
    }
    // Counted in virtual time: with no timer armed, 3,600,000,000 us in steps of 100,000 us is
    // 36,000 idle steps, or fewer if notifications let time pass as well.
    if (now - start >= kHangAfterUs) {
      machine_.Fault(next ? "WaitForEvent waited an hour and none of its events was signalled"
                 : "WaitForEvent can never return: no timer is armed and nothing signals its events");
      throw BootEnded{EfiResetShutdown, EFI_TIMEOUT, "hang in WaitForEvent", false};
    }
    // A timer 300 us away gives a step of 300, and one 900,000 us away is cut to 100,000. An
    // overdue timer gives 1, so time still moves.
    uint64_t step = next ? std::max<uint64_t>(1, *next > now ? *next - now : 1) : kIdleStepUs;
    AdvanceTime(std::min(step, kIdleStepUs));
  }
}

EFI_STATUS EventQueue::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  EventRecord* e = ToEvent(event, "SetTimer");
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  // A new setting replaces the old one, and cancelling needs no more than this.
  e->armed = false;
  if (type == TimerCancel) {
    return EFI_SUCCESS;
  }
  // Trigger times are in 100 ns units; zero means the next tick.
  uint64_t us = (triggerTime + 9) / 10;
  // The division above rounds up: 1 unit gives 1 us and 25 units give 3 us. Replacing zero also
  // keeps a periodic timer's period from being 0, which marks a one-shot timer.
  if (us == 0) {
    us = kTimerTickUs;
  }
  e->armed = true;
  e->dueUs = clock_.NowUs() + us;
  e->periodUs = type == TimerPeriodic ? us : 0;
  return EFI_SUCCESS;
}

// Fires timers due up to untilUs one by one, earliest first and by ordinal on a tie. The search is
// repeated after each, since a notification may set, cancel or close timers.
void EventQueue::FireDueTimers(uint64_t untilUs) {
  // Timers are masked at this level but stay armed; RestoreTPL catches up on them.
  if (tpl_ >= TPL_HIGH_LEVEL) {
    return;
  }
  for (;;) {
    EventRecord* next = nullptr;
    for (const auto& e : events_) {
      if (e->armed && !e->closed && e->dueUs <= untilUs &&
          (next == nullptr || e->dueUs < next->dueUs || (e->dueUs == next->dueUs && e->ordinal < next->ordinal))) {
        next = e.get();
      }
    }
    if (next == nullptr) {
      return;
    }
    // The notification sees the time its timer was due. A timer that is already late leaves the
    // clock alone, so it never runs backwards.
    if (clock_.NowUs() < next->dueUs) {
      clock_.Set(next->dueUs);
    }
    // Done before signalling, so the notification can cancel or reset its own timer. The next due
    // time counts from the last one and not from now, so missed ticks are made up: due 1000,
    // period 1000 and untilUs 3500 fire at 1000, 2000 and 3000, leaving 4000.
    if (next->periodUs != 0) {
      next->dueUs += next->periodUs;
    } else {
      next->armed = false;
    }
    if (next->group) {
      SignalMembers(*next->group);
    } else {
      Signal(next);
    }
    DispatchNotifies(tpl_);
  }
}

void EventQueue::AdvanceTime(uint64_t us) {
  uint64_t target = clock_.NowUs() + us;
  FireDueTimers(target);
  // A notification can let time pass itself, for instance through CheckEvent, and so may already
  // have moved the clock beyond the target.
  if (clock_.NowUs() < target) {
    clock_.Set(target);
  }
  // Checked after the timers of this step have fired. The deadline is cleared before the throw so
  // that it cannot expire a second time.
  if (watchdogDeadlineUs_ != 0 && clock_.NowUs() >= watchdogDeadlineUs_) {
    watchdogDeadlineUs_ = 0;
    Record(TraceKind::Reset, "watchdog timer expired: cold reset",
           {{"type", "cold"}, {"status", "EFI_TIMEOUT"}, {"reason", "watchdog"}}, "platform");
    throw BootEnded{EfiResetCold, EFI_TIMEOUT, "watchdog"};
  }
}

EFI_STATUS EventQueue::SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16* data) {
  if (dataSize != 0 && data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The timeout is in seconds, and a new call replaces the previous deadline: 300 s set at
  // 2,000,000 us expires at 302,000,000 us. A deadline of 0 means off.
  watchdogDeadlineUs_ = timeout == 0 ? 0 : clock_.NowUs() + static_cast<uint64_t>(timeout) * 1000000u;
  Record(TraceKind::Watchdog, timeout == 0 ? "watchdog disabled" : "watchdog " + std::to_string(timeout) + " s",
         {{"timeout", std::to_string(timeout)}, {"code", std::to_string(code)}});
  return EFI_SUCCESS;
}

// Ordinals grow in creation order, so this counts the open events created from a given point of
// the boot on.
size_t EventQueue::OpenEventsFrom(uint64_t ordinal) const {
  size_t open = 0;
  for (const auto& e : events_) {
    if (!e->closed && e->ordinal >= ordinal) {
      ++open;
    }
  }
  return open;
}

// Drops pending notifications and returns to the base level, but keeps the events themselves and
// their timers.
void EventQueue::Settle() {
  // The unwound frames never restored their levels; what is still queued will never run.
  for (auto& q : queues_) {
    for (EventRecord* e : q) {
      e->queued = false;
    }
    q.clear();
  }
  tpl_ = TPL_APPLICATION;
}

void EventQueue::Reset() {
  // The queues hold raw pointers into events_, so they are emptied before the records are freed.
  // Event handles given out earlier are invalid afterwards.
  for (auto& q : queues_) {
    q.clear();
  }
  events_.clear();
  tpl_ = TPL_APPLICATION;
  watchdogDeadlineUs_ = 0;
}

}  // namespace zkemu
