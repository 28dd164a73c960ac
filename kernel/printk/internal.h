// The kernel log's shared state: the record layout, the ring and its
// positions (all under logbuf_lock), the continuation buffer, the record
// renderings and the small text helpers the log, panic and reboot code use.
// Private to kernel/printk, kernel/panic.cc and kernel/reboot.cc.
#pragma once

#include <varnu/compiler.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct console;

// --- Records ------------------------------------------------------------------

// Record flags (low 5 bits of the last header byte).  Only LOG_CONT is
// shown to readers.
enum : u8 {
  LOG_NEWLINE = 2,  // the message ended with a newline
  LOG_PREFIX = 4,   // it carried an explicit level marker (or a dictionary)
  LOG_CONT = 8,     // it was a continuation
};

// One record; the text, then the dictionary, then zero padding to a
// multiple of 8 follow the 16-byte header.  Little-endian like the rest of
// the system; the board simulator reads the ring by this layout.
struct log_record {
  u64 ts_nsec;     // nanoseconds since boot
  u16 len;         // header + text + dictionary + padding; 0 = wrap marker
  u16 text_len;
  u16 dict_len;
  u8 facility;     // 0 kernel, 1 user (/dev/kmsg writers: 1..255)
  u8 flags_level;  // low 5 bits flags, high 3 bits level

  u8 flags() const { return flags_level & 0x1f; }
  u8 level() const { return flags_level >> 5; }
};
ASSERT_SIZE(log_record, 16);
ASSERT_OFFSET(log_record, len, 8);
ASSERT_OFFSET(log_record, text_len, 10);
ASSERT_OFFSET(log_record, dict_len, 12);
ASSERT_OFFSET(log_record, facility, 14);
ASSERT_OFFSET(log_record, flags_level, 15);

constexpr u32 LOG_ALIGN = 8;
constexpr u32 __LOG_BUF_LEN = 16384;
// One message's formatting buffer: at most 991 characters are kept.
constexpr size_t LOG_LINE_MAX = 1024 - 32;
// A line with its prefixes.
constexpr size_t PREFIX_MAX = 32;
constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;

// --- The ring (guarded by logbuf_lock, taken with interrupts off) ---------------

extern spinlock logbuf_lock;
extern char __log_buf[__LOG_BUF_LEN];
extern char *log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
extern u64 clear_seq;
extern u32 clear_idx;
extern u64 syslog_seq;
extern u32 syslog_idx;
extern u32 syslog_partial;
extern u64 console_seq;
extern u32 console_idx;

// The continuation buffer: one partial line, joined from several calls.
struct log_cont {
  char buf[LOG_LINE_MAX];
  size_t len;
  task_struct *owner;
  u64 ts_nsec;
  u8 level;
  u8 facility;
  u8 flags;
};
extern log_cont cont;
// A buffer size requested at boot (0: none).
extern unsigned new_log_buf_len;

// The record at idx (the one at offset 0 when idx holds a wrap marker).
__always_inline log_record *log_from_idx(u32 idx) {
  log_record *msg = reinterpret_cast<log_record *>(log_buf + idx);
  if (!msg->len) return reinterpret_cast<log_record *>(log_buf);
  return msg;
}
__always_inline char *log_text(const log_record *msg) {
  return const_cast<char *>(reinterpret_cast<const char *>(msg)) + sizeof(log_record);
}
__always_inline char *log_dict(const log_record *msg) { return log_text(msg) + msg->text_len; }
// The index of the record after the one at idx.
u32 log_next(u32 idx);

u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len);
int log_make_free_space(u32 msg_size);
bool cont_add(int facility, int level, u8 flags, const char *text, size_t len);
void cont_flush();
// Continuation and store, as vprintk_emit hands a message over.
size_t log_output(int facility, int level, u8 lflags, const char *dict, size_t dict_len,
                  const char *text, size_t text_len);
// Strips the level markers from the front of text; level -1 takes the
// first digit marker.  Returns the bytes consumed.
size_t parse_level_markers(const char *text, size_t len, int *level, u8 *lflags);

// The current time for record stamps.
u64 log_clock();

// --- Renderings ------------------------------------------------------------------

// Syslog form (with "<%u>") or console form, one line per text line; with
// no buffer only the length.
size_t msg_print_text(const log_record *msg, bool syslog, char *buf, size_t size);
size_t msg_print_ext_header(char *buf, size_t size, const log_record *msg, u64 seq);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
                          size_t text_len);

// --- Between printk and its readers ---------------------------------------------

// The console= table: only slot 0 is ever written; an empty name ends it.
constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline_entry {
  char name[16];
  int index;
  char *options;
};
extern console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;
extern int preferred_console;
extern bool console_set_on_cmdline;

extern int nr_ext_console_drivers;
extern console *console_drivers;
extern console *exclusive_console;
extern int console_suspended;
extern int console_locked;

// Readers waiting for records sleep on log_wait: someone waits there;
// wake them.
bool log_wait_active();
void log_wait_wake();

// --- Small text helpers (PLACEHOLDER until the string library's strchr,
// strncmp, memchr and number parsers land; then these go) --------------------

namespace logtext {

inline size_t len(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}
inline const char *chr(const char *s, char c) {
  for (; *s; s++)
    if (*s == c) return s;
  return nullptr;
}
inline const void *memchr(const void *p, int c, size_t n) {
  const unsigned char *s = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (s[i] == static_cast<unsigned char>(c)) return s + i;
  return nullptr;
}
inline int ncmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char x = a[i], y = b[i];
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Copies at most size-1 bytes and a NUL.
inline void copy(char *dst, const char *src, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  if (size) dst[i] = 0;
}
// Leading number in the given base (0: 0x hexadecimal, 0 octal, else
// decimal); *end after its last digit.
unsigned long long parse_ull(const char *s, const char **end, unsigned base);
// A whole number with an optional sign and a trailing newline allowed;
// false if anything else is there or it does not fit an int.
bool parse_int(const char *s, unsigned base, int *res);
// A size with an optional K, M or G suffix.
unsigned long long parse_size(const char *s, const char **end);

}  // namespace logtext

}  // namespace varnu
