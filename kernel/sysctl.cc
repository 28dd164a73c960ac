// Sysctl value handlers: numbers, strings and bitmaps between user text and
// kernel variables.
//
// The handlers take no lock of their own: a write stores element by
// element into the live variable, so a concurrent reader may see a vector
// half updated.
#include <mips/cmpxchg.h>
#include <mips/page.h>
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/capability.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/limits.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/registry_placeholders.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

namespace varnu {

// Governs writes that start at a non-zero file position: in SYSCTL_WRITES_STRICT number writes
// there are ignored and string writes continue the stored text, in SYSCTL_WRITES_WARN a one-time
// warning is printed and the write starts over, and any other value starts over silently.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

// Core-dump settings checked after their rows change (owned by the
// process and core-dump code).
extern int suid_dumpable;
// Only its first character is examined here, by validate_coredump_safety.
extern char core_pattern[];

namespace {

// The tick rates: jiffies count 1000 per second, user-visible clock ticks
// 100 per second.
constexpr unsigned long SYSCTL_HZ = 1000;
// The ratio SYSCTL_HZ / SYSCTL_USER_HZ = 10 jiffies per user tick is the factor used by the
// user-tick converter.
constexpr unsigned long SYSCTL_USER_HZ = 100;

// Longest number text, the sign included, plus its NUL.
constexpr size_t TMPBUFLEN = 22;

// Characters allowed right after a number in a vector write; not NUL-terminated, so callers pass
// sizeof (3) as its length.
constexpr char proc_wspace_sep[] = {' ', '\t', '\n'};

void warn_sysctl_write(ctl_table *table) {
  // One flag for all tables, so only the first offending write after boot is reported, whichever
  // row it hits.
  static bool warned;
  if (warned) return;
  warned = true;
  pr_warn("%s wrote to %s when file position was not 0!\n"
          "This will not be supported in the future. To silence this\n"
          "warning, set kernel.sysctl_writes_strict = -1\n",
          placeholder_current_comm(), table->procname);
}

// True when a write at this position must be ignored; warns once in the
// warning mode.
bool proc_first_pos_non_zero_ignore(loff_t *ppos, ctl_table *table) {
  // Position 0 always goes through, whatever the mode.
  if (*ppos == 0) return false;
  switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
      return true;
    case SYSCTL_WRITES_WARN:
      warn_sysctl_write(table);
      return false;
    default:
      return false;
  }
}

// Returns how many characters were skipped so callers can subtract them from their remaining
// count; the buffers given here come from memdup_user_nul, so the NUL at their end stops
// skip_spaces.
size_t proc_skip_spaces(char **buf) {
  char *tmp = skip_spaces(*buf);
  size_t ret = tmp - *buf;
  *buf = tmp;
  return ret;
}

// Bounded by *size rather than by a NUL, and stops at the first character other than v.
void proc_skip_char(char **buf, size_t *size, char v) {
  while (*size != 0) {
    if (**buf != v) break;
    (*size)--;
    (*buf)++;
  }
}

// Reads one number: an optional "-" (only when more text follows), a
// digit, then the number with base detection as an unsigned 32-bit value.
// A text of 21 characters or more, a number that does not fit in 32 bits,
// or a following character (when text remains) outside perm_tr: -EINVAL.
// The character after the number goes to *tr when given.
int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
                  size_t perm_tr_len, char *tr) {
  // Empty input has no number.
  if (*size == 0) return -EINVAL;

  char tmp[TMPBUFLEN];
  size_t len = *size;
  // At most 21 characters are copied so tmp always ends in a NUL; a 30-character input is cut to
  // 21 and caught by the length check below.
  if (len > TMPBUFLEN - 1) len = TMPBUFLEN - 1;
  memcpy(tmp, *buf, len);
  tmp[len] = '\0';

  char *p = tmp;
  // A lone "-" with nothing after it is not taken as a sign, so the digit check below refuses it.
  if (*p == '-' && *size > 1) {
    *neg = true;
    p++;
  } else {
    *neg = false;
  }
  // Refuses "+5", a leading space, "-x" and similar.
  if (!isdigit(*p)) return -EINVAL;

  unsigned base = 0;
  // Base 0 lets the prefix choose: "0x1f" is read in base 16 from "1f", "010" in base 8, anything
  // else in base 10.
  p = const_cast<char *>(_parse_integer_fixup_radix(p, &base));
  unsigned long long v;
  // The result is the count of digits consumed, with KSTRTOX_OVERFLOW or'ed in when the value
  // overflowed.
  unsigned rv = _parse_integer(p, base, &v);
  p += rv & ~KSTRTOX_OVERFLOW;
  // A number that does not fit is refused rather than stored wrapped.
  if ((rv & KSTRTOX_OVERFLOW) || v > ULONG_MAX) return -EINVAL;
  *val = static_cast<unsigned long>(v);

  // Characters consumed, sign and radix prefix included: "-12 " gives 3.
  len = p - tmp;
  // The number may not end where the copy was cut: it may be longer.
  if (len == TMPBUFLEN - 1) return -EINVAL;
  // The character after the number is checked only when input continues past it, so a number at
  // the very end of the text needs no separator; "12x" is refused when perm_tr holds only
  // whitespace.
  if (len < *size && perm_tr != nullptr && memchr(perm_tr, *p, perm_tr_len) == nullptr) return -EINVAL;
  // The terminator is reported but not consumed; callers step over it themselves.
  if (tr != nullptr && len < *size) *tr = *p;

  *buf += len;
  *size -= len;
  return 0;
}

// Writes the number to the user buffer, cut at its end.
int proc_put_long(void __user **buf, size_t *size, unsigned long val, bool neg) {
  char tmp[TMPBUFLEN];
  // scnprintf returns the count actually placed in tmp, never more than its size minus one.
  int len = scnprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
  size_t n = static_cast<size_t>(len);
  // A value longer than the space left is cut: "12345" into 3 bytes writes "123" and leaves *size
  // at 0, so later puts write nothing.
  if (n > *size) n = *size;
  if (copy_to_user(*buf, tmp, n) != 0) return -EFAULT;
  *size -= n;
  *buf = static_cast<char __user *>(*buf) + n;
  return 0;
}

int proc_put_char(void __user **buf, size_t *size, char c) {
  // With no room left nothing is written and 0 is returned, so output simply stops.
  if (*size != 0) {
    char __user *p = static_cast<char __user *>(*buf);
    if (put_user(c, p) != 0) return -EFAULT;
    (*size)--;
    *buf = p + 1;
  }
  return 0;
}

// --- Int vectors -------------------------------------------------------------

// A conversion between the sign and magnitude of the text and one element;
// returns non-zero when a written value does not fit.
using int_conv = int (*)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// Writes accept the range INT_MIN..INT_MAX: a magnitude of 2147483648 is allowed only when
// negative and wraps to INT_MIN. Reads take the magnitude through unsigned negation, so INT_MIN
// yields 2147483648 without signed overflow.
int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (*negp) {
      if (*lvalp > static_cast<unsigned long>(INT_MAX) + 1) return -EINVAL;
      *valp = static_cast<int>(-*lvalp);
    } else {
      if (*lvalp > static_cast<unsigned long>(INT_MAX)) return -EINVAL;
      *valp = static_cast<int>(*lvalp);
    }
  } else {
    int val = *valp;
    if (val < 0) {
      *negp = true;
      *lvalp = -static_cast<unsigned long>(val);
    } else {
      *negp = false;
      *lvalp = static_cast<unsigned long>(val);
    }
  }
  return 0;
}

int do_proc_douintvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  // The element is reinterpreted as unsigned, so reads never show a sign and any negative write is
  // refused.
  unsigned int *up = reinterpret_cast<unsigned int *>(valp);
  if (write) {
    if (*negp) return -EINVAL;
    if (*lvalp > UINT_MAX) return -EINVAL;
    *up = static_cast<unsigned int>(*lvalp);
  } else {
    *negp = false;
    *lvalp = *up;
  }
  return 0;
}

// Bounds taken from a row's extra1 and extra2; a null pointer leaves that side unbounded.
struct do_proc_dointvec_minmax_conv_param {
  int *min;
  int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data) {
  auto *param = static_cast<do_proc_dointvec_minmax_conv_param *>(data);
  if (write) {
    int val;
    // Conversion happens into a local first, so a value out of range or out of bounds leaves the
    // element unchanged; reads ignore the bounds.
    if (do_proc_dointvec_conv(negp, lvalp, &val, 1, nullptr) != 0) return -EINVAL;
    if ((param->min != nullptr && *param->min > val) || (param->max != nullptr && *param->max < val))
      return -EINVAL;
    *valp = val;
    return 0;
  }
  return do_proc_dointvec_conv(negp, lvalp, valp, 0, nullptr);
}

// Text is in seconds, storage in jiffies (seconds × 1000). Writes above INT_MAX / 1000 = 2147483
// seconds return 1, which the caller turns into -EINVAL. Reads truncate: 1500 jiffies reads as 1.
int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    if (*lvalp > static_cast<unsigned long>(INT_MAX) / SYSCTL_HZ) return 1;
    int v = static_cast<int>(*lvalp * SYSCTL_HZ);
    *valp = *negp ? -v : v;
  } else {
    int val = *valp;
    unsigned long lval;
    if (val < 0) {
      *negp = true;
      lval = -static_cast<unsigned long>(val);
    } else {
      *negp = false;
      lval = static_cast<unsigned long>(val);
    }
    *lvalp = lval / SYSCTL_HZ;
  }
  return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  // Text is in user ticks, storage in jiffies; the limit is (INT_MAX / 1000) × 100 = 214748300
  // ticks. Writing 250 stores 2500; 2505 jiffies reads back as 250.
  constexpr unsigned long factor = SYSCTL_HZ / SYSCTL_USER_HZ;
  if (write) {
    if (*lvalp > (static_cast<unsigned long>(INT_MAX) / SYSCTL_HZ) * SYSCTL_USER_HZ) return 1;
    int v = static_cast<int>(*lvalp * factor);
    *valp = *negp ? -v : v;
  } else {
    int val = *valp;
    unsigned long lval;
    if (val < 0) {
      *negp = true;
      lval = -static_cast<unsigned long>(val);
    } else {
      *negp = false;
      lval = static_cast<unsigned long>(val);
    }
    *lvalp = lval / factor;
  }
  return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *) {
  if (write) {
    // The product is formed in 64 bits so it cannot wrap in a 32-bit unsigned long; with SYSCTL_HZ
    // at 1000 the stored jiffies equal the milliseconds written.
    u64 jif = static_cast<u64>(*lvalp) * SYSCTL_HZ / 1000;
    if (jif > static_cast<u64>(INT_MAX)) return 1;
    *valp = *negp ? -static_cast<int>(jif) : static_cast<int>(jif);
  } else {
    int val = *valp;
    unsigned long lval;
    if (val < 0) {
      *negp = true;
      lval = -static_cast<unsigned long>(val);
    } else {
      *negp = false;
      lval = static_cast<unsigned long>(val);
    }
    *lvalp = static_cast<unsigned long>(static_cast<u64>(lval) * 1000 / SYSCTL_HZ);
  }
  return 0;
}

// Takes the storage separately from the row so callers can point it at a local, as proc_do_cad_pid
// does. The vector length is table->maxlen / sizeof(int): maxlen 12 gives 3 elements.
int __do_proc_dointvec(void *tbl_data, ctl_table *table, int write, void __user *buffer, size_t *lenp,
                       loff_t *ppos, int_conv conv, void *data) {
  // A read at a non-zero position returns no bytes, so the whole vector must be read in one call
  // and the next read sees end of file.
  if (tbl_data == nullptr || table->maxlen == 0 || *lenp == 0 || (*ppos != 0 && !write)) {
    *lenp = 0;
    return 0;
  }

  int *i = static_cast<int *>(tbl_data);
  size_t vleft = table->maxlen / sizeof(*i);
  size_t left = *lenp;
  if (conv == nullptr) conv = do_proc_dointvec_conv;

  char *kbuf = nullptr, *p = nullptr;
  if (write) {
    // The ignored write is reported as fully consumed.
    if (proc_first_pos_non_zero_ignore(ppos, table)) {
      *ppos += *lenp;
      return 0;
    }
    // Keeps the copy plus its NUL within one page; anything past that is not parsed and not
    // counted as consumed.
    if (left > PAGE_SIZE - 1) left = PAGE_SIZE - 1;
    // The copy is NUL-terminated, which the space skipping and number parsing rely on to stop.
    kbuf = static_cast<char *>(memdup_user_nul(buffer, left));
    if (IS_ERR(kbuf)) return static_cast<int>(PTR_ERR(kbuf));
    p = kbuf;
  }
  size_t total = left;

  int err = 0;
  bool first = true;
  // Values are stored into the live variable one at a time, so an error on the third number leaves
  // the first two already changed; text beyond the last element stays unconsumed and is left out
  // of *lenp.
  for (; left != 0 && vleft-- != 0; i++, first = false) {
    unsigned long lval;
    bool neg;
    if (write) {
      left -= proc_skip_spaces(&p);
      // Trailing whitespace ends the loop without an error.
      if (left == 0) break;
      err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err != 0) break;
      // Every converter returns before storing on failure, so the element keeps its old value.
      if (conv(&neg, &lval, i, 1, data) != 0) {
        err = -EINVAL;
        break;
      }
    } else {
      if (conv(&neg, &lval, i, 0, data) != 0) {
        err = -EINVAL;
        break;
      }
      // Values are tab-separated on reads: {1, -2} reads as "1\t-2\n".
      if (!first) err = proc_put_char(&buffer, &left, '\t');
      if (err != 0) break;
      err = proc_put_long(&buffer, &left, lval, neg);
      if (err != 0) break;
    }
  }

  // The newline is added only when there is room and at least one value was written.
  if (!write && !first && left != 0 && err == 0) err = proc_put_char(&buffer, &left, '\n');
  // Whitespace after the last stored value counts as consumed.
  if (write && err == 0 && left != 0) left -= proc_skip_spaces(&p);
  if (write) {
    kfree(kbuf);
    // A write that stored no element fails: whitespace or empty text gives -EINVAL, a bad first
    // number gives its parse error. Later errors fall through with *lenp set to the consumed part.
    if (first) return err != 0 ? err : -EINVAL;
  }
  *lenp = total - left;
  *ppos += *lenp;
  return err;
}

int do_proc_dointvec(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos, int_conv conv,
                     void *data) {
  return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// --- Unsigned long vectors ---------------------------------------------------

int __do_proc_doulongvec_minmax(void *data, ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                loff_t *ppos, unsigned long convmul, unsigned long convdiv) {
  if (data == nullptr || table->maxlen == 0 || *lenp == 0 || (*ppos != 0 && !write)) {
    *lenp = 0;
    return 0;
  }

  // Elements and bounds are unsigned long; extra1 and extra2 must point at unsigned long values
  // here, not int.
  unsigned long *i = static_cast<unsigned long *>(data);
  const unsigned long *min = static_cast<unsigned long *>(table->extra1);
  const unsigned long *max = static_cast<unsigned long *>(table->extra2);
  size_t vleft = table->maxlen / sizeof(unsigned long);
  size_t left = *lenp;

  char *kbuf = nullptr, *p = nullptr;
  if (write) {
    if (proc_first_pos_non_zero_ignore(ppos, table)) {
      *ppos += *lenp;
      return 0;
    }
    if (left > PAGE_SIZE - 1) left = PAGE_SIZE - 1;
    kbuf = static_cast<char *>(memdup_user_nul(buffer, left));
    if (IS_ERR(kbuf)) return static_cast<int>(PTR_ERR(kbuf));
    p = kbuf;
  }
  size_t total = left;

  int err = 0;
  bool first = true;
  for (; left != 0 && vleft-- != 0; i++, first = false) {
    unsigned long val;
    if (write) {
      bool neg;
      left -= proc_skip_spaces(&p);
      if (left == 0) break;
      err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
      if (err != 0) break;
      // Negative and out-of-range values are skipped: the element keeps
      // its value and the next number goes to the next element.
      if (neg) continue;
      // Writes store convmul × val / convdiv and reads show convdiv × val / convmul, so the two
      // scalings undo each other.
      val = convmul * val / convdiv;
      if ((min != nullptr && val < *min) || (max != nullptr && val > *max)) continue;
      *i = val;
    } else {
      val = convdiv * (*i) / convmul;
      if (!first) {
        err = proc_put_char(&buffer, &left, '\t');
        if (err != 0) break;
      }
      err = proc_put_long(&buffer, &left, val, false);
      if (err != 0) break;
    }
  }

  if (!write && !first && left != 0 && err == 0) err = proc_put_char(&buffer, &left, '\n');
  // Unlike the int vector, the trailing whitespace is skipped even when nothing is left.
  if (write && err == 0) left -= proc_skip_spaces(&p);
  if (write) {
    kfree(kbuf);
    if (first) return err != 0 ? err : -EINVAL;
  }
  *lenp = total - left;
  *ppos += *lenp;
  return err;
}

// --- Strings -------------------------------------------------------------------

int _proc_do_string(char *data, int maxlen, int write, char __user *buffer, size_t *lenp, loff_t *ppos) {
  // data is a fixed buffer of maxlen bytes kept NUL-terminated; at most maxlen - 1 characters are
  // ever stored.
  if (data == nullptr || maxlen <= 0 || *lenp == 0) {
    *lenp = 0;
    return 0;
  }

  if (write) {
    size_t len;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
      // Continue the string at the position, if it reaches that far.
      len = strnlen(data, maxlen);
      // In strict mode a write at position 3 onto "abc" appends; at position 5 it is dropped and 0
      // returned with *lenp untouched, so the caller sees the whole write accepted.
      if (len > static_cast<size_t>(maxlen) - 1) len = maxlen - 1;
      if (*ppos > static_cast<loff_t>(len)) return 0;
      len = static_cast<size_t>(*ppos);
    } else {
      len = 0;
    }

    *ppos += *lenp;
    const char __user *p = buffer;
    // Characters beyond capacity are dropped silently: with maxlen 8, "abcdefghij" stores
    // "abcdefg".
    while (static_cast<size_t>(p - buffer) < *lenp && len < static_cast<size_t>(maxlen) - 1) {
      char c;
      if (get_user(c, p++) != 0) return -EFAULT;
      // Only the first line is kept: "core\n" stores "core".
      if (c == '\0' || c == '\n') break;
      data[len++] = c;
    }
    // Terminates even when nothing was copied, which leaves an empty string.
    data[len] = '\0';
  } else {
    // Reads from the position and add a newline when room remains: "abc" with 10 bytes asked
    // returns "abc\n", *lenp 4 and position 4; the next read then starts past the string and
    // returns 0 bytes.
    size_t len = strnlen(data, maxlen);
    if (*ppos > static_cast<loff_t>(len)) {
      *lenp = 0;
      return 0;
    }
    data += *ppos;
    len -= static_cast<size_t>(*ppos);
    if (len > *lenp) len = *lenp;
    if (len != 0 && copy_to_user(buffer, data, len) != 0) return -EFAULT;
    if (len < *lenp) {
      if (put_user('\n', buffer + len) != 0) return -EFAULT;
      len++;
    }
    *lenp = len;
    *ppos += len;
  }
  return 0;
}

// Warns when a process that dumps core with raised privileges would write
// the dump relative to its working directory.
void validate_coredump_safety() {
  // Mode 2 with a pattern that is neither an absolute path nor a pipe; an empty pattern also
  // triggers it.
  if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|') {
    pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
            "Pipe handler or fully qualified core dump path required.\n"
            "Set kernel.core_pattern before fs.suid_dumpable.\n");
  }
}

}  // namespace

int proc_dostring(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Its result is not used: _proc_do_string handles the position itself, and this call only
  // produces the one-time warning.
  if (write) proc_first_pos_non_zero_ignore(ppos, table);
  return _proc_do_string(static_cast<char *>(table->data), table->maxlen, write,
                         static_cast<char __user *>(buffer), lenp, ppos);
}

int proc_dostring_coredump(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int error = proc_dostring(table, write, buffer, lenp, ppos);
  // The check runs after successful reads as well as writes.
  if (error == 0) validate_coredump_safety();
  return error;
}

// Signed ints with no bounds.
int proc_dointvec(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

// Unsigned ints; negative text is refused.
int proc_douintvec(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int proc_dointvec_minmax(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // extra1 and extra2 must point at int bounds.
  do_proc_dointvec_minmax_conv_param param = {static_cast<int *>(table->extra1), static_cast<int *>(table->extra2)};
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_dointvec_minmax_sysadmin(ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos) {
  // Only writes need CAP_SYS_ADMIN; anyone may read.
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_minmax_coredump(ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos) {
  // The check follows a successful read or write of fs.suid_dumpable.
  int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (error == 0) validate_coredump_safety();
  return error;
}

// Seconds in text, jiffies in storage.
int proc_dointvec_jiffies(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

// User ticks in text, jiffies in storage.
int proc_dointvec_userhz_jiffies(ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                 loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

// Milliseconds in text, jiffies in storage.
int proc_dointvec_ms_jiffies(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

int proc_doulongvec_minmax(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Scaling of 1 / 1 stores the number as written.
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos) {
  // Scales by SYSCTL_HZ / 1000; with both at 1000 the stored value equals the milliseconds
  // written.
  return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, SYSCTL_HZ, 1000);
}

// table->data points at a pointer to the bitmap and maxlen is the count of bits, not bytes. Text
// is a list like "0-2,7". A write parses into a zeroed temporary and touches the real bitmap only
// when the whole text parsed, so a bad item leaves it unchanged.
int proc_do_large_bitmap(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
  unsigned long *bitmap = table->data != nullptr ? *static_cast<unsigned long **>(table->data) : nullptr;
  size_t left = *lenp;

  if (bitmap == nullptr || bitmap_len == 0 || left == 0 || (*ppos != 0 && !write)) {
    *lenp = 0;
    return 0;
  }

  int err = 0;
  unsigned long *tmp_bitmap = nullptr;
  if (write) {
    // After a range start, '-', ',' or newline may follow; after a range end, ',', newline or NUL.
    constexpr char tr_a[] = {'-', ',', '\n'};
    constexpr char tr_b[] = {',', '\n', '\0'};
    if (left > PAGE_SIZE - 1) left = PAGE_SIZE - 1;
    char *kbuf = static_cast<char *>(memdup_user_nul(buffer, left));
    if (IS_ERR(kbuf)) return static_cast<int>(PTR_ERR(kbuf));
    tmp_bitmap = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(bitmap_len), sizeof(unsigned long), GFP_KERNEL));
    if (tmp_bitmap == nullptr) {
      kfree(kbuf);
      return -ENOMEM;
    }
    char *p = kbuf;
    size_t total = left;
    // Leading newlines are ignored.
    proc_skip_char(&p, &left, '\n');
    while (err == 0 && left != 0) {
      unsigned long val_a, val_b;
      bool neg;
      char c = '\0';
      err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
      if (err != 0) break;
      // A bit at or beyond maxlen, or a negative number, refuses the whole write.
      if (val_a >= bitmap_len || neg) {
        err = -EINVAL;
        break;
      }
      val_b = val_a;
      // Steps over the separator recorded in c; when the number ended the input, nothing is left
      // to step over.
      if (left != 0) {
        p++;
        left--;
      }
      if (c == '-') {
        c = '\0';
        err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
        if (err != 0) break;
        // The end must lie in range and not precede the start, so "5-3" is refused.
        if (val_b >= bitmap_len || neg || val_a > val_b) {
          err = -EINVAL;
          break;
        }
        if (left != 0) {
          p++;
          left--;
        }
      }
      // A single number sets one bit; "0-2" sets three.
      bitmap_set(tmp_bitmap, val_a, val_b - val_a + 1);
      proc_skip_char(&p, &left, '\n');
    }
    kfree(kbuf);
    if (err == 0) {
      // A write at a non-zero position adds its bits to those already set; one at position 0
      // replaces the whole bitmap.
      if (*ppos != 0)
        bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
      else
        bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
      *lenp = total - left;
      *ppos += *lenp;
    }
  } else {
    bool first = true;
    unsigned long bit_b = 0;
    while (left != 0) {
      // Each pass prints one run of set bits. For bits {1,2,3,7}: the first run is 1 to 3 (next
      // zero at 4), the next starts at 7 and ends at 7, giving "1-3,7\n".
      unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
      if (bit_a >= bitmap_len) break;
      bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
      if (!first) {
        err = proc_put_char(&buffer, &left, ',');
        if (err != 0) break;
      }
      err = proc_put_long(&buffer, &left, bit_a, false);
      if (err != 0) break;
      if (bit_a != bit_b) {
        err = proc_put_char(&buffer, &left, '-');
        if (err != 0) break;
        err = proc_put_long(&buffer, &left, bit_b, false);
        if (err != 0) break;
      }
      first = false;
      bit_b++;
    }
    // An empty bitmap reads as just "\n".
    if (err == 0) err = proc_put_char(&buffer, &left, '\n');
    if (err == 0) {
      *lenp -= left;
      *ppos += *lenp;
    }
  }
  // Null on the read path, where kfree does nothing.
  kfree(tmp_bitmap);
  return err;
}

// The taint word: reads show it, writes add the bits set in the value.
// Bits are never cleared.
int proc_taint(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_ADMIN)) return -EPERM;

  unsigned long tmptaint = get_taint();
  // A copy of the row pointed at a local lets the generic parser run without writing the real
  // taint word.
  ctl_table t = *table;
  t.data = &tmptaint;
  // Negative numbers are skipped by the vector parser, so they add nothing.
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;

  if (write) {
    // Writing 5 adds taint bits 0 and 2; writing 0 changes nothing.
    for (unsigned i = 0; i < BITS_PER_LONG; i++) {
      if (tmptaint & (1UL << i)) add_taint(i, LOCK_DEBUG_STILL_OK);
    }
  }
  return err;
}

// The process that receives the ctrl-alt-del signal, by number.
int proc_do_cad_pid(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Reads show the pid as numbered in the reader's pid namespace.
  int tmp = pid_vnr(cad_pid);
  // The number is parsed into the local; on a parse error or a read, nothing else happens.
  int r = __do_proc_dointvec(&tmp, table, write, buffer, lenp, ppos, nullptr, nullptr);
  if (r != 0 || !write) return r;
  // An unknown pid gives -ESRCH and leaves cad_pid unchanged.
  struct pid *new_pid = find_get_pid(tmp);
  if (!new_pid) return -ESRCH;
  // find_get_pid took a reference on the new pid; xchg swaps it in atomically and put_pid drops
  // the reference held on the old one.
  put_pid(xchg(&cad_pid, new_pid));
  return 0;
}

}  // namespace varnu
