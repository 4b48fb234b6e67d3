// The one ordered record of everything observable during a boot: screens, dialogs and their
// answers, variables written, protocols installed and removed, events signalled, status codes,
// resets, calls to vendor services with decoded arguments, platform faults.
//
// Secrets never enter the trace: services redact what they know to be secret before recording,
// and every event is redacted once more as it enters: the credentials of any URL are masked and
// every secret the machine knows of (the scenario's passwords, user names and URL credentials,
// the values of secret variables) becomes "***" in any spelling. Every output of the emulator is
// made from the trace, so none can show a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/core/SecretRedactor.h"

namespace zkemu {

// The kinds of event, one line each: the id, its name in reports and scenarios, what it records.
#define ZKEMU_TRACE_KINDS(X)                                                                  \
  X(Agent, "agent")                         /* the host recovery agent's record */            \
  X(AllocFail, "alloc-fail")                /* an allocation failed by fault injection */     \
  X(Boot, "boot")                           /* a boot begins or ends */                       \
  X(Browser, "browser")                     /* the form browser drawn and driven */           \
  X(Call, "call")                           /* a call to a vendor service, decoded */         \
  X(Cmos, "cmos")                           /* a CMOS byte written */                         \
  X(ConfigTable, "config-table")            /* a configuration table installed or removed */  \
  X(Console, "console")                     /* text, mode or clear on the console */          \
  X(Dialog, "dialog")                       /* a dialog box drawn and its answer */           \
  X(Driver, "driver")                       /* a driver loaded, started, returned, stopped */ \
  X(Event, "event")                         /* an event created, closed, signalled */         \
  X(ExitBootServices, "exit-boot-services") /* ExitBootServices called */                     \
  X(Fault, "fault")                         /* a platform fault caused by the caller */       \
  X(Graphics, "graphics")                   /* drawing on the graphics output */              \
  X(Hii, "hii")                             /* a package list or string changed */            \
  X(Image, "image")                         /* an image loaded, started, unloaded */          \
  X(Key, "key")                             /* a key read from the console input */           \
  X(Network, "network")                     /* a network interface set up or used */          \
  X(Notify, "notify")                       /* a protocol notification registered */          \
  X(Pcd, "pcd")                             /* a platform setting changed */                  \
  X(Protocol, "protocol")                   /* a protocol installed, reinstalled, removed */  \
  X(Reset, "reset")                         /* ResetSystem */                                 \
  X(StatusCode, "status-code")              /* a status code reported */                      \
  X(Storage, "storage")                     /* RAM disks, partitions, FAT volumes */          \
  X(Time, "time")                           /* SetTime */                                     \
  X(Usb, "usb")                             /* USB device I/O */                              \
  X(Variable, "variable")                   /* a variable set or deleted */                   \
  X(Watchdog, "watchdog")                   /* the watchdog timer set */

// What an event is about: one of the named kinds above and nothing else. A test names the
// constant (TraceKind::Dialog), so a misspelt kind does not compile; it neither converts from nor
// compares with a string. A kind named in a scenario is looked up with Named and refused when
// unknown. A new kind is a line in ZKEMU_TRACE_KINDS.
class TraceKind {
 public:
#define ZKEMU_DECLARE_TRACE_KIND(id, text) static const TraceKind id;
  ZKEMU_TRACE_KINDS(ZKEMU_DECLARE_TRACE_KIND)
#undef ZKEMU_DECLARE_TRACE_KIND

  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(TraceKind a, TraceKind b) { return a.name() == b.name(); }

  static std::span<const TraceKind> All();
  static std::optional<TraceKind> Named(std::string_view name);

 private:
  constexpr explicit TraceKind(const char* name) : name_(name) {}
  const char* name_;
};

inline std::ostream& operator<<(std::ostream& out, TraceKind kind) { return out << kind.name(); }

#define ZKEMU_DEFINE_TRACE_KIND(id, text) inline constexpr TraceKind TraceKind::id{text};
ZKEMU_TRACE_KINDS(ZKEMU_DEFINE_TRACE_KIND)
#undef ZKEMU_DEFINE_TRACE_KIND

struct TraceEvent {
  uint64_t sequence = 0;                      // Position in the boot, from 0.
  uint32_t boot = 0;                          // Boot number within the scenario, from 1.
  uint64_t timeUs = 0;                        // Virtual clock when recorded.
  TraceKind kind;
  std::string source;                         // Who did it: a service name, "boot-services", "runtime", a driver.
  std::string summary;                        // One readable line.
  std::map<std::string, std::string> fields;  // Decoded arguments, for assertions and JSON.
};

// "scheme://user:password@host/..." -> "scheme://***@host/...", for every URL in text. The user
// information runs to the last '@' of the URL, so a password holding '@', '/' or ':' is masked
// whole; a path with an '@' after a plain host is left as it is.
std::string MaskUrlCredentials(const std::string& text);

// Variables whose values never appear anywhere: the agent's user name and any password.
bool IsSecretVariableName(const std::u16string& name);
// Data that reads as a URL with user information, as ASCII or as UCS-2 (low bytes), whether or
// not it is otherwise readable text.
bool HoldsUrlCredentials(const uint8_t* data, size_t size);

class Trace {
 public:
  void Record(TraceEvent event);
  const std::vector<TraceEvent>& Events() const { return events_; }
  std::vector<TraceEvent> OfKind(TraceKind kind) const;
  void SetBoot(uint32_t boot) { boot_ = boot; }
  void SetClock(const uint64_t* timeUs) { clock_ = timeUs; }
  void Clear() { events_.clear(); }
  // The secrets this trace redacts, for the machine's life (Clear keeps them).
  SecretRedactor& secrets() { return secrets_; }
  // Text as it would enter the trace, for what the machine keeps beside it (the screen at the
  // end of a boot, faults, why a boot stopped).
  std::string Redact(const std::string& text) const;
  // Called with every event as it is recorded (zkemu shows the screen live through it).
  void SetObserver(std::function<void(const TraceEvent&)> observer) { observer_ = std::move(observer); }

 private:
  std::vector<TraceEvent> events_;
  SecretRedactor secrets_;
  uint32_t boot_ = 1;
  const uint64_t* clock_ = nullptr;
  std::function<void(const TraceEvent&)> observer_;
};

}  // namespace zkemu
