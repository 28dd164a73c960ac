// Character classes of the ISO 8859-1 repertoire, from one 256-entry table.
// Bytes only: the argument is taken as an 8-bit character whatever its sign.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Class bits of `_ctype`.
enum : u8 {
  _U = 0x01,   // upper-case letter
  _L = 0x02,   // lower-case letter
  _D = 0x04,   // decimal digit
  _C = 0x08,   // control
  _P = 0x10,   // punctuation
  _S = 0x20,   // white space
  _X = 0x40,   // hexadecimal letter (A-F, a-f); digits count through _D
  _SP = 0x80,  // hard space (0x20 and 0xA0)
};

extern const u8 _ctype[256];

inline u8 __ismask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return __ismask(c) & _D; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<u8>(c) <= 0x7f; }

// Lowering adds 32 to an upper-case letter and leaves every other code.
inline u8 tolower(int c) {
  u8 b = static_cast<u8>(c);
  return isupper(b) ? static_cast<u8>(b + 32) : b;
}
// The reverse, for the lower-case letters that have an upper-case partner
// 32 below them (0xDF and 0xFF have none in this repertoire).
inline u8 toupper(int c) {
  u8 b = static_cast<u8>(c);
  return islower(b) && isupper(b - 32) ? static_cast<u8>(b - 32) : b;
}
// Lower-case of an ASCII letter or digit by setting bit 5, for parsers that
// have already checked the class.
inline u8 _tolower(int c) { return static_cast<u8>(c | 0x20); }

}  // namespace varnu
