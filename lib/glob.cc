// Shell-style wildcard matching (the ATA quirk table matches model and
// firmware names with it).  Iterative, with one backtrack point: a later
// "*" replaces the earlier one, which is enough because a star can absorb
// anything an earlier star would have.
#include <varnu/glob.h>

namespace varnu {

namespace {

struct class_match {
  bool is_class;     // false: no closing "]", the "[" is an ordinary character
  bool matched;
  const char *next;  // the pattern after the class
};

// The class starting after "[", tested against the byte c.
class_match match_class(const char *p, unsigned char c) {
  bool inverted = *p == '!';
  if (inverted) ++p;
  bool hit = false;
  for (bool first = true;; first = false) {
    unsigned char a = *p;
    if (a == '\0') return {false, false, nullptr};
    if (a == ']' && !first) return {true, hit != inverted, p + 1};
    unsigned char b = a;
    if (p[1] == '-' && p[2] != ']') {
      b = p[2];
      if (b == '\0') return {false, false, nullptr};
      p += 3;
    } else {
      p += 1;
    }
    if (a <= c && c <= b) hit = true;
  }
}

}  // namespace

bool glob_match(const char *pat, const char *str) {
  const char *back_pat = nullptr;
  const char *back_str = nullptr;

  for (;;) {
    unsigned char c = *str;
    unsigned char d = *pat++;
    bool matched;

    switch (d) {
      case '?':
        matched = c != '\0';
        break;
      case '*':
        if (*pat == '\0') return true;
        back_pat = pat;  // the star first matches nothing
        back_str = str;
        continue;
      case '[': {
        class_match m = match_class(pat, c);
        if (m.is_class) {
          // The end of the string is no character: no class matches it.
          matched = c != '\0' && m.matched;
          if (matched) pat = m.next;
        } else {
          matched = c == '[';
        }
        break;
      }
      case '\\':
        d = *pat;
        if (d) ++pat;
        [[fallthrough]];
      default:
        if (c == d && d == '\0') return true;
        matched = c == d;
        break;
    }

    if (matched) {
      ++str;
      continue;
    }
    if (c == '\0' || !back_pat) return false;
    pat = back_pat;
    str = ++back_str;
  }
}

}  // namespace varnu
