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
#include <string>
#include <vector>

#include "emulator/core/SecretRedactor.h"

namespace zkemu {

struct TraceEvent {
  uint64_t sequence = 0;                      // Position in the boot, from 0.
  uint32_t boot = 0;                          // Boot number within the scenario, from 1.
  uint64_t timeUs = 0;                        // Virtual clock when recorded.
  std::string kind;                           // "screen", "dialog", "variable", "protocol", "event", "status-code",
                                              // "reset", "call", "fault", "console", ...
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
  std::vector<TraceEvent> OfKind(const std::string& kind) const;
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
