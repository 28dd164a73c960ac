// Proc inodes and the wrappers every registered regular file is opened
// through.  The wrappers count the operations running on the entry, refuse
// new ones once removal has begun, and make sure every open file gets
// exactly one call of the entry's release: from its own close or from the
// removal, whichever comes first.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/mm_struct.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

#include "internal.h"

namespace varnu {

// Each object is a proc_inode whose embedded vfs_inode is what the VFS sees.
kmem_cache *proc_inode_cachep;

// --- The use protocol ------------------------------------------------------------------

void unuse_pde(proc_dir_entry *pde) {
  // in_use counts the operations inside the entry. After rundown adds PDE_USE_BIAS, the operation
  // that brings it back to exactly the bias wakes the waiting removal. Rundown stores the
  // completion before adding the bias.
  if (atomic_dec_return(&pde->in_use) == PDE_USE_BIAS) complete(pde->pde_unload_completion);
}

namespace {

bool enter(proc_dir_entry *pde) {
  // The count is raised only from a non-negative value. A lost race retries with the value seen,
  // and a negative value ends the loop with false.
  int v = atomic_read(&pde->in_use);
  while (v >= 0) {
    int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
    if (old == v) return true;
    v = old;
  }
  return false;
}

// Calls the entry's release for the opener's file; the unload lock is held
// on entry and on return, and dropped around the call and the waits.
void close_pdeo(proc_dir_entry *pde, proc_opener *pdeo) {
  // The closing flag makes one caller, either this file's close or the rundown, the only one to
  // call release. A second caller waits until the first has finished and freed the opener.
  if (pdeo->closing) {
    // Somebody else is calling release for this file: wait until it returned.
    completion c;
    init_completion(&c);
    // Set under the unload lock, so the first caller sees it when it takes the lock again after
    // release.
    pdeo->c = &c;
    spin_unlock(&pde->pde_unload_lock);
    wait_for_completion(&c);
    spin_lock(&pde->pde_unload_lock);
    return;
  }
  pdeo->closing = true;
  spin_unlock(&pde->pde_unload_lock);
  file *f = pdeo->f;
  pde->proc_fops->release(file_inode(f), f);
  spin_lock(&pde->pde_unload_lock);
  list_del(&pdeo->lh);
  if (pdeo->c) complete(pdeo->c);
  // Freed only after unlinking and waking any waiter. The waiter never touches the opener again.
  kfree(pdeo);
}

// --- The wrappers ------------------------------------------------------------------------

proc_dir_entry *pde_of(file *f) { return PDE(file_inode(f)); }

loff_t proc_reg_llseek(file *f, loff_t offset, int whence) {
  proc_dir_entry *pde = pde_of(f);
  // Once removal has begun this gives -EINVAL; default_llseek is used when the entry has no
  // llseek.
  if (!enter(pde)) return -EINVAL;
  auto llseek = pde->proc_fops->llseek ? pde->proc_fops->llseek : default_llseek;
  loff_t r = llseek(f, offset, whence);
  unuse_pde(pde);
  return r;
}

ssize_t proc_reg_read(file *f, char __user *buf, size_t count, loff_t *ppos) {
  proc_dir_entry *pde = pde_of(f);
  // Removal in progress and a missing read both give -EIO; write below works the same way.
  ssize_t r = -EIO;
  if (!enter(pde)) return r;
  if (pde->proc_fops->read) r = pde->proc_fops->read(f, buf, count, ppos);
  unuse_pde(pde);
  return r;
}

ssize_t proc_reg_write(file *f, const char __user *buf, size_t count, loff_t *ppos) {
  proc_dir_entry *pde = pde_of(f);
  ssize_t r = -EIO;
  if (!enter(pde)) return r;
  if (pde->proc_fops->write) r = pde->proc_fops->write(f, buf, count, ppos);
  unuse_pde(pde);
  return r;
}

// Readable, writable, normal data readable.
constexpr unsigned DEFAULT_POLLMASK = 0x45;

unsigned int proc_reg_poll(file *f, poll_table_struct *pts) {
  proc_dir_entry *pde = pde_of(f);
  // Returned when removal has begun or the entry has no poll.
  unsigned r = DEFAULT_POLLMASK;
  if (!enter(pde)) return r;
  if (pde->proc_fops->poll) r = pde->proc_fops->poll(f, pts);
  unuse_pde(pde);
  return r;
}

long proc_reg_unlocked_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  proc_dir_entry *pde = pde_of(f);
  long r = -ENOTTY;
  if (!enter(pde)) return r;
  if (pde->proc_fops->unlocked_ioctl) r = pde->proc_fops->unlocked_ioctl(f, cmd, arg);
  unuse_pde(pde);
  return r;
}

int proc_reg_mmap(file *f, vm_area_struct *vma) {
  proc_dir_entry *pde = pde_of(f);
  int r = -EIO;
  if (!enter(pde)) return r;
  if (pde->proc_fops->mmap) r = pde->proc_fops->mmap(f, vma);
  unuse_pde(pde);
  return r;
}

unsigned long proc_reg_get_unmapped_area(file *f, unsigned long orig_addr, unsigned long len, unsigned long pgoff,
                                         unsigned long flags) {
  proc_dir_entry *pde = pde_of(f);
  unsigned long r = static_cast<unsigned long>(-EIO);
  if (!enter(pde)) return r;
  auto get_area = pde->proc_fops->get_unmapped_area;
  // Falls back to the process's own area finder, then to the requested address.
  if (!get_area && current->mm) get_area = current->mm->get_unmapped_area;
  r = get_area ? get_area(f, orig_addr, len, pgoff, flags) : orig_addr;
  unuse_pde(pde);
  return r;
}

int proc_reg_open(inode *ino, file *f) {
  proc_dir_entry *pde = PDE(ino);
  // Allocated before entering, so nothing on the failure path runs inside the counted section.
  auto *pdeo = static_cast<proc_opener *>(kmalloc(sizeof(proc_opener), GFP_KERNEL));
  if (!pdeo) return -ENOMEM;
  if (!enter(pde)) {
    kfree(pdeo);
    return -ENOENT;
  }
  int r = pde->proc_fops->open ? pde->proc_fops->open(ino, f) : 0;
  // Only a successful open of an entry with release is recorded. Files without release never reach
  // the opener list.
  if (r == 0 && pde->proc_fops->release) {
    pdeo->f = f;
    pdeo->closing = false;
    pdeo->c = nullptr;
    spin_lock(&pde->pde_unload_lock);
    list_add(&pdeo->lh, &pde->pde_openers);
    spin_unlock(&pde->pde_unload_lock);
  } else {
    kfree(pdeo);
  }
  unuse_pde(pde);
  return r;
}

// After rundown has already released this file, no opener is found and nothing is called. The
// result is always 0.
int proc_reg_release(inode *ino, file *f) {
  proc_dir_entry *pde = PDE(ino);
  spin_lock(&pde->pde_unload_lock);
  for (proc_opener *pdeo : list_entries(&pde->pde_openers, proc_opener, lh)) {
    if (pdeo->f == f) {
      close_pdeo(pde, pdeo);
      break;
    }
  }
  spin_unlock(&pde->pde_unload_lock);
  return 0;
}

// Ends the use begun in proc_get_link, once the caller has finished with the string.
void proc_put_link(void *p) { unuse_pde(static_cast<proc_dir_entry *>(p)); }

// --- Inode life cycle ---------------------------------------------------------------------

inode *proc_alloc_inode(super_block *) {
  auto *ei = static_cast<proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
  if (!ei) return nullptr;
  // Only the proc fields are reset here; init_once prepares the embedded inode once per object.
  ei->pid = nullptr;
  ei->fd = 0;
  ei->op.proc_get_link = nullptr;
  ei->pde = nullptr;
  ei->sysctl = nullptr;
  ei->sysctl_entry = nullptr;
  ei->ns_ops = nullptr;
  return &ei->vfs_inode;
}

void proc_i_callback(rcu_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(ino));
}

// The memory is freed only after an RCU grace period.
void proc_destroy_inode(inode *ino) { call_rcu(&ino->i_rcu, proc_i_callback); }

void proc_evict_inode(inode *ino) {
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  proc_inode *ei = PROC_I(ino);
  put_pid(ei->pid);
  ei->pid = nullptr;
  // Drops the reference the inode took over in proc_get_inode.
  if (ei->pde) pde_put(ei->pde);
  ei->pde = nullptr;
  if (sysctl_header *head = ei->sysctl) {
    ei->sysctl = nullptr;
    sysctl_head_put(head);
  }
}

void init_once(void *p) { inode_init_once(&static_cast<proc_inode *>(p)->vfs_inode); }

}  // namespace

// Removal's half of the protocol.
void proc_entry_rundown(proc_dir_entry *de) {
  completion c;
  init_completion(&c);
  // Stored before the bias is added, so the last unuse_pde finds it. The wait happens only while
  // operations are still running.
  de->pde_unload_completion = &c;
  if (atomic_add_return(PDE_USE_BIAS, &de->in_use) != PDE_USE_BIAS) wait_for_completion(&c);
  spin_lock(&de->pde_unload_lock);
  // close_pdeo unlinks the first opener, or waits until another caller has, so the list shrinks on
  // every pass.
  while (!list_empty(&de->pde_openers)) {
    proc_opener *pdeo = list_first_entry(&de->pde_openers, proc_opener, lh);
    close_pdeo(de, pdeo);
  }
  spin_unlock(&de->pde_unload_lock);
}

const char *proc_get_link(dentry *d, inode *ino, delayed_call *done) {
  proc_dir_entry *pde = PDE(ino);
  // The use lasts until the delayed call ends it, so rundown cannot finish while the string is in
  // use.
  if (!enter(pde)) return ERR_PTR<const char>(-EINVAL);
  (void)d;
  set_delayed_call(done, proc_put_link, pde);
  return static_cast<const char *>(pde->data);
}

const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

void proc_init_inodecache() {
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                        SLAB_RECLAIMABLE | SLAB_SPREAD_PAGES | SLAB_CGROUP_ACCOUNT | SLAB_FAIL_PANIC,
                                        init_once);
}

// Consumes one reference to de, kept by the inode until eviction or dropped here on failure. A
// mode of 0 leaves the inode's mode and owner untouched. Regular files get the wrappers, and other
// kinds get the entry's operations directly.
inode *proc_get_inode(super_block *sb, proc_dir_entry *de) {
  inode *ino = new_inode_pseudo(sb);
  if (!ino) {
    pde_put(de);
    return nullptr;
  }
  ino->i_ino = de->low_ino;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
  PROC_I(ino)->pde = de;
  // An empty directory gets no operations from the entry.
  if (pde_is_permanent_empty_dir(de)) {
    make_empty_dir_inode(ino);
    return ino;
  }
  if (de->mode) {
    ino->i_mode = de->mode;
    ino->i_uid = de->uid;
    ino->i_gid = de->gid;
  }
  if (de->size) ino->i_size = de->size;
  if (de->nlink) set_nlink(ino, de->nlink);
  WARN_ON(!de->proc_iops);
  ino->i_op = de->proc_iops;
  if (de->proc_fops) ino->i_fop = S_ISREG(ino->i_mode) ? &proc_reg_file_ops : de->proc_fops;
  return ino;
}

}  // namespace varnu
