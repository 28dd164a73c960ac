// PLACEHOLDER: the services of other subsystems that the namespace proxy
// calls before those subsystems exist: cgroup namespaces (control groups)
// and namespace files (pseudo filesystems).  A hook left unset gives the answer noted beside it; the
// kernel never sets them, host tests do.  When an owner lands, nsproxy.cc
// calls its functions directly and the hook goes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct nsproxy;
struct fs_struct;
struct user_namespace;
struct mnt_namespace;
struct cgroup_namespace;

struct nsproxy_placeholder_hooks {
  // copy_cgroup_ns / put_cgroup_ns, the same for cgroup namespaces.  Unset:
  // ns itself; nothing.
  cgroup_namespace *(*copy_cgroup_ns)(unsigned long flags, user_namespace *user_ns, cgroup_namespace *ns);
  void (*put_cgroup_ns)(cgroup_namespace *ns);
  // proc_ns_fget: the namespace behind descriptor fd and its type (its
  // namespace flag), 0 or -EBADF / -EINVAL; install puts it into a new
  // proxy (checking the caller's rights), 0 or an error; put releases the
  // file.  Unset: -EBADF (no namespace file can be opened yet).
  int (*proc_ns_fget)(int fd, void **ns, int *nstype);
  int (*ns_install)(nsproxy *nsproxy, void *ns);
  void (*proc_ns_put)(int fd);
};
extern nsproxy_placeholder_hooks nsproxy_placeholders;

}  // namespace varnu
