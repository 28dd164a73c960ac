// The text forms of a record: the syslog/console form (one line per text
// line, with "<prio>" for syslog readers and the time stamp) and the
// extended form of /dev/kmsg and extended consoles (a header, the escaped
// text, the escaped dictionary lines).
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

size_t print_time(u64 ts, char *buf) {
  if (!printk_time) return 0;
  unsigned long rem_nsec = static_cast<unsigned long>(ts % 1000000000ull);
  unsigned long secs = static_cast<unsigned long>(ts / 1000000000ull);
  if (!buf) return snprintf(nullptr, 0, "[%5lu.000000] ", secs);
  return sprintf(buf, "[%5lu.%06lu] ", secs, rem_nsec / 1000);
}

size_t print_prefix(const log_record *msg, bool syslog, char *buf) {
  size_t len = 0;
  unsigned prefix = (msg->facility << 3) | msg->level();
  if (syslog) {
    if (buf) {
      len += sprintf(buf, "<%u>", prefix);
    } else {
      len += 3;
      if (prefix > 999)
        len += 3;
      else if (prefix > 99)
        len += 2;
      else if (prefix > 9)
        len++;
    }
  }
  len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
  return len;
}

}  // namespace

size_t msg_print_text(const log_record *msg, bool syslog, char *buf, size_t size) {
  const char *text = log_text(msg);
  size_t text_size = msg->text_len;
  size_t len = 0;
  do {
    const char *next = static_cast<const char *>(logtext::memchr(text, '\n', text_size));
    size_t text_len;
    if (next) {
      text_len = next - text;
      next++;
      text_size -= next - text;
    } else {
      text_len = text_size;
    }
    if (buf) {
      // Only whole lines.
      if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len) break;
      len += print_prefix(msg, syslog, buf + len);
      memcpy(buf + len, text, text_len);
      len += text_len;
      buf[len++] = '\n';
    } else {
      len += print_prefix(msg, syslog, nullptr);
      len += text_len;
      len++;
    }
    text = next;
  } while (text);
  return len;
}

size_t msg_print_ext_header(char *buf, size_t size, const log_record *msg, u64 seq) {
  u64 ts_usec = msg->ts_nsec / 1000;
  return scnprintf(buf, size, "%u,%llu,%llu,%c;", (msg->facility << 3) | msg->level(),
                   static_cast<unsigned long long>(seq), static_cast<unsigned long long>(ts_usec),
                   (msg->flags() & LOG_CONT) ? 'c' : '-');
}

namespace {

// Appends one byte, escaped as "\xNN" when it is not printable or is a
// backslash; the output stops at the end of the buffer.
char *put_escaped(char *p, char *e, unsigned char c) {
  if (c < ' ' || c >= 127 || c == '\\') return p + scnprintf(p, e - p, "\\x%02x", c);
  if (p < e) *p++ = static_cast<char>(c);
  return p;
}

char *put(char *p, char *e, char c) {
  if (p < e) *p++ = c;
  return p;
}

}  // namespace

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                          size_t text_len) {
  char *p = buf, *e = buf + size;
  for (size_t i = 0; i < text_len; i++) p = put_escaped(p, e, static_cast<unsigned char>(text[i]));
  p = put(p, e, '\n');
  if (dict_len) {
    bool line = true;
    for (size_t i = 0; i < dict_len; i++) {
      unsigned char c = static_cast<unsigned char>(dict[i]);
      if (line) {
        p = put(p, e, ' ');
        line = false;
      }
      if (c == '\0') {
        p = put(p, e, '\n');
        line = true;
        continue;
      }
      p = put_escaped(p, e, c);
    }
    if (!line) p = put(p, e, '\n');
  }
  return p - buf;
}

}  // namespace varnu
