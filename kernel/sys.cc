// The process-control system calls: user and group identities, process
// identifiers, process groups and sessions, times, umask and getcpu;
// niceness, resource limits, resource usage and system figures; the
// identity strings (uname, host and domain names) and prctl.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/jiffies.h>
#include <varnu/minmax.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/nsproxy.h>
#include <varnu/personality.h>
#include <varnu/pid.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/smp.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/sys_placeholders.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/utsname.h>

namespace varnu {

// ============================================================================
// Identities
// ============================================================================

namespace {

// The permission kinds of cap_task_fix_setuid.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

bool setuid_capable() { return ns_capable(current_user_ns(), CAP_SETUID); }
bool setgid_capable() { return ns_capable(current_user_ns(), CAP_SETGID); }

// Moves the new credentials to the per-user record of their real uid and
// notes whether that user is already over the caller's process limit (the
// next exec refuses then); the call itself never fails on the limit.
int set_user(cred *n) {
  // Failing to get the new user's record gives -EAGAIN with the credentials unchanged; on success
  // the old record's reference is released and replaced.
  user_account *new_user = alloc_uid(n->uid);
  if (!new_user) return -EAGAIN;
  // Counted against the caller's RLIMIT_NPROC; root's record is exempt, and the flag is cleared
  // when under the limit so that a stale mark does not linger.
  if (static_cast<u32>(atomic_read(&new_user->processes)) >= task_rlimit(current, RLIMIT_NPROC) &&
      new_user != &root_user)
    current->flags |= PF_NPROC_EXCEEDED;
  else
    current->flags &= ~PF_NPROC_EXCEEDED;
  free_uid(n->user);
  n->user = new_user;
  return 0;
}

// The id as given, or -1 for "leave unchanged".
bool given(u32 id) { return id != static_cast<u32>(-1); }

}  // namespace

// With CAP_SETUID in the caller's namespace, real, saved, effective and fs uids all change;
// without it only effective and fs, and only to the old real or saved uid. Every change is made on
// a prepared copy, so a failure leaves the task's credentials as they were.
extern "C" long SyS_setuid(uid_t uid) {
  user_namespace *ns = current_user_ns();
  kuid_t kuid = make_kuid(ns, uid);
  if (!uid_valid(kuid)) return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  int retval = -EPERM;
  if (setuid_capable()) {
    n->suid = n->uid = kuid;
    if (!uid_eq(kuid, old->uid)) {
      retval = set_user(n);
      if (retval < 0) goto error;
    }
  } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, n->suid)) {
    goto error;
  }
  n->fsuid = n->euid = kuid;
  // Lets the capability sets follow the uid change; a refusal aborts the copy.
  retval = cap_task_fix_setuid(n, old, LSM_SETID_ID);
  if (retval < 0) goto error;
  return commit_creds(n);
error:
  abort_creds(n);
  return retval;
}

// Without CAP_SETUID, a new real uid must be the old real or effective one, and a new effective
// uid one of the old real, effective or saved. The saved uid follows the new effective uid when
// the real uid is given or the effective one differs from the old real; e.g. from 0/0/0,
// setreuid(-1, 1000) gives saved uid 1000.
extern "C" long SyS_setreuid(uid_t ruid, uid_t euid) {
  user_namespace *ns = current_user_ns();
  kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
  if (given(ruid) && !uid_valid(kruid)) return -EINVAL;
  if (given(euid) && !uid_valid(keuid)) return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  int retval = -EPERM;
  if (given(ruid)) {
    n->uid = kruid;
    if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !setuid_capable()) goto error;
  }
  if (given(euid)) {
    n->euid = keuid;
    if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) && !setuid_capable())
      goto error;
  }
  // The per-user record moves only when the real uid actually changes.
  if (!uid_eq(n->uid, old->uid)) {
    retval = set_user(n);
    if (retval < 0) goto error;
  }
  if (given(ruid) || (given(euid) && !uid_eq(keuid, old->uid))) n->suid = n->euid;
  n->fsuid = n->euid;
  retval = cap_task_fix_setuid(n, old, LSM_SETID_RE);
  if (retval < 0) goto error;
  return commit_creds(n);
error:
  abort_creds(n);
  return retval;
}

// Unprivileged callers may set each given id only to one of their old real, effective or saved
// uids; the fs uid always follows the resulting effective uid.
extern "C" long SyS_setresuid(uid_t ruid, uid_t euid, uid_t suid) {
  user_namespace *ns = current_user_ns();
  kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
  if ((given(ruid) && !uid_valid(kruid)) || (given(euid) && !uid_valid(keuid)) ||
      (given(suid) && !uid_valid(ksuid)))
    return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  int retval = -EPERM;
  auto one_of_old = [old](kuid_t k) { return uid_eq(k, old->uid) || uid_eq(k, old->euid) || uid_eq(k, old->suid); };
  if (!setuid_capable()) {
    if (given(ruid) && !one_of_old(kruid)) goto error;
    if (given(euid) && !one_of_old(keuid)) goto error;
    if (given(suid) && !one_of_old(ksuid)) goto error;
  }
  if (given(ruid)) {
    n->uid = kruid;
    if (!uid_eq(kruid, old->uid)) {
      retval = set_user(n);
      if (retval < 0) goto error;
    }
  }
  if (given(euid)) n->euid = keuid;
  if (given(suid)) n->suid = ksuid;
  n->fsuid = n->euid;
  retval = cap_task_fix_setuid(n, old, LSM_SETID_RES);
  if (retval < 0) goto error;
  return commit_creds(n);
error:
  abort_creds(n);
  return retval;
}

// Returns the previous fs uid whether or not anything changed, so a caller learns of failure only
// by calling again; the new value must be one of the four old uids or needs CAP_SETUID.
extern "C" long SyS_setfsuid(uid_t uid) {
  const cred *old = current_cred();
  uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
  kuid_t kuid = make_kuid(old->user_ns, uid);
  if (!uid_valid(kuid)) return old_fsuid;
  cred *n = prepare_creds();
  if (!n) return old_fsuid;
  if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
      uid_eq(kuid, old->fsuid) || setuid_capable()) {
    if (!uid_eq(kuid, old->fsuid)) {
      n->fsuid = kuid;
      if (cap_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
        commit_creds(n);
        return old_fsuid;
      }
    }
  }
  abort_creds(n);
  return old_fsuid;
}

// Privileged callers set all four gids; others may move effective and fs gid to the old real or
// saved gid, else -EPERM.
extern "C" long sys_setgid(gid_t gid) {
  user_namespace *ns = current_user_ns();
  kgid_t kgid = make_kgid(ns, gid);
  if (!gid_valid(kgid)) return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  if (setgid_capable()) {
    n->gid = n->egid = n->sgid = n->fsgid = kgid;
  } else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
    n->egid = n->fsgid = kgid;
  } else {
    abort_creds(n);
    return -EPERM;
  }
  return commit_creds(n);
}

// Same rules as setreuid, for group ids; the saved gid follows the new effective gid when the real
// gid is given or the effective one differs from the old real.
extern "C" long SyS_setregid(gid_t rgid, gid_t egid) {
  user_namespace *ns = current_user_ns();
  kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
  if (given(rgid) && !gid_valid(krgid)) return -EINVAL;
  if (given(egid) && !gid_valid(kegid)) return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  if (given(rgid)) {
    if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) || setgid_capable())
      n->gid = krgid;
    else
      goto error;
  }
  if (given(egid)) {
    if (gid_eq(old->gid, kegid) || gid_eq(old->egid, kegid) || gid_eq(old->sgid, kegid) || setgid_capable())
      n->egid = kegid;
    else
      goto error;
  }
  if (given(rgid) || (given(egid) && !gid_eq(kegid, old->gid))) n->sgid = n->egid;
  n->fsgid = n->egid;
  return commit_creds(n);
error:
  abort_creds(n);
  return -EPERM;
}

// Unprivileged callers may set each given gid only to one of the old real, effective or saved
// gids.
extern "C" long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) {
  user_namespace *ns = current_user_ns();
  kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
  if ((given(rgid) && !gid_valid(krgid)) || (given(egid) && !gid_valid(kegid)) ||
      (given(sgid) && !gid_valid(ksgid)))
    return -EINVAL;
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  const cred *old = current_cred();
  auto one_of_old = [old](kgid_t k) { return gid_eq(k, old->gid) || gid_eq(k, old->egid) || gid_eq(k, old->sgid); };
  if (!setgid_capable()) {
    if ((given(rgid) && !one_of_old(krgid)) || (given(egid) && !one_of_old(kegid)) ||
        (given(sgid) && !one_of_old(ksgid))) {
      abort_creds(n);
      return -EPERM;
    }
  }
  if (given(rgid)) n->gid = krgid;
  if (given(egid)) n->egid = kegid;
  if (given(sgid)) n->sgid = ksgid;
  n->fsgid = n->egid;
  return commit_creds(n);
}

// Like setfsuid, the previous fs gid is always returned; here no capability adjustment follows the
// change.
extern "C" long sys_setfsgid(gid_t gid) {
  const cred *old = current_cred();
  gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
  kgid_t kgid = make_kgid(old->user_ns, gid);
  if (!gid_valid(kgid)) return old_fsgid;
  cred *n = prepare_creds();
  if (!n) return old_fsgid;
  if ((gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
       gid_eq(kgid, old->fsgid) || setgid_capable()) &&
      !gid_eq(kgid, old->fsgid)) {
    n->fsgid = kgid;
    commit_creds(n);
    return old_fsgid;
  }
  abort_creds(n);
  return old_fsgid;
}

extern "C" long SyS_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp) {
  const cred *c = current_cred();
  user_namespace *ns = current_user_ns();
  // Stops at the first fault; ids already written stay in user memory.
  if (put_user(from_kuid_munged(ns, c->uid), ruidp)) return -EFAULT;
  if (put_user(from_kuid_munged(ns, c->euid), euidp)) return -EFAULT;
  if (put_user(from_kuid_munged(ns, c->suid), suidp)) return -EFAULT;
  return 0;
}

extern "C" long SyS_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp) {
  const cred *c = current_cred();
  user_namespace *ns = current_user_ns();
  if (put_user(from_kgid_munged(ns, c->gid), rgidp)) return -EFAULT;
  if (put_user(from_kgid_munged(ns, c->egid), egidp)) return -EFAULT;
  if (put_user(from_kgid_munged(ns, c->sgid), sgidp)) return -EFAULT;
  return 0;
}

extern "C" long sys_getuid() { return from_kuid_munged(current_user_ns(), current_uid()); }
extern "C" long sys_geteuid() { return from_kuid_munged(current_user_ns(), current_euid()); }
extern "C" long sys_getgid() { return from_kgid_munged(current_user_ns(), current_gid()); }
extern "C" long sys_getegid() { return from_kgid_munged(current_user_ns(), current_egid()); }

// ============================================================================
// Process identifiers, process groups and sessions
// ============================================================================

extern "C" long sys_getpid() { return task_tgid_vnr(current); }
// The thread's own id, where getpid gives the thread group's.
extern "C" long sys_gettid() { return task_pid_vnr(current); }

extern "C" long sys_getppid() {
  // real_parent may change under the caller, so it is read under RCU.
  rcu_read_lock();
  int pid = task_tgid_vnr(rcu_dereference(current->real_parent));
  rcu_read_unlock();
  return pid;
}

namespace {

// The session-leader flag of p's thread group.
bool session_leader(const task_struct *p) { return p->group_leader->session_leader; }

// Whether a process group with that record has a member in session sid.
struct pgrp_probe {
  struct pid *sid;
  bool found;
};
// Sets found when t belongs to the probe's session; the return value is false after such a hit and
// true otherwise.
bool pgrp_member_in_session(task_struct *t, void *arg) {
  auto *probe = static_cast<pgrp_probe *>(arg);
  if (task_session(t) == probe->sid) {
    probe->found = true;
    return false;
  }
  return true;
}

}  // namespace

// pid 0 means the caller's group leader and pgid 0 means pgid = pid. The target must be a group
// leader, either the caller or a child of the caller's group that is in the caller's session and
// has not yet run exec (-EACCES). Session leaders cannot move, and joining another group needs a
// member of that group in the caller's session.
extern "C" long SyS_setpgid(int pid, int pgid) {
  task_struct *group_leader = current->group_leader;
  if (!pid) pid = task_pid_vnr(group_leader);
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;
  rcu_read_lock();
  write_lock_irq(&tasklist_lock);

  int err = -ESRCH;
  struct pid *pgrp;
  task_struct *p = find_task_by_vpid(pid);
  if (!p) goto out;
  err = -EINVAL;
  if (!thread_group_leader(p)) goto out;
  if (same_thread_group(p->real_parent, group_leader)) {
    err = -EPERM;
    if (task_session(p) != task_session(group_leader)) goto out;
    err = -EACCES;
    if (!(p->flags & PF_FORKNOEXEC)) goto out;
  } else {
    err = -ESRCH;
    // Anything that is neither a child nor the caller itself is treated as not found.
    if (p != group_leader) goto out;
  }
  err = -EPERM;
  if (session_leader(p)) goto out;
  pgrp = task_pid(p);
  if (pgid != pid) {
    pgrp = find_vpid(pgid);
    pgrp_probe probe = {task_session(group_leader), false};
    do_each_pid_task(pgrp, PIDTYPE_PGID, pgrp_member_in_session, &probe);
    if (!probe.found) goto out;
  }
  // change_pid runs only when the group really changes.
  if (task_pgrp(p) != pgrp) change_pid(p, PIDTYPE_PGID, pgrp);
  err = 0;
out:
  write_unlock_irq(&tasklist_lock);
  rcu_read_unlock();
  return err;
}

namespace {

// The process-group or session record of the process pid (0: the caller),
// as a number in the caller's namespace; -ESRCH.
long get_group_nr(int pid, pid_type type) {
  // pid 0 uses the caller; a pid not found in the caller's namespace gives -ESRCH.
  rcu_read_lock();
  long retval;
  struct pid *grp;
  if (!pid) {
    grp = task_pid_type(current, type);
  } else {
    task_struct *p = find_task_by_vpid(pid);
    grp = p ? task_pid_type(p, type) : nullptr;
  }
  retval = grp ? pid_vnr(grp) : -ESRCH;
  rcu_read_unlock();
  return retval;
}

}  // namespace

extern "C" long SyS_getpgid(int pid) { return get_group_nr(pid, PIDTYPE_PGID); }
extern "C" long sys_getpgrp() { return SyS_getpgid(0); }
extern "C" long sys_getsid(int pid) { return get_group_nr(pid, PIDTYPE_SID); }

// Makes the caller's group leader lead a new session and process group named by its own id,
// detaches its terminal, and returns the new session id; an existing leader gets -EPERM.
extern "C" long sys_setsid() {
  task_struct *group_leader = current->group_leader;
  struct pid *sid = task_pid(group_leader);
  int session = pid_vnr(sid);
  long err = -EPERM;
  write_lock_irq(&tasklist_lock);
  // A process group named by the caller's id would be split over two
  // sessions.
  if (session_leader(group_leader) || pid_task(sid, PIDTYPE_PGID)) goto out;
  group_leader->session_leader = 1;
  if (task_session(group_leader) != sid) change_pid(group_leader, PIDTYPE_SID, sid);
  if (task_pgrp(group_leader) != sid) change_pid(group_leader, PIDTYPE_PGID, sid);
  proc_clear_tty(group_leader);
  err = session;
out:
  write_unlock_irq(&tasklist_lock);
  return err;
}

// ============================================================================
// times, umask, getcpu
// ============================================================================

namespace {

// Jiffies (1 ms) to clock ticks (10 ms), truncated to 32 bits.
s32 jiffies_to_ticks(u64 j) { return static_cast<s32>(j / (HZ / USER_HZ)); }

}  // namespace

// A null buffer is allowed and only the elapsed time is returned.
extern "C" long SyS_times(tms __user *tbuf) {
  if (tbuf) {
    tms t;
    u64 tgutime, tgstime;
    thread_group_cputime_adjusted(current, &tgutime, &tgstime);
    signal_state *sig = current->signal;
    spin_lock_irq(&current->sighand->siglock);
    // The reaped children's times are read under siglock so the pair is consistent.
    const u64 cutime = sig->cutime, cstime = sig->cstime;
    spin_unlock_irq(&current->sighand->siglock);
    t.tms_utime = jiffies_to_ticks(tgutime);
    t.tms_stime = jiffies_to_ticks(tgstime);
    t.tms_cutime = jiffies_to_ticks(cutime);
    t.tms_cstime = jiffies_to_ticks(cstime);
    if (copy_to_user(tbuf, &t, sizeof t)) return -EFAULT;
  }
  // Elapsed clock ticks since INITIAL_JIFFIES, cut to 32 bits so the result cannot look like an
  // error code.
  return static_cast<long>(static_cast<u32>((get_jiffies_64() - static_cast<u64>(INITIAL_JIFFIES)) / (HZ / USER_HZ)));
}

// Only the permission bits are kept; the result is what fs_umask_xchg returns.
extern "C" long SyS_umask(int mask) { return fs_umask_xchg(current, mask & 0777); }

// The node reported is always 0; null pointers are skipped and any failed store gives -EFAULT.
extern "C" long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *) {
  int err = 0;
  unsigned cpu = raw_smp_processor_id();
  if (cpup) err |= put_user(cpu, cpup);
  if (nodep) err |= put_user(0u, nodep);
  return err ? -EFAULT : 0;
}

// ============================================================================
// Priorities
// ============================================================================

namespace {

// Renices p (the -ESRCH of "nothing matched yet" becomes 0), or the
// refusal.
int set_one_prio(task_struct *p, int niceval, int error) {
  // error carries across the targets: the first success turns -ESRCH into 0, and any refusal
  // overwrites it, so one refused task makes the whole call fail.
  const cred *c = current_cred(), *pc = __task_cred(p);
  int no_nice;
  // The caller's effective uid must match the target's real or effective uid, or the caller needs
  // CAP_SYS_NICE in the target's namespace.
  if (!uid_eq(pc->uid, c->euid) && !uid_eq(pc->euid, c->euid) && !ns_capable(pc->user_ns, CAP_SYS_NICE)) {
    error = -EPERM;
    goto out;
  }
  // Only lowering the nice value (raising priority) is checked against can_nice.
  if (niceval < task_nice(p) && !can_nice(p, niceval)) {
    error = -EACCES;
    goto out;
  }
  no_nice = cap_task_setnice(p, niceval);
  if (no_nice) {
    error = no_nice;
    goto out;
  }
  if (error == -ESRCH) error = 0;
  set_user_nice(p, niceval);
out:
  return error;
}

// Calls fn(task) for every task which/who names, under the task-list read
// lock; false when a user record must exist and does not.
template <typename F>
bool for_each_prio_target(int which, int who, F fn) {
  // Each case calls fn for each task found; only PRIO_USER can return false, when the named uid
  // has no user record.
  switch (which) {
    case PRIO_PROCESS: {
      task_struct *p = who ? find_task_by_vpid(who) : current;
      if (p) fn(p);
      return true;
    }
    case PRIO_PGRP: {
      struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
      if (!pgrp) return true;
      // Walks the group's PGID list: each node sits in a pid_link of pids[PIDTYPE_PGID], so
      // stepping back PIDTYPE_PGID links reaches pids[0] and subtracting its offset gives the
      // task; every thread of that task is then visited.
      for (hlist_link *n = rcu_dereference(pgrp->tasks[PIDTYPE_PGID].first); n; n = rcu_dereference(n->next)) {
        auto *link = container_of(n, pid_link, node);
        auto *leader = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link - PIDTYPE_PGID) -
                                                       offsetof(task_struct, pids));
        task_struct *t = leader;
        do {
          fn(t);
          t = next_thread(t);
        } while (t != leader);
      }
      return true;
    }
    case PRIO_USER: {
      kuid_t uid = make_kuid(current_user_ns(), static_cast<uid_t>(who));
      user_account *user = nullptr;
      // who 0 means the caller's own uid; the caller's uid needs no record lookup.
      if (!who) {
        uid = current_uid();
      } else if (!uid_eq(uid, current_uid())) {
        user = find_user(uid);
        if (!user) return false;
      }
      task_struct *g, *p;
      for_each_process_thread(g, p) {
        // Tasks with pid_vnr 0 have no id in the caller's namespace and are skipped.
        if (uid_eq(task_uid(p), uid) && task_pid_vnr(p)) fn(p);
      }
      if (user) free_uid(user);
      return true;
    }
  }
  return true;
}

}  // namespace

extern "C" long SyS_setpriority(int which, int who, int niceval) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  // Out-of-range values are clamped rather than refused, e.g. 30 becomes MAX_NICE.
  niceval = clamp(niceval, MIN_NICE, MAX_NICE);
  int error = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  if (!for_each_prio_target(which, who, [&](task_struct *p) { error = set_one_prio(p, niceval, error); }))
    error = -ESRCH;
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return error;
}

// Returns the highest of 20 - nice over all targets, so nice -20..19 maps to 40..1 and the result
// is never a negative error by accident; e.g. nice 0 and 5 give 20.
extern "C" long sys_getpriority(int which, int who) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  long retval = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  if (!for_each_prio_target(which, who, [&](task_struct *p) {
        long niceval = 20 - task_nice(p);
        if (niceval > retval) retval = niceval;
      }))
    retval = -ESRCH;
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return retval;
}

// ============================================================================
// Resource limits
// ============================================================================

int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim) {
  // The new pair is checked before any lock: soft above hard is -EINVAL, and an RLIMIT_NOFILE hard
  // limit above sysctl_nr_open is -EPERM.
  if (resource >= static_cast<unsigned>(RLIM_NLIMITS)) return -EINVAL;
  if (new_rlim) {
    if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
    if (resource == static_cast<unsigned>(RLIMIT_NOFILE) &&
        new_rlim->rlim_max > static_cast<u32>(READ_ONCE(sysctl_nr_open)))
      return -EPERM;
  }
  int retval = 0;
  read_lock(&tasklist_lock);
  // A task without signal handlers has no limits to read or change.
  if (!tsk->sighand) {
    read_unlock(&tasklist_lock);
    return -ESRCH;
  }
  rlimit *rlim = tsk->signal->rlim + resource;
  task_lock(tsk->group_leader);
  if (new_rlim) {
    // Only raising the hard limit needs CAP_SYS_RESOURCE; lowering or equal values pass.
    if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) retval = -EPERM;
    // The CPU-timer code reads a current limit of 0 as "none set".
    if (resource == static_cast<unsigned>(RLIMIT_CPU) && new_rlim->rlim_cur == 0) new_rlim->rlim_cur = 1;
  }
  if (!retval) {
    // Old values are copied before the new ones are stored, so both can be returned from one call.
    if (old_rlim) *old_rlim = *rlim;
    if (new_rlim) *rlim = *new_rlim;
  }
  task_unlock(tsk->group_leader);
  // The CPU-timer update runs after the group leader is unlocked but still under the task-list
  // lock.
  if (!retval && new_rlim && resource == static_cast<unsigned>(RLIMIT_CPU) && new_rlim->rlim_cur != RLIM_INFINITY)
    update_rlimit_cpu(tsk, new_rlim->rlim_cur);
  read_unlock(&tasklist_lock);
  return retval;
}

extern "C" long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim) {
  struct rlimit value;
  int ret = do_prlimit(current, resource, nullptr, &value);
  if (!ret && copy_to_user(rlim, &value, sizeof value)) ret = -EFAULT;
  return ret;
}

extern "C" long SyS_setrlimit(unsigned int resource, struct rlimit __user *rlim) {
  struct rlimit new_rlim;
  if (copy_from_user(&new_rlim, rlim, sizeof new_rlim)) return -EFAULT;
  return do_prlimit(current, resource, &new_rlim, nullptr);
}

// Values above 0x7FFFFFFF are reported as 0x7FFFFFFF.
extern "C" long SyS_old_getrlimit(unsigned int resource, struct rlimit __user *rlim) {
  if (resource >= static_cast<unsigned>(RLIM_NLIMITS)) return -EINVAL;
  struct rlimit x;
  task_lock(current->group_leader);
  x = current->signal->rlim[resource];
  task_unlock(current->group_leader);
  if (x.rlim_cur > 0x7FFFFFFF) x.rlim_cur = 0x7FFFFFFF;
  if (x.rlim_max > 0x7FFFFFFF) x.rlim_max = 0x7FFFFFFF;
  return copy_to_user(rlim, &x, sizeof x) ? -EFAULT : 0;
}

namespace {

// 64-bit values at or above 0xFFFFFFFF become RLIM_INFINITY, e.g. 5 GiB reads as unlimited; the
// reverse maps RLIM_INFINITY to RLIM64_INFINITY.
u32 rlim64_to_rlim(u64 v) { return v >= 0xFFFFFFFFULL ? RLIM_INFINITY : static_cast<u32>(v); }
u64 rlim_to_rlim64(u32 v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : v; }

// Whether the caller may change the limits of task without privilege: all
// its ids are the caller's real ones.
bool prlimit_allowed(task_struct *task) {
  const cred *c = current_cred();
  rcu_read_lock();
  const cred *tc = __task_cred(task);
  bool same = uid_eq(c->uid, tc->euid) && uid_eq(c->uid, tc->suid) && uid_eq(c->uid, tc->uid) &&
              gid_eq(c->gid, tc->egid) && gid_eq(c->gid, tc->sgid) && gid_eq(c->gid, tc->gid);
  bool ok = same || ns_capable(tc->user_ns, CAP_SYS_RESOURCE);
  rcu_read_unlock();
  return ok;
}

}  // namespace

// pid 0 means the caller; the 64-bit limits are narrowed before do_prlimit and the old ones
// widened after it.
extern "C" long sys_prlimit64(int pid, unsigned int resource, const rlimit64 __user *new_rlim,
                              rlimit64 __user *old_rlim) {
  struct rlimit nw, old;
  if (new_rlim) {
    rlimit64 n64;
    if (copy_from_user(&n64, new_rlim, sizeof n64)) return -EFAULT;
    nw = {rlim64_to_rlim(n64.rlim_cur), rlim64_to_rlim(n64.rlim_max)};
  }
  rcu_read_lock();
  task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
  if (!tsk) {
    rcu_read_unlock();
    return -ESRCH;
  }
  if (!prlimit_allowed(tsk)) {
    rcu_read_unlock();
    return -EPERM;
  }
  // Holds the task across do_prlimit once the RCU read section ends.
  get_task_struct(tsk);
  rcu_read_unlock();
  int ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);
  if (!ret && old_rlim) {
    rlimit64 o64 = {rlim_to_rlim64(old.rlim_cur), rlim_to_rlim64(old.rlim_max)};
    if (copy_to_user(old_rlim, &o64, sizeof o64)) ret = -EFAULT;
  }
  put_task_struct(tsk);
  return ret;
}

// ============================================================================
// Resource usage and system figures
// ============================================================================

namespace {

// Seconds are j / HZ and microseconds the remainder times 1000000 / HZ; with HZ 1000, 2500 jiffies
// give 2 s and 500000 µs.
timeval32 jiffies_to_timeval32(u64 j) {
  return {static_cast<s32>(j / HZ), static_cast<s32>((j % HZ) * (1000000 / HZ))};
}

}  // namespace

// r is zeroed first; a task with no signal handlers therefore yields all zeroes.
void k_getrusage(task_struct *p, int who, rusage *r) {
  u64 utime = 0, stime = 0, tgutime, tgstime;
  unsigned long maxrss = 0;
  *r = {};
  // Thread figures come from the task alone, without siglock.
  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(current, &utime, &stime);
    r->ru_nvcsw = static_cast<s32>(p->voluntary_switches);
    r->ru_nivcsw = static_cast<s32>(p->involuntary_switches);
    r->ru_minflt = static_cast<s32>(p->min_flt);
    r->ru_majflt = static_cast<s32>(p->maj_flt);
    maxrss = p->signal->maxrss;
    goto out;
  }
  {
    if (!p->sighand) return;
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    signal_state *sig = p->signal;
    switch (who) {
      case RUSAGE_BOTH:
      case RUSAGE_CHILDREN:
        utime = sig->cutime;
        stime = sig->cstime;
        r->ru_nvcsw = static_cast<s32>(sig->cnvcsw);
        r->ru_nivcsw = static_cast<s32>(sig->cnivcsw);
        r->ru_minflt = static_cast<s32>(sig->cmin_flt);
        r->ru_majflt = static_cast<s32>(sig->cmaj_flt);
        r->ru_inblock = static_cast<s32>(sig->cinblock);
        r->ru_oublock = static_cast<s32>(sig->coublock);
        maxrss = sig->cmaxrss;
        // RUSAGE_BOTH adds the process's own figures to the children's by falling through.
        if (who == RUSAGE_CHILDREN) break;
        [[fallthrough]];
      case RUSAGE_SELF: {
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        utime += tgutime;
        stime += tgstime;
        r->ru_nvcsw += static_cast<s32>(sig->nvcsw);
        r->ru_nivcsw += static_cast<s32>(sig->nivcsw);
        r->ru_minflt += static_cast<s32>(sig->min_flt);
        r->ru_majflt += static_cast<s32>(sig->maj_flt);
        r->ru_inblock += static_cast<s32>(sig->inblock);
        r->ru_oublock += static_cast<s32>(sig->oublock);
        if (maxrss < sig->maxrss) maxrss = sig->maxrss;
        task_struct *t = p;
        // Counters of live threads are added to those already folded into the signal record.
        do {
          r->ru_nvcsw += static_cast<s32>(t->voluntary_switches);
          r->ru_nivcsw += static_cast<s32>(t->involuntary_switches);
          r->ru_minflt += static_cast<s32>(t->min_flt);
          r->ru_majflt += static_cast<s32>(t->maj_flt);
          t = next_thread(t);
        } while (t != p);
        break;
      }
      default:
        BUG();
    }
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
  }
out:
  r->ru_utime = jiffies_to_timeval32(utime);
  r->ru_stime = jiffies_to_timeval32(stime);
  // The children's figure leaves out the caller's memory peak.
  if (who != RUSAGE_CHILDREN) {
    mm_struct *mm = get_task_mm(p);
    if (mm) {
      unsigned long hiwater = get_mm_hiwater_rss(mm);
      if (maxrss < hiwater) maxrss = hiwater;
      mmput(mm);
    }
  }
  // Pages to KiB, e.g. 100 pages of 4096 bytes give 400.
  r->ru_maxrss = static_cast<s32>(maxrss * (PAGE_SIZE / 1024));
}

int getrusage(task_struct *p, int who, rusage __user *ru) {
  rusage r;
  k_getrusage(p, who, &r);
  return copy_to_user(ru, &r, sizeof r) ? -EFAULT : 0;
}

extern "C" long SyS_getrusage(int who, rusage __user *ru) {
  // RUSAGE_BOTH is refused here.
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
  return getrusage(current, who, ru);
}

namespace {

void do_sysinfo(sysinfo *info) {
  *info = {};
  timespec64 tp = ns_to_timespec64(ktime_get_boottime());
  // A partial second counts as a whole one, e.g. 12.3 s gives 13.
  info->uptime = static_cast<s32>(tp.tv_sec + (tp.tv_nsec ? 1 : 0));
  unsigned long loads[3];
  // From 11 fraction bits to 16.
  get_avenrun(loads, 0, 5);
  for (int i = 0; i < 3; i++) info->loads[i] = static_cast<u32>(loads[i]);
  info->procs = static_cast<u16>(nr_threads);
  si_meminfo(info);
  si_swapinfo(info);

  // Figures in bytes when the largest sum of them fits in 32 bits.
  u32 mem_total = info->totalram + info->totalswap;
  // Skips conversion when the two totals already overflow 32 bits.
  if (mem_total >= info->totalram) {
    int bitcount = 0;
    u32 mem_unit = info->mem_unit;
    // One doubling per halving of mem_unit, e.g. 4096 gives 12 shifts; 65536 pages become
    // 268435456 bytes with mem_unit 1. On overflow the function returns with the original units.
    while (mem_unit > 1) {
      bitcount++;
      mem_unit >>= 1;
      u32 sav_total = mem_total;
      mem_total <<= 1;
      if (mem_total < sav_total) return;
    }
    info->mem_unit = 1;
    info->totalram <<= bitcount;
    info->freeram <<= bitcount;
    info->sharedram <<= bitcount;
    info->bufferram <<= bitcount;
    info->totalswap <<= bitcount;
    info->freeswap <<= bitcount;
    info->totalhigh <<= bitcount;
    info->freehigh <<= bitcount;
  }
}

}  // namespace

extern "C" long SyS_sysinfo(sysinfo __user *info) {
  sysinfo val;
  do_sysinfo(&val);
  return copy_to_user(info, &val, sizeof val) ? -EFAULT : 0;
}

// ============================================================================
// Identity strings
// ============================================================================

namespace {

// With the UNAME26 personality, the release is reported 2.6-style:
// "2.6.<60 + the release's second number><what follows the third dot>",
// cut to the field (len bytes with its NUL).  0 or -EFAULT.
int override_release(char __user *release, size_t len) {
  // e.g. release 4.9.12-x is reported as 2.6.69-x; only digits are read, so the first non-digit or
  // the third dot ends the parse and the rest is kept.
  if (!(current->personality & UNAME26)) return 0;
  const char *r = utsname()->release;
  size_t i = 0;
  int ndots = 0;
  unsigned second = 0;
  for (; r[i]; i++) {
    if (r[i] == '.') {
      if (++ndots == 3) break;
      continue;
    }
    if (r[i] < '0' || r[i] > '9') break;
    if (ndots == 1) second = second * 10 + static_cast<unsigned>(r[i] - '0');
  }
  char buf[65];
  // Cut to len bytes and never past the 65-byte buffer.
  snprintf(buf, min(len, sizeof buf), "2.6.%u%s", second + 60, r + i);
  return copy_to_user(release, buf, strlen(buf) + 1) ? -EFAULT : 0;
}

}  // namespace

extern "C" long SyS_newuname(new_utsname __user *name) {
  int errno_ = 0;
  down_read(&uts_sem);
  if (copy_to_user(name, utsname(), sizeof *name)) errno_ = -EFAULT;
  up_read(&uts_sem);
  // The override rewrites the user copy after the whole struct is copied.
  if (!errno_) errno_ = override_release(name->release, sizeof name->release);
  return errno_;
}

extern "C" long sys_uname(old_utsname __user *name) {
  if (!name) return -EFAULT;
  int error = 0;
  down_read(&uts_sem);
  if (copy_to_user(name, utsname(), sizeof *name)) error = -EFAULT;
  up_read(&uts_sem);
  if (!error) error = override_release(name->release, sizeof name->release);
  return error;
}

extern "C" long sys_olduname(oldold_utsname __user *name) {
  if (!name || !access_ok(name, sizeof *name)) return -EFAULT;
  oldold_utsname tmp;
  down_read(&uts_sem);
  const new_utsname *u = utsname();
  const char *fields[] = {u->sysname, u->nodename, u->release, u->version, u->machine};
  char *out[] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
  for (int i = 0; i < 5; i++) {
    // Five fields of at most 8 characters each with a NUL at index 8; the domain name is not
    // included.
    memcpy(out[i], fields[i], 8);
    out[i][8] = '\0';
  }
  up_read(&uts_sem);
  if (copy_to_user(name, &tmp, sizeof tmp)) return -EFAULT;
  return override_release(name->release, sizeof name->release);
}

namespace {

// Stores len bytes from user space as the field (NUL-filled to 65 bytes)
// under the writer side, then tells the sysctl file's pollers.
long set_uts_field(char *(*field)(new_utsname *), uts_proc which, const char __user *name, int len) {
  // Needs CAP_SYS_ADMIN in the user namespace owning the caller's UTS namespace; len above
  // __NEW_UTS_LEN is -EINVAL.
  if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN)) return -EPERM;
  if (static_cast<unsigned>(len) > __NEW_UTS_LEN) return -EINVAL;
  char tmp[__NEW_UTS_LEN];
  down_write(&uts_sem);
  long errno_ = -EFAULT;
  if (!copy_from_user(tmp, name, static_cast<unsigned>(len))) {
    char *f = field(utsname());
    memcpy(f, tmp, static_cast<size_t>(len));
    // Zeroes the rest so the field always ends in NULs.
    memset(f + len, 0, sizeof(new_utsname::nodename) - static_cast<size_t>(len));
    errno_ = 0;
  }
  up_write(&uts_sem);
  // Pollers are told only after the writer side is dropped, and only on success.
  if (!errno_) uts_proc_notify(which);
  return errno_;
}

}  // namespace

extern "C" long sys_sethostname(char __user *name, int len) {
  return set_uts_field([](new_utsname *u) { return u->nodename; }, UTS_PROC_HOSTNAME, name, len);
}

extern "C" long SyS_setdomainname(char __user *name, int len) {
  return set_uts_field([](new_utsname *u) { return u->domainname; }, UTS_PROC_DOMAINNAME, name, len);
}

// Copies the name with its NUL, cut to len; a cut copy has no NUL.
extern "C" long sys_gethostname(char __user *name, int len) {
  if (len < 0) return -EINVAL;
  down_read(&uts_sem);
  const new_utsname *u = utsname();
  int i = static_cast<int>(strlen(u->nodename)) + 1;
  if (i > len) i = len;
  int errno_ = copy_to_user(name, u->nodename, static_cast<unsigned>(i)) ? -EFAULT : 0;
  up_read(&uts_sem);
  return errno_;
}

// ============================================================================
// prctl
// ============================================================================

namespace {

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5);

constexpr unsigned long TASK_SIZE_LIMIT = 0x80000000UL;  // the end of the user address space

// arg2 1 sets the process-wide policy: arg3 1 early, 0 late, 2 back to default (both flags
// cleared); arg2 0 clears it. Unused arguments must be 0.
long prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  if (arg4 | arg5) return -EINVAL;
  switch (arg2) {
    case 0:  // clear
      if (arg3) return -EINVAL;
      current->flags &= ~PF_MCE_PROCESS;
      return 0;
    case 1:  // set
      current->flags |= PF_MCE_PROCESS;
      if (arg3 == 1)
        current->flags |= PF_MCE_EARLY;
      else if (arg3 == 0)
        current->flags &= ~PF_MCE_EARLY;
      else if (arg3 == 2)
        current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
      else
        return -EINVAL;
      return 0;
    default:
      return -EINVAL;
  }
}

// The first area ending above addr, or none (map lock held).
vm_area_struct *first_vma_above(mm_struct *mm, unsigned long addr) {
  for (vm_area_struct *v = mm->mmap; v; v = v->next)
    if (v->end > addr) return v;
  return nullptr;
}

// Inside user space and not below mmap_min_addr.
bool user_layout_address(unsigned long addr) { return addr < TASK_SIZE_LIMIT && addr >= mmap_min_addr; }

// At most AT_VECTOR_WORDS words are taken; the last pair of the local copy is zeroed before
// storing.
int prctl_set_auxv(mm_struct *mm, unsigned long addr, unsigned long len) {
  unsigned long user_auxv[AT_VECTOR_WORDS] = {};
  if (len > sizeof user_auxv) return -EINVAL;
  if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), len)) return -EFAULT;
  // The vector ends with a null pair whatever was given.
  user_auxv[AT_VECTOR_WORDS - 2] = 0;
  user_auxv[AT_VECTOR_WORDS - 1] = 0;
  task_lock(current);
  memcpy(mm->saved_auxv, user_auxv, len);
  task_unlock(current);
  return 0;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5) {
  // Only the auxv and map options may use arg4; all options need CAP_SYS_RESOURCE.
  if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE)) return -EINVAL;
  if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
  mm_struct *mm = current->mm;
  if (opt == PR_SET_MM_EXE_FILE) return prctl_set_mm_exe_file(mm, static_cast<unsigned int>(addr));
  if (opt == PR_SET_MM_AUXV) return mm ? prctl_set_auxv(mm, addr, arg4) : -EINVAL;
  if (!user_layout_address(addr)) return -EINVAL;
  if (!mm) return -EINVAL;

  int error = -EINVAL;
  down_write(&mm->mmap_sem);
  vm_area_struct *vma = first_vma_above(mm, addr);
  // The eleven layout fields, in option order.
  unsigned long f[11] = {mm->start_code, mm->end_code,  mm->start_data, mm->end_data,
                         mm->start_stack, mm->start_brk, mm->brk,       mm->arg_start,
                         mm->arg_end,    mm->env_start, mm->env_end};
  enum { CODE0, CODE1, DATA0, DATA1, STACK, BRK0, BRK1, ARG0, ARG1, ENV0, ENV1 };
  if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_ENV_END) goto out;
  // The option number selects the slot, so options map to the eleven layout fields in order.
  f[opt - 1] = addr;

  for (unsigned long v : f)
    if (!user_layout_address(v)) goto out;
  // With the new value in place, every field must be a user address, code and data must be
  // non-empty ranges, the other pairs ordered, and the heap above the data.
  if (f[CODE0] >= f[CODE1] || f[DATA0] >= f[DATA1] || f[BRK0] > f[BRK1] || f[ARG0] > f[ARG1] ||
      f[ENV0] > f[ENV1])
    goto out;
  if (f[BRK0] <= f[DATA1] || f[BRK1] <= f[DATA1]) goto out;
  // The heap plus data must fit RLIMIT_DATA unless it is unlimited.
  if (task_rlimit(current, RLIMIT_DATA) != RLIM_INFINITY &&
      (f[BRK1] - f[BRK0]) + (f[DATA1] - f[DATA0]) > task_rlimit(current, RLIMIT_DATA))
    goto out;
  error = -EFAULT;
  // Stack, argument and environment options need some area above addr.
  if ((opt == PR_SET_MM_START_STACK || (opt >= PR_SET_MM_ARG_START && opt <= PR_SET_MM_ENV_END)) && !vma) goto out;

  mm->start_code = f[CODE0];
  mm->end_code = f[CODE1];
  mm->start_data = f[DATA0];
  mm->end_data = f[DATA1];
  mm->start_stack = f[STACK];
  mm->start_brk = f[BRK0];
  mm->brk = f[BRK1];
  mm->arg_start = f[ARG0];
  mm->arg_end = f[ARG1];
  mm->env_start = f[ENV0];
  mm->env_end = f[ENV1];
  error = 0;
out:
  up_write(&mm->mmap_sem);
  return error;
}

}  // namespace

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                          unsigned long arg5) {
  task_struct *me = current;
  // The capability layer gets the call first; -ENOSYS means it did not handle the option.
  long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
  if (error != -ENOSYS) return error;
  error = 0;
  switch (option) {
    case PR_SET_PDEATHSIG:
      // 0..NSIGNALS is accepted, 0 clearing the signal.
      if (arg2 > static_cast<unsigned long>(NSIGNALS)) return -EINVAL;
      me->pdeath_signal = static_cast<int>(arg2);
      break;
    case PR_GET_PDEATHSIG:
      error = put_user(me->pdeath_signal, reinterpret_cast<int __user *>(arg2)) ? -EFAULT : 0;
      break;
    case PR_GET_DUMPABLE:
      error = me->mm ? get_dumpable(me->mm) : 0;
      break;
    case PR_SET_DUMPABLE:
      // Only the disable and user values are accepted; a task without memory map changes nothing.
      if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER) return -EINVAL;
      if (me->mm) set_dumpable(me->mm, static_cast<int>(arg2));
      break;
    case PR_GET_TIMING:
      error = 0;  // statistical timing
      break;
    case PR_SET_TIMING:
      if (arg2 != 0) error = -EINVAL;
      break;
    case PR_SET_NAME: {
      // Zero-filled and copied up to size - 1, so the name always ends in NUL.
      char comm[sizeof me->comm] = {};
      if (strncpy_from_user(comm, reinterpret_cast<const char __user *>(arg2), sizeof comm - 1) < 0)
        return -EFAULT;
      __set_task_comm(me, comm, false);
      break;
    }
    case PR_GET_NAME: {
      char comm[sizeof me->comm];
      get_task_comm(comm, me);
      if (copy_to_user(reinterpret_cast<char __user *>(arg2), comm, sizeof comm)) return -EFAULT;
      break;
    }
    case PR_GET_SECCOMP:
      error = me->seccomp_mode;
      break;
    case PR_SET_SECCOMP:
      error = prctl_set_seccomp(arg2, reinterpret_cast<char __user *>(arg3));
      break;
    case PR_SET_TIMERSLACK:
      // 0 restores the task's default slack.
      me->timer_slack_ns = arg2 == 0 ? me->default_timer_slack_ns : arg2;
      break;
    case PR_GET_TIMERSLACK:
      // Values above 32 bits are reported as 0xFFFFFFFF.
      error = me->timer_slack_ns > 0xFFFFFFFFULL ? static_cast<long>(0xFFFFFFFFUL)
                                                 : static_cast<long>(me->timer_slack_ns);
      break;
    case PR_MCE_KILL:
      error = prctl_mce_kill(arg2, arg3, arg4, arg5);
      break;
    case PR_MCE_KILL_GET:
      if (arg2 | arg3 | arg4 | arg5) return -EINVAL;
      // 1 early, 0 late, 2 when no process policy is set.
      if (me->flags & PF_MCE_PROCESS)
        error = (me->flags & PF_MCE_EARLY) ? 1 : 0;
      else
        error = 2;
      break;
    case PR_SET_MM:
      error = prctl_set_mm(static_cast<int>(arg2), arg3, arg4, arg5);
      break;
    case PR_SET_CHILD_SUBREAPER:
      me->signal->is_child_subreaper = !!arg2;
      break;
    case PR_GET_CHILD_SUBREAPER:
      error = put_user(static_cast<int>(me->signal->is_child_subreaper), reinterpret_cast<int __user *>(arg2))
                  ? -EFAULT
                  : 0;
      break;
    case PR_SET_NO_NEW_PRIVS:
      if (arg2 != 1 || arg3 || arg4 || arg5) return -EINVAL;
      // Bit 0 of atomic_flags is set atomically; no option here clears it.
      __atomic_or_fetch(&me->atomic_flags, 1UL, __ATOMIC_SEQ_CST);
      break;
    case PR_GET_NO_NEW_PRIVS:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      return (READ_ONCE(me->atomic_flags) & 1) ? 1 : 0;
    case PR_SET_THP_DISABLE:
      if (arg3 || arg4 || arg5) return -EINVAL;
      if (!me->mm) return -EINVAL;
      // A fatal signal while waiting for the map lock gives -EINTR.
      if (down_write_killable(&me->mm->mmap_sem)) return -EINTR;
      if (arg2)
        me->mm->def_flags |= VM_NOHUGEPAGE;
      else
        me->mm->def_flags &= ~VM_NOHUGEPAGE;
      up_write(&me->mm->mmap_sem);
      break;
    case PR_GET_THP_DISABLE:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      error = (me->mm && (me->mm->def_flags & VM_NOHUGEPAGE)) ? 1 : 0;
      break;
    case PR_SET_FP_MODE:
      error = mips_set_process_fp_mode(me, static_cast<unsigned int>(arg2));
      break;
    case PR_GET_FP_MODE:
      error = mips_get_process_fp_mode(me);
      break;
    default:
      error = -EINVAL;
      break;
  }
  return error;
}

// System-call table names of the calls defined under their long names.
long sys_setuid(uid_t) __attribute__((alias("SyS_setuid")));
long sys_setreuid(uid_t, uid_t) __attribute__((alias("SyS_setreuid")));
long sys_setresuid(uid_t, uid_t, uid_t) __attribute__((alias("SyS_setresuid")));
long sys_setfsuid(uid_t) __attribute__((alias("SyS_setfsuid")));
long sys_setregid(gid_t, gid_t) __attribute__((alias("SyS_setregid")));
long sys_getresuid(uid_t __user *, uid_t __user *, uid_t __user *) __attribute__((alias("SyS_getresuid")));
long sys_getresgid(gid_t __user *, gid_t __user *, gid_t __user *) __attribute__((alias("SyS_getresgid")));
long sys_setpgid(int, int) __attribute__((alias("SyS_setpgid")));
long sys_getpgid(int) __attribute__((alias("SyS_getpgid")));
long sys_times(tms __user *) __attribute__((alias("SyS_times")));
long sys_umask(int) __attribute__((alias("SyS_umask")));
long sys_setpriority(int, int, int) __attribute__((alias("SyS_setpriority")));
long sys_setrlimit(unsigned int, struct rlimit __user *) __attribute__((alias("SyS_setrlimit")));
long sys_old_getrlimit(unsigned int, struct rlimit __user *) __attribute__((alias("SyS_old_getrlimit")));
long sys_getrusage(int, rusage __user *) __attribute__((alias("SyS_getrusage")));
long sys_sysinfo(sysinfo __user *) __attribute__((alias("SyS_sysinfo")));
long sys_newuname(new_utsname __user *) __attribute__((alias("SyS_newuname")));
long sys_setdomainname(char __user *, int) __attribute__((alias("SyS_setdomainname")));

}  // namespace varnu
