// The three text files process viewers read for every process: status
// (labelled lines for people), stat (one line of 52 fields for programs)
// and statm (seven page counts), for a process and for a thread.
#include <varnu/bitops.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/fdtable.h>
#include <varnu/fs_struct.h>
#include <varnu/mm_struct.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/time.h>
#include <varnu/uidgid.h>
#include <mips/thread_cpu_state.h>

#include "internal.h"
#include "neighbours.h"

namespace varnu {

// The task's command name under its lock (the exec code's; its header
// clashes with the clock-tick one this file needs).
char *get_task_comm(char *buf, task_struct *tsk);

namespace {

// Indexed by task_state_index.
const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

// Masking the first signal word with this keeps bits 0 to 30, which hold signals 1 to 31, and
// drops every higher bit of that word.
constexpr unsigned long SIGNAL_WORD_MASK = 0x7fffffff;

}  // namespace

// A parked kernel thread counts as sleeping; otherwise the highest of the
// state and exit-state bits names the state.
unsigned int task_state_index(const task_struct *tsk) {
  // Read once so that the parked test and the bit arithmetic below see the same value even if the
  // task changes state meanwhile.
  long state = READ_ONCE(tsk->state);
  // A parked task maps to index 1, "S (sleeping)", whatever its other bits say.
  if (state == TASK_PARKED) return 1;
  // The 0x3f mask keeps six bits, so fls below returns at most 6, the last index of the
  // seven-entry state table.
  unsigned int bits = static_cast<unsigned int>((state | tsk->exit_state) & 0x3f);
  // fls gives the 1-based position of the highest set bit, or 0 for none: bits 0 gives 0, "R
  // (running)", and bits 0x5 gives 3, "T (stopped)".
  return static_cast<unsigned int>(fls(bits));
}

// The returned string always starts with the one-letter state code, which do_task_stat takes on
// its own.
static const char *get_task_state(const task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

// Signals whose handler is SIG_DFL go into neither set; both sets are emptied first, so callers
// get only what this walk finds.
void collect_sigign_sigcatch(task_struct *p, sigset_t *ign, sigset_t *catcher) {
  sigemptyset(ign);
  sigemptyset(catcher);
  // The action table starts at signal 1, so k advances together with i.
  const k_sigaction *k = p->sighand->action;
  for (int i = 1; i <= NSIGNALS; ++i, ++k) {
    unsigned long handler = sa_handler_value(k);
    if (handler == SIG_IGN)
      sigaddset(ign, i);
    else if (handler != SIG_DFL)
      sigaddset(catcher, i);
  }
}

// 32 hexadecimal digits, signals 128..125 first.
void render_sigset_t(seq_file *m, const char *header, sigset_t *set) {
  seq_puts(m, header);
  // One hex digit per four signals plus the terminating NUL.
  char digits[NSIGNALS / 4 + 1];
  int n = 0;
  // Each digit packs signals i down to i-3, highest as bit 8; a set holding only signal 1 yields
  // all '0' digits and a final '1'.
  for (int i = NSIGNALS; i > 0; i -= 4) {
    int x = 0;
    if (sigismember(set, i)) x |= 8;
    if (sigismember(set, i - 1)) x |= 4;
    if (sigismember(set, i - 2)) x |= 2;
    if (sigismember(set, i - 3)) x |= 1;
    digits[n++] = "0123456789abcdef"[x];
  }
  digits[n] = '\0';
  seq_puts(m, digits);
  seq_putc(m, '\n');
}

void render_cap_t(seq_file *m, const char *header, kernel_cap_t *a) {
  seq_puts(m, header);
  // Prints the high word first, so the 16 digits read as one 64-bit number.
  seq_printf(m, "%08x%08x\n", a->cap[1], a->cap[0]);
}

namespace {

void task_name(seq_file *m, task_struct *p) {
  // Sized like the task's comm so get_task_comm's copy fits.
  char tcomm[sizeof p->comm];
  get_task_comm(tcomm, p);
  seq_puts(m, "Name:\t");
  // Only a newline and the backslash are escaped, so a name reads back
  // unambiguously one line long.
  char escaped[2 * sizeof tcomm];
  // Each escaped character grows to at most two, hence the doubled buffer; the returned length is
  // clamped below so the write never reads past it.
  int len = string_escape_mem(tcomm, strlen(tcomm), escaped, sizeof escaped, ESCAPE_SPACE | ESCAPE_SPECIAL,
                              "\n\\");
  seq_write(m, escaped, static_cast<size_t>(len) < sizeof escaped ? static_cast<size_t>(len) : sizeof escaped);
  seq_putc(m, '\n');
}

void task_state(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *p) {
  user_namespace *user_ns = &init_user_ns;
  int tpid = 0, ppid = 0;
  unsigned int max_fds = 0;
  // -1 marks "no fs_struct", and then the Umask line is left out; a real umask prints with %#04o,
  // for example 022 as "0022".
  int umask = -1;

  // task_lock keeps fs and files from being torn down while their fields are read.
  task_lock(p);
  if (p->fs) umask = p->fs->umask;
  if (p->files) max_fds = files_fdtable(p->files)->max_fds;
  task_unlock(p);

  rcu_read_lock();
  // Parent and tracer pids are looked up only while the task is still alive; otherwise both stay
  // 0.
  if (pid_alive(p)) {
    if (task_struct *parent = READ_ONCE(p->real_parent)) ppid = task_tgid_nr_ns(parent, ns);
    if (p->ptrace && p->parent) tpid = task_pid_nr_ns(p->parent, ns);
  }
  rcu_read_unlock();
  // get_task_cred holds a reference until put_cred below, after the group list has been read.
  const cred *c = get_task_cred(p);

  if (umask >= 0) seq_printf(m, "Umask:\t%#04o\n", umask);
  seq_puts(m, "State:\t");
  seq_puts(m, get_task_state(p));

  seq_put_decimal_ull(m, "\nTgid:\t", static_cast<unsigned long long>(task_tgid_nr_ns(p, ns)));
  // Ngid is always printed as 0.
  seq_put_decimal_ull(m, "\nNgid:\t", 0);
  seq_put_decimal_ull(m, "\nPid:\t", static_cast<unsigned long long>(pid_nr_ns(pid, ns)));
  seq_put_decimal_ull(m, "\nPPid:\t", static_cast<unsigned long long>(ppid));
  seq_put_decimal_ull(m, "\nTracerPid:\t", static_cast<unsigned long long>(tpid));
  seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, c->uid));
  seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->euid));
  seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->suid));
  seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->fsuid));
  seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, c->gid));
  seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->egid));
  seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->sgid));
  seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->fsgid));
  seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);

  seq_puts(m, "\nGroups:\t");
  const group_list *groups = c->group_info;
  for (int g = 0; groups && g < groups->ngroups; g++)
    seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, groups->gid[g]));
  put_cred(c);
  // The trailing space is part of the line's format.
  seq_putc(m, ' ');
  seq_putc(m, '\n');
}

void task_sig(seq_file *m, task_struct *p) {
  unsigned long flags;
  sigset_t pending, shpending, blocked, ignored, caught;
  int num_threads = 0;
  unsigned int qsize = 0;
  u32 qlim = 0;

  sigemptyset(&pending);
  sigemptyset(&shpending);
  sigemptyset(&blocked);
  sigemptyset(&ignored);
  sigemptyset(&caught);

  // If the sighand lock cannot be taken, every set stays empty and the counts stay 0, yet all
  // lines are still printed.
  if (__lock_task_sighand(p, &flags)) {
    pending = p->pending.signal;
    shpending = p->signal->shared_pending.signal;
    blocked = p->blocked;
    collect_sigign_sigcatch(p, &ignored, &caught);
    num_threads = p->signal->nr_threads;
    rcu_read_lock();
    // The user's pending-signal count is read under RCU through the task's credentials.
    if (const user_account *u = __task_cred(p)->user) qsize = static_cast<unsigned>(atomic_read(&u->sigpending));
    rcu_read_unlock();
    qlim = task_rlimit(p, RLIMIT_SIGPENDING);
    unlock_task_sighand(p, &flags);
  }

  seq_put_decimal_ull(m, "Threads:\t", static_cast<unsigned long long>(num_threads));
  seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
  seq_put_decimal_ull(m, "/", qlim);

  // The leading newline ends the SigQ line; each render_sigset_t call ends its own line.
  render_sigset_t(m, "\nSigPnd:\t", &pending);
  render_sigset_t(m, "ShdPnd:\t", &shpending);
  render_sigset_t(m, "SigBlk:\t", &blocked);
  render_sigset_t(m, "SigIgn:\t", &ignored);
  render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(seq_file *m, task_struct *p) {
  // All five capability sets are copied under RCU and printed after the lock is dropped.
  rcu_read_lock();
  const cred *c = __task_cred(p);
  kernel_cap_t inheritable = c->cap_inheritable;
  kernel_cap_t permitted = c->cap_permitted;
  kernel_cap_t effective = c->cap_effective;
  kernel_cap_t bset = c->cap_bset;
  kernel_cap_t ambient = c->cap_ambient;
  rcu_read_unlock();

  render_cap_t(m, "CapInh:\t", &inheritable);
  render_cap_t(m, "CapPrm:\t", &permitted);
  render_cap_t(m, "CapEff:\t", &effective);
  render_cap_t(m, "CapBnd:\t", &bset);
  render_cap_t(m, "CapAmb:\t", &ambient);
}

void task_seccomp(seq_file *m, task_struct *p) {
  // Bit 0 of the atomic flags: no new privileges.
  seq_put_decimal_ull(m, "NoNewPrivs:\t", READ_ONCE(p->atomic_flags) & 1);
  seq_put_decimal_ull(m, "\nSeccomp:\t", static_cast<unsigned long long>(p->seccomp_mode));
  seq_putc(m, '\n');
}

void task_context_switch_counts(seq_file *m, task_struct *p) {
  seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->voluntary_switches);
  seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->involuntary_switches);
  seq_putc(m, '\n');
}

void task_cpus_allowed(seq_file *m, task_struct *p) {
  // %*pb prints the mask as hex words; %*pbl prints it as a list of CPU ranges, both limited to
  // nr_cpu_ids bits.
  seq_printf(m, "Cpus_allowed:\t%*pb\n", static_cast<int>(nr_cpu_ids), p->cpus_allowed.bits);
  seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", static_cast<int>(nr_cpu_ids), p->cpus_allowed.bits);
}

}  // namespace

// Sections are emitted in a fixed order; memory lines appear only when get_task_mm returns an mm,
// whose reference mmput drops.
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task) {
  task_name(m, task);
  task_state(m, ns, pid, task);
  if (mm_struct *mm = get_task_mm(task)) {
    task_mem(m, mm);
    mmput(mm);
  }
  task_sig(m, task);
  task_cap(m, task);
  task_seccomp(m, task);
  task_cpus_allowed(m, task);
  cpuset_task_status_allowed(m, task);
  task_context_switch_counts(m, task);
  return 0;
}

namespace {

// whole selects group-wide fault counts, CPU times and guest time; otherwise the values of this
// task alone are used.
int do_task_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task, bool whole) {
  unsigned long vsize = 0, rsslim = 0, flags;
  int tty_pgrp = -1, tty_nr = 0, num_threads = 0;
  int ppid = 0, pgid = -1, sid = -1;
  unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
  u64 cutime = 0, cstime = 0, cgtime = 0, utime = 0, stime = 0, gtime = 0;
  sigset_t sigign, sigcatch;
  char tcomm[sizeof task->comm];
  int permitted;
  mm_struct *mm;
  unsigned long wchan = 0;

  // The first character of the state string is its one-letter code.
  char state = *get_task_state(task);
  // The result gates the code, stack, data, argument and environment addresses, the exit code and
  // the wait check.
  permitted = ptrace_may_access(task, PTRACE_MODE_READ_NOAUDIT);
  mm = get_task_mm(task);
  if (mm) vsize = task_vsize(mm);

  sigemptyset(&sigign);
  sigemptyset(&sigcatch);
  get_task_comm(tcomm, task);

  if (__lock_task_sighand(task, &flags)) {
    signal_state *sig = task->signal;
    if (tty_struct *tty = sig->tty) {
      struct pid *pgrp = tty_get_pgrp(tty);
      tty_pgrp = pid_nr_ns(pgrp, ns);
      put_pid(pgrp);
      dev_t dev = tty_devnum(tty);
      unsigned int major = MAJOR(dev), minor = MINOR(dev);
      // Minor's low 8 bits, then major from bit 8, then the minor's higher bits from bit 20; major
      // 4, minor 1 gives 1025, and minor 300 with major 4 gives 0x10042c.
      tty_nr = static_cast<int>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    }
    num_threads = sig->nr_threads;
    collect_sigign_sigcatch(task, &sigign, &sigcatch);

    cmin_flt = sig->cmin_flt;
    cmaj_flt = sig->cmaj_flt;
    cutime = sig->cutime;
    cstime = sig->cstime;
    cgtime = sig->cgtime;
    rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);

    // Fields of the whole group add up its threads, the live ones and
    // the ones that have gone.
    if (whole) {
      // Live threads are summed first, then the totals kept in signal_state for threads that have
      // gone.
      for (task_struct *t : list_entries(&sig->thread_head, task_struct, thread_node)) {
        min_flt += t->min_flt;
        maj_flt += t->maj_flt;
        gtime += t->gtime;
      }
      min_flt += sig->min_flt;
      maj_flt += sig->maj_flt;
      gtime += sig->gtime;
      thread_group_cputime_adjusted(task, &utime, &stime);
    }

    sid = task_session_nr_ns(task, ns);
    if (task->real_parent) ppid = task_tgid_nr_ns(task->real_parent, ns);
    pgid = task_pgrp_nr_ns(task, ns);

    unlock_task_sighand(task, &flags);
  }

  // For a whole group the wait check runs only when it has fewer than two threads.
  if (permitted && (!whole || num_threads < 2)) wchan = get_wchan(task);
  if (!whole) {
    min_flt = task->min_flt;
    maj_flt = task->maj_flt;
    task_cputime_adjusted(task, &utime, &stime);
    gtime = task->gtime;
  }

  // Narrows the value to unsigned long and converts it with jiffies_to_clock_t before printing.
  auto clk = [](u64 j) { return static_cast<unsigned long long>(jiffies_to_clock_t(static_cast<unsigned long>(j))); };

  seq_put_decimal_ll(m, "", pid_nr_ns(pid, ns));
  seq_puts(m, " (");
  seq_puts(m, tcomm);
  seq_puts(m, ") ");
  seq_putc(m, state);
  seq_put_decimal_ll(m, " ", ppid);
  seq_put_decimal_ll(m, " ", pgid);
  seq_put_decimal_ll(m, " ", sid);
  seq_put_decimal_ll(m, " ", tty_nr);
  seq_put_decimal_ll(m, " ", tty_pgrp);
  seq_put_decimal_ull(m, " ", task->flags);
  seq_put_decimal_ull(m, " ", min_flt);
  seq_put_decimal_ull(m, " ", cmin_flt);
  seq_put_decimal_ull(m, " ", maj_flt);
  seq_put_decimal_ull(m, " ", cmaj_flt);
  seq_put_decimal_ull(m, " ", clk(utime));
  seq_put_decimal_ull(m, " ", clk(stime));
  seq_put_decimal_ll(m, " ", static_cast<long long>(clk(cutime)));
  seq_put_decimal_ll(m, " ", static_cast<long long>(clk(cstime)));
  seq_put_decimal_ll(m, " ", task_prio(task));
  seq_put_decimal_ll(m, " ", task_nice(task));
  seq_put_decimal_ll(m, " ", num_threads);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", nsec_to_clock_t(task->real_start_time));
  seq_put_decimal_ull(m, " ", vsize);
  seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
  seq_put_decimal_ull(m, " ", rsslim);
  // Without permission an existing mm shows 1 here and in the next field, still telling it apart
  // from a task with no mm, which shows 0.
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
  seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
  seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
  // The stack pointer and program counter are not shown.
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", 0);
  // The old single-word signal masks: only signals 1 to 31.
  seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & SIGNAL_WORD_MASK);
  seq_put_decimal_ull(m, " ", task->blocked.sig[0] & SIGNAL_WORD_MASK);
  seq_put_decimal_ull(m, " ", sigign.sig[0] & SIGNAL_WORD_MASK);
  seq_put_decimal_ull(m, " ", sigcatch.sig[0] & SIGNAL_WORD_MASK);
  // Only whether the task waits somewhere: the address itself is not
  // given away.
  seq_puts(m, wchan ? " 1" : " 0");
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ll(m, " ", task->exit_signal);
  seq_put_decimal_ll(m, " ", static_cast<long long>(task_cpu(task)));
  seq_put_decimal_ull(m, " ", task->rt_prio);
  seq_put_decimal_ull(m, " ", task->policy);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", clk(gtime));
  seq_put_decimal_ll(m, " ", static_cast<long long>(clk(cgtime)));

  if (mm && permitted) {
    seq_put_decimal_ull(m, " ", mm->start_data);
    seq_put_decimal_ull(m, " ", mm->end_data);
    seq_put_decimal_ull(m, " ", mm->start_brk);
    seq_put_decimal_ull(m, " ", mm->arg_start);
    seq_put_decimal_ull(m, " ", mm->arg_end);
    seq_put_decimal_ull(m, " ", mm->env_start);
    seq_put_decimal_ull(m, " ", mm->env_end);
  } else {
    // Seven zeros stand in for the seven data, brk, argument and environment fields so the field
    // count stays the same.
    seq_puts(m, " 0 0 0 0 0 0 0");
  }

  // The exit code is shown only to a caller that passed the ptrace read check.
  if (permitted)
    seq_put_decimal_ll(m, " ", task->exit_code);
  else
    seq_puts(m, " 0");

  seq_putc(m, '\n');
  // Releases the reference taken by get_task_mm at the top.
  if (mm) mmput(mm);
  return 0;
}

}  // namespace

// One thread's own counters and times.
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task) {
  return do_task_stat(m, ns, pid, task, false);
}

// Group-wide counters and times, as the whole flag selects.
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task) {
  return do_task_stat(m, ns, pid, task, true);
}

// Seven page counts; the fifth and seventh are always 0, and all are 0 when the task has no mm.
int proc_pid_statm(seq_file *m, pid_namespace *, struct pid *, task_struct *task) {
  unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
  if (mm_struct *mm = get_task_mm(task)) {
    // task_statm returns the total size and fills in the other four counts.
    size = task_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
  }
  seq_put_decimal_ull(m, "", size);
  seq_put_decimal_ull(m, " ", resident);
  seq_put_decimal_ull(m, " ", shared);
  seq_put_decimal_ull(m, " ", text);
  seq_put_decimal_ull(m, " ", 0);
  seq_put_decimal_ull(m, " ", data);
  seq_put_decimal_ull(m, " ", 0);
  seq_putc(m, '\n');
  return 0;
}

}  // namespace varnu
