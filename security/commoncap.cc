// The common capability rules that the capability checks, capget and
// capset, and the scheduler's priority changes decide by.
#include <varnu/binfmts.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/printk.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/sys.h>

namespace varnu {

int cap_capable(const cred *c, user_namespace *targ_ns, int cap, int) {
  user_namespace *ns = targ_ns;
  for (;;) {
    // The credentials' own namespace: their effective set decides.
    if (ns == c->user_ns) return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
    // Nothing above the initial namespace can grant it.
    if (ns == &init_user_ns) return -EPERM;
    // The owner of a namespace directly below the credentials' one holds
    // every capability in it.
    if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid)) return 0;
    ns = ns->parent;
  }
}

// The capability rule of the tracing access check: the caller covers the
// task's permitted capabilities within one namespace (with its effective
// set for file-system-credential checks, its permitted set otherwise), or
// holds CAP_SYS_PTRACE over the task.
int cap_ptrace_access_check(task_struct *child, unsigned int mode) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = current_cred();
  const cred *child_cred = __task_cred(child);
  const kernel_cap_t *caller_caps = (mode & 0x8) ? &c->cap_effective : &c->cap_permitted;
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, *caller_caps)) &&
      !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

// PTRACE_TRACEME: the parent-to-be covers the caller's permitted
// capabilities within one namespace, or holds CAP_SYS_PTRACE over it.
int cap_ptrace_traceme(task_struct *parent) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = __task_cred(parent);
  const cred *child_cred = current_cred();
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, c->cap_permitted)) &&
      !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted) {
  rcu_read_lock();
  const cred *c = __task_cred(target);
  *effective = c->cap_effective;
  *inheritable = c->cap_inheritable;
  *permitted = c->cap_permitted;
  rcu_read_unlock();
  return 0;
}

// Ambient capabilities stay within permitted and inheritable.
static bool cap_ambient_invariant_ok(const cred *c) {
  return cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable));
}

int cap_capset(cred *new_cred, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted) {
  if (cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0 &&
      !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;  // no new inheritable capability without CAP_SETPCAP
  if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset))) return -EPERM;
  if (!cap_issubset(*permitted, old->cap_permitted)) return -EPERM;
  if (!cap_issubset(*effective, *permitted)) return -EPERM;

  new_cred->cap_effective = *effective;
  new_cred->cap_inheritable = *inheritable;
  new_cred->cap_permitted = *permitted;
  new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
  if (WARN_ON(!cap_ambient_invariant_ok(new_cred))) return -EINVAL;
  return 0;
}

// Changing another task's priority: allowed over tasks whose permitted
// capabilities the caller's cover, else with CAP_SYS_NICE.
static int cap_safe_nice(task_struct *p) {
  rcu_read_lock();
  bool is_subset = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
  user_namespace *ns = __task_cred(p)->user_ns;
  rcu_read_unlock();
  if (!is_subset && !ns_capable(ns, CAP_SYS_NICE)) return -EPERM;
  return 0;
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }

int cap_task_setioprio(task_struct *p, int) { return cap_safe_nice(p); }

int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

int cap_settime(const timespec64 *, const timezone *) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

// --- Program execution -------------------------------------------------------

namespace {

constexpr unsigned SECURE_NOROOT = 0;
constexpr unsigned SECURE_KEEP_CAPS = 4;
bool issecure(const cred *c, unsigned bit) { return c->securebits & (1u << bit); }

constexpr kernel_cap_t CAP_EMPTY = {{0, 0}};

bool is_root(kuid_t u) { return uid_eq(u, GLOBAL_ROOT_UID); }

}  // namespace

int cap_bprm_set_creds(bprm *b) {
  const cred *old = current_cred();
  cred *nw = b->cred;
  bool effective = false;
  bool has_cap = false;

  if (WARN_ON(!cap_ambient_invariant_ok(old))) return -EPERM;

  nw->cap_permitted = CAP_EMPTY;
  b->cap_elevated = 0;
  // PLACEHOLDER (extended attributes): a file's capability attribute is
  // read once attributes exist; until then no file carries capabilities.

  if (!issecure(old, SECURE_NOROOT)) {
    // A set-uid-root program, or root running anything, gets what the
    // bounding and inheritable sets allow.
    if (is_root(nw->euid) || is_root(nw->uid))
      nw->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
    if (is_root(nw->euid)) effective = true;
  }
  (void)has_cap;

  if (!cap_issubset(nw->cap_permitted, old->cap_permitted)) b->per_clear |= PER_CLEAR_ON_SETID;

  const bool is_setid = !uid_eq(nw->euid, old->uid) || !gid_eq(nw->egid, old->gid);

  if ((is_setid || !cap_issubset(nw->cap_permitted, old->cap_permitted)) &&
      (b->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
    // Traced by the unprivileged, sharing the file-system context, or no
    // new privileges: the gain is not given.
    if (!capable(CAP_SETUID) || (b->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
      nw->euid = nw->uid;
      nw->egid = nw->gid;
    }
    nw->cap_permitted = cap_intersect(nw->cap_permitted, old->cap_permitted);
  }

  nw->suid = nw->fsuid = nw->euid;
  nw->sgid = nw->fsgid = nw->egid;

  if (has_cap || is_setid) nw->cap_ambient = CAP_EMPTY;
  nw->cap_permitted = cap_combine(nw->cap_permitted, nw->cap_ambient);
  nw->cap_effective = effective ? nw->cap_permitted : nw->cap_ambient;

  if (WARN_ON(!cap_ambient_invariant_ok(nw))) return -EPERM;

  b->cap_elevated = effective;
  nw->securebits &= ~(1u << SECURE_KEEP_CAPS);

  if (WARN_ON(!cap_ambient_invariant_ok(nw))) return -EPERM;
  return 0;
}

int cap_bprm_secureexec(bprm *b) {
  const cred *c = current_cred();
  if (!uid_eq(c->uid, GLOBAL_ROOT_UID)) {
    if (b->cap_elevated) return 1;
    if (!cap_issubset(c->cap_permitted, c->cap_ambient)) return 1;
  }
  return !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid);
}

// --- User id changes -----------------------------------------------------------

constexpr unsigned SECURE_NO_SETUID_FIXUP = 2;

// Credentials have root when their real, effective or saved uid is 0.
static bool has_root(const cred *c) { return is_root(c->uid) || is_root(c->euid) || is_root(c->suid); }

// Adjusts the new capability sets for a uid change: leaving root drops
// them (permitted and effective kept only with keep-capabilities), an
// effective uid leaving 0 empties the effective set and one becoming 0
// fills it from permitted; the file-system uid moves the file-system set.
// kind: 1 setuid, 2 setreuid, 4 setresuid, 8 setfsuid.
int cap_task_fix_setuid(cred *nw, const cred *old, int kind) {
  if (issecure(old, SECURE_NO_SETUID_FIXUP)) return 0;
  switch (kind) {
    case 1:
    case 2:
    case 4:
      if (has_root(old) && !has_root(nw)) {
        if (!issecure(old, SECURE_KEEP_CAPS)) {
          nw->cap_permitted = CAP_EMPTY;
          nw->cap_effective = CAP_EMPTY;
        }
        nw->cap_ambient = CAP_EMPTY;
      }
      if (is_root(old->euid) && !is_root(nw->euid)) nw->cap_effective = CAP_EMPTY;
      if (!is_root(old->euid) && is_root(nw->euid)) nw->cap_effective = nw->cap_permitted;
      return 0;
    case 8:
      if (is_root(old->fsuid) && !is_root(nw->fsuid))
        nw->cap_effective = cap_drop(nw->cap_effective, CAP_FS_SET);
      if (!is_root(old->fsuid) && is_root(nw->fsuid))
        nw->cap_effective = cap_combine(nw->cap_effective, cap_intersect(nw->cap_permitted, CAP_FS_SET));
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace varnu
