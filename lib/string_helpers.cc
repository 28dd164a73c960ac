// Human-readable sizes, escaping and unescaping of byte strings, and
// quotable copies of names and command lines for messages.
#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/hex.h>
#include <varnu/kernel.h>
#include <varnu/lib_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>

#include <varnu/ctype.h>

namespace varnu {


namespace {

const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
const char *const *const units_str[] = {units_10, units_2};
const unsigned int divisor[] = {1000, 1024};
const unsigned int rounding[] = {500, 50, 5};

}  // namespace

// Three significant digits: the product is divided down to below one unit
// step, and only the remainder of the last division gives the decimals (so
// 999,999 bytes in decimal units rounds to "1000 kB", not "1.00 MB").
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len) {
  const unsigned int div = divisor[units];
  unsigned int unit = 0;
  unsigned int remainder = 0;
  char decimals[8] = "";

  if (blk_size == 0) size = 0;
  if (size != 0) {
    while (blk_size >> 32) {
      blk_size /= div;
      ++unit;
    }
    while (size >> 32) {
      size /= div;
      ++unit;
    }
    size *= blk_size;
    while (size >= div) {
      remainder = static_cast<unsigned int>(size % div);
      size /= div;
      ++unit;
    }

    int ndecimals = size < 10 ? 2 : size < 100 ? 1 : 0;
    if (units == STRING_UNITS_2) remainder = remainder * 1000 / 1024;
    remainder += rounding[ndecimals];
    if (remainder >= 1000) {
      remainder -= 1000;
      size += 1;
    }
    if (ndecimals) {
      snprintf(decimals, sizeof(decimals), ".%03u", remainder);
      decimals[ndecimals + 1] = '\0';
    }
  }

  const char *unit_name = unit < ARRAY_SIZE(units_2) ? units_str[units][unit] : "UNK";
  snprintf(buf, len, "%u%s %s", static_cast<unsigned int>(size), decimals, unit_name);
}

namespace {

// Each unescape step looks at the text after a backslash; on a match it
// stores one byte, advances the source past what it used and returns true.

bool unescape_space(char *&src, char *&dst) {
  char c;
  switch (*src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
  }
  *dst++ = c;
  ++src;
  return true;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

bool unescape_octal(char *&src, char *&dst) {
  const char *p = src;
  if (!is_octal_digit(*p)) return false;
  unsigned value = *p++ - '0';
  // A third digit only while the first two stay below 32, so that the value
  // fits a byte.
  while (value < 32 && is_octal_digit(*p) && p - src < 3) value = value * 8 + (*p++ - '0');
  *dst++ = static_cast<char>(value);
  src = const_cast<char *>(p);
  return true;
}

bool unescape_hex(char *&src, char *&dst) {
  const char *p = src;
  if (*p++ != 'x') return false;
  int digit = hex_to_bin(*p);
  if (digit < 0) return false;
  unsigned value = digit;
  ++p;
  digit = hex_to_bin(*p);
  if (digit >= 0) {
    value = value * 16 + digit;
    ++p;
  }
  *dst++ = static_cast<char>(value);
  src = const_cast<char *>(p);
  return true;
}

bool unescape_special(char *&src, char *&dst) {
  char c;
  switch (*src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\033'; break;
    default: return false;
  }
  *dst++ = c;
  ++src;
  return true;
}

}  // namespace

int string_unescape(char *src, char *dst, size_t size, unsigned int flags) {
  char *out = dst;
  // size counts the room left including the NUL; 0 means no limit (the
  // decrement wraps it to the largest value).
  while (*src && --size) {
    if (src[0] == '\\' && src[1] != '\0' && size > 1) {
      ++src;
      --size;
      if ((flags & UNESCAPE_SPACE) && unescape_space(src, out)) continue;
      if ((flags & UNESCAPE_OCTAL) && unescape_octal(src, out)) continue;
      if ((flags & UNESCAPE_HEX) && unescape_hex(src, out)) continue;
      if ((flags & UNESCAPE_SPECIAL) && unescape_special(src, out)) continue;
      *out++ = '\\';
    }
    *out++ = *src++;
  }
  *out = '\0';
  return static_cast<int>(out - dst);
}

namespace {

// The escaped output: bytes are stored only below end, but the position
// always advances, so the final position gives the full length.
struct escape_out {
  uintptr_t p, end;
  void put(char c) {
    if (p < end) *reinterpret_cast<char *>(p) = c;
    ++p;
  }
};

bool escape_space(unsigned char c, escape_out &o) {
  char to;
  switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
  }
  o.put('\\');
  o.put(to);
  return true;
}

bool escape_special(unsigned char c, escape_out &o) {
  char to;
  switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\033': to = 'e'; break;
    default: return false;
  }
  o.put('\\');
  o.put(to);
  return true;
}

bool escape_null(unsigned char c, escape_out &o) {
  if (c) return false;
  o.put('\\');
  o.put('0');
  return true;
}

void escape_octal(unsigned char c, escape_out &o) {
  o.put('\\');
  o.put(static_cast<char>('0' + ((c >> 6) & 7)));
  o.put(static_cast<char>('0' + ((c >> 3) & 7)));
  o.put(static_cast<char>('0' + (c & 7)));
}

void escape_hex(unsigned char c, escape_out &o) {
  o.put('\\');
  o.put('x');
  o.put(hex_asc_hi(c));
  o.put(hex_asc_lo(c));
}

// Is c in the escape set (its terminating NUL included, as a string search
// would find it)?
bool in_set(const char *set, unsigned char c) {
  for (;; ++set) {
    if (static_cast<unsigned char>(*set) == c) return true;
    if (!*set) return false;
  }
}

}  // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only) {
  uintptr_t start = reinterpret_cast<uintptr_t>(dst);
  escape_out o{start, start + osz};
  if (o.end < start) o.end = ~static_cast<uintptr_t>(0);
  bool has_set = only && *only;

  while (isz--) {
    unsigned char c = *src++;
    bool leave = ((flags & ESCAPE_NP) && isprint(c)) || (has_set && !in_set(only, c));
    if (!leave) {
      if ((flags & ESCAPE_SPACE) && escape_space(c, o)) continue;
      if ((flags & ESCAPE_SPECIAL) && escape_special(c, o)) continue;
      if ((flags & ESCAPE_NULL) && escape_null(c, o)) continue;
      if (flags & ESCAPE_OCTAL) {
        escape_octal(c, o);
        continue;
      }
      if (flags & ESCAPE_HEX) {
        escape_hex(c, o);
        continue;
      }
    }
    o.put(static_cast<char>(c));
  }
  return static_cast<int>(o.p - start);
}

// Control characters, backslash and double quote as \xNN.
char *kstrdup_quotable(const char *src, gfp_t gfp) {
  static const char esc[] = "\f\n\r\t\v\a\033\\\"";
  if (!src) return nullptr;
  size_t slen = strlen(src);
  int dlen = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, esc);
  auto *dst = static_cast<char *>(__kmalloc(dlen + 1, gfp));
  if (!dst) return nullptr;
  if (string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, esc) != dlen)
    __warn("lib/string_helpers.cc", __LINE__, __builtin_return_address(0));
  dst[dlen] = '\0';
  return dst;
}

// The command line with its trailing NULs dropped and the NULs between the
// arguments turned into spaces, then made quotable.
char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp) {
  auto *buffer = static_cast<char *>(__kmalloc(PAGE_SIZE, gfp));
  if (!buffer) return nullptr;
  // PLACEHOLDER for get_cmdline (virtual memory): through the hook.
  int res = lib_placeholders.get_cmdline ? lib_placeholders.get_cmdline(task, buffer, PAGE_SIZE - 1) : 0;
  res = clamp(res, 0, static_cast<int>(PAGE_SIZE - 1));
  buffer[res] = '\0';
  while (res > 0 && buffer[res - 1] == '\0') --res;
  for (int i = 0; i < res; ++i)
    if (buffer[i] == '\0') buffer[i] = ' ';
  char *quoted = kstrdup_quotable(buffer, gfp);
  kfree(buffer);
  return quoted;
}

// The path of an open file made quotable; fixed texts when it cannot be had.
char *kstrdup_quotable_file(file *f, gfp_t gfp) {
  constexpr int PATH_MAX = 4096;
  if (!f) return kstrdup("<unknown>", gfp);
  // The path plus room for the " (deleted)" a removed file's path carries.
  auto *temp = static_cast<char *>(__kmalloc(PATH_MAX + 11, gfp));
  if (!temp) return kstrdup("<no_memory>", gfp);
  // PLACEHOLDER for file_path (path names): through the hook.
  char *path = lib_placeholders.file_path ? lib_placeholders.file_path(f, temp, PATH_MAX + 11)
                                          : ERR_PTR<char>(-ENAMETOOLONG);
  char *result = IS_ERR(path) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(path, gfp);
  kfree(temp);
  return result;
}

}  // namespace varnu
