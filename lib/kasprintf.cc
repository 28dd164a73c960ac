// Formatted text in freshly allocated memory.
#include <varnu/bug.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// Measures, allocates exactly the length plus the NUL, formats again.  The
// two passes disagree only when an argument changed meanwhile; the text is
// then returned as it came out, after a warning.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  unsigned int first = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);

  auto *p = static_cast<char *>(__kmalloc_track_caller(
      first + 1, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
  if (!p) return nullptr;

  unsigned int second = vsnprintf(p, first + 1, fmt, ap);
  if (first != second) {
    printk(KERN_WARNING "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first,
           second, fmt);
    __warn("lib/kasprintf.cc", __LINE__, __builtin_return_address(0));
  }
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

namespace {

bool has_percent(const char *s) {
  for (; *s; ++s)
    if (*s == '%') return true;
  return false;
}

}  // namespace

// A constant text (a format without conversions, or "%s" of one) is not
// copied when it lies in the image's read-only data.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) {
  if (!has_percent(fmt)) return kstrdup_const(fmt, gfp);
  if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') return kstrdup_const(va_arg(ap, const char *), gfp);
  return kvasprintf(gfp, fmt, ap);
}

}  // namespace varnu
