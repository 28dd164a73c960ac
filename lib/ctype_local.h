// PLACEHOLDER for the character-class table `_ctype` and its tests, which
// come with the string routines; until they land the text helpers of this
// directory classify bytes here, by the same rules (ISO 8859-1 repertoire).
#pragma once

#include <varnu/types.h>

namespace varnu {
namespace ctype_local {

constexpr u8 C_UPPER = 0x01, C_LOWER = 0x02, C_DIGIT = 0x04, C_CNTRL = 0x08, C_PUNCT = 0x10,
             C_SPACE = 0x20, C_HEXLETTER = 0x40, C_HARDSPACE = 0x80;

constexpr u8 classify(unsigned c) {
  if (c >= 'A' && c <= 'Z') return C_UPPER | (c <= 'F' ? C_HEXLETTER : 0);
  if (c >= 'a' && c <= 'z') return C_LOWER | (c <= 'f' ? C_HEXLETTER : 0);
  if (c >= '0' && c <= '9') return C_DIGIT;
  if (c == ' ') return C_SPACE | C_HARDSPACE;
  if (c >= 9 && c <= 13) return C_CNTRL | C_SPACE;
  if (c < 32 || c == 127 || (c >= 128 && c < 160)) return C_CNTRL;
  if (c == 160) return C_SPACE | C_HARDSPACE;
  if (c == 0xd7 || c == 0xf7) return C_PUNCT;
  if (c >= 0xc0 && c <= 0xde) return C_UPPER;
  if (c >= 0xdf) return C_LOWER;
  return C_PUNCT;  // the rest of 33-126 and 161-191
}

inline bool is_digit(char c) { return classify(static_cast<u8>(c)) & C_DIGIT; }
inline bool is_alpha(char c) { return classify(static_cast<u8>(c)) & (C_UPPER | C_LOWER); }
inline bool is_alnum(char c) { return classify(static_cast<u8>(c)) & (C_UPPER | C_LOWER | C_DIGIT); }
inline bool is_xdigit(char c) { return classify(static_cast<u8>(c)) & (C_DIGIT | C_HEXLETTER); }
inline bool is_print(char c) {
  return classify(static_cast<u8>(c)) & (C_UPPER | C_LOWER | C_DIGIT | C_PUNCT | C_HARDSPACE);
}
inline bool is_odigit(char c) { return c >= '0' && c <= '7'; }
inline char to_lower(char c) {
  return (classify(static_cast<u8>(c)) & C_UPPER) ? static_cast<char>(c + 32) : c;
}

}  // namespace ctype_local
}  // namespace varnu
