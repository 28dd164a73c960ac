// Formatted output: the kernel's printf engine and the allocating wrappers.
//
// Every routine returns the length the whole text would have had (NUL not
// counted), so callers detect truncation by comparing it with the size;
// scnprintf and vscnprintf instead return what was actually stored.  %n is
// refused; %p is followed by extension letters that print kernel objects.
#pragma once

#include <varnu/compiler.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

namespace varnu {

__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);

// Decimal digits of num without a NUL; the digit count, or 0 (nothing
// written) when they do not fit in size bytes.
int num_to_str(char *buf, int size, unsigned long long num);

// Formatted text in freshly allocated memory of exactly the needed size;
// NULL when memory is short.  Free with kfree.
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// As kvasprintf, but a format without "%" (or exactly "%s") gives the text
// itself when it lies in the image's read-only data.  Free with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

// The argument of %pV: a nested format and its argument list.
struct va_format {
  const char *fmt;
  va_list *va;
};

// How %pK prints kernel pointers: 0 as they are, 1 only to readers with the
// syslog capability (never from interrupt context), 2 never.
extern int kptr_restrict;

}  // namespace varnu
