/*
 * Collects the written forms of known secrets and replaces them in text. The URL and variable
 * methods extract candidate strings and hand them to Add, which stores the encoded forms that
 * Redact searches for. RedactingStream gathers output into lines and runs each through Redact. It
 * holds only references, so the redactor and the target must outlive it, and a secret added later
 * still applies to lines not yet written.
 */
#include "emulator/core/SecretRedactor.h"

#include <algorithm>
#include <cctype>

#include "emulator/core/TextForms.h"
#include "emulator/core/Trace.h"
#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

// The bytes of "ab" become "6162", or "61 62" when spaced.
std::string Hex(const std::string& bytes, bool upper, bool spaced) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (spaced && !out.empty()) {
      out += ' ';
    }
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// RFC 3986 encoding of everything but the unreserved characters.
std::string PercentEncoded(const std::string& text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// UTF-16LE bytes of UTF-8 text (of its bytes when it is not UTF-8).
std::string Ucs2Bytes(const std::string& text) {
  const std::u16string wide =
      zktools::Utf8ToUtf16(text).value_or(std::u16string(text.begin(), text.end()));
  std::string out;
  for (char16_t c : wide) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when two hex digits follow, so "%40" becomes "@" while "%4" or
    // "%zz" stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void SecretRedactor::Add(const std::string& secret) {
  if (secret.size() < kShortest) {
    return;
  }
  const std::string wide = Ucs2Bytes(secret);
  std::vector<std::string> forms = {secret, PercentEncoded(secret, true), PercentEncoded(secret, false), wide};
  // Two byte strings, two cases and two spacings give eight hex forms, beside the four forms
  // above.
  for (const std::string& bytes : {secret, wide}) {
    for (bool upper : {false, true}) {
      for (bool spaced : {false, true}) {
        forms.push_back(Hex(bytes, upper, spaced));
      }
    }
  }
  for (std::string& form : forms) {
    // Forms often coincide: a secret of only unreserved characters is its own percent-encoding.
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) {
      forms_.push_back(std::move(form));
    }
  }
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::Redact(const std::string& text) const {
  std::string out = text;
  for (const std::string& form : forms_) {
    // The search resumes after the three asterisks, so a replacement is not scanned again for the
    // same form and the loop ends.
    for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + 3)) {
      out.replace(at, form.size(), "***");
    }
  }
  return out;
}

void SecretRedactor::AddUrlCredentials(const std::string& text) {
  for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    const std::string url = text.substr(start, text.find_first_of(" \t\r\n\"'", start) - start);
    // What MaskUrlCredentials masks: the user information, to the last '@'.
    if (MaskUrlCredentials(text.substr(0, start) + url) == text.substr(0, start) + url) {
      continue;
    }
    // For "user:p@ss@host" the information is "user:p@ss", which is added whole and as "user" and
    // "p@ss". Without a colon the second part is the whole text and the third is empty, which Add
    // ignores.
    const std::string info = url.substr(0, url.rfind('@'));
    const size_t colon = info.find(':');
    for (const std::string& part : {info, info.substr(0, colon), colon == std::string::npos ? "" : info.substr(colon + 1)}) {
      Add(part);
      Add(PercentDecoded(part));
    }
  }
}

void SecretRedactor::AddVariable(const StoredVariable& v) {
  if (!IsSecretVariableName(v.name)) {
    return;
  }
  // UCS-2 text as a rule, but whatever it holds is secret: both readings are added.
  std::string narrow(v.data.begin(), v.data.end());
  // When all bytes are zero, or there are none, the search returns npos; adding 1 wraps to 0 and
  // the whole text is erased.
  narrow.erase(narrow.find_last_not_of('\0') + 1);
  Add(narrow);
  std::u16string wide;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    wide += static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
  }
  wide.erase(wide.find_last_not_of(u'\0') + 1);
  Add(zktools::Ucs2ToUtf8(wide));
}

void SecretRedactor::AddSecretVariables(const std::vector<StoredVariable>& variables) {
  for (const StoredVariable& v : variables) {
    AddVariable(v);
  }
}

// Sets up no put area, so every character comes through overflow or xsputn and reaches Put, where
// lines are assembled.
class RedactingStream::Buffer : public std::streambuf {
 public:
  Buffer(std::ostream& target, const SecretRedactor& redactor) : target_(target), redactor_(redactor) {}

  // Writes the unfinished line and empties it, so a second call, such as the destructor's after an
  // explicit one, repeats no text.
  void Finish() {
    if (!line_.empty()) {
      target_ << redactor_.Redact(line_);
      line_.clear();
    }
    target_.flush();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      Put(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      Put(s[i]);
    }
    return n;
  }
  // A partial line stays here: flushing it could cut a secret in two.
  int sync() override {
    target_.flush();
    return 0;
  }

 private:
  void Put(char c) {
    line_ += c;
    // A carriage return ends a line too: a progress bar redrawn in place shows as it is drawn.
    if (c == '\n' || c == '\r') {
      target_ << redactor_.Redact(line_);
      line_.clear();
    }
  }

  std::ostream& target_;
  const SecretRedactor& redactor_;
  std::string line_;
};

// The base is constructed before buffer_ exists, so it starts with no buffer; rdbuf then attaches
// the real one and clears the error state that the null buffer had set.
RedactingStream::RedactingStream(std::ostream& target, const SecretRedactor& redactor)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(target, redactor)) {
  rdbuf(buffer_.get());
}

// The body runs before buffer_ is destroyed, so the last partial line can still be written.
RedactingStream::~RedactingStream() { Finish(); }

void RedactingStream::Finish() { buffer_->Finish(); }

}  // namespace zkemu
