// PLACEHOLDER definitions of the neighbours' services the proc filesystem
// calls (see neighbours.h): weak, so the owners' definitions replace them
// at link time.  Each goes when its owner lands.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/irq.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/sprintf.h>

#include "../mount.h"
#include "internal.h"
#include "neighbours.h"

namespace varnu {

int arch_show_interrupts(seq_file *p, int prec);

// Text producers: no block device table and no per-interrupt lines yet;
// the processor's own summary lines close /proc/interrupts.
__weak void blkdev_show(seq_file *, long) {}
__weak int show_interrupts(seq_file *p, void *v) {
  if (*static_cast<loff_t *>(v) == static_cast<loff_t>(nr_irqs)) arch_show_interrupts(p, 3);
  return 0;
}
namespace {
void *no_cpuinfo(seq_file *, loff_t *) { return nullptr; }
void *no_cpuinfo_next(seq_file *, void *, loff_t *) { return nullptr; }
void no_cpuinfo_stop(seq_file *, void *) {}
int no_cpuinfo_show(seq_file *, void *) { return 0; }
}  // namespace
__weak extern const seq_operations cpuinfo_op = {no_cpuinfo, no_cpuinfo_stop, no_cpuinfo_next, no_cpuinfo_show};

// The namespace filesystem: no namespace files to jump to yet; the name
// needs only the kind and the namespace's inode number.
__weak int ns_get_path(path *, task_struct *, const ns_type_ops *) { return -ENOENT; }
__weak int ns_get_name(char *buf, size_t size, task_struct *task, const ns_type_ops *ns_ops) {
  ns_core *ns = ns_ops->get(task);
  if (!ns) return -ENOENT;
  int res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
  ns_ops->put(ns);
  return res;
}


// The cpuset controller: no memory-node lines without it.
__weak void cpuset_task_status_allowed(seq_file *, task_struct *) {}

// Control groups: no cgroup namespace exists yet, so a task has none.
namespace {
ns_core *no_cgroupns_get(task_struct *) { return nullptr; }
void no_cgroupns_put(ns_core *) {}
int no_cgroupns_install(nsproxy *, ns_core *) { return -EINVAL; }
user_namespace *no_cgroupns_owner(ns_core *) { return nullptr; }
}  // namespace
__weak extern const ns_type_ops cgroupns_operations = {
    .name = "cgroup",
    .type = 0x2000000,
    .get = no_cgroupns_get,
    .put = no_cgroupns_put,
    .install = no_cgroupns_install,
    .owner = no_cgroupns_owner,
    .get_parent = nullptr,
};

// /proc/net: the link to the calling process's own network directory; the
// per-namespace directories come with the network tree.
__weak int proc_net_init() {
  proc_symlink("net", nullptr, "self/net");
  return 0;
}

}  // namespace varnu
