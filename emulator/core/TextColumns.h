// How many columns UTF-8 text takes on a text console, for laying out the dialogs and the form
// view: East Asian wide and fullwidth characters take two columns, combining marks none.
#pragma once

#include <cstddef>
#include <string>

namespace zkemu {

// Columns one code point takes: two for East Asian wide and fullwidth ones (CJK, kana, hangul,
// fullwidth forms, emoji), none for combining marks, one otherwise.
size_t CodePointColumns(char32_t c);

// The code point at s[*at], advancing *at past it; a broken sequence counts as one character.
char32_t NextCodePoint(const std::string& s, size_t* at);

// Columns of a UTF-8 text.
size_t TextColumns(const std::string& s);

}  // namespace zkemu
