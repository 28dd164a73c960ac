// Open file objects: allocation against the system-wide limit, references,
// and the final release, run on the releasing task's way back to user
// space or by delayed work.
#include <varnu/file.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/minmax.h>
#include <varnu/mmzone.h>
#include <varnu/mount.h>
#include <varnu/percpu_counter.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/task_work.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

#include "file_neighbours.h"
#include <varnu/filelock.h>

namespace varnu {

// Index 2 is the limit that get_empty_filp enforces, 8192 until files_maxfiles_init runs; index 0
// is filled only by proc_nr_files.
unsigned long files_stat[3] = {0, 0, 8192};

namespace {

kmem_cache *filp_cachep;
// Live file objects: raised in get_empty_filp and lowered in file_free, before the memory is
// reclaimed.
percpu_counter nr_files;

// Runs after an RCU-sched grace period, so the credentials and memory outlive any reader still
// inside one.
void file_free_rcu(rcu_callback *head) {
  file *f = container_of(head, file, f_u.fu_rcuhead);
  put_cred(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

void file_free(file *f) {
  percpu_counter_dec(&nr_files);
  call_rcu_sched(&f->f_u.fu_rcuhead, file_free_rcu);
}

// The final release.
void __fput(file *f) {
  dentry *d = f->f_path.dentry;
  vfsmount *mnt = f->f_path.mnt;
  inode *ino = f->f_inode;

  fsnotify_close(f);
  // Epoll sets watching the file let go of it.
  if (unlikely(!list_empty(&f->f_ep_links))) eventpoll_release_file(f);
  locks_remove_file(f);
  if (unlikely(f->f_flags & FASYNC)) {
    if (f->f_op->fasync) f->f_op->fasync(-1, f, 0);
  }
  if (f->f_op->release) f->f_op->release(ino, f);
  if (unlikely(S_ISCHR(ino->i_mode) && ino->i_cdev && !(f->f_mode & FMODE_PATH))) cdev_put(ino->i_cdev);
  // Every operations table belongs to the kernel image: no module reference.
  put_pid(f->f_owner.pid);
  // Gives back the inode writer count and the mount write access held by a writer.
  if (f->f_mode & FMODE_WRITER) {
    atomic_dec(&ino->i_writecount);
    __mnt_drop_write(mnt);
  }
  f->f_path.dentry = nullptr;
  f->f_path.mnt = nullptr;
  f->f_inode = nullptr;
  file_free(f);
  dput(d);
  mntput(mnt);
}

llist_anchor delayed_fput_list;

void delayed_fput(work_item *) {
  // Takes the whole list at once. Files added meanwhile make the list non-empty again, and their
  // llist_add queues the work anew.
  llist_link *node = llist_del_all(&delayed_fput_list);
  while (node) {
    llist_link *next = node->next;
    __fput(container_of(node, file, f_u.fu_llist));
    node = next;
  }
}

delayed_work delayed_fput_work;
bool delayed_fput_work_ready;

// The task-work link, the RCU head and the list link share f_u, and each file uses only one of
// them at a time.
void ____fput(task_work *work) { __fput(container_of(work, file, f_u.fu_task_work)); }

}  // namespace

long get_nr_files() { return static_cast<long>(percpu_counter_sum_positive(&nr_files)); }

unsigned long get_max_files() { return files_stat[2]; }

// Refreshes the count with the exact sum before the generic handler formats or parses the table.
int proc_nr_files(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  files_stat[0] = get_nr_files();
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Returns a zeroed file with one reference and the caller's credentials, or an error pointer:
// -ENFILE at the limit, -ENOMEM if allocation fails.
file *get_empty_filp() {
  static long old_max;
  const cred *c = current_cred();
  // Privileged users can go above the limit.
  if (percpu_counter_read_positive(&nr_files) >= static_cast<s64>(files_stat[2]) && !capable(CAP_SYS_ADMIN)) {
    // The rough count may be off by the batch per CPU: check the exact sum.
    if (percpu_counter_sum_positive(&nr_files) >= static_cast<s64>(files_stat[2])) {
      // Logs only when the count passes the last logged level, so repeated refusals at one level
      // print once.
      if (percpu_counter_read_positive(&nr_files) > old_max) {
        pr_info("VFS: file-max limit %lu reached\n", get_max_files());
        old_max = static_cast<long>(percpu_counter_read_positive(&nr_files));
      }
      return static_cast<file *>(ERR_PTR(-ENFILE));
    }
  }
  file *f = static_cast<file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
  if (unlikely(!f)) return static_cast<file *>(ERR_PTR(-ENOMEM));
  percpu_counter_inc(&nr_files);
  f->f_cred = get_cred(c);
  atomic_set(&f->f_count, 1);
  rwlock_init(&f->f_owner.lock);
  spin_lock_init(&f->f_lock);
  mutex_init(&f->f_pos_lock);
  list_init(&f->f_ep_links);
  list_init(&f->f_tfile_llink);
  return f;
}

// The file keeps the path's references as given; no new ones are taken here.
file *alloc_file(const path *p, fmode_t mode, const file_operations *fop) {
  file *f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_path = *p;
  f->f_inode = p->dentry->d_inode;
  f->f_mapping = p->dentry->d_inode->i_mapping;
  // A mode asking to read gets FMODE_CAN_READ only when the table has read or read_iter.
  if ((mode & FMODE_READ) && likely(fop->read || fop->read_iter)) mode |= FMODE_CAN_READ;
  if ((mode & FMODE_WRITE) && likely(fop->write || fop->write_iter)) mode |= FMODE_CAN_WRITE;
  f->f_mode = mode;
  f->f_op = fop;
  return f;
}

// Drops one reference. On the last, a user task runs the release on its way back to user space;
// interrupts, kernel threads and tasks refusing task work use the delayed list.
void fput(file *f) {
  if (!atomic_dec_and_test(&f->f_count)) return;
  task_struct *task = current;
  if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
    init_task_work(&f->f_u.fu_task_work, ____fput);
    if (!task_work_add(task, &f->f_u.fu_task_work, true)) return;
    // An exiting task that no longer takes task work: the work item.
  }
  // Only the add that finds the list empty queues the work, one tick later.
  if (llist_add(&f->f_u.fu_llist, &delayed_fput_list)) {
    if (!delayed_fput_work_ready) {
      INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
      delayed_fput_work_ready = true;
    }
    queue_delayed_work(system_wq, &delayed_fput_work, 1);
  }
}

// For kernel threads only: the release runs at once in the caller.
void __fput_sync(file *f) {
  if (atomic_dec_and_test(&f->f_count)) {
    BUG_ON(!(current->flags & PF_KTHREAD));
    __fput(f);
  }
}

void flush_delayed_fput() { delayed_fput(nullptr); }

// Frees on the last reference without any release step: no notification, release operation or path
// put.
void put_filp(file *f) {
  if (atomic_dec_and_test(&f->f_count)) file_free(f);
}

void files_init() {
  filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_LINE_ALIGN | SLAB_FAIL_PANIC, nullptr);
  const int ret = percpu_counter_init(&nr_files, 0, GFP_KERNEL);
  BUG_ON(ret);
}

void files_maxfiles_init() {
  unsigned long total = totalram_pages;
  unsigned long free = global_page_state(NR_FREE_PAGES);
  // With 100000 pages, 80000 free: reserve = min(30000, 99999) = 30000, n = 70000 * 4 / 10 =
  // 28000, so the limit is 28000. Small machines get at least 8192.
  unsigned long reserve = min((total - free) * 3 / 2, total - 1);
  unsigned long n = (total - reserve) * 4 / 10;
  files_stat[2] = max(n, 8192ul);
}

void files_reset_for_test() {
  // Pending work is cancelled before the cache it frees into is destroyed.
  if (delayed_fput_work_ready) cancel_delayed_work_sync(&delayed_fput_work);
  delayed_fput_work_ready = false;
  kmem_cache_destroy(filp_cachep);
  filp_cachep = nullptr;
  percpu_counter_destroy(&nr_files);
  files_stat[2] = 8192;
}

}  // namespace varnu
