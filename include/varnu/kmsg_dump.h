// Kernel-message dumpers: the panic, oops and reboot paths hand the log to
// each registered dumper, which walks it with the iterator functions while
// its dump operation runs (for example to save it to flash).
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

enum kmsg_dump_reason : int {
  KMSG_DUMP_UNDEF = 0,
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

struct log_dumper {
  list_link list;
  void (*dump)(log_dumper *dumper, kmsg_dump_reason reason);
  // 0: every reason; else only reasons up to this one.
  kmsg_dump_reason max_reason;
  bool active;  // the iterator works only while dump runs
  bool registered;
  // The records still to dump.
  u32 cur_idx;
  u32 next_idx;
  u64 cur_seq;
  u64 next_seq;
};

// 0, -EINVAL without a dump operation, -EBUSY if already registered.
int kmsg_dump_register(log_dumper *dumper);
// 0 or -EINVAL; returns after a grace period (no dump uses it any more).
int kmsg_dump_unregister(log_dumper *dumper);
void kmsg_dump(kmsg_dump_reason reason);

// The oldest record not yet returned, rendered (syslog form with the
// "<level>" prefix when syslog is set); false when there is none.
bool kmsg_dump_get_line(log_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_nolock(log_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
// The newest records that fit, older ones on the following calls.
bool kmsg_dump_get_buffer(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(log_dumper *dumper);
void kmsg_dump_rewind_nolock(log_dumper *dumper);

// Boolean parameter printk.always_kmsg_dump: dump for restart, halt and
// power-off too.
extern bool always_kmsg_dump;

}  // namespace varnu
