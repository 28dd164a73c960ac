// The dentry cache: one record per name looked up recently, bound to an
// inode (positive) or to nothing (negative), kept in a name hash table
// for lookups, in its parent's list of children, and in its superblock's
// LRU once unused.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/list_bl.h>
#include <varnu/lockref.h>
#include <varnu/rcupdate.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct inode;
struct super_block;
struct vfsmount;
struct waitqueue_head;
struct list_lru_one;

// ---- Name hashing ----------------------------------------------------------

// The hash of one path component: start from the salt (the parent
// dentry's address, or 0); per byte h = (h + (c << 4) + (c >> 4)) * 11;
// finally h * 0x61C88647.  All 32-bit arithmetic.
__always_inline u32 full_name_hash(const void *salt, const char *name, unsigned int len) {
  u32 h = static_cast<u32>(reinterpret_cast<uintptr_t>(salt));
  for (unsigned int i = 0; i < len; i++) {
    u32 c = static_cast<unsigned char>(name[i]);
    h = (h + (c << 4) + (c >> 4)) * 11u;
  }
  return h * 0x61C88647u;
}

// Hash in the low 32 bits, length in the high 32 bits.
__always_inline u64 hashlen_create(u32 hash, u32 len) { return (static_cast<u64>(len) << 32) | hash; }
__always_inline u32 hashlen_hash(u64 hl) { return static_cast<u32>(hl); }
__always_inline u32 hashlen_len(u64 hl) { return static_cast<u32>(hl >> 32); }

// Hashes a NUL-terminated string.
__always_inline u64 hashlen_string(const void *salt, const char *name) {
  u32 len = 0;
  while (name[len]) len++;
  return hashlen_create(full_name_hash(salt, name, len), len);
}

// A name: hash and length (one 64-bit value for a single compare), and
// the characters, NUL-terminated.
struct qstr {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char *name;
};
static_assert(sizeof(qstr) == 12 || sizeof(qstr) == 16);

constexpr unsigned int DNAME_INLINE_LEN = 36;

// ---- The record --------------------------------------------------------------

struct dentry_operations;

struct dentry {
  unsigned int d_flags;   // under d_lockref.lock
  seqcount d_seq;         // odd while name, parent or inode change
  hlist_bl_node d_hash;   // name hash chain (or the disconnected roots)
  dentry *d_parent;       // itself for a root
  qstr d_name;
  inode *d_inode;         // NULL: negative
  unsigned char d_iname[DNAME_INLINE_LEN];
  lockref d_lockref;      // the dentry lock and the reference count
  const dentry_operations *d_op;
  super_block *d_sb;
  unsigned long d_time;   // the filesystem's
  void *d_fsdata;
  union {
    list_link d_lru;          // superblock LRU or a dispose list
    waitqueue_head *d_wait;   // in lookup only
  };
  list_link d_child;      // in the parent's d_subdirs
  list_link d_subdirs;    // children, newest first
  union {
    hlist_link d_alias;                // on inode->i_dentry
    hlist_bl_node d_in_lookup_hash;    // in lookup only
    rcu_callback d_rcu;                // after death
  } d_u;
};

// d_flags.
constexpr unsigned int DCACHE_OP_HASH = 0x1;
constexpr unsigned int DCACHE_OP_COMPARE = 0x2;
constexpr unsigned int DCACHE_OP_REVALIDATE = 0x4;
constexpr unsigned int DCACHE_OP_DELETE = 0x8;
constexpr unsigned int DCACHE_OP_PRUNE = 0x10;
constexpr unsigned int DCACHE_DISCONNECTED = 0x20;
constexpr unsigned int DCACHE_REFERENCED = 0x40;
constexpr unsigned int DCACHE_RCUACCESS = 0x80;
constexpr unsigned int DCACHE_CANT_MOUNT = 0x100;
constexpr unsigned int DCACHE_GENOCIDE = 0x200;
constexpr unsigned int DCACHE_SHRINK_LIST = 0x400;
constexpr unsigned int DCACHE_OP_WEAK_REVALIDATE = 0x800;
constexpr unsigned int DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000;
constexpr unsigned int DCACHE_DENTRY_KILLED = 0x8000;
constexpr unsigned int DCACHE_MOUNTED = 0x10000;
constexpr unsigned int DCACHE_NEED_AUTOMOUNT = 0x20000;
constexpr unsigned int DCACHE_MANAGE_TRANSIT = 0x40000;
constexpr unsigned int DCACHE_LRU_LIST = 0x80000;
constexpr unsigned int DCACHE_ENTRY_TYPE = 0x700000;
constexpr unsigned int DCACHE_MISS_TYPE = 0x000000;
constexpr unsigned int DCACHE_DIRECTORY_TYPE = 0x200000;
constexpr unsigned int DCACHE_AUTODIR_TYPE = 0x300000;
constexpr unsigned int DCACHE_REGULAR_TYPE = 0x400000;
constexpr unsigned int DCACHE_SPECIAL_TYPE = 0x500000;
constexpr unsigned int DCACHE_SYMLINK_TYPE = 0x600000;
constexpr unsigned int DCACHE_MAY_FREE = 0x800000;
constexpr unsigned int DCACHE_FALLTHRU = 0x1000000;
constexpr unsigned int DCACHE_OP_REAL = 0x4000000;
constexpr unsigned int DCACHE_PAR_LOOKUP = 0x10000000;
constexpr unsigned int DCACHE_DENTRY_CURSOR = 0x20000000;

using dentry_ptr = dentry *;
struct path {
  vfsmount *mnt;
  dentry_ptr dentry;
};

struct dentry_operations {
  int (*d_revalidate)(dentry *d, unsigned int flags);
  int (*d_weak_revalidate)(dentry *d, unsigned int flags);
  int (*d_hash)(const dentry *dir, qstr *name);
  int (*d_compare)(const dentry *d, unsigned int len, const char *str, const qstr *name);
  int (*d_delete)(const dentry *d);
  int (*d_init)(dentry *d);
  void (*d_release)(dentry *d);
  void (*d_prune)(dentry *d);
  void (*d_iput)(dentry *d, inode *ino);
  char *(*d_dname)(dentry *d, char *buf, int buflen);
  vfsmount *(*d_automount)(path *p);
  int (*d_manage)(const path *p, bool rcu);
  dentry *(*d_real)(dentry *d, const inode *ino, unsigned int flags);
};

// ---- State -------------------------------------------------------------------

extern seqlock rename_lock;
extern hlist_bl_head *dentry_hashtable;
extern unsigned int d_hash_shift;

// "dentry-state": dentries, unused ones, age limit (45), wanted pages, 0, 0.
extern long dentry_stat[6];

// Walk outcomes of d_walk's enter callback.
enum d_walk_ret { D_WALK_CONTINUE = 0, D_WALK_QUIT = 1, D_WALK_NORETRY = 2, D_WALK_SKIP = 3 };

// ---- Small helpers ------------------------------------------------------------

__always_inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
__always_inline bool d_unhashed(const dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
__always_inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
__always_inline bool d_mountpoint(const dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
__always_inline bool d_in_lookup(const dentry *d) { return d->d_flags & DCACHE_PAR_LOOKUP; }
__always_inline bool d_really_is_negative(const dentry *d) { return !d->d_inode; }
__always_inline bool d_really_is_positive(const dentry *d) { return d->d_inode; }
__always_inline inode *d_inode(const dentry *d) { return d->d_inode; }
// The dentry holding the data on a stacked filesystem: a dentry with a
// d_real operation asks it, any other is its own.
__always_inline dentry *d_real(dentry *d, const inode *ino, unsigned int flags) {
  if (unlikely(d->d_flags & DCACHE_OP_REAL)) return d->d_op->d_real(d, ino, flags);
  return d;
}
__always_inline unsigned int __d_entry_type(const dentry *d) { return d->d_flags & DCACHE_ENTRY_TYPE; }
__always_inline bool d_is_miss(const dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
__always_inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
__always_inline bool d_is_autodir(const dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
__always_inline bool d_is_dir(const dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
__always_inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
__always_inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
__always_inline bool d_is_special(const dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
__always_inline unsigned d_count(const dentry *d) { return d->d_lockref.count; }

__always_inline dentry *dget_dlock(dentry *d) {
  if (d) d->d_lockref.count++;
  return d;
}
__always_inline dentry *dget(dentry *d) {
  if (d) lockref_get(&d->d_lockref);
  return d;
}

// ---- Allocation ------------------------------------------------------------------

dentry *__d_alloc(super_block *sb, const qstr *name);
dentry *d_alloc(dentry *parent, const qstr *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_pseudo(super_block *sb, const qstr *name);
dentry *d_alloc_cursor(dentry *parent);
dentry *d_make_root(inode *root_inode);
void d_set_d_op(dentry *d, const dentry_operations *op);

// ---- Lookup ---------------------------------------------------------------------

dentry *__d_lookup_rcu(const dentry *parent, const qstr *name, unsigned *seqp);
dentry *__d_lookup(const dentry *parent, const qstr *name);
dentry *d_lookup(const dentry *parent, const qstr *name);
dentry *d_hash_and_lookup(dentry *dir, qstr *name);
dentry *d_exact_alias(dentry *d, inode *ino);
dentry *d_alloc_parallel(dentry *parent, const qstr *name, waitqueue_head *wq);
void __d_lookup_done(dentry *d);
__always_inline void d_lookup_done(dentry *d) {
  if (d_in_lookup(d)) __d_lookup_done(d);
}

// ---- Binding ------------------------------------------------------------------------

unsigned d_flags_for_inode(inode *ino);
void d_instantiate(dentry *d, inode *ino);
int d_instantiate_no_diralias(dentry *d, inode *ino);
void d_add(dentry *d, inode *ino);
dentry *d_splice_alias(inode *ino, dentry *d);
dentry *d_add_ci(dentry *d, inode *ino, qstr *name);
dentry *d_obtain_alias(inode *ino);
dentry *d_obtain_root(inode *ino);
dentry *d_find_any_alias(inode *ino);
dentry *d_find_alias(inode *ino);
void d_tmpfile(dentry *d, inode *ino);

// ---- Hashing and moving ---------------------------------------------------------------

void __d_drop(dentry *d);
void d_drop(dentry *d);
void __d_rehash(dentry *d);
void d_rehash(dentry *d);
void d_set_fallthru(dentry *d);
void d_move(dentry *d, dentry *target);
void d_exchange(dentry *d1, dentry *d2);
dentry *d_ancestor(dentry *p1, dentry *p2);
void dentry_update_name_case(dentry *d, const qstr *name);
int d_set_mounted(dentry *d);

// ---- References and reclaim --------------------------------------------------------------

void dput(dentry *d);
dentry *dget_parent(dentry *d);
void d_delete(dentry *d);
void d_prune_aliases(inode *ino);
struct shrink_control;
long prune_dcache_sb(super_block *sb, shrink_control *sc);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
void d_invalidate(dentry *d);
int path_has_submounts(const path *parent);
void d_genocide(dentry *root);
void shrink_dcache_for_umount(super_block *sb);
void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *), void (*finish)(void *));
bool is_subdir(dentry *new_dentry, dentry *old_dentry);
// Sums of the per-CPU counters (negative sums as 0).
long get_nr_dentry();
long get_nr_dentry_unused();
struct ctl_table;
int proc_nr_dentry(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// ---- Path text ---------------------------------------------------------------------------

char *d_path(const path *p, char *buf, int buflen);
char *__d_path(const path *p, const path *root, char *buf, int buflen);
char *d_absolute_path(const path *p, char *buf, int buflen);
char *dentry_path_raw(dentry *d, char *buf, int buflen);
char *dentry_path(dentry *d, char *buf, int buflen);
char *simple_dname(dentry *d, char *buf, int buflen);
__printf(4, 5) char *dynamic_dname(dentry *d, char *buf, int buflen, const char *fmt, ...);
extern "C" long sys_getcwd(char *buf, unsigned long size);

// ---- Boot -------------------------------------------------------------------------------

// "Dentry cache" hash table (early) and the "dentry" slab cache.
void dcache_init_early();
void dcache_init();
void dcache_reset_for_test();

}  // namespace varnu
