// Test scaffolding for the inode cache: the inode slab cache and a small
// hash table, one hand-made superblock (active, with its LRU and inode
// list) whose operations a test can replace, a current task whose
// credentials and file-size limit a test sets, and the dentry, file and
// path stand-ins the code reaches through the placeholder accessors.
// Header-only test code.
#pragma once

#include <cstring>
#include <functional>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/cred_placeholders.h>
#include <varnu/dcache_placeholder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/slab.h>

namespace varnu {
void init_bit_wait_table();  // the scheduler's start-up sets the bit-wait queues up
}

namespace varnu::test {

// What the code under test sees of a dentry, an open file and a path.
struct fake_dentry {
  inode *ino = nullptr;
  super_block *sb = nullptr;
  fake_dentry *real = nullptr;  // a stacked filesystem's real dentry
};
struct fake_mount {
  int flags = 0;
};
struct fake_path {
  fake_mount *mnt = nullptr;
  fake_dentry *d = nullptr;
};
struct fake_file {
  fake_dentry *d = nullptr;
};

inline dentry *as_dentry(fake_dentry *d) { return reinterpret_cast<dentry *>(d); }
inline fake_dentry *as_fake(const dentry *d) { return reinterpret_cast<fake_dentry *>(const_cast<dentry *>(d)); }
inline path *as_path(fake_path *p) { return reinterpret_cast<path *>(p); }
inline file *as_file(fake_file *f) { return reinterpret_cast<file *>(f); }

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
  // Hooks a test may set; unset they behave as the defaults.
  std::function<void(inode *)> evict_hook;
  std::function<int(inode *)> drop_hook;
  std::function<int(dentry *, iattr *)> setattr_hook;

  // The current task: a test changes its credentials through `cr`.
  task_struct task{};
  signal_state sig{};
  cred cr{};
  task_struct *saved_task = nullptr;

  // own_task: the test body runs as the fixture's task (off under the
  // scheduler harness, whose boot task must stay current).
  explicit fs_env(bool own_task = true) : own_task_(own_task) {
    self = this;
    init_bit_wait_table();
    table_.assign(64, hlist_anchor{nullptr});
    inode_hashtable = table_.data();
    i_hash_shift = 6;
    i_hash_mask = 63;
    inode_init();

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
    dcache_placeholders = {};
    dcache_placeholders.d_inode = [](const dentry *d) { return d ? as_fake(d)->ino : nullptr; };
    dcache_placeholders.d_sb = [](const dentry *d) { return as_fake(d)->sb; };
    dcache_placeholders.d_real = [](dentry *d, const inode *, unsigned) {
      return as_fake(d)->real ? as_dentry(as_fake(d)->real) : d;
    };
    dcache_placeholders.file_dentry = [](const file *f) {
      return as_dentry(reinterpret_cast<const fake_file *>(f)->d);
    };
    dcache_placeholders.path_dentry = [](const path *p) {
      return as_dentry(reinterpret_cast<const fake_path *>(p)->d);
    };
    dcache_placeholders.path_mnt = [](const path *p) {
      return reinterpret_cast<vfsmount *>(reinterpret_cast<const fake_path *>(p)->mnt);
    };
    dcache_placeholders.mnt_flags = [](const vfsmount *m) {
      return m ? reinterpret_cast<const fake_mount *>(m)->flags : 0;
    };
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
    if (own_task_) {
      saved_task = host::boot_head(0)->task;
      host::boot_head(0)->task = &task;
    }
  }

  ~fs_env() {
    if (own_task_) host::boot_head(0)->task = saved_task;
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
    fs_placeholders = {};
    dcache_placeholders = {};
    cred_placeholders = {};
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
};

}  // namespace varnu::test
