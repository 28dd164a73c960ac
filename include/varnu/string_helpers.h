// Human-readable sizes, escaping and unescaping of byte strings, quotable
// copies of names and command lines.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file;
struct task_struct;

enum string_size_units {
  STRING_UNITS_10,  // 1000-based: kB, MB, ...
  STRING_UNITS_2,   // 1024-based: KiB, MiB, ...
};
// size * blk_size as "<number> <unit>" with three significant digits.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len);

// Classes for string_unescape.
constexpr unsigned int UNESCAPE_SPACE = 0x01;
constexpr unsigned int UNESCAPE_OCTAL = 0x02;
constexpr unsigned int UNESCAPE_HEX = 0x04;
constexpr unsigned int UNESCAPE_SPECIAL = 0x08;
constexpr unsigned int UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL;

// Copies src to dst resolving the escapes of the given classes; src and dst
// may be the same buffer; size 0 means no limit.  Returns the length stored
// (NUL excluded).
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

// Classes for string_escape_mem.
constexpr unsigned int ESCAPE_SPACE = 0x01;
constexpr unsigned int ESCAPE_SPECIAL = 0x02;
constexpr unsigned int ESCAPE_NULL = 0x04;
constexpr unsigned int ESCAPE_OCTAL = 0x08;
constexpr unsigned int ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL;
constexpr unsigned int ESCAPE_NP = 0x10;  // leave printable bytes alone
constexpr unsigned int ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP;
constexpr unsigned int ESCAPE_HEX = 0x20;

// Escapes isz bytes of src into at most osz bytes of dst (no NUL).  With
// `only`, only the bytes it contains are escaped.  Returns the length the
// whole escaped text needs.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);

// Newly allocated copies in which control characters, backslash and double
// quote are written as \xNN; NULL when memory is short.
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(file *file, gfp_t gfp);

}  // namespace varnu
