// PLACEHOLDER for the sequence-file writers (pseudo filesystems issue);
// see include/varnu/crypto/seq_file_placeholder.h.
#include <varnu/crypto/seq_file_placeholder.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>

namespace varnu {

// Formats into whatever room is left. On truncation (len at or above room, which includes a full
// buffer with room 0), it marks the overflow and pins count at size, so later writes also fail.
void seq_printf(seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t room = m->count < m->size ? m->size - m->count : 0;
  int len = vsnprintf(m->buf + m->count, room, fmt, args);
  va_end(args);
  if (static_cast<size_t>(len) >= room) {
    m->overflow = true;
    m->count = m->size;
    return;
  }
  m->count += len;
}

void seq_puts(seq_file *m, const char *s) { seq_printf(m, "%s", s); }

}  // namespace varnu
