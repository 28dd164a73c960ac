// Capability checks for the rest of the kernel (`capable` and its family)
// and the capget and capset system calls with their versioned header.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/pid.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

int cap_last_cap = CAP_LAST_CAP;
// Cleared by the "no_file_caps" boot option below; nothing else in this file writes it.
int file_caps_enabled = 1;

// Returning 1 tells the boot-option parser the option was consumed; the option's argument text is
// ignored.
static int file_caps_disable(char *) {
  file_caps_enabled = 0;
  return 1;
}
__setup("no_file_caps", file_caps_disable);

// Each warning once per boot.
static bool warned_legacy;
static bool warned_deprecated;

// The flag is set before the message prints, so later calls stop at it; the message names the
// calling task by its command name.
static void warn_legacy_capability_use() {
  if (warned_legacy) return;
  warned_legacy = true;
  pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
}

static void warn_deprecated_v2() {
  if (warned_deprecated) return;
  warned_deprecated = true;
  pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
          current->comm);
}

// Reads the header's version: the number of data records (1 or 2) in
// *tocopy and 0, or an error.  An unknown version is answered with the
// preferred one written back and -EINVAL.
static int cap_validate_magic(cap_user_header_t header, unsigned *tocopy) {
  u32 version;
  if (get_user(version, &header->version)) return -EFAULT;
  switch (version) {
    case CAPABILITY_VERSION_1:
      warn_legacy_capability_use();
      *tocopy = CAPABILITY_U32S_1;
      return 0;
    // Versions 2 and 3 both carry two data records (CAPABILITY_U32S_3); only version 1 carries
    // one.
    case CAPABILITY_VERSION_2:
      warn_deprecated_v2();
      *tocopy = CAPABILITY_U32S_3;
      return 0;
    case CAPABILITY_VERSION_3:
      *tocopy = CAPABILITY_U32S_3;
      return 0;
    default:
      // The preferred version is written back even though the call fails, so the caller learns it;
      // if that write faults, the answer becomes -EFAULT.
      if (put_user(CAPABILITY_VERSION_3, &header->version)) return -EFAULT;
      return -EINVAL;
  }
}

long SyS_capget(cap_user_header_t header, cap_user_data_t dataptr) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  // With a null data pointer the call only probes the version: a known version or an unknown one
  // (already answered with the preferred version) both return 0, and only a faulting header read
  // returns its error.
  if (!dataptr || ret) return (!dataptr && ret == -EINVAL) ? 0 : ret;

  s32 pid;
  if (get_user(pid, &header->pid)) return -EFAULT;
  // A negative pid is rejected; 0 and the caller's own pid both read the caller's sets without a
  // lookup.
  if (pid < 0) return -EINVAL;

  kernel_cap_t pE, pI, pP;
  // Another task is found by pid under RCU and its sets are read before the lock is released; an
  // unknown pid gives -ESRCH.
  if (pid && pid != task_pid_vnr(current)) {
    rcu_read_lock();
    task_struct *target = find_task_by_vpid(pid);
    ret = target ? cap_capget(target, &pE, &pI, &pP) : -ESRCH;
    rcu_read_unlock();
  } else {
    ret = cap_capget(current, &pE, &pI, &pP);
  }
  if (ret) return ret;

  // Sized for two records; only the first tocopy are filled and copied out.
  __user_cap_data_struct kdata[CAPABILITY_U32S_3];
  for (unsigned i = 0; i < tocopy; i++) {
    kdata[i].effective = pE.cap[i];
    kdata[i].permitted = pP.cap[i];
    kdata[i].inheritable = pI.cap[i];
  }
  // With one record the upper capabilities are dropped silently.
  if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0]))) return -EFAULT;
  return 0;
}
// The system-call table's name for it.
extern "C" long sys_capget(cap_user_header_t, cap_user_data_t) __attribute__((alias("SyS_capget")));

long sys_capset(cap_user_header_t header, const cap_user_data_t data) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  if (ret) return ret;

  s32 pid;
  if (get_user(pid, &header->pid)) return -EFAULT;
  // Only the caller's own capabilities can be set.
  if (pid != 0 && pid != task_pid_vnr(current)) return -EPERM;

  // Zero-filled, so with a version 1 header, which copies one record, the second record reads as
  // zero and the upper capabilities are cleared.
  __user_cap_data_struct kdata[CAPABILITY_U32S_3] = {};
  if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0]))) return -EFAULT;

  kernel_cap_t effective, inheritable, permitted;
  for (unsigned i = 0; i < CAPABILITY_U32S_3; i++) {
    effective.cap[i] = kdata[i].effective;
    permitted.cap[i] = kdata[i].permitted;
    inheritable.cap[i] = kdata[i].inheritable;
  }
  // Bits of the second word beyond the last defined capability are dropped from all three sets.
  effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
  permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
  inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

  // prepare_creds gives a modifiable copy of the caller's credentials; cap_capset fills it from
  // the current ones and the three sets, a failure discards the copy with abort_creds, and success
  // installs it with commit_creds, whose result is returned.
  cred *n = prepare_creds();
  if (!n) return -ENOMEM;
  ret = cap_capset(n, current_cred(), &effective, &inheritable, &permitted);
  if (ret < 0) {
    abort_creds(n);
    return ret;
  }
  return commit_creds(n);
}

// cap_capable returns 0 when the credentials hold cap in ns; the task's credentials are read under
// RCU just for the call. The _noaudit form below differs only in passing SECURITY_CAP_NOAUDIT.
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap) {
  rcu_read_lock();
  int ret = cap_capable(__task_cred(t), ns, cap, SECURITY_CAP_AUDIT);
  rcu_read_unlock();
  return ret == 0;
}

bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap) {
  rcu_read_lock();
  int ret = cap_capable(__task_cred(t), ns, cap, SECURITY_CAP_NOAUDIT);
  rcu_read_unlock();
  return ret == 0;
}

// Checks against the initial user namespace.
bool has_capability(task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

static bool ns_capable_common(user_namespace *ns, int cap, bool audit) {
  // An out-of-range capability number is treated as a kernel bug: it is reported and BUG stops the
  // kernel instead of returning.
  if (unlikely(!cap_valid(cap))) {
    pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
    BUG();
  }
  if (cap_capable(current_cred(), ns, cap, audit ? SECURITY_CAP_AUDIT : SECURITY_CAP_NOAUDIT) != 0) return false;
  // A granted check marks the current task as having used privilege; a refused one leaves the flag
  // alone.
  current->flags |= PF_SUPERPRIV;
  return true;
}

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, true); }

bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, false); }

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool file_ns_capable(const file *file, user_namespace *ns, int cap) {
  // Unlike ns_capable, an invalid number warns once and answers false; null credentials also
  // answer false.
  if (WARN_ON_ONCE(!cap_valid(cap))) return false;
  // The opener's credentials, unless a test stands in for them.
  const cred *c = cred_placeholders.file_cred ? cred_placeholders.file_cred(file) : file->f_cred;
  return c && cap_capable(c, ns, cap, SECURITY_CAP_AUDIT) == 0;
}

bool privileged_wrt_inode_uidgid(const inode *inode) {
  // The inode's own ids unless a test stands in for them.
  kuid_t uid = INVALID_UID;
  kgid_t gid = INVALID_GID;
  if (cred_placeholders.inode_ids) {
    cred_placeholders.inode_ids(inode, &uid, &gid);
  } else {
    uid = inode->i_uid;
    gid = inode->i_gid;
  }
  user_namespace *ns = current_user_ns();
  // Both the uid and the gid must have a mapping in the caller's user namespace; either one
  // unmapped answers false.
  return kuid_has_mapping(ns, uid) && kgid_has_mapping(ns, gid);
}

bool capable_wrt_inode_uidgid(const inode *inode, int cap) {
  return ns_capable(current_user_ns(), cap) && privileged_wrt_inode_uidgid(inode);
}

bool ptracer_capable(task_struct *tsk, user_namespace *ns) {
  rcu_read_lock();
  const cred *c = rcu_dereference(tsk->ptracer_cred);
  // With no recorded tracer credentials the result is 0, so the answer is true; otherwise the
  // tracer's credentials must hold CAP_SYS_PTRACE in ns, checked without audit.
  int ret = c ? cap_capable(c, ns, CAP_SYS_PTRACE, SECURITY_CAP_NOAUDIT) : 0;
  rcu_read_unlock();
  return ret == 0;
}

}  // namespace varnu
