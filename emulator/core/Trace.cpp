#include "emulator/core/Trace.h"

#include <cctype>

namespace zkemu {

namespace {

bool EndsUrl(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\0'; }

}  // namespace

std::string MaskUrlCredentials(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos) {
      break;
    }
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !EndsUrl(text[end])) {
      ++end;
    }
    const std::string url = text.substr(start, end - start);
    const size_t lastAt = url.rfind('@');
    const size_t authorityEnd = url.find_first_of("/?#");
    // User information: an '@' inside the authority, or a ':' before the last '@' (a password
    // with a raw '/' ends the authority early).
    const bool credentials = lastAt != std::string::npos && (url.find('@') < authorityEnd || url.find(':') < lastAt);
    out += text.substr(pos, start - pos);
    if (credentials) {
      out += "***";
      pos = start + lastAt;  // Keeps the '@' and the host.
    } else {
      pos = start;
    }
  }
  out += text.substr(pos);
  return out;
}

bool IsSecretVariableName(const std::u16string& name) {
  std::string lower;
  for (char16_t c : name) {
    lower.push_back(c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
  }
  return lower == "osrecoveryusername" || lower.find("password") != std::string::npos;
}

bool HoldsUrlCredentials(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    return false;
  }
  const std::string narrow(data, data + size);
  std::string wide;
  for (size_t i = 0; i < size; i += 2) {
    wide.push_back(static_cast<char>(data[i]));
  }
  return MaskUrlCredentials(narrow) != narrow || MaskUrlCredentials(wide) != wide;
}

std::string Trace::Redact(const std::string& text) const { return secrets_.Redact(MaskUrlCredentials(text)); }

void Trace::Record(TraceEvent event) {
  event.summary = Redact(event.summary);
  for (auto& [key, value] : event.fields) {
    value = Redact(value);
  }
  event.sequence = events_.size();
  event.boot = boot_;
  event.timeUs = clock_ != nullptr ? *clock_ : 0;
  events_.push_back(std::move(event));
  if (observer_) {
    observer_(events_.back());
  }
}

std::span<const TraceKind> TraceKind::All() {
#define ZKEMU_LIST_TRACE_KIND(id, text) TraceKind::id,
  static constexpr TraceKind kAll[] = {ZKEMU_TRACE_KINDS(ZKEMU_LIST_TRACE_KIND)};
#undef ZKEMU_LIST_TRACE_KIND
  return kAll;
}

std::optional<TraceKind> TraceKind::Named(std::string_view name) {
  for (TraceKind kind : All()) {
    if (kind.name() == name) {
      return kind;
    }
  }
  return std::nullopt;
}

std::vector<TraceEvent> Trace::OfKind(TraceKind kind) const {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events_) {
    if (e.kind == kind) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace zkemu
