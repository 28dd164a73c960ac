// Formatted input.  The format is walked once; every integer conversion goes
// through the lenient simple_strto* converters.
#include <varnu/ctype.h>
#include <varnu/kstrtox.h>
#include <varnu/limits.h>
#include <varnu/math64.h>
#include <varnu/sscanf.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

namespace {

// A field width: decimal digits, saturating just above the largest width a
// signed 16-bit value holds so that a huge width cannot wrap into range.
int read_width(const char **fmt) {
  int w = 0;
  while (isdigit(**fmt)) {
    if (w <= SHRT_MAX) w = w * 10 + (**fmt - '0');
    (*fmt)++;
  }
  return w;
}

// A set of byte values, one bit each.
struct byte_set {
  u32 bits[8] = {};
  void add(u8 c) { bits[c / 32] |= 1u << (c % 32); }
  void remove(u8 c) { bits[c / 32] &= ~(1u << (c % 32)); }
  void invert() {
    for (u32 &b : bits) b = ~b;
  }
  bool has(u8 c) const { return bits[c / 32] & (1u << (c % 32)); }
};

}  // namespace

int vsscanf(const char *buf, const char *fmt, va_list args) {
  const char *str = buf;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount of it, also none.
    if (isspace(*fmt)) {
      fmt = skip_spaces(fmt);
      str = skip_spaces(str);
    }

    // Anything but a conversion must match literally.
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    // Assignment suppression: skip the conversion and one input word.
    if (*fmt == '*') {
      if (!*str) break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) {
        // A suppressed set is not supported.
        if (*fmt++ == '[') return num;
      }
      while (!isspace(*str) && *str) str++;
      continue;
    }

    int field_width = -1;
    if (isdigit(*fmt)) {
      field_width = read_width(&fmt);
      if (field_width <= 0 || field_width > SHRT_MAX) break;
    }

    int qualifier = -1;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
      qualifier = *fmt++;
      if (qualifier == *fmt) {
        if (qualifier == 'h') {
          qualifier = 'H';
          fmt++;
        } else if (qualifier == 'l') {
          qualifier = 'L';
          fmt++;
        }
      }
    }

    if (!*fmt) break;

    if (*fmt == 'n') {
      // Characters consumed so far; allowed at the end of the input.
      *va_arg(args, int *) = static_cast<int>(str - buf);
      ++fmt;
      continue;
    }

    if (!*str) break;

    unsigned base = 10;
    bool is_sign = false;

    switch (*fmt++) {
      case 'c': {
        char *s = va_arg(args, char *);
        if (field_width == -1) field_width = 1;
        do {
          *s++ = *str++;
        } while (--field_width > 0 && *str);
        num++;
        continue;
      }
      case 's': {
        char *s = va_arg(args, char *);
        if (field_width == -1) field_width = SHRT_MAX;
        str = skip_spaces(str);
        while (*str && !isspace(*str) && field_width-- > 0) *s++ = *str++;
        *s = '\0';
        num++;
        continue;
      }
      case '[': {
        char *s = va_arg(args, char *);
        byte_set set;
        bool negate = *fmt == '^';
        // The width is required.
        if (field_width == -1) return num;
        if (negate) ++fmt;
        unsigned len = 0;
        for (; *fmt && *fmt != ']'; ++fmt, ++len) set.add(static_cast<u8>(*fmt));
        // No closing bracket, or an empty set.
        if (!*fmt || !len) return num;
        ++fmt;
        if (negate) {
          set.invert();
          set.remove(0);  // the terminator never matches
        }
        if (!set.has(static_cast<u8>(*str))) return num;
        while (set.has(static_cast<u8>(*str)) && field_width-- > 0) *s++ = *str++;
        *s = '\0';
        num++;
        continue;
      }
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        base = 0;
        is_sign = true;
        break;
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      case '%':
        if (*str++ != '%') return num;
        continue;
      default:
        return num;
    }

    // An integer: its first digit (after a minus sign for the signed
    // conversions) must be a digit of the radix.
    str = skip_spaces(str);
    char digit = *str;
    if (is_sign && digit == '-') digit = str[1];
    if (!digit || (base == 16 && !isxdigit(digit)) || (base == 8 && (!isdigit(digit) || digit > '7')) ||
        ((base == 10 || base == 0) && !isdigit(digit)))
      break;

    char *next;
    struct {
      long long s;
      unsigned long long u;
    } val;
    if (is_sign) {
      val.s = qualifier != 'L' ? simple_strtol(str, &next, base) : simple_strtoll(str, &next, base);
      val.u = static_cast<unsigned long long>(val.s);
    } else {
      val.u = qualifier != 'L' ? simple_strtoul(str, &next, base) : simple_strtoull(str, &next, base);
      val.s = static_cast<long long>(val.u);
    }

    // Too many characters for the width: give back the extra ones, dividing
    // the value by the radix once for each.  For "i" the radix is the one
    // the number's own prefix selected (after any minus sign).
    if (field_width > 0 && next - str > field_width) {
      if (base == 0) _parse_integer_fixup_radix(*str == '-' ? str + 1 : str, &base);
      while (next - str > field_width) {
        if (is_sign)
          val.s = div_s64(val.s, static_cast<s32>(base));
        else
          val.u = div_u64(val.u, base);
        --next;
      }
      val.u = is_sign ? static_cast<unsigned long long>(val.s) : val.u;
      val.s = is_sign ? val.s : static_cast<long long>(val.u);
    }

    switch (qualifier) {
      case 'H':
        if (is_sign)
          *va_arg(args, signed char *) = static_cast<signed char>(val.s);
        else
          *va_arg(args, unsigned char *) = static_cast<unsigned char>(val.u);
        break;
      case 'h':
        if (is_sign)
          *va_arg(args, short *) = static_cast<short>(val.s);
        else
          *va_arg(args, unsigned short *) = static_cast<unsigned short>(val.u);
        break;
      case 'l':
        if (is_sign)
          *va_arg(args, long *) = static_cast<long>(val.s);
        else
          *va_arg(args, unsigned long *) = static_cast<unsigned long>(val.u);
        break;
      case 'L':
        if (is_sign)
          *va_arg(args, long long *) = val.s;
        else
          *va_arg(args, unsigned long long *) = val.u;
        break;
      case 'Z':
      case 'z':
        *va_arg(args, size_t *) = static_cast<size_t>(val.u);
        break;
      default:
        if (is_sign)
          *va_arg(args, int *) = static_cast<int>(val.s);
        else
          *va_arg(args, unsigned int *) = static_cast<unsigned>(val.u);
        break;
    }
    num++;
    str = next;
  }
  return num;
}

int sscanf(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(buf, fmt, args);
  va_end(args);
  return n;
}

}  // namespace varnu
