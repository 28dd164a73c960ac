// Kernfs open files: the per-open record and the per-node list of open
// files, reads and writes through the owner's table under an active
// reference, poll with change notification delivered from a work item.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kernfs.h>
#include <varnu/libfs.h>
#include <varnu/minmax.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// KF_PAGE caps each direct read and each write that has no atomic length. For example, a
// 10000-byte request is cut to 4096 bytes, and the preallocated buffer is this size plus one byte
// for the terminator.
constexpr size_t KF_PAGE = 4096;
constexpr unsigned KF_POLL_DEFAULT = 0x45;  // readable, writable, normal data
constexpr unsigned KF_POLL_CHANGED = 0x4f;  // the same plus error and priority
constexpr u32 KF_FS_MODIFY = 0x00000002;
constexpr u32 KF_FS_EVENT_ON_CHILD = 0x08000000;

// Guards each node's attr.open pointer and the files list it heads. It is always taken with
// interrupts disabled.
DEFINE_SPINLOCK(kernfs_open_node_lock);
// Taken outside the spinlock by both kernfs_get_open_node and kernfs_put_open_node, so attaching
// and detaching open files are serialized.
DEFINE_MUTEX(kernfs_open_file_mutex);
// Guards kernfs_notify_list and every node's notify_next link.
DEFINE_SPINLOCK(kernfs_notify_lock);

// The list ends at its own head's address, so an empty next-link always
// means "not queued", also for the last node.
kernfs_node *kernfs_notify_list = reinterpret_cast<kernfs_node *>(&kernfs_notify_list);
// The worker stops when the head equals this value. kernfs_notify pushes at the head, so nodes are
// delivered newest first.
kernfs_node *const KERNFS_NOTIFY_EOL = reinterpret_cast<kernfs_node *>(&kernfs_notify_list);

void kernfs_notify_workfn(work_item *);
// One work item is shared by all nodes. Each run drains the whole list, so a schedule_work for an
// already pending item loses nothing.
work_item kernfs_notify_work = __WORK_INITIALIZER(kernfs_notify_work, kernfs_notify_workfn);

// Reaches the open-file record through the seq_file that kernfs_fop_open stores, so it is
// meaningful only after a successful open.
kernfs_open_file *kernfs_of(file *f) { return static_cast<kernfs_open_file *>(
    static_cast<seq_file *>(f->private_data)->private_); }

const kernfs_file_ops *kernfs_ops(kernfs_node *kn) { return kn->attr.ops; }

// --- Sequence operations for nodes with seq_show ----------------------------------

void kernfs_seq_stop_active(seq_file *sf, void *v) {
  // Ends the owner's iteration and drops the active reference that kernfs_seq_start took.
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_stop) ops->seq_stop(sf, v);
  kernfs_put_active(of->kn);
}

void *kernfs_seq_start(seq_file *sf, loff_t *ppos) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  // Held until stop: the owner's callbacks for one open file never overlap.
  mutex_lock(&of->mutex_);
  // The mutex stays locked here. kernfs_seq_stop, handed this same value, only unlocks it and
  // drops no active reference, since none was taken.
  if (!kernfs_get_active(of->kn)) return ERR_PTR<void>(-ENODEV);
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_start) {
    void *next = ops->seq_start(sf, ppos);
    // The owner's -ENODEV ends the iteration at once. kernfs_seq_stop then skips this value, so
    // the active reference is dropped exactly once.
    if (next == ERR_PTR<void>(-ENODEV)) kernfs_seq_stop_active(sf, next);
    return next;
  }
  // A single record: a token at position 0, the end otherwise.
  return *ppos ? nullptr : SEQ_START_TOKEN;
}

void *kernfs_seq_next(seq_file *sf, void *v, loff_t *ppos) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_next) {
    void *next = ops->seq_next(sf, v, ppos);
    if (next == ERR_PTR<void>(-ENODEV)) kernfs_seq_stop_active(sf, next);
    return next;
  }
  // Without seq_next there is one record. Moving to position 1 makes a restarted kernfs_seq_start
  // return nullptr, ending the file.
  ++*ppos;
  return nullptr;
}

void kernfs_seq_stop(seq_file *sf, void *v) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  if (v != ERR_PTR<void>(-ENODEV)) kernfs_seq_stop_active(sf, v);
  mutex_unlock(&of->mutex_);
}

int kernfs_seq_show(seq_file *sf, void *v) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_);
  // Snapshots the node's change counter. kernfs_fop_poll reports a change only once the counter
  // has moved past this read.
  of->event = atomic_read(&of->kn->attr.open->event);
  return of->kn->attr.ops->seq_show(sf, v);
}

const seq_operations kernfs_seq_ops = {kernfs_seq_start, kernfs_seq_stop, kernfs_seq_next, kernfs_seq_show};

// --- The per-node record of open files ------------------------------------------------

int kernfs_get_open_node(kernfs_node *kn, kernfs_open_file *of) {
  // The record is allocated outside the locks and the loop retries. On the first pass none exists,
  // so one is allocated; on the second it is installed unless another opener got there first, in
  // which case the spare is freed.
  kernfs_open_node *on, *new_on = nullptr;
  for (;;) {
    mutex_lock(&kernfs_open_file_mutex);
    spin_lock_irq(&kernfs_open_node_lock);
    if (!kn->attr.open && new_on) {
      kn->attr.open = new_on;
      new_on = nullptr;
    }
    on = kn->attr.open;
    if (on) {
      // refcnt counts the attached open files. It starts at 0, so the first attach makes it 1.
      atomic_inc(&on->refcnt);
      list_add_tail(&of->list, &on->files);
    }
    spin_unlock_irq(&kernfs_open_node_lock);
    mutex_unlock(&kernfs_open_file_mutex);
    if (on) {
      kfree(new_on);
      return 0;
    }
    new_on = static_cast<kernfs_open_node *>(kmalloc(sizeof(kernfs_open_node), GFP_KERNEL));
    if (!new_on) return -ENOMEM;
    atomic_set(&new_on->refcnt, 0);
    // Open files start with event 0 from kzalloc, so a poll before any read sees 0 != 1 and
    // reports a change.
    atomic_set(&new_on->event, 1);
    init_waitqueue_head(&new_on->poll);
    list_init(&new_on->files);
  }
}

void kernfs_put_open_node(kernfs_node *kn, kernfs_open_file *of) {
  kernfs_open_node *on = kn->attr.open;
  unsigned long flags;
  mutex_lock(&kernfs_open_file_mutex);
  spin_lock_irqsave(&kernfs_open_node_lock, flags);
  // With a null record only the count drops.
  if (of) list_del(&of->list);
  // The last holder detaches the record under both locks, where the worker reads attr.open, and
  // frees it after unlocking. Otherwise on is nulled, so kfree is given null.
  if (atomic_dec_and_test(&on->refcnt))
    kn->attr.open = nullptr;
  else
    on = nullptr;
  spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
  mutex_unlock(&kernfs_open_file_mutex);
  kfree(on);
}

kernfs_node *file_kn(file *f) { return static_cast<kernfs_node *>(file_inode(f)->i_private); }

// The buffer of a read or write: the preallocated one (under its mutex)
// or a fresh one.
char *get_buffer(kernfs_open_file *of, size_t size) {
  // With a preallocated buffer the size is ignored. prealloc_mutex stays held until put_buffer,
  // which recognises that buffer by its address.
  if (of->prealloc_buf) {
    mutex_lock(&of->prealloc_mutex);
    return of->prealloc_buf;
  }
  return static_cast<char *>(kmalloc(size, GFP_KERNEL));
}

void put_buffer(kernfs_open_file *of, char *buf) {
  if (buf == of->prealloc_buf)
    mutex_unlock(&of->prealloc_mutex);
  else
    kfree(buf);
}

ssize_t kernfs_file_direct_read(kernfs_open_file *of, char __user *user_buf, size_t count, loff_t *ppos) {
  // For example, with count 10000, a preallocated buffer and atomic_write_len 100, len becomes
  // 4096 and then 100, which fits the 101-byte buffer.
  ssize_t len = static_cast<ssize_t>(min(count, KF_PAGE));
  // Never more than the preallocated buffer holds before its terminator.
  if (of->prealloc_buf) {
    size_t cap = of->atomic_write_len ? of->atomic_write_len : KF_PAGE;
    if (static_cast<size_t>(len) > cap) len = static_cast<ssize_t>(cap);
  }
  char *buf = get_buffer(of, static_cast<size_t>(len));
  if (!buf) return -ENOMEM;

  // of->mutex_ keeps this call from overlapping seq callbacks and writes on the same open file. A
  // node being removed fails kernfs_get_active, giving -ENODEV.
  mutex_lock(&of->mutex_);
  if (!kernfs_get_active(of->kn)) {
    len = -ENODEV;
    mutex_unlock(&of->mutex_);
    goto out_free;
  }
  of->event = atomic_read(&of->kn->attr.open->event);
  if (kernfs_ops(of->kn)->read)
    len = kernfs_ops(of->kn)->read(of, buf, static_cast<size_t>(len), *ppos);
  else
    len = -EINVAL;
  kernfs_put_active(of->kn);
  mutex_unlock(&of->mutex_);
  // On error nothing is copied and *ppos stays unchanged.
  if (len < 0) goto out_free;

  if (copy_to_user(user_buf, buf, static_cast<unsigned long>(len))) {
    len = -EFAULT;
    goto out_free;
  }
  *ppos += len;
out_free:
  put_buffer(of, buf);
  return len;
}

void kernfs_notify_workfn(work_item *) {
  for (;;) {
    spin_lock_irq(&kernfs_notify_lock);
    kernfs_node *kn = kernfs_notify_list;
    if (kn == KERNFS_NOTIFY_EOL) {
      spin_unlock_irq(&kernfs_notify_lock);
      return;
    }
    kernfs_notify_list = kn->attr.notify_next;
    // The link is cleared before delivery, so a kernfs_notify arriving meanwhile queues the node
    // again and its change is delivered too.
    kn->attr.notify_next = nullptr;
    spin_unlock_irq(&kernfs_notify_lock);

    // Pollers first.
    spin_lock_irq(&kernfs_open_node_lock);
    kernfs_open_node *on = kn->attr.open;
    if (on) {
      // Every open file whose snapshot is older now reports a change, and sleeping pollers are
      // woken.
      atomic_inc(&on->event);
      wake_up_interruptible(&on->poll);
    }
    spin_unlock_irq(&kernfs_open_node_lock);

    // Then file-change events on every superblock that shows the node.
    mutex_lock(&kernfs_mutex);
    kernfs_root *root = kernfs_root_of(kn);
    for (kernfs_sb_info *info : list_entries(&root->supers, kernfs_sb_info, node)) {
      // Only superblocks where the node already has a cached inode get events. The parent receives
      // a child event carrying the name, then the inode receives its own event.
      inode *ino = ilookup(info->sb, kn->ino);
      if (!ino) continue;
      kernfs_node *parent = kernfs_get_parent(kn);
      if (parent) {
        inode *p_inode = ilookup(info->sb, parent->ino);
        if (p_inode) {
          fsnotify(p_inode, KF_FS_MODIFY | KF_FS_EVENT_ON_CHILD, ino, FSNOTIFY_EVENT_INODE,
                   reinterpret_cast<const unsigned char *>(kn->name), 0);
          iput(p_inode);
        }
        kernfs_put(parent);
      }
      fsnotify(ino, KF_FS_MODIFY, ino, FSNOTIFY_EVENT_INODE, reinterpret_cast<const unsigned char *>(kn->name), 0);
      iput(ino);
    }
    mutex_unlock(&kernfs_mutex);
    kernfs_put(kn);
  }
}

}  // namespace

// --- File operations ------------------------------------------------------------------------

int kernfs_fop_open(inode *ino, file *f) {
  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  kernfs_root *root = kernfs_root_of(kn);
  kernfs_open_file *of = nullptr;
  int error = -EACCES;

  // The active reference is held only while opening; afterwards the open file stays on the node
  // through the open-node record.
  if (!kernfs_get_active(kn)) return -ENODEV;

  const kernfs_file_ops *ops = kernfs_ops(kn);
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;

  // This check applies only when the root asks for it. For example, a write open of a node with
  // mode 0444 fails with -EACCES because 0444 & 0222 is 0.
  if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
    if ((f->f_mode & FMODE_WRITE) && (!(ino->i_mode & 0222) || !has_write)) goto err_out;
    if ((f->f_mode & FMODE_READ) && (!(ino->i_mode & 0444) || !has_read)) goto err_out;
  }

  error = -ENOMEM;
  of = static_cast<kernfs_open_file *>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
  if (!of) goto err_out;
  mutex_init(&of->mutex_);
  mutex_init(&of->prealloc_mutex);
  of->kn = kn;
  of->file = f;
  of->atomic_write_len = ops->atomic_write_len;

  error = -EINVAL;
  // A seq_show node gets its buffer from seq_file, so asking also for a preallocated one is
  // -EINVAL.
  if (ops->prealloc && ops->seq_show) goto err_free;
  if (ops->prealloc) {
    size_t len = of->atomic_write_len ? of->atomic_write_len : KF_PAGE;
    error = -ENOMEM;
    // The extra byte holds the terminator that kernfs_fop_write stores at buf[len].
    of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!of->prealloc_buf) goto err_free;
  }

  // The seq_file is made even without seq_show: it carries the record.
  error = seq_open(f, ops->seq_show ? &kernfs_seq_ops : nullptr);
  if (error) goto err_free;
  static_cast<seq_file *>(f->private_data)->private_ = of;
  if (f->f_mode & FMODE_WRITE) f->f_mode |= FMODE_PWRITE;

  // On failure, the labels below undo the steps in reverse: seq_release, then the buffers, then
  // the active reference.
  error = kernfs_get_open_node(kn, of);
  if (error) goto err_seq_release;

  kernfs_put_active(kn);
  return 0;

err_seq_release:
  seq_release(ino, f);
err_free:
  kfree(of->prealloc_buf);
  kfree(of);
err_out:
  kernfs_put_active(kn);
  return error;
}

int kernfs_fop_release(inode *ino, file *f) {
  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  kernfs_open_file *of = kernfs_of(f);
  // The file leaves the open-node record before its seq_file and record are freed.
  kernfs_put_open_node(kn, of);
  seq_release(ino, f);
  kfree(of->prealloc_buf);
  kfree(of);
  return 0;
}

ssize_t kernfs_fop_read(file *f, char __user *user_buf, size_t count, loff_t *ppos) {
  kernfs_open_file *of = kernfs_of(f);
  if (of->kn->flags & KERNFS_HAS_SEQ_SHOW) return seq_read(f, user_buf, count, ppos);
  return kernfs_file_direct_read(of, user_buf, count, ppos);
}

ssize_t kernfs_fop_write(file *f, const char __user *user_buf, size_t count, loff_t *ppos) {
  kernfs_open_file *of = kernfs_of(f);
  ssize_t len;
  // An atomic length rejects larger writes with -E2BIG instead of splitting them. For example,
  // with length 64 a 100-byte write fails, while without one a 10000-byte write becomes 4096
  // bytes.
  if (of->atomic_write_len) {
    if (count > of->atomic_write_len) return -E2BIG;
    len = static_cast<ssize_t>(count);
  } else {
    len = static_cast<ssize_t>(min(count, KF_PAGE));
  }

  // The extra byte lets the owner's write see a NUL-terminated string of len bytes.
  char *buf = get_buffer(of, static_cast<size_t>(len) + 1);
  if (!buf) return -ENOMEM;

  // Copied before the locks: a faulting user buffer never holds the
  // open file's mutex or an active reference.
  if (copy_from_user(buf, user_buf, static_cast<unsigned long>(len))) {
    len = -EFAULT;
    goto out_free;
  }
  buf[len] = '\0';

  mutex_lock(&of->mutex_);
  if (!kernfs_get_active(of->kn)) {
    mutex_unlock(&of->mutex_);
    len = -ENODEV;
    goto out_free;
  }
  if (kernfs_ops(of->kn)->write)
    len = kernfs_ops(of->kn)->write(of, buf, static_cast<size_t>(len), *ppos);
  else
    len = -EINVAL;
  kernfs_put_active(of->kn);
  mutex_unlock(&of->mutex_);

  // Only a positive result moves the position; 0 or an error leaves it.
  if (len > 0) *ppos += len;
out_free:
  put_buffer(of, buf);
  return len;
}

unsigned kernfs_fop_poll(file *f, poll_table_struct *wait) {
  kernfs_open_file *of = kernfs_of(f);
  kernfs_node *kn = file_kn(f);
  kernfs_open_node *on = kn->attr.open;

  // A node being removed reports a change. Otherwise the poller waits on the node's queue and sees
  // a change only if the counter moved since its last read or show.
  if (!kernfs_get_active(kn)) return KF_POLL_CHANGED;
  poll_wait(f, &on->poll, wait);
  kernfs_put_active(kn);
  if (of->event != atomic_read(&on->event)) return KF_POLL_CHANGED;
  return KF_POLL_DEFAULT;
}

int kernfs_fop_mmap(file *f, vm_area_struct *) {
  kernfs_open_file *of = kernfs_of(f);
  if (!(of->kn->flags & KERNFS_HAS_MMAP)) return -ENODEV;
  // PLACEHOLDER for the memory-area layer (virtual-memory issue): wrapping
  // an owner's mapping needs vm_operations_struct, which does not exist
  // yet, so no kernfs file can be mapped until then.
  return -ENODEV;
}

void kernfs_unmap_bin_file(kernfs_node *kn) {
  // PLACEHOLDER for the memory-area layer (virtual-memory issue): nothing
  // can be mapped yet (see kernfs_fop_mmap), so there is nothing to tear
  // down; unmap_mapping_range of every open file's inode goes here.
  (void)kn;
}

void kernfs_notify(kernfs_node *kn) {
  if (kernfs_type(kn) != KERNFS_FILE) {
    __warn("fs/kernfs/file", 892, __builtin_return_address(0));
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&kernfs_notify_lock, flags);
  // A non-null link means the node is already queued; the tail's link is the end marker. Only the
  // first queuing takes a node reference, which the worker drops after delivery.
  if (!kn->attr.notify_next) {
    kernfs_get(kn);
    kn->attr.notify_next = kernfs_notify_list;
    kernfs_notify_list = kn;
    schedule_work(&kernfs_notify_work);
  }
  spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

// kernfs_init_inode installs this table on file inodes.
const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .fsync = noop_fsync,
};

}  // namespace varnu
