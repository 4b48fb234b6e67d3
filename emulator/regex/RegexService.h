// EFI_REGULAR_EXPRESSION_PROTOCOL backed by PCRE2 (16-bit code units, so UCS-2 text is matched
// as it stands). Perl syntax only; POSIX bracket classes work inside brackets as in Perl.
//
// MatchString searches forward from the start of the string, as firmware implementations do:
// a caller that needs an anchored match must check where capture 0 begins.
#pragma once

#include <cstdint>

#include "emulator/core/Service.h"
#include "platform/uefi/protocol/RegularExpression.h"

namespace zkemu {

class RegexService : public Service {
 public:
  static constexpr uint64_t kSignature = 0x5845474552454B5AULL;  // "ZKEREGEX"

  void Install(Machine& machine) override;
  // The machine stays: the protocol is still installed after the boot ends, for a test (or a
  // command) that calls what the boot left; the next Install replaces it.

  EFI_STATUS MatchString(const CHAR16* string, const CHAR16* pattern, const EFI_GUID* syntax, BOOLEAN* result,
                         EFI_REGEX_CAPTURE** captures, UINTN* count);
  EFI_STATUS GetInfo(UINTN* size, EFI_GUID* list);

 private:
  InterfaceBlock<RegexService, EFI_REGULAR_EXPRESSION_PROTOCOL> block_{};
  Machine* machine_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace zkemu
