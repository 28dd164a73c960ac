// Text to integer: the strict kstrto* family, the lenient simple_strto*
// family and the radix and digit helpers they share.
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/limits.h>
#include <varnu/math64.h>
#include <varnu/uaccess.h>

namespace varnu {

const char *_parse_integer_fixup_radix(const char *s, unsigned *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
        *base = 16;
      else
        *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
  return s;
}

unsigned _parse_integer(const char *s, unsigned base, unsigned long long *res) {
  unsigned long long value = 0;
  unsigned rv = 0;
  for (;; s++) {
    unsigned c = static_cast<u8>(*s);
    unsigned lc = _tolower(c);
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (lc >= 'a' && lc <= 'f')
      digit = lc - 'a' + 10;
    else
      break;
    if (digit >= base) break;
    // Only a value of 2^60 or more can overflow with a radix up to 16.
    if (unlikely(value & (~0ULL << 60))) {
      if (value > div64_u64(ULLONG_MAX - digit, base)) rv |= KSTRTOX_OVERFLOW;
    }
    value = value * base + digit;
    rv++;
  }
  *res = value;
  return rv;
}

namespace {

// The strict unsigned core, without the leading "+" (so that the signed
// form can refuse a second sign).
int kstrtoull_nosign(const char *s, unsigned base, unsigned long long *res) {
  unsigned long long value;
  s = _parse_integer_fixup_radix(s, &base);
  unsigned rv = _parse_integer(s, base, &value);
  if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
  if (rv == 0) return -EINVAL;
  s += rv;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = value;
  return 0;
}

// Narrow forms: parse at 64 bits, store only a value the type holds exactly.
template <typename T>
int kstrto_unsigned(const char *s, unsigned base, T *res) {
  unsigned long long tmp;
  int rv = kstrtoull(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp != static_cast<T>(tmp)) return -ERANGE;
  *res = static_cast<T>(tmp);
  return 0;
}

template <typename T>
int kstrto_signed(const char *s, unsigned base, T *res) {
  long long tmp;
  int rv = kstrtoll(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp != static_cast<T>(tmp)) return -ERANGE;
  *res = static_cast<T>(tmp);
  return 0;
}

}  // namespace

int kstrtoull(const char *s, unsigned base, unsigned long long *res) {
  if (s[0] == '+') s++;
  return kstrtoull_nosign(s, base, res);
}

int kstrtoll(const char *s, unsigned base, long long *res) {
  unsigned long long tmp;
  int rv;
  if (s[0] == '-') {
    rv = kstrtoull_nosign(s + 1, base, &tmp);
    if (rv < 0) return rv;
    // At most 2^63: its negation must not come out positive.
    if (static_cast<long long>(-tmp) > 0) return -ERANGE;
    *res = static_cast<long long>(-tmp);
  } else {
    rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (static_cast<long long>(tmp) < 0) return -ERANGE;
    *res = static_cast<long long>(tmp);
  }
  return 0;
}

int _kstrtoul(const char *s, unsigned base, unsigned long *res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char *s, unsigned base, long *res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char *s, unsigned base, unsigned *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned base, s8 *res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char *s, bool *res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
      *res = true;
      return 0;
    case 'n':
    case 'N':
    case '0':
      *res = false;
      return 0;
    case 'o':
    case 'O':
      switch (s[1]) {
        case 'n':
        case 'N':
          *res = true;
          return 0;
        case 'f':
        case 'F':
          *res = false;
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return -EINVAL;
}

// ---- From user memory --------------------------------------------------------

namespace {

// The longest text of a type: a sign, the number in binary and a newline.
constexpr size_t text_limit(size_t bits) { return 1 + bits + 1; }

template <size_t Limit, typename Parse>
int from_user(const char __user *s, size_t count, Parse parse) {
  char buf[Limit + 1];
  count = min(count, Limit);
  if (copy_from_user(buf, s, count)) return -EFAULT;
  buf[count] = '\0';
  return parse(buf);
}

}  // namespace

#define KSTRTO_FROM_USER(name, type, bits)                                                   \
  int name##_from_user(const char __user *s, size_t count, unsigned base, type *res) {        \
    return from_user<text_limit(bits)>(s, count, [&](const char *buf) { return name(buf, base, res); }); \
  }

KSTRTO_FROM_USER(kstrtoull, unsigned long long, 64)
KSTRTO_FROM_USER(kstrtoll, long long, 64)
KSTRTO_FROM_USER(kstrtoul, unsigned long, 32)
KSTRTO_FROM_USER(kstrtol, long, 32)
KSTRTO_FROM_USER(kstrtouint, unsigned, 32)
KSTRTO_FROM_USER(kstrtoint, int, 32)
KSTRTO_FROM_USER(kstrtou16, u16, 16)
KSTRTO_FROM_USER(kstrtos16, s16, 16)
KSTRTO_FROM_USER(kstrtou8, u8, 8)
KSTRTO_FROM_USER(kstrtos8, s8, 8)
#undef KSTRTO_FROM_USER

int kstrtobool_from_user(const char __user *s, size_t count, bool *res) {
  // Only the first two characters decide; three leave room for the shortest
  // answers and a newline.
  return from_user<3>(s, count, [&](const char *buf) { return kstrtobool(buf, res); });
}

// ---- Lenient prefix conversion ------------------------------------------------

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned base) {
  unsigned long long result;
  cp = _parse_integer_fixup_radix(cp, &base);
  unsigned rv = _parse_integer(cp, base, &result);
  cp += rv & ~KSTRTOX_OVERFLOW;
  if (endp) *endp = const_cast<char *>(cp);
  return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned base) {
  return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long long simple_strtoll(const char *cp, char **endp, unsigned base) {
  if (*cp != '-') return static_cast<long long>(simple_strtoull(cp, endp, base));
  char *end;
  unsigned long long v = simple_strtoull(cp + 1, &end, base);
  // A lone "-" converted nothing: the end stays at the start of the text.
  if (end == cp + 1) end = const_cast<char *>(cp);
  if (endp) *endp = end;
  return static_cast<long long>(-v);
}

long simple_strtol(const char *cp, char **endp, unsigned base) {
  return static_cast<long>(simple_strtoll(cp, endp, base));
}

}  // namespace varnu
