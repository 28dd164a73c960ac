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

// The per-process part of /proc: no process directories yet.
__weak dentry *proc_pid_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
__weak int proc_pid_readdir(file *, dir_context *) { return 0; }
__weak void set_proc_pid_nlink() {}
__weak int proc_setup_self(super_block *) { return 0; }
__weak int proc_setup_thread_self(super_block *) { return 0; }

// /proc/net: the link to the calling process's own network directory; the
// per-namespace directories come with the network tree.
__weak int proc_net_init() {
  proc_symlink("net", nullptr, "self/net");
  return 0;
}

}  // namespace varnu
