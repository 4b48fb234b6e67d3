// Known secrets (passwords, user names, URL credentials, the values of secret variables) become
// "***" wherever they appear, as they are or percent-encoded, as UCS-2 bytes, or in hex (with or
// without spaces, either case, of the text or of its UCS-2 form). The trace redacts every event
// with one as it enters; every output of zkemu passes through another as the last line of
// defence.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "emulator/core/VariableStore.h"

namespace zkemu {

class SecretRedactor {
 public:
  // A secret as UTF-8 text. Shorter than kShortest bytes it is left to the redaction at the
  // source: its forms would match ordinary text and hex.
  static constexpr size_t kShortest = 4;
  void Add(const std::string& secret);
  // The user information of every URL in text, whole, split at its ':' and percent-decoded.
  void AddUrlCredentials(const std::string& text);
  // The value of a secret variable (IsSecretVariableName); nothing for any other.
  void AddVariable(const StoredVariable& variable);
  void AddSecretVariables(const std::vector<StoredVariable>& variables);
  std::string Redact(const std::string& text) const;
  bool empty() const { return forms_.empty(); }

 private:
  std::vector<std::string> forms_;  // longest first, so that no form is cut by a shorter one
};

// A stream that passes its text to target a line at a time, redacted; what is left of the
// last line goes out on Finish (or destruction).
class RedactingStream : public std::ostream {
 public:
  RedactingStream(std::ostream& target, const SecretRedactor& redactor);
  ~RedactingStream() override;
  void Finish();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace zkemu
