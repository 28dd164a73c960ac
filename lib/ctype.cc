// The character-class table, derived at compile time from the class rules so
// each rule is stated once.
#include <varnu/ctype.h>

namespace varnu {

namespace {

constexpr u8 classify(unsigned c) {
  u8 m = 0;
  // Letters are marked by range; 0xD7 is excluded here and 0xF7 on the next line, so the
  // static_asserts find both as punctuation only.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) m |= _U;
  // The lowercase range runs from 0xDF to 0xFF, so 0xDF gets _L but never _U.
  if ((c >= 'a' && c <= 'z') || (c >= 0xDF && c != 0xF7)) m |= _L;
  if (c >= '0' && c <= '9') m |= _D;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) m |= _C;
  // Tab through carriage return also got _C above, so they carry both bits, as checked at the
  // asserts; 0xA0 is space but not control.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0) m |= _S;
  if (c == 0x20 || c == 0xA0) m |= _SP;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= _X;
  // Every other visible code of the repertoire is punctuation or a symbol.
  bool visible = (c > 0x20 && c < 0x7F) || (c > 0xA0);
  // 0x20 and 0xA0 fall outside visible, so spaces never get _P; hex letters already hold _U or _L
  // and so get no _P either.
  if (visible && !(m & (_U | _L | _D))) m |= _P;
  return m;
}

struct table {
  u8 v[256];
};

constexpr table make_table() {
  table t{};
  for (unsigned c = 0; c < 256; c++) t.v[c] = classify(c);
  return t;
}

constexpr table ctype_table = make_table();

// A change to any rule in classify that alters one of these sample entries stops the build.
static_assert(ctype_table.v[' '] == (_S | _SP) && ctype_table.v[0xA0] == (_S | _SP));
static_assert(ctype_table.v['\t'] == (_C | _S) && ctype_table.v['\n'] == (_C | _S));
static_assert(ctype_table.v['a'] == (_L | _X) && ctype_table.v['G'] == _U);
static_assert(ctype_table.v['7'] == _D && ctype_table.v['_'] == _P);
static_assert(ctype_table.v[0xD7] == _P && ctype_table.v[0xF7] == _P);
static_assert(ctype_table.v[0xDF] == _L && ctype_table.v[0x85] == _C);

}  // namespace

// R expands to 4 entries, R16 to 16, R64 to 64, and four R64 give all 256 in index order, so
// _ctype[i] equals ctype_table.v[i] for each i.
const u8 _ctype[256] = {
#define R(i) ctype_table.v[i], ctype_table.v[i + 1], ctype_table.v[i + 2], ctype_table.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R
};

}  // namespace varnu
