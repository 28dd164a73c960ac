// The namespace proxy: sharing and copying at fork, unshare and setns,
// switching a task's proxy and freeing one with its counted namespaces.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mount.h>
#include <varnu/nsproxy.h>
#include <varnu/nsproxy_placeholders.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/slab.h>
#include <varnu/utsname.h>

namespace varnu {

nsproxy_placeholder_hooks nsproxy_placeholders;

// The IPC, mount, network and cgroup namespaces of the boot task belong to
// their subsystems; until those exist nothing reads them (PLACEHOLDER:
// init_ipc_ns, the initial mount namespace, init_net, init_cgroup_ns).
nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
    .cgroup_ns = nullptr,
};

namespace {

kmem_cache *nsproxy_cachep;

// The mount namespace exists once the mount tree has started; before that
// (and in host tests of the proxy alone) there is none to copy or drop.
mnt_namespace *copy_mnt_ns_if_any(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *fs) {
  return ns ? copy_mnt_ns(flags, ns, user_ns, fs) : nullptr;
}
void put_mnt_ns_if_any(mnt_namespace *ns) {
  if (ns) put_mnt_ns(ns);
}
cgroup_namespace *copy_cgroup_ns(unsigned long flags, user_namespace *user_ns, cgroup_namespace *ns) {
  return nsproxy_placeholders.copy_cgroup_ns ? nsproxy_placeholders.copy_cgroup_ns(flags, user_ns, ns) : ns;
}
void put_cgroup_ns(cgroup_namespace *ns) {
  if (nsproxy_placeholders.put_cgroup_ns) nsproxy_placeholders.put_cgroup_ns(ns);
}

nsproxy *create_nsproxy() {
  auto *n = static_cast<nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
  if (n) atomic_set(&n->count, 1);
  return n;
}

}  // namespace

void nsproxy_cache_init() {
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_FAIL_PANIC, nullptr);
}

void nsproxy_cache_reset_for_test() {
  if (nsproxy_cachep) kmem_cache_destroy(nsproxy_cachep);
  nsproxy_cachep = nullptr;
}

nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns, fs_struct *new_fs) {
  nsproxy *n = create_nsproxy();
  if (!n) return ERR_PTR<nsproxy>(-ENOMEM);
  nsproxy *old = tsk->nsproxy;
  long err;

  n->mnt_ns = copy_mnt_ns_if_any(flags, old->mnt_ns, user_ns, new_fs);
  if (IS_ERR(n->mnt_ns)) {
    err = PTR_ERR(n->mnt_ns);
    goto out_ns;
  }
  // Host names, IPC objects, pids and the network exist once each.
  err = -EINVAL;
  if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID)) goto out_mnt;
  n->uts_ns = old->uts_ns;
  n->ipc_ns = old->ipc_ns;
  n->pid_ns_for_children = old->pid_ns_for_children;
  n->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
  if (IS_ERR(n->cgroup_ns)) {
    err = PTR_ERR(n->cgroup_ns);
    goto out_mnt;
  }
  if (flags & CLONE_NEWNET) {
    err = -EINVAL;
    goto out_cgroup;
  }
  n->net_ns = old->net_ns;
  return n;

out_cgroup:
  put_cgroup_ns(n->cgroup_ns);
out_mnt:
  put_mnt_ns_if_any(n->mnt_ns);
out_ns:
  kmem_cache_free(nsproxy_cachep, n);
  return ERR_PTR<nsproxy>(err);
}

int copy_namespaces(unsigned long flags, task_struct *tsk) {
  nsproxy *old = tsk->nsproxy;
  user_namespace *user_ns = tsk->cred->user_ns;
  if (likely(!(flags & CLONE_NAMESPACE_FLAGS))) {
    get_nsproxy(old);
    return 0;
  }
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
  // A new IPC namespace cannot share semaphore undo lists with the old one.
  if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM)) return -EINVAL;
  nsproxy *n = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
  if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
  tsk->nsproxy = n;
  return 0;
}

void free_nsproxy(nsproxy *ns) {
  put_mnt_ns_if_any(ns->mnt_ns);
  put_cgroup_ns(ns->cgroup_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp, cred *new_cred, fs_struct *new_fs) {
  if (!(unshare_flags & CLONE_NAMESPACE_FLAGS)) return 0;
  user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
  nsproxy *n = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
  if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
  *new_nsp = n;
  return 0;
}

void switch_task_namespaces(task_struct *tsk, nsproxy *nw) {
  task_lock(tsk);
  nsproxy *ns = tsk->nsproxy;
  tsk->nsproxy = nw;
  task_unlock(tsk);
  if (ns) put_nsproxy(ns);
}

void exit_task_namespaces(task_struct *tsk) { switch_task_namespaces(tsk, nullptr); }

extern "C" long SyS_setns(int fd, int nstype) {
  void *ns = nullptr;
  int type = 0;
  int err = nsproxy_placeholders.proc_ns_fget ? nsproxy_placeholders.proc_ns_fget(fd, &ns, &type) : -EBADF;
  if (err) return err;
  if (nstype && type != nstype) {
    err = -EINVAL;
    goto out;
  }
  {
    nsproxy *n = create_new_namespaces(0, current, current_user_ns(), current->fs);
    if (IS_ERR(n)) {
      err = static_cast<int>(PTR_ERR(n));
      goto out;
    }
    err = nsproxy_placeholders.ns_install ? nsproxy_placeholders.ns_install(n, ns) : -EINVAL;
    if (err) {
      free_nsproxy(n);
      goto out;
    }
    switch_task_namespaces(current, n);
  }
out:
  if (nsproxy_placeholders.proc_ns_put) nsproxy_placeholders.proc_ns_put(fd);
  return err;
}

long sys_setns(int, int) __attribute__((alias("SyS_setns")));

}  // namespace varnu
