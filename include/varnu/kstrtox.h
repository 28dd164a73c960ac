// Text to integer.  The strict converters (kstrto*) take a whole text that
// must be one number, detect overflow and return 0 or a negative error:
// -EINVAL for a malformed text, -ERANGE for a value that does not fit,
// -EFAULT for an unreadable user buffer; the output is written only on
// success.  The lenient simple_strto* convert the start of a text, wrap on
// overflow and report where they stopped.
#pragma once

#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

// Set in _parse_integer's count when the value overflowed 64 bits.
constexpr unsigned KSTRTOX_OVERFLOW = 1U << 31;

// Radix 0: "0x"/"0X" before a hex digit selects 16, another leading "0"
// selects 8, anything else 10.  With radix 16 a "0x"/"0X" prefix is
// skipped.  Returns the position after any skipped prefix.
const char *_parse_integer_fixup_radix(const char *s, unsigned *base);
// Accumulates digits below the radix; returns their count, with
// KSTRTOX_OVERFLOW set if the value wrapped.
unsigned _parse_integer(const char *s, unsigned base, unsigned long long *res);

// Radix 0 (from the prefix) or 2 to 16.  One leading "+" is accepted (and
// "-" by the signed forms), one trailing newline is allowed.
int kstrtoull(const char *s, unsigned base, unsigned long long *res);
int kstrtoll(const char *s, unsigned base, long long *res);
int _kstrtoul(const char *s, unsigned base, unsigned long *res);
int _kstrtol(const char *s, unsigned base, long *res);
int kstrtouint(const char *s, unsigned base, unsigned *res);
int kstrtoint(const char *s, unsigned base, int *res);
int kstrtou16(const char *s, unsigned base, u16 *res);
int kstrtos16(const char *s, unsigned base, s16 *res);
int kstrtou8(const char *s, unsigned base, u8 *res);
int kstrtos8(const char *s, unsigned base, s8 *res);
// True for y, Y, 1, on; false for n, N, 0, of(f); only the first two
// characters are looked at.
int kstrtobool(const char *s, bool *res);

inline int kstrtoul(const char *s, unsigned base, unsigned long *res) { return _kstrtoul(s, base, res); }
inline int kstrtol(const char *s, unsigned base, long *res) { return _kstrtol(s, base, res); }

// The same on a text in user memory; a count beyond the longest text the
// type can have (a sign, the number in binary and a newline) is cut to it.
int kstrtoull_from_user(const char __user *s, size_t count, unsigned base, unsigned long long *res);
int kstrtoll_from_user(const char __user *s, size_t count, unsigned base, long long *res);
int kstrtoul_from_user(const char __user *s, size_t count, unsigned base, unsigned long *res);
int kstrtol_from_user(const char __user *s, size_t count, unsigned base, long *res);
int kstrtouint_from_user(const char __user *s, size_t count, unsigned base, unsigned *res);
int kstrtoint_from_user(const char __user *s, size_t count, unsigned base, int *res);
int kstrtou16_from_user(const char __user *s, size_t count, unsigned base, u16 *res);
int kstrtos16_from_user(const char __user *s, size_t count, unsigned base, s16 *res);
int kstrtou8_from_user(const char __user *s, size_t count, unsigned base, u8 *res);
int kstrtos8_from_user(const char __user *s, size_t count, unsigned base, s8 *res);
int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

// Lenient prefix conversion: no white space is skipped, no "+" accepted;
// the signed forms accept one leading "-".  *endp (when given) is set past
// the digits used.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned base);
long long simple_strtoll(const char *cp, char **endp, unsigned base);
long simple_strtol(const char *cp, char **endp, unsigned base);

}  // namespace varnu
