// The scheduler's system calls: each checks and copies its arguments,
// finds the thread (pid 0 is the caller) and leaves the change to the
// policy and affinity code; and membarrier.
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_placeholders.h>
#include <varnu/sched_syscalls.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

#include "sched.h"

namespace varnu {

namespace {

// The fixed part of the attribute record that is read and written. sched_copy_attr accepts a
// longer record only if every byte past this size is zero, and SyS_sched_getattr copies exactly
// this many bytes back.
constexpr unsigned SCHED_ATTR_SIZE = 48;
// Passed as the policy by SyS_sched_setparam. SyS_sched_setscheduler and SyS_sched_setattr refuse
// negative policies from the user, so this value reaches the policy code only through setparam.
constexpr int SETPARAM_POLICY = -1;  // keep the thread's policy

// Pid 0 means the calling thread. The pointer carries no reference, so callers must keep using it
// inside an RCU read-side section.
task_struct *find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

// The thread by number with a reference held (the callers may sleep), or
// null.
task_struct *get_process_by_pid(int pid) {
  // The RCU section keeps the found thread alive only until the reference is taken. After
  // rcu_read_unlock the reference alone keeps it, and the caller must drop it with
  // put_task_struct.
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p;
}

// Example: clamp(50, -40, 40) gives 40, and clamp(-7, -40, 40) gives -7.
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

long do_sched_setscheduler(int pid, int policy, sched_param __user *param) {
  // These checks come before the copy, so a negative pid or a null pointer gives EINVAL without
  // touching user memory.
  if (!param || pid < 0) return -EINVAL;
  sched_param lparam;
  // The parameters are copied into kernel memory before the lookup, so sched_setscheduler never
  // reads user memory.
  if (copy_from_user(&lparam, param, sizeof(lparam))) return -EFAULT;
  task_struct *p = get_process_by_pid(pid);
  if (!p) return -ESRCH;
  // The reference from get_process_by_pid is dropped once the policy code returns, whatever its
  // result.
  long retval = sched_setscheduler(p, policy, &lparam);
  put_task_struct(p);
  return retval;
}

// The user's attribute record: sizes 0 (meaning 48) to 4096, the bytes
// past 48 zero; on a size error the user's size word says 48 and the call
// gives E2BIG.
int sched_copy_attr(sched_attributes __user *uattr, sched_attributes *attr) {
  // Checks only the first 48 bytes. The loop below reads any longer tail one byte at a time with
  // get_user.
  if (!access_ok(uattr, SCHED_ATTR_SIZE)) return -EFAULT;
  u32 size;
  if (get_user(size, &uattr->size)) return -EFAULT;
  // The order matters: the page limit is tested on the raw value, then 0 becomes 48. So size 0 is
  // accepted, while sizes 1 to 47 and sizes above PAGE_SIZE give E2BIG.
  if (size > PAGE_SIZE) goto err_size;
  if (!size) size = SCHED_ATTR_SIZE;
  if (size < SCHED_ATTR_SIZE) goto err_size;
  // Example: size 64 makes the loop read bytes 48 to 63. Any nonzero byte there gives E2BIG, and a
  // faulting read gives EFAULT.
  if (size > SCHED_ATTR_SIZE) {
    const unsigned char __user *addr = reinterpret_cast<const unsigned char __user *>(uattr) + SCHED_ATTR_SIZE;
    const unsigned char __user *end = reinterpret_cast<const unsigned char __user *>(uattr) + size;
    for (; addr < end; addr++) {
      unsigned char val;
      if (get_user(val, addr)) return -EFAULT;
      if (val) goto err_size;
    }
  }
  // Only 48 bytes are copied, so a longer record with a zeroed tail is read exactly like a 48-byte
  // one.
  if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE)) return -EFAULT;
  // An out-of-range nice value is clamped rather than refused; for example, a value above MAX_NICE
  // becomes MAX_NICE.
  attr->nice = clamp(attr->nice, MIN_NICE, MAX_NICE);
  return 0;
err_size:
  // Writes back the size this code understands. The result of put_user is not used, so the call
  // returns E2BIG either way.
  put_user(SCHED_ATTR_SIZE, &uattr->size);
  return -E2BIG;
}

}  // namespace

extern "C" long SyS_nice(int increment) {
  // The increment is bounded before the addition, so the sum cannot overflow. Example: nice 10
  // with increment -100 gives -40, then -30, which is then clamped to MIN_NICE.
  increment = clamp(increment, -40, 40);
  const int nice = clamp(task_nice(current) + increment, MIN_NICE, MAX_NICE);
  // Only a negative increment, which raises priority, needs the can_nice permission check.
  if (increment < 0 && !can_nice(current, nice)) return -EPERM;
  int retval = cap_task_setnice(current, nice);
  if (retval) return retval;
  set_user_nice(current, nice);
  return 0;
}

extern "C" long SyS_sched_setscheduler(int pid, int policy, sched_param __user *param) {
  // Refusing negative values here keeps user callers from passing SETPARAM_POLICY.
  if (policy < 0) return -EINVAL;
  return do_sched_setscheduler(pid, policy, param);
}

extern "C" long SyS_sched_setparam(int pid, sched_param __user *param) {
  return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

extern "C" long SyS_sched_setattr(int pid, sched_attributes __user *uattr, unsigned int flags) {
  // Any nonzero flags value is refused.
  if (!uattr || pid < 0 || flags) return -EINVAL;
  sched_attributes attr;
  int retval = sched_copy_attr(uattr, &attr);
  if (retval) return retval;
  // A policy that reads as negative when taken as int is refused, which also keeps SETPARAM_POLICY
  // out of reach.
  if (static_cast<int>(attr.policy) < 0) return -EINVAL;
  task_struct *p = get_process_by_pid(pid);
  if (!p) return -ESRCH;
  retval = sched_setattr(p, &attr);
  put_task_struct(p);
  return retval;
}

extern "C" long SyS_sched_getscheduler(int pid) {
  if (pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  long retval = -ESRCH;
  // The reset-on-fork mark is returned ORed onto the policy number, not as a separate value.
  if (p) retval = static_cast<long>(p->policy) | (p->reset_on_fork ? SCHED_RESET_ON_FORK : 0);
  rcu_read_unlock();
  return retval;
}

extern "C" long SyS_sched_getparam(int pid, sched_param __user *param) {
  if (!param || pid < 0) return -EINVAL;
  // Zeroed so that a thread without a real-time policy reports priority 0.
  sched_param lp = {0};
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  // The priority is read under RCU into the local copy. The copy to the user is made after
  // unlocking.
  if (rt_policy(static_cast<int>(p->policy))) lp.sched_priority = static_cast<int>(p->rt_prio);
  rcu_read_unlock();
  return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

extern "C" long SyS_sched_getattr(int pid, sched_attributes __user *uattr, unsigned int size, unsigned int flags) {
  // The buffer must be between 48 bytes and one page long. Only 48 bytes are written, so the rest
  // of a longer buffer is left as it was.
  if (!uattr || pid < 0 || size > PAGE_SIZE || size < SCHED_ATTR_SIZE || flags) return -EINVAL;
  sched_attributes attr = {};
  // The record written back always says 48 bytes, whatever size the caller gave.
  attr.size = SCHED_ATTR_SIZE;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  attr.policy = p->policy;
  // For a deadline thread the branch below assigns the thread's deadline flags to attr.flags,
  // replacing this value.
  if (p->reset_on_fork) attr.flags |= SCHED_FLAG_RESET_ON_FORK;
  if (dl_task(p)) {
    attr.priority = p->rt_prio;
    attr.runtime = p->dl.max_runtime;
    attr.deadline = p->dl.rel_deadline;
    attr.period = p->dl.period;
    attr.flags = p->dl.flags;
  } else if (rt_policy(static_cast<int>(p->policy))) {
    attr.priority = p->rt_prio;
  } else {
    // Reported as an offset from DEFAULT_PRIO; for example, nice_prio of DEFAULT_PRIO + 5 gives
    // nice 5.
    attr.nice = p->nice_prio - DEFAULT_PRIO;
  }
  rcu_read_unlock();
  // The whole size the caller gave is checked for access, even though only 48 bytes are copied.
  if (!access_ok(uattr, size)) return -EFAULT;
  return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE) ? -EFAULT : 0;
}

long sched_setaffinity(int pid, const cpumask *in_mask) {
  task_struct *p = get_process_by_pid(pid);
  if (!p) return -ESRCH;

  long retval;
  cpumask cpus_allowed, new_mask;
  // A thread marked PF_NO_SETAFFINITY refuses every affinity change.
  if (p->flags & PF_NO_SETAFFINITY) {
    retval = -EINVAL;
    goto out;
  }
  // A caller that does not own the thread needs CAP_SYS_NICE in the user namespace of the thread's
  // credentials. Those credentials are read under RCU.
  if (!check_same_owner(p)) {
    rcu_read_lock();
    const bool ok = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
    rcu_read_unlock();
    if (!ok) {
      retval = -EPERM;
      goto out;
    }
  }
  retval = cap_task_setscheduler(p);
  if (retval) goto out;
  cpuset_cpus_allowed(p, &cpus_allowed);
  // The requested mask is cut down to the CPUs the thread's cpuset allows before it is applied.
  cpumask_and(&new_mask, in_mask, &cpus_allowed);
  // A deadline thread keeps the CPUs its bandwidth was admitted on.
  if (dl_task(p) && sysctl_sched_rt_runtime >= 0) {
    rcu_read_lock();
    // Example: if the root domain spans CPUs 0 to 3 and the new mask is CPUs 0 and 1, the span is
    // not a subset, and the call gives EBUSY.
    const bool covered = cpumask_subset(&task_rq(p)->root->span, &new_mask);
    rcu_read_unlock();
    if (!covered) {
      retval = -EBUSY;
      goto out;
    }
  }
  // Repeats until the applied mask lies inside the current cpuset. If the cpuset shrank in the
  // meantime, the next pass applies the cpuset itself.
  for (;;) {
    retval = __set_cpus_allowed_ptr(p, &new_mask, true);
    if (retval) break;
    // The cpuset may have changed meanwhile: follow it.
    cpuset_cpus_allowed(p, &cpus_allowed);
    if (cpumask_subset(&new_mask, &cpus_allowed)) break;
    cpumask_copy(&new_mask, &cpus_allowed);
  }
out:
  // This single exit drops the reference from get_process_by_pid on every path.
  put_task_struct(p);
  return retval;
}

extern "C" long SyS_sched_setaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr) {
  cpumask new_mask;
  // Cleared so that CPUs past the copied bytes start out not allowed.
  cpumask_clear(&new_mask);
  // At most one word of the user mask is read. A shorter len reads only len bytes and leaves the
  // rest cleared.
  const unsigned int n = len < sizeof(new_mask.bits[0]) ? len : sizeof(new_mask.bits[0]);
  if (copy_from_user(&new_mask.bits[0], user_mask_ptr, n)) return -EFAULT;
  return sched_setaffinity(pid, &new_mask);
}

long sched_getaffinity(int pid, cpumask *mask) {
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  long retval = -ESRCH;
  if (p) {
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    // The result is the thread's allowed CPUs limited to the active ones. It is read under
    // pi_lock.
    cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    retval = 0;
  }
  rcu_read_unlock();
  return retval;
}

extern "C" long SyS_sched_getaffinity(int pid, unsigned int len, unsigned long __user *user_mask_ptr) {
  // The buffer needs a bit for each CPU id and a length that is a multiple of 4. Example: with
  // nr_cpu_ids at 8, a len of 1 passes the first test but fails the second.
  if (static_cast<unsigned long>(len) * 8 < nr_cpu_ids || (len & 3)) return -EINVAL;
  cpumask mask;
  long ret = sched_getaffinity(pid, &mask);
  if (ret) return ret;
  const unsigned int n = len < sizeof(mask.bits[0]) ? len : sizeof(mask.bits[0]);
  if (copy_to_user(user_mask_ptr, &mask.bits[0], n)) return -EFAULT;
  // On success the return value is the number of bytes written, not 0.
  return n;
}

extern "C" long SyS_sched_get_priority_max(int policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      // FIFO and RR share the priorities 1 to MAX_USER_RT_PRIO - 1, as the minimum call below
      // shows. The other listed policies use only 0.
      return MAX_USER_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
      return 0;
    default:
      return -EINVAL;
  }
}

extern "C" long SyS_sched_get_priority_min(int policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
      return 0;
    default:
      return -EINVAL;
  }
}

extern "C" long SyS_sched_rr_get_interval(int pid, timespec __user *interval) {
  if (pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  unsigned long flags;
  rq *rq = task_rq_lock(p, &flags);
  // A class without get_rr_interval reports 0.
  unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
  task_rq_unlock(rq, p, flags);
  rcu_read_unlock();
  timespec64 t;
  // The slice in jiffies is converted to seconds and nanoseconds, then copied into the user's
  // timespec layout.
  jiffies_to_timespec64(time_slice, &t);
  timespec ut = {static_cast<long>(t.tv_sec), t.tv_nsec};
  return copy_to_user(interval, &ut, sizeof(ut)) ? -EFAULT : 0;
}

extern "C" long SyS_membarrier(int cmd, int flags) {
  if (flags) return -EINVAL;
  switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
      // The query answers with the commands it supports, which here is only the shared barrier.
      return MEMBARRIER_CMD_SHARED;
    case MEMBARRIER_CMD_SHARED:
      // With a single online CPU the grace period is skipped.
      if (cpumask_weight(cpu_online_mask) > 1) synchronize_sched();
      return 0;
    default:
      return -EINVAL;
  }
}

// The names the system-call table gives them.
extern "C" {
long sys_nice(int) __attribute__((alias("SyS_nice")));
long sys_sched_setparam(int, sched_param __user *) __attribute__((alias("SyS_sched_setparam")));
long sys_sched_getparam(int, sched_param __user *) __attribute__((alias("SyS_sched_getparam")));
long sys_sched_setscheduler(int, int, sched_param __user *) __attribute__((alias("SyS_sched_setscheduler")));
long sys_sched_getscheduler(int) __attribute__((alias("SyS_sched_getscheduler")));
long sys_sched_get_priority_max(int) __attribute__((alias("SyS_sched_get_priority_max")));
long sys_sched_get_priority_min(int) __attribute__((alias("SyS_sched_get_priority_min")));
long sys_sched_rr_get_interval(int, timespec __user *) __attribute__((alias("SyS_sched_rr_get_interval")));
long sys_sched_setaffinity(int, unsigned int, unsigned long __user *) __attribute__((alias("SyS_sched_setaffinity")));
long sys_sched_getaffinity(int, unsigned int, unsigned long __user *) __attribute__((alias("SyS_sched_getaffinity")));
long sys_sched_setattr(int, sched_attributes __user *, unsigned int) __attribute__((alias("SyS_sched_setattr")));
long sys_sched_getattr(int, sched_attributes __user *, unsigned int, unsigned int)
    __attribute__((alias("SyS_sched_getattr")));
long sys_membarrier(int, int) __attribute__((alias("SyS_membarrier")));
}

}  // namespace varnu
