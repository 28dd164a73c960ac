// The namespace proxy: the one reference-counted record through which a
// task reaches its namespaces.  Threads and children share it until a
// clone, unshare or setns asks for different namespaces; then a new proxy
// shares every namespace not asked for.  Only mount and cgroup namespaces
// can be created: asking for a new host-name, IPC, pid or network
// namespace fails with -EINVAL.
//
// A task's proxy pointer changes only under its task lock, only by the
// task itself or at its birth and death; counts are atomic and whoever
// drops the last reference frees the proxy.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct fs_struct;
struct cred;
struct user_namespace;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;

struct nsproxy {
  atomic_t count;
  uts_namespace *uts_ns;
  ipc_namespace *ipc_ns;
  mnt_namespace *mnt_ns;  // counted
  pid_namespace *pid_ns_for_children;
  net *net_ns;
  cgroup_namespace *cgroup_ns;  // counted
};

// The boot task's proxy: the initial namespaces.
extern nsproxy init_nsproxy;

// The namespace flags of the clone-flag word, together.
constexpr unsigned long CLONE_NAMESPACE_FLAGS = 0x6E020000;

inline void get_nsproxy(nsproxy *ns) { atomic_inc(&ns->count); }
void free_nsproxy(nsproxy *ns);
inline void put_nsproxy(nsproxy *ns) {
  if (atomic_dec_and_test(&ns->count)) free_nsproxy(ns);
}

// Fork: the child shares the caller's proxy, or gets a new one for the
// namespace flags (CAP_SYS_ADMIN needed: -EPERM); 0 or an error.
int copy_namespaces(unsigned long flags, task_struct *tsk);
// A new proxy (count 1) copying tsk's, with new namespaces for the flags;
// or an error pointer.
nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns, fs_struct *new_fs);
// Unshare: 0 with *new_nsp unset when no namespace flag is given; else a
// new proxy in *new_nsp, or an error.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp, cred *new_cred, fs_struct *new_fs);
// Replaces tsk's proxy under its task lock and drops the old one.
void switch_task_namespaces(task_struct *tsk, nsproxy *nw);
void exit_task_namespaces(task_struct *tsk);
// Boot: the "nsproxy" cache (the boot stops without it).
void nsproxy_cache_init();
// Host tests: forget the cache.
void nsproxy_cache_reset_for_test();

extern "C" {
long SyS_setns(int fd, int nstype);
long sys_setns(int fd, int nstype);
}

}  // namespace varnu
