// Regular Expression protocol (UEFI 2.x section 37.3).
#pragma once

#include "platform/uefi/Base.h"

inline constexpr EFI_GUID gEfiRegularExpressionProtocolGuid = {
    0xB3F79D9A, 0x436C, 0xDC11, {0xB0, 0x52, 0xCD, 0x85, 0xDF, 0x52, 0x4C, 0xE6}};

typedef EFI_GUID EFI_REGEX_SYNTAX_TYPE;

inline constexpr EFI_GUID gEfiRegexSyntaxTypePerlGuid = {
    0x63E60A51, 0x497D, 0xD427, {0xC4, 0xA5, 0xB8, 0xAB, 0xDC, 0x3A, 0xAE, 0xB6}};

// One capture group: a pointer into the searched string and its length in characters.
struct EFI_REGEX_CAPTURE {
  CHAR16* CapturePtr;
  UINTN Length;
};
static_assert(sizeof(EFI_REGEX_CAPTURE) == 16);

struct EFI_REGULAR_EXPRESSION_PROTOCOL;
// SyntaxType NULL takes the service's default syntax. Captures (optional) is pool memory the
// caller frees: entry 0 is the whole match, then one entry per group.
typedef EFI_STATUS(EFIAPI* EFI_REGULAR_EXPRESSION_MATCH)(EFI_REGULAR_EXPRESSION_PROTOCOL* This, const CHAR16* String,
                                                         const CHAR16* Pattern, EFI_REGEX_SYNTAX_TYPE* SyntaxType,
                                                         BOOLEAN* Result, EFI_REGEX_CAPTURE** Captures,
                                                         UINTN* CapturesCount);
// Lists the supported syntax types; sizes in bytes.
typedef EFI_STATUS(EFIAPI* EFI_REGULAR_EXPRESSION_GET_INFO)(EFI_REGULAR_EXPRESSION_PROTOCOL* This,
                                                            UINTN* RegExSyntaxTypeListSize,
                                                            EFI_REGEX_SYNTAX_TYPE* RegExSyntaxTypeList);

struct EFI_REGULAR_EXPRESSION_PROTOCOL {
  EFI_REGULAR_EXPRESSION_MATCH MatchString;
  EFI_REGULAR_EXPRESSION_GET_INFO GetInfo;
};
static_assert(sizeof(EFI_REGULAR_EXPRESSION_PROTOCOL) == 16);
