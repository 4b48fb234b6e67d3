// The forms compiler: one VFR source holding one form set, compiled to an HII forms package.
//
// The subset of the VFR language it reads:
//   formset guid = GUID, title = STR, help = STR, [classguid = GUID,] [class = N, subclass = N,]
//     defaultstore NAME, prompt = STR, attribute = N;
//     varstore NAME, varid = N, size = N, guid = GUID;        buffer varstore of N bytes
//     form formid = N, title = STR;
//       subtitle text = STR;
//       text help = STR, text = STR [, text = STR];
//       goto FORMID, prompt = STR, help = STR [, questionid = N] [, flags = F];
//       oneof     varid = NAME[OFFSET], QUESTION-ATTRIBUTES  option text = STR, value = N [, flags = F]; ... endoneof;
//       checkbox  varid = NAME[OFFSET], QUESTION-ATTRIBUTES  endcheckbox;
//       numeric   varid = NAME[OFFSET], QUESTION-ATTRIBUTES minimum = N, maximum = N [, step = N]
//                 [, default = N] endnumeric;
//       string    varid = NAME[OFFSET], QUESTION-ATTRIBUTES minsize = N, maxsize = N endstring;
//       password  varid = NAME[OFFSET], QUESTION-ATTRIBUTES minsize = N, maxsize = N endpassword;
//       action    QUESTION-ATTRIBUTES [config = STR] endaction;
//       label N;
//       suppressif EXPR; | grayoutif EXPR; | disableif EXPR;   ... endif;
//     endform;
//   endformset;
// QUESTION-ATTRIBUTES are prompt = STR, help = STR [, questionid = N] [, flags = F]; a question
// without a questionid gets the lowest id its form set does not use. STR is STRING_TOKEN(NAME)
// or 0 (no string); F is a '|' list of INTERACTIVE, RESET_REQUIRED, READ_ONLY, NUMERIC_SIZE_1/2/4/8,
// DISPLAY_UINT_HEX, CHECKBOX_DEFAULT, DEFAULT, MANUFACTURING and numbers. EXPR is TRUE, FALSE,
// ideqval NAME[OFFSET] == N, ideqvallist NAME[OFFSET] == N N..., and, or, not and parentheses;
// NAME[OFFSET] names the question of this form set stored there.
//
// Every fault is a zktools::uni::SourceError with file and line: an unknown keyword, an
// undeclared varstore, storage outside its varstore, a question id used twice in the form set,
// a string the string sources do not define, a form or question reference that has no target,
// and an unbalanced block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/uni/UniSource.h"

namespace zktools::vfr {

// The forms package, prefixed by a UINT32 holding the array's total length (itself included).
std::vector<uint8_t> Compile(const std::string& source, const std::string& file, const uni::StringTable& strings);

}  // namespace zktools::vfr
