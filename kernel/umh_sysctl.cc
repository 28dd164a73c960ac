// The settings of user-mode helpers that sysctl reaches: the two capability
// masks every new helper is narrowed by, and the module loader's path.
// Kept apart from the helper machinery so that the sysctl tables do not
// pull it in.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>

#include "umh_internal.h"

namespace varnu {

char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

namespace {

// The masks can only lose bits; guarded by umh_sysctl_lock.
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
DEFINE_SPINLOCK(umh_sysctl_lock);

// The rows of /proc/sys/kernel/usermodehelper select their mask by these
// tokens in place of a data pointer.
void *const CAP_BSET = reinterpret_cast<void *>(1);
void *const CAP_PI = reinterpret_cast<void *>(2);

}  // namespace

void umh_narrow_caps(cred *new_cred) {
  spin_lock(&umh_sysctl_lock);
  new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
  new_cred->cap_inheritable = cap_intersect(usermodehelper_inheritable, new_cred->cap_inheritable);
  spin_unlock(&umh_sysctl_lock);
}

int proc_cap_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;

  kernel_cap_t *cap;
  if (table->data == CAP_BSET)
    cap = &usermodehelper_bset;
  else if (table->data == CAP_PI)
    cap = &usermodehelper_inheritable;
  else
    return -EINVAL;

  unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
  spin_lock(&umh_sysctl_lock);
  for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) cap_array[i] = cap->cap[i];
  spin_unlock(&umh_sysctl_lock);

  ctl_table t = *table;
  t.data = cap_array;
  t.maxlen = sizeof(cap_array);
  const int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;

  // Bits can only be removed: the written value is intersected in.
  if (write) {
    spin_lock(&umh_sysctl_lock);
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) cap->cap[i] &= cap_array[i];
    spin_unlock(&umh_sysctl_lock);
  }
  return 0;
}

}  // namespace varnu
