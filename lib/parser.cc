// Matching option words against pattern tables, and the extractors.
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/parser.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Whether the whole of `s` matches pattern `p`; fills args on the way.
bool match_one(char *s, const char *p, substring args[]) {
  // Counts the args filled so far; a pattern may fill at most MAX_OPT_ARGS of them.
  int argc = 0;
  // A null pattern matches any input, so an entry with a null pattern stops match_token's scan.
  if (!p) return true;

  for (;;) {
    const char *meta = strchr(p, '%');
    // Once no '%' is left, the remaining pattern must equal the remaining text exactly.
    if (!meta) return strcmp(p, s) == 0;
    size_t lead = static_cast<size_t>(meta - p);
    if (strncmp(p, s, lead)) return false;
    s += lead;
    p = meta + 1;

    long width = -1;
    if (isdigit(*p)) {
      // A width such as the 3 of "%3s" limits how much a %s may take; p is left on the conversion
      // letter.
      width = static_cast<long>(simple_strtoul(p, const_cast<char **>(&p), 10));
    } else if (*p == '%') {
      // "%%" matches one literal '%' and fills no arg.
      if (*s++ != '%') return false;
      p++;
      continue;
    }

    if (argc >= MAX_OPT_ARGS) return false;
    substring &arg = args[argc];
    arg.from = s;
    switch (*p++) {
      case 's': {
        size_t rest = strlen(s);
        if (rest == 0) return false;
        // %s takes the whole rest unless a smaller width is given: "%2s" against "abcd" gives "ab"
        // and leaves "cd" for the pattern.
        size_t len = width < 0 || static_cast<size_t>(width) > rest ? rest : static_cast<size_t>(width);
        arg.to = s + len;
        break;
      }
      case 'd':
        // Base 0 accepts decimal, octal with a leading 0 and hex with 0x; if no digit was read,
        // arg.to equals arg.from and the pattern fails.
        simple_strtol(s, &arg.to, 0);
        if (arg.to == arg.from) return false;
        break;
      case 'u':
        simple_strtoul(s, &arg.to, 0);
        if (arg.to == arg.from) return false;
        break;
      case 'o':
        simple_strtoul(s, &arg.to, 8);
        if (arg.to == arg.from) return false;
        break;
      case 'x':
        simple_strtoul(s, &arg.to, 16);
        if (arg.to == arg.from) return false;
        break;
      default:
        return false;
    }
    // The next piece of the pattern starts right after the part taken.
    s = arg.to;
    argc++;
  }
}

// A terminated copy of the part, for the converters.
char *part_copy(const substring *s) {
  size_t len = static_cast<size_t>(s->to - s->from);
  // One extra byte for the terminator; a null result means the allocation failed.
  auto *buf = static_cast<char *>(__kmalloc(len + 1, GFP_KERNEL));
  if (buf) match_strlcpy(buf, s, len + 1);
  return buf;
}

int match_number(substring *s, int *result, unsigned base) {
  char *buf = part_copy(s);
  if (!buf) return -ENOMEM;
  char *endp;
  long val = simple_strtol(buf, &endp, base);
  int ret = 0;
  // No digits read gives -EINVAL; otherwise the value is narrowed to int and any trailing text is
  // ignored.
  if (endp == buf)
    ret = -EINVAL;
  else
    *result = static_cast<int>(val);
  kfree(buf);
  return ret;
}

}  // namespace

int match_token(char *s, const pattern_entry *table, substring args[]) {
  const pattern_entry *p = table;
  while (!match_one(s, p->pattern, args)) p++;
  return p->token;
}

int match_int(substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring *s, int *result) { return match_number(s, result, 16); }

int match_u64(substring *s, u64 *result) {
  char *buf = part_copy(s);
  if (!buf) return -ENOMEM;
  unsigned long long val;
  // The whole copy must convert; kstrtoull's error code is returned as is.
  int ret = kstrtoull(buf, 0, &val);
  if (!ret) *result = val;
  kfree(buf);
  return ret;
}

size_t match_strlcpy(char *dest, const substring *src, size_t size) {
  // The full part length is returned whatever fits: part "hello" with size 4 copies "hel" and
  // returns 5, and size 0 writes nothing.
  size_t ret = static_cast<size_t>(src->to - src->from);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src->from, len);
    dest[len] = '\0';
  }
  return ret;
}

char *match_strdup(const substring *s) { return part_copy(s); }

// '?' matches any one character and '*' any run, including none.
bool match_wildcard(const char *pattern, const char *str) {
  const char *s = str;
  const char *p = pattern;
  bool star = false;

  while (*s) {
    switch (*p) {
      case '?':
        s++;
        p++;
        break;
      case '*':
        star = true;
        // Records where the text and the pattern resume if a later character fails; a star ending
        // the pattern matches all remaining text.
        str = s;
        if (!*++p) return true;
        pattern = p;
        break;
      default:
        if (*s == *p) {
          s++;
          p++;
        } else {
          if (!star) return false;
          // Let the star take one more character and retry from after it.
          str++;
          s = str;
          p = pattern;
        }
        break;
    }
  }
  // Stars left when the text has ended match the empty rest: all of them
  // are skipped (skipping only one would refuse "a" against "a**").
  while (*p == '*') ++p;
  return !*p;
}

}  // namespace varnu
