// The kernel log buffer: one circular byte buffer of variable-length
// records with sequence numbers, the continuation buffer that joins pieces
// of one line, the level markers, and the boot-time choice of the size.
#include <mips/thread_info.h>
#include <varnu/bootmem.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

DEFINE_SPINLOCK(logbuf_lock);

alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;

u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 clear_seq;
u32 clear_idx;
u64 syslog_seq;
u32 syslog_idx;
u32 syslog_partial;
u64 console_seq;
u32 console_idx;

log_cont cont;
unsigned new_log_buf_len;

namespace {

const char trunc_msg[] = "<truncated>";
constexpr u16 TRUNC_LEN = sizeof(trunc_msg) - 1;

// Room for a record of msg_size bytes, always keeping room for a later
// wrap marker.
bool logbuf_has_space(u32 msg_size, bool empty) {
  u32 free;
  if (log_next_idx > log_first_idx || empty)
    free = max(log_buf_len - log_next_idx, log_first_idx);
  else
    free = log_first_idx - log_next_idx;
  return free >= msg_size + sizeof(log_record);
}

u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len) {
  u32 size = sizeof(log_record) + text_len + dict_len;
  *pad_len = (-size) & (LOG_ALIGN - 1);
  return size + *pad_len;
}

}  // namespace

// Record time stamps: the scheduler clock works from the first instruction
// of start_kernel and in any context (0 until its counter is registered).
u64 log_clock() { return sched_clock(); }

u32 log_next(u32 idx) {
  const log_record *msg = reinterpret_cast<const log_record *>(log_buf + idx);
  // A wrap marker: the record meant is the one at the start.
  if (!msg->len) return reinterpret_cast<const log_record *>(log_buf)->len;
  return idx + msg->len;
}

int log_make_free_space(u32 msg_size) {
  while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
    log_first_idx = log_next(log_first_idx);
    log_first_seq++;
  }
  if (clear_seq < log_first_seq) {
    clear_seq = log_first_seq;
    clear_idx = log_first_idx;
  }
  if (logbuf_has_space(msg_size, log_first_seq == log_next_seq)) return 0;
  return -ENOMEM;
}

u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len) {
  u32 pad_len;
  u32 size = msg_used_size(text_len, dict_len, &pad_len);
  u16 trunc_msg_len = 0;

  if (log_make_free_space(size)) {
    // Too long for the buffer: keep a quarter of it, marked as cut.
    text_len = static_cast<u16>(min<u32>(text_len, log_buf_len / 4));
    dict_len = 0;
    trunc_msg_len = TRUNC_LEN;
    size = msg_used_size(text_len + trunc_msg_len, 0, &pad_len);
    if (log_make_free_space(size)) return 0;
  }

  if (log_next_idx + size + sizeof(log_record) > log_buf_len) {
    // No room before the end: leave a wrap marker and start over.
    memset(log_buf + log_next_idx, 0, sizeof(log_record));
    log_next_idx = 0;
  }

  log_record *msg = reinterpret_cast<log_record *>(log_buf + log_next_idx);
  memcpy(log_text(msg), text, text_len);
  msg->text_len = text_len;
  if (trunc_msg_len) {
    memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
    msg->text_len = static_cast<u16>(text_len + trunc_msg_len);
  }
  memcpy(log_dict(msg), dict, dict_len);
  msg->dict_len = dict_len;
  msg->facility = static_cast<u8>(facility);
  msg->flags_level = static_cast<u8>((flags & 0x1f) | ((level & 7) << 5));
  msg->ts_nsec = ts_nsec ? ts_nsec : log_clock();
  memset(log_dict(msg) + dict_len, 0, pad_len);
  msg->len = static_cast<u16>(size);

  log_next_idx += msg->len;
  log_next_seq++;
  return msg->text_len;
}

void cont_flush() {
  if (!cont.len) return;
  log_store(cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0, cont.buf,
            static_cast<u16>(cont.len));
  cont.len = 0;
}

bool cont_add(int facility, int level, u8 flags, const char *text, size_t len) {
  // Extended consoles want every piece as its own record; a full buffer
  // is stored first.
  if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
    cont_flush();
    return false;
  }
  if (!cont.len) {
    cont.facility = static_cast<u8>(facility);
    cont.level = static_cast<u8>(level);
    cont.owner = current_thread_info()->task;
    cont.ts_nsec = log_clock();
    cont.flags = flags;
  }
  memcpy(cont.buf + cont.len, text, len);
  cont.len += len;
  if (flags & LOG_NEWLINE) {
    cont.flags |= LOG_NEWLINE;
    cont_flush();
  }
  // Long lines are stored before they can fill the buffer.
  if (cont.len > (sizeof(cont.buf) * 80) / 100) cont_flush();
  return true;
}

size_t log_output(int facility, int level, u8 lflags, const char *dict, size_t dict_len,
                  const char *text, size_t text_len) {
  if (cont.len) {
    if (cont.owner == current_thread_info()->task && (lflags & LOG_CONT)) {
      if (cont_add(facility, level, lflags, text, text_len)) return text_len;
    }
    cont_flush();
  }
  // An empty continuation only flushed.
  if (!text_len && (lflags & LOG_CONT)) return 0;
  if (!(lflags & LOG_NEWLINE)) {
    if (cont_add(facility, level, lflags, text, text_len)) return text_len;
  }
  return log_store(facility, level, lflags, 0, dict, static_cast<u16>(dict_len), text,
                   static_cast<u16>(text_len));
}

size_t parse_level_markers(const char *text, size_t len, int *level, u8 *lflags) {
  size_t used = 0;
  while (len - used >= 2 && text[used] == KERN_SOH_ASCII) {
    char c = text[used + 1];
    if (c >= '0' && c <= '7') {
      if (*level == LOGLEVEL_DEFAULT) *level = c - '0';
      *lflags |= LOG_PREFIX;
    } else if (c == 'd') {
      *lflags |= LOG_PREFIX;
    } else if (c == 'c') {
      *lflags |= LOG_CONT;
    } else {
      break;
    }
    used += 2;
  }
  return used;
}

char *log_buf_addr_get() { return log_buf; }

u32 log_buf_len_get() { return log_buf_len; }

void log_buf_len_update(unsigned size) {
  if (!size) return;
  // Round up to a power of two.
  unsigned p = 1;
  while (p < size && p) p <<= 1;
  if (!p) return;  // beyond 2 GiB
  if (p > log_buf_len) new_log_buf_len = p;
}

int log_buf_len_setup(char *str) {
  if (!str) return -EINVAL;
  unsigned long long size = logtext::parse_size(str, nullptr);
  if (size > 0x80000000ull) size = 0x80000000ull;
  log_buf_len_update(static_cast<unsigned>(size));
  return 0;
}
early_param("log_buf_len", log_buf_len_setup);

namespace {

// The bigger buffer comes from boot memory, placed from 16 MiB up when it
// can be; only the early call may panic when there is none.
constexpr unsigned long LOG_BUF_GOAL = 16ul << 20;
char *log_buf_alloc(unsigned size, bool early) {
  void *mem = early ? __alloc_bootmem(size, LOG_ALIGN, LOG_BUF_GOAL)
                    : __alloc_bootmem_nopanic(size, LOG_ALIGN, LOG_BUF_GOAL);
  return static_cast<char *>(mem);
}

// PLACEHOLDER for the possible-CPU count (start-up code): the two
// hardware threads.
constexpr int num_possible_cpus = 2;

}  // namespace

void setup_log_buf(int early) {
  if (log_buf != __log_buf) return;

  if (!early && !new_log_buf_len) {
    // Room for each further processor's messages.
    constexpr int LOG_CPU_MAX_BUF_SHIFT = 12;
    int cpu_extra = (num_possible_cpus - 1) * (1 << LOG_CPU_MAX_BUF_SHIFT);
    if (num_possible_cpus > 1 && cpu_extra > static_cast<int>(__LOG_BUF_LEN) / 2) {
      pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 1 << LOG_CPU_MAX_BUF_SHIFT);
      pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
      pr_info("log_buf_len min size: %d bytes\n", static_cast<int>(__LOG_BUF_LEN));
      log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
    }
  }
  if (!new_log_buf_len) return;

  char *new_log_buf = log_buf_alloc(new_log_buf_len, early);
  if (!new_log_buf) {
    pr_err("log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
    return;
  }

  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  log_buf_len = new_log_buf_len;
  log_buf = new_log_buf;
  new_log_buf_len = 0;
  u32 free = __LOG_BUF_LEN - log_next_idx;
  memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
  spin_unlock_irqrestore(&logbuf_lock, flags);

  pr_info("log_buf_len: %d bytes\n", static_cast<int>(log_buf_len));
  pr_info("early log buf free: %d(%d%%)\n", static_cast<int>(free),
          static_cast<int>((free * 100) / __LOG_BUF_LEN));
}

// --- Text helpers ---------------------------------------------------------------

namespace logtext {

unsigned long long parse_ull(const char *s, const char **end, unsigned base) {
  if (base == 0) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        ((s[2] >= '0' && s[2] <= '9') || ((s[2] | 0x20) >= 'a' && (s[2] | 0x20) <= 'f'))) {
      base = 16;
      s += 2;
    } else if (s[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
  }
  unsigned long long v = 0;
  for (;; s++) {
    unsigned d;
    char c = *s;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      break;
    if (d >= base) break;
    v = v * base + d;
  }
  if (end) *end = s;
  return v;
}

bool parse_int(const char *s, unsigned base, int *res) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  const char *end;
  unsigned long long v = parse_ull(s, &end, base);
  if (end == s || end - s > 20) return false;  // no digits, or surely too large
  if (*end == '\n') end++;
  if (*end) return false;
  if (neg ? v > 0x80000000ull : v > 0x7fffffffull) return false;
  *res = neg ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
  return true;
}

unsigned long long parse_size(const char *s, const char **end) {
  const char *e;
  unsigned long long v = parse_ull(s, &e, 0);
  switch (*e) {
    case 'G': case 'g':
      v <<= 10;
      [[fallthrough]];
    case 'M': case 'm':
      v <<= 10;
      [[fallthrough]];
    case 'K': case 'k':
      v <<= 10;
      e++;
      break;
    default:
      break;
  }
  if (end) *end = e;
  return v;
}

}  // namespace logtext

}  // namespace varnu
