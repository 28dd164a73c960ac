// Test scaffolding for the inode cache: the inode slab cache and a small
// hash table, one hand-made superblock (active, with its LRU and inode
// list) whose operations a test can replace, a current task whose
// credentials and file-size limit a test sets, the dentry cache, and plain
// dentry and open-file records for the code that only reads them.
// Header-only test code.
#pragma once

#include <cstring>
#include <functional>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"

#include "host/signal_undefs.h"
#include "host/stat_undefs.h"
#include "host/fcntl_undefs.h"
#include "fs/mount_fixture.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/task_work.h>

namespace varnu {
void init_bit_wait_table();  // the scheduler's start-up sets the bit-wait queues up
}

namespace varnu::test {

// Plain records the code under test reads: a dentry bound to an inode on
// a superblock (no d_real operation: it is its own real dentry), and an
// open file on such a dentry.
inline void bind_dentry(dentry *d, inode *ino, super_block *sb) {
  d->d_parent = d;
  d->d_inode = ino;
  d->d_sb = sb;
}
// The mount of the fixture's superblock (set while an fs_env lives).
inline vfsmount *fixture_mount = nullptr;
inline void open_on(file *f, dentry *d) {
  f->f_path.mnt = fixture_mount;
  f->f_path.dentry = d;
  f->f_inode = d_inode(d);
  f->f_mapping = d_inode(d) ? d_inode(d)->i_mapping : nullptr;
}

// Counters of the superblock operations and neighbour calls.
struct fs_calls {
  int evict_inode = 0, destroy_inode = 0, write_inode_now = 0, setattr = 0;
  std::vector<int> dirty_flags;
  std::vector<u32> events;         // notifications on the inode
  std::vector<u32> parent_events;  // notifications to the parent
  iattr last_setattr{};
};

class fs_env {
 public:
  static inline fs_env *self = nullptr;
  fs_calls calls;
  super_block sb{};
  super_operations ops{};
  // A mount of the superblock for paths and open files.
  held_mount mount{&sb};
  // Hooks a test may set; unset they behave as the defaults.
  std::function<void(inode *)> evict_hook;
  std::function<int(inode *)> drop_hook;
  std::function<int(dentry *, iattr *)> setattr_hook;

  // The current task: a test changes its credentials through `cr`.
  task_struct task{};
  signal_state sig{};
  sighand_table sh{};
  cred cr{};
  task_struct *saved_task = nullptr;

  // own_task: the test body runs as the fixture's task (off under the
  // scheduler harness, whose boot task must stay current).
  explicit fs_env(bool own_task = true) : own_task_(own_task) {
    self = this;
    fixture_mount = mount.vfs();
    init_bit_wait_table();
    table_.assign(64, hlist_anchor{nullptr});
    inode_hashtable = table_.data();
    i_hash_shift = 6;
    i_hash_mask = 63;
    inode_init();
    // The dentry cache with a small hash table, as at start-up.
    for (auto &h : dtable_) INIT_HLIST_BL_HEAD(&h);
    dentry_hashtable = dtable_;
    d_hash_shift = 4;
    dcache_init();

    ops.evict_inode = [](inode *ino) {
      self->calls.evict_inode++;
      if (self->evict_hook) return self->evict_hook(ino);
      truncate_inode_pages_final(&ino->i_data);
      clear_inode(ino);
    };
    ops.drop_inode = [](inode *ino) -> int {
      if (self->drop_hook) return self->drop_hook(ino);
      return !ino->i_nlink || inode_unhashed(ino);
    };
    sb.s_op = &ops;
    sb.s_flags = SB_ACTIVE;
    sb.s_time_gran = 1;
    sb.s_maxbytes = 0x7fffffff;
    sb.s_blocksize_bits = 12;
    strcpy(sb.s_id, "testfs");
    list_init(&sb.s_inodes);
    spin_lock_init(&sb.s_inode_list_lock);
    list_init(&sb.s_inodes_wb);
    list_init(&sb.s_mounts);
    EXPECT_EQ(list_lru_init_memcg(&sb.s_inode_lru), 0);
    EXPECT_EQ(list_lru_init_memcg(&sb.s_dentry_lru), 0);
    for (auto &s : sb.s_writers.rw_sem) EXPECT_EQ(__percpu_init_rwsem(&s, "sb_writers", nullptr), 0);

    fs_placeholders = {};
    fs_placeholders.mark_inode_dirty = [](inode *ino, int flags) {
      self->calls.dirty_flags.push_back(flags);
      ino->i_state |= static_cast<unsigned>(flags) & (I_DIRTY | I_DIRTY_TIME);
    };
    fs_placeholders.write_inode_now = [](inode *, int) {
      self->calls.write_inode_now++;
      return 0;
    };
    fs_placeholders.fsnotify = [](inode *, u32 mask) { self->calls.events.push_back(mask); };
    fs_placeholders.fsnotify_parent = [](dentry *, u32 mask) { self->calls.parent_events.push_back(mask); };
    cred_placeholders = {};
    cred_placeholders.inode_ids = [](const inode *ino, kuid_t *u, kgid_t *g) {
      *u = ino->i_uid;
      *g = ino->i_gid;
    };

    // A plain user by default; tests raise capabilities as they need.
    cr = init_cred;
    atomic_set(&cr.usage, 1000);
    become(1000, 1000, {});
    for (auto &r : sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    task.real_cred = task.cred = &cr;
    task.signal = &sig;
    task.pid = 100;
    strcpy(task.comm, "fstest");
    // Signal records, so the size limit's SIGXFSZ really queues.
    signals_init();
    atomic_set(&sh.count, 1);
    spin_lock_init(&sh.siglock);
    init_waitqueue_head(&sh.signalfd_wqh);
    task.sighand = &sh;
    task.group_leader = &task;
    init_sigpending(&task.pending);
    init_sigpending(&sig.shared_pending);
    atomic_set(&sig.live, 1);
    sig.nr_threads = 1;
    list_init(&sig.thread_head);
    list_add_tail(&task.thread_node, &sig.thread_head);
    list_init(&task.thread_group);
    sig.curr_target = &task;
    if (own_task_) {
      saved_task = host::boot_head(0)->task;
      host::boot_head(0)->task = &task;
      task.stack = host::boot_head(0);
    }
  }

  ~fs_env() {
    flush_sigqueue(&task.pending);
    flush_sigqueue(&sig.shared_pending);
    if (own_task_) {
      clear_tsk_thread_flag(&task, TIF_SIGPENDING);
      host::boot_head(0)->task = saved_task;
    }
    signals_reset_for_test();
    // Whatever the test left unused on the superblock goes now.
    sb.s_flags &= ~SB_ACTIVE;
    evict_inodes(&sb);
    EXPECT_TRUE(list_empty(&sb.s_inodes)) << "inodes still referenced at the end of the test";
    list_lru_destroy(&sb.s_inode_lru);
    list_lru_destroy(&sb.s_dentry_lru);
    for (auto &s : sb.s_writers.rw_sem) percpu_free_rwsem(&s);
    host::rcu_grace_period();
    kmem_cache_destroy(inode_cachep);
    inode_cachep = nullptr;
    inode_hashtable = nullptr;
    dcache_reset_for_test();
    dentry_hashtable = nullptr;
    fs_placeholders = {};
    cred_placeholders = {};
    fixture_mount = nullptr;
    self = nullptr;
  }

  // The current task acts as fsuid/fsgid with these capabilities (and in
  // no supplementary group).
  void become(uid_t uid, gid_t gid, std::initializer_list<int> caps) {
    cr.uid = cr.euid = cr.suid = cr.fsuid = KUIDT_INIT(uid);
    cr.gid = cr.egid = cr.sgid = cr.fsgid = KGIDT_INIT(gid);
    kernel_cap_t c = __cap_empty_set;
    for (int cap : caps) cap_raise(c, cap);
    cr.cap_effective = cr.cap_permitted = c;
  }

  // A linked regular inode by number, filled and published.
  inode *get(unsigned long nr, umode_t mode = S_IFREG | 0644) {
    inode *ino = iget_locked(&sb, nr);
    if (!ino) return nullptr;
    if (ino->i_state & I_NEW) {
      ino->i_mode = mode;
      unlock_new_inode(ino);
    }
    return ino;
  }

  size_t lru_count() { return list_lru_count_one(&sb.s_inode_lru, 0, nullptr); }

 private:
  bool own_task_;
  std::vector<hlist_anchor> table_;
  hlist_bl_head dtable_[16];
};

// Descriptor tables and open files over an fs_env: the "filp" and
// "files_cache" caches, a fresh table for the fixture's task, and open
// files on one inode of the fixture's superblock with the operations a
// test picks.  Every file still open goes with the table at the end.
class files_env {
 public:
  static inline files_env *self = nullptr;
  inode *ino = nullptr;
  dentry den{};
  vfsmount *mnt = nullptr;  // the fs_env's mount
  int released = 0;  // release slot calls (through release_counter)

  explicit files_env(fs_env &env, umode_t mode = S_IFREG | 0644) : env_(env) {
    self = this;
    files_init();
    if (!files_cachep) {
      files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), alignof(files_struct), 0, nullptr);
      own_cache_ = true;
    }
    int err = 0;
    env.task.files = dup_fd(&init_files, &err);
    EXPECT_NE(env.task.files, nullptr) << err;
    mnt = env.mount.vfs();
    ino = env.get(1, mode);
    den.d_inode = ino;
    den.d_lockref.count = 1 << 20;  // the test holds it; dput only decrements
    den.d_parent = &den;
    den.d_sb = &env.sb;
    list_init(&den.d_lru);
  }
  ~files_env() {
    exit_files(&env_.task);
    task_work_run();
    host::rcu_grace_period();
    files_reset_for_test();
    if (own_cache_) {
      kmem_cache_destroy(files_cachep);
      files_cachep = nullptr;
    }
    iput(ino);
    self = nullptr;
  }
  files_struct *files() { return env_.task.files; }

  // A release slot that counts.
  static int release_counter(inode *, file *) {
    self->released++;
    return 0;
  }

  file *open(const file_operations *fops, fmode_t mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK) {
    path p = {mntget(mnt), &den};
    dget(&den);
    file *f = alloc_file(&p, mode, fops);
    EXPECT_FALSE(IS_ERR(f));
    return f;
  }
  // An open file at the lowest free descriptor.
  int install(file *f, unsigned flags = 0) {
    int fd = get_unused_fd_flags(flags);
    if (fd >= 0) fd_install(static_cast<unsigned>(fd), f);
    return fd;
  }

 private:
  fs_env &env_;
  bool own_cache_ = false;
};

}  // namespace varnu::test
