// Kernel-message dumpers: the panic, oops and shutdown paths hand the log
// to every registered dumper, which reads it through an iterator of its own.
#include <varnu/errno.h>
#include <varnu/kmsg_dump.h>
#include <varnu/moduleparam.h>
#include <varnu/rculist.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>

#include "internal.h"

namespace varnu {

// When false, kmsg_dump returns without calling any dumper for reasons above KMSG_DUMP_OOPS. It is
// settable as printk.always_kmsg_dump and writable at run time (mode 0644).
bool always_kmsg_dump;
#define MODULE_PARAM_PREFIX "printk."
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);
#undef MODULE_PARAM_PREFIX

namespace {
// Serializes changes to dump_list and to each dumper's registered flag. kmsg_dump walks the list
// under RCU alone, so list changes use the _rcu list calls.
DEFINE_SPINLOCK(dump_list_lock);
list_link dump_list = LIST_LINK_INIT(dump_list);
}  // namespace

// Fails with -EINVAL when the dumper has no dump callback and with -EBUSY when it is already
// registered. The flag is tested and set under the lock, so two concurrent calls for one dumper
// add it only once.
int kmsg_dump_register(log_dumper *dumper) {
  if (!dumper->dump) return -EINVAL;
  int err = -EBUSY;
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  if (!dumper->registered) {
    dumper->registered = true;
    list_add_tail_rcu(&dumper->list, &dump_list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  return err;
}

// Returns -EINVAL for a dumper that is not registered, 0 otherwise. It waits for running dumps in
// both cases.
int kmsg_dump_unregister(log_dumper *dumper) {
  int err = -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&dump_list_lock, flags);
  if (dumper->registered) {
    dumper->registered = false;
    list_del_rcu(&dumper->list);
    err = 0;
  }
  spin_unlock_irqrestore(&dump_list_lock, flags);
  // A dump running now may still use it.
  synchronize_sched();
  return err;
}

// For each dumper that the reason passes, sets its iterator under logbuf_lock to the range from
// clear_seq to the current end of the log. It then calls its dump with active set, so get_line and
// get_buffer called from inside dump read that range.
void kmsg_dump(kmsg_dump_reason reason) {
  if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
  rcu_read_lock();
  for (log_dumper *dumper : list_entries_rcu(&dump_list, log_dumper, list)) {
    // A max_reason of 0 means no limit. With max_reason KMSG_DUMP_OOPS, any larger reason skips
    // this dumper.
    if (dumper->max_reason && reason > dumper->max_reason) continue;
    dumper->active = true;
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
    spin_unlock_irqrestore(&logbuf_lock, flags);
    // Runs without logbuf_lock: the read calls take it themselves.
    dumper->dump(dumper, reason);
    // With active cleared, the read calls return false and a length of 0 outside a dump.
    dumper->active = false;
  }
  rcu_read_unlock();
}

// Caller holds logbuf_lock. Returns the oldest unread record per call and stops at log_next_seq,
// the current end of the log, not at the dumper's next_seq.
bool kmsg_dump_get_line_nolock(log_dumper *dumper, bool syslog, char *line, size_t size, size_t *len) {
  bool ret = false;
  size_t l = 0;
  if (dumper->active) {
    // Records overwritten since the snapshot are skipped: reading resumes at the oldest record
    // still stored.
    if (dumper->cur_seq < log_first_seq) {
      dumper->cur_seq = log_first_seq;
      dumper->cur_idx = log_first_idx;
    }
    if (dumper->cur_seq < log_next_seq) {
      l = msg_print_text(log_from_idx(dumper->cur_idx), syslog, line, size);
      dumper->cur_idx = log_next(dumper->cur_idx);
      dumper->cur_seq++;
      ret = true;
    }
  }
  if (len) *len = l;
  return ret;
}

bool kmsg_dump_get_line(log_dumper *dumper, bool syslog, char *line, size_t size, size_t *len) {
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
  spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

// Writes as many of the newest records in [cur_seq, next_seq) as fit in size, then lowers next_seq
// to the first one written, so repeated calls walk back through the log. Example: records of 30,
// 40 and 50 bytes with size 100 give a total of 120. Dropping the 30 leaves 90, so the 40 and 50
// are written, and the next call returns the 30. cur_seq is not moved.
bool kmsg_dump_get_buffer(log_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len) {
  bool ret = false;
  size_t l = 0;
  if (dumper->active) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    if (dumper->cur_seq < log_first_seq) {
      dumper->cur_seq = log_first_seq;
      dumper->cur_idx = log_first_idx;
    }
    if (dumper->cur_seq < dumper->next_seq) {
      u64 seq = dumper->cur_seq;
      u32 idx = dumper->cur_idx;
      while (seq < dumper->next_seq) {
        // Measures each record with prefixes and no output buffer.
        l += msg_print_text(log_from_idx(idx), true, nullptr, 0);
        idx = log_next(idx);
        seq++;
      }
      // The newest records that fit.
      seq = dumper->cur_seq;
      idx = dumper->cur_idx;
      // Drops the oldest records until the rest fit or none are left.
      while (l > size && seq < dumper->next_seq) {
        l -= msg_print_text(log_from_idx(idx), true, nullptr, 0);
        idx = log_next(idx);
        seq++;
      }
      // The next call returns the records before these.
      u64 next_seq = seq;
      u32 next_idx = idx;
      // From here l counts the bytes actually written into buf.
      l = 0;
      while (seq < dumper->next_seq) {
        l += msg_print_text(log_from_idx(idx), syslog, buf + l, size - l);
        idx = log_next(idx);
        seq++;
      }
      dumper->next_seq = next_seq;
      dumper->next_idx = next_idx;
      ret = true;
    }
    spin_unlock_irqrestore(&logbuf_lock, flags);
  }
  if (len) *len = l;
  return ret;
}

// Caller holds logbuf_lock. Resets the iterator to the range kmsg_dump sets up, so a dumper can
// read from the start again.
void kmsg_dump_rewind_nolock(log_dumper *dumper) {
  dumper->cur_seq = clear_seq;
  dumper->cur_idx = clear_idx;
  dumper->next_seq = log_next_seq;
  dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(log_dumper *dumper) {
  unsigned long flags;
  spin_lock_irqsave(&logbuf_lock, flags);
  kmsg_dump_rewind_nolock(dumper);
  spin_unlock_irqrestore(&logbuf_lock, flags);
}

}  // namespace varnu
