// The file-system core's records: the in-memory inode with its page-cache
// mapping, the superblock (one mounted instance of a filesystem type), the
// operations tables of both, the attribute-change request and the
// filesystem-type registration record; with the inode cache, superblock,
// type registry, attribute and timestamp operations built on them.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/list_lru.h>
#include <varnu/shrinker.h>
#include <varnu/mutex.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/radix-tree.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#ifndef __user
#define __user  // a user-space address
#endif

namespace varnu {

// Declares the file-system core's shared records and the calls built on them. An inode points to
// its superblock through i_sb and to its page cache through i_mapping, and it embeds its own
// mapping in i_data. A superblock keeps its inodes on s_inodes and two LRU lists, and it joins its
// type's fs_supers through s_instances. Registered types are chained through next from
// file_systems, under file_systems_lock. Most behaviour is reached through the three operations
// tables a filesystem supplies: inode_operations, super_operations and address_space_operations.
// The inline helpers show the rules callers must keep, such as pairing each sb_start_write with
// sb_end_write and each inode_lock with inode_unlock.
struct dentry;
struct dentry_operations;
struct file;
struct file_operations;
struct file_lock_context;
struct path;
struct kstat;
struct kiocb;
struct iov_iter;
struct page;
struct module;
struct posix_acl;
struct pipe_info;
struct bdev;
struct cdev;
struct backing_dev_info;
struct xattr_handler;
struct export_operations;
struct seq_file;
struct wb_control;
struct fiemap_extent_info;
struct delayed_call;
struct fs_type;
struct super_block;
struct inode;
struct iattr;
struct ida;
struct ctl_table;

// umode_t packs a 4-bit file type (S_IFMT, 0xF000) above 12 permission and set-id bits (S_IALLUGO,
// 0xFFF), filling all 16 bits. dev_t is split 12/20 by MAJOR and MINOR.
typedef u16 umode_t;
typedef u32 dev_t;
typedef unsigned fmode_t;

// --- Mode bits ---------------------------------------------------------------

constexpr umode_t S_IFMT = 0xF000;
// File types are values of the 4-bit field, not separate bits. S_IFLNK (0xA000) contains S_IFREG's
// bit, so m & S_IFLNK is nonzero for a regular file (0x8000). Use the S_IS* tests, which mask with
// S_IFMT first.
constexpr umode_t S_IFIFO = 0x1000;
constexpr umode_t S_IFCHR = 0x2000;
constexpr umode_t S_IFDIR = 0x4000;
constexpr umode_t S_IFBLK = 0x6000;
constexpr umode_t S_IFREG = 0x8000;
constexpr umode_t S_IFLNK = 0xA000;
constexpr umode_t S_IFSOCK = 0xC000;
// Set-user-id, set-group-id and sticky sit just above the nine rwx bits. S_IXGRP is the
// group-execute bit alone.
constexpr umode_t S_ISUID = 0x800;
constexpr umode_t S_ISGID = 0x400;
constexpr umode_t S_ISVTX = 0x200;
constexpr umode_t S_IXGRP = 0x8;

// Each test compares the whole type field. Example: S_ISREG(0x81A4) gives 0x81A4 & 0xF000 = 0x8000
// == S_IFREG, so true, while S_ISLNK(0x81A4) is false.
constexpr bool S_ISREG(unsigned m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISDIR(unsigned m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISCHR(unsigned m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(unsigned m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(unsigned m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISLNK(unsigned m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISSOCK(unsigned m) { return (m & S_IFMT) == S_IFSOCK; }
// Permission and set-id bits together.
constexpr umode_t S_IALLUGO = 0xFFF;
// Devices, FIFOs and sockets: a read-only mount does not stop writes to them.
constexpr bool special_file(unsigned m) { return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m); }

// Device numbers: major in the top 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
// MINORMASK is 0xFFFFF. Example: MKDEV(8, 1) = (8 << 20) | 1 = 0x800001, and MAJOR and MINOR give
// back 8 and 1. MKDEV masks neither argument, so the round trip holds only for a major below 4096
// and a minor below 2^20.
constexpr dev_t MINORMASK = (1u << MINORBITS) - 1;
constexpr unsigned MAJOR(dev_t d) { return d >> MINORBITS; }
constexpr unsigned MINOR(dev_t d) { return d & MINORMASK; }
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (ma << MINORBITS) | mi; }

// --- Inode behaviour bits (i_flags) -------------------------------------------

constexpr unsigned S_SYNC = 0x1;
constexpr unsigned S_NOATIME = 0x2;
constexpr unsigned S_APPEND = 0x4;
constexpr unsigned S_IMMUTABLE = 0x8;
constexpr unsigned S_DIRSYNC = 0x40;
constexpr unsigned S_NOCMTIME = 0x80;
constexpr unsigned S_SWAPFILE = 0x100;
constexpr unsigned S_PRIVATE = 0x200;
constexpr unsigned S_AUTOMOUNT = 0x800;  // an automount point
constexpr unsigned S_NOSEC = 0x1000;

// --- Inode state bits (i_state) -----------------------------------------------

constexpr unsigned I_DIRTY_SYNC = 0x1;
constexpr unsigned I_DIRTY_DATASYNC = 0x2;
constexpr unsigned I_DIRTY_PAGES = 0x4;
constexpr unsigned I_NEW = 0x8;
constexpr unsigned I_WILL_FREE = 0x10;
constexpr unsigned I_FREEING = 0x20;
constexpr unsigned I_CLEAR = 0x40;
constexpr unsigned I_SYNC = 0x80;
constexpr unsigned I_REFERENCED = 0x100;
constexpr unsigned I_LINKABLE = 0x400;
constexpr unsigned I_DIRTY_TIME = 0x800;
constexpr unsigned I_DIRTY_TIME_EXPIRED = 0x1000;
constexpr unsigned I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;  // 0x7
constexpr unsigned I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;                       // 0x807
constexpr unsigned I_DYING = I_WILL_FREE | I_FREEING;                          // 0x30
// Bit numbers waited on in i_state.
constexpr int __I_NEW = 3;
constexpr int __I_DIO_WAKEUP = 9;

// Cached facts about the operations (i_opflags).
constexpr u16 IOP_FASTPERM = 0x1;
constexpr u16 IOP_LOOKUP = 0x2;
constexpr u16 IOP_NOFOLLOW = 0x4;
constexpr u16 IOP_XATTR = 0x8;

// The not-cached marker of the two ACL words.
#define ACL_NOT_CACHED (reinterpret_cast<::varnu::posix_acl *>(~0UL))
// Any ACL word with its low bit set counts as uncached. That covers ACL_NOT_CACHED (all ones) and
// any other odd marker, so a pointer to a real cached ACL must be even to be seen as cached.
inline bool is_uncached_acl(const posix_acl *acl) { return reinterpret_cast<unsigned long>(acl) & 1; }

// --- Superblock flags (s_flags) -------------------------------------------------

constexpr unsigned long SB_RDONLY = 0x1;
// A remount may change only SB_RDONLY, SB_SYNCHRONOUS, SB_MANDLOCK, SB_I_VERSION and SB_LAZYTIME:
// 0x1 + 0x10 + 0x40 + 0x800000 + 0x2000000 = 0x2800051, the value of MS_RMT_MASK below.
constexpr unsigned long SB_NOSUID = 0x2;
constexpr unsigned long SB_NODEV = 0x4;
constexpr unsigned long SB_NOEXEC = 0x8;
constexpr unsigned long SB_SYNCHRONOUS = 0x10;
constexpr unsigned long SB_MANDLOCK = 0x40;
constexpr unsigned long SB_DIRSYNC = 0x80;
constexpr unsigned long SB_NOATIME = 0x400;
constexpr unsigned long SB_NODIRATIME = 0x800;
constexpr unsigned long SB_SILENT = 0x8000;
constexpr unsigned long SB_POSIXACL = 0x10000;
constexpr unsigned long SB_KERNMOUNT = 0x400000;
constexpr unsigned long SB_I_VERSION = 0x800000;
constexpr unsigned long SB_LAZYTIME = 0x2000000;
constexpr unsigned long SB_SUBMOUNT = 0x4000000;
constexpr unsigned long SB_NOSEC = 0x10000000;
constexpr unsigned long SB_BORN = 0x20000000;
constexpr unsigned long SB_ACTIVE = 0x40000000;
constexpr unsigned long SB_NOUSER = 0x80000000;  // never mounted by user space
// The flags a remount may change.
constexpr unsigned long MS_RMT_MASK = 0x2800051;
// Internal flags (s_iflags).
constexpr unsigned long SB_I_NOEXEC = 0x2;
// s_iflags is a word separate from s_flags. Its values must not be tested against s_flags:
// SB_I_NODEV (0x4) equals SB_NODEV, and SB_I_NOEXEC (0x2) equals SB_NOSUID.
constexpr unsigned long SB_I_NODEV = 0x4;
constexpr unsigned long SB_I_USERNS_VISIBLE = 0x10;  // seen by user-namespace mount checks

// Filesystem-type flags (fs_flags).
constexpr int FS_REQUIRES_DEV = 0x1;
// Bits of fs_type::fs_flags, fixed when the type is registered.
constexpr int FS_HAS_SUBTYPE = 0x4;
constexpr int FS_USERNS_MOUNT = 0x8;

// --- The page-cache mapping ------------------------------------------------------

struct address_space;

// Operations of a mapping, in slot order.
struct address_space_operations {
  // readpage has the same type as the filler that read_cache_page takes, so a mapping's own
  // readpage can be passed there directly.
  int (*writepage)(page *pg, wb_control *wbc);
  int (*readpage)(file *f, page *pg);
  int (*writepages)(address_space *mapping, wb_control *wbc);
  int (*set_page_dirty)(page *pg);
  int (*readpages)(file *f, address_space *mapping, list_link *pages, unsigned nr_pages);
  int (*write_begin)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata);
  int (*write_end)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                   void *fsdata);
  unsigned long (*bmap)(address_space *mapping, unsigned long block);
  void (*invalidatepage)(page *pg, unsigned offset, unsigned length);
  int (*releasepage)(page *pg, gfp_t gfp);
  void (*freepage)(page *pg);
  ssize_t (*direct_IO)(kiocb *iocb, iov_iter *iter);
  bool (*isolate_page)(page *pg, int mode);
  int (*migratepage)(address_space *mapping, page *newpage, page *pg, int mode);
  void (*putback_page)(page *pg);
  int (*launder_page)(page *pg);
  int (*is_partially_uptodate)(page *pg, unsigned long from, unsigned long count);
  void (*is_dirty_writeback)(page *pg, bool *dirty, bool *writeback);
  int (*error_remove_page)(address_space *mapping, page *pg);
  int (*swap_activate)(void *sis, file *f, loff_t *span);
  void (*swap_deactivate)(file *f);
};
typedef address_space_operations address_space_ops;

// Mapping flag bits.
constexpr int AS_EIO = 0;
constexpr int AS_ENOSPC = 1;
constexpr int AS_MM_ALL_LOCKS = 2;
constexpr int AS_UNEVICTABLE = 3;
constexpr int AS_EXITING = 4;
constexpr int AS_NO_WRITEBACK_TAGS = 5;

// Each inode embeds one mapping (i_data), and i_mapping usually points at it. Page counts, tags
// and the radix tree change only under tree_lock. The shared-writable count and the i_mmap tree
// have their own guards.
struct address_space {
  inode *host;                  // the owning inode, or none
  radix_tree page_tree;         // page offset -> page or exceptional entry
  spinlock tree_lock;           // guards the tree, counts and tags; interrupts disabled
  atomic_t i_mmap_writable;     // shared writable mappings (negative: denied)
  rbtree_root i_mmap;           // the memory areas that map the file
  rwsem i_mmap_rwsem;           // guards i_mmap
  unsigned long nrpages;        // pages in the tree
  unsigned long nrexceptional;  // exceptional (shadow) entries in the tree
  unsigned long writeback_index;  // where cyclic writeback resumes
  const address_space_operations *a_ops;
  unsigned long flags;          // AS_* bits, set atomically
  spinlock private_lock;        // for the owner (buffer heads)
  gfp_t gfp_mask;               // allocation flags of the mapping's pages
  list_link private_list;       // for the owner (associated buffers)
  void *private_data;           // for the owner
};

// --- Inode operations ------------------------------------------------------------

struct inode_operations {
  // Each hook receives the directory or inode it acts on. atomic_open reports through *opened, and
  // getattr is given a path because it may need the mount as well as the dentry.
  dentry *(*lookup)(inode *dir, dentry *d, unsigned flags);
  const char *(*get_link)(dentry *d, inode *ino, delayed_call *done);
  int (*permission)(inode *ino, int mask);
  posix_acl *(*get_acl)(inode *ino, int type);
  int (*readlink)(dentry *d, char __user *buf, int len);
  int (*create)(inode *dir, dentry *d, umode_t mode, bool excl);
  int (*link)(dentry *old_dentry, inode *dir, dentry *d);
  int (*unlink)(inode *dir, dentry *d);
  int (*symlink)(inode *dir, dentry *d, const char *body);
  int (*mkdir)(inode *dir, dentry *d, umode_t mode);
  int (*rmdir)(inode *dir, dentry *d);
  int (*mknod)(inode *dir, dentry *d, umode_t mode, dev_t dev);
  int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags);
  int (*setattr)(dentry *d, iattr *attr);
  int (*getattr)(const path *p, kstat *stat, u32 request_mask, unsigned query_flags);
  ssize_t (*listxattr)(dentry *d, char *list, size_t size);
  int (*fiemap)(inode *ino, fiemap_extent_info *fieinfo, u64 start, u64 len);
  int (*update_time)(inode *ino, timespec *time, int flags);
  int (*atomic_open)(inode *dir, dentry *d, file *f, unsigned open_flag, umode_t create_mode, int *opened);
  int (*tmpfile)(inode *dir, dentry *d, umode_t mode);
  int (*set_acl)(inode *ino, posix_acl *acl, int type);
};

// Time update request bits (update_time, generic_update_time).
constexpr int S_ATIME = 0x1;
constexpr int S_MTIME = 0x2;
constexpr int S_CTIME = 0x4;
constexpr int S_VERSION = 0x8;

// --- The inode record ----------------------------------------------------------

struct inode {
  // Holds both the file type (S_IFMT field) and the permission bits, so the S_IS* tests apply to
  // it directly.
  umode_t i_mode;
  u16 i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned i_flags;
  posix_acl *i_acl;          // ACL_NOT_CACHED until read
  posix_acl *i_default_acl;
  const inode_operations *i_op;
  super_block *i_sb;
  address_space *i_mapping;  // normally &i_data
  unsigned long i_ino;
  // Change only through the link-count operations (set_nlink and friends).
  unsigned i_nlink;
  // The device number of a device inode, split by MAJOR and MINOR.
  dev_t i_rdev;
  // loff_t is 64 bits on this 32-bit machine, so a plain read can see one word from before a write
  // and one from after it. Use i_size_read and i_size_write.
  loff_t i_size;             // under i_size_seqcount
  timespec i_atime;
  timespec i_mtime;
  timespec i_ctime;
  spinlock i_lock;           // i_state, the hash link, the LRU decision, i_version
  u16 i_bytes;
  unsigned i_blkbits;
  u64 i_blocks;              // 512-byte blocks
  seqcount i_size_seqcount;
  unsigned long i_state;
  rwsem i_rwsem;
  unsigned long dirtied_when;       // jiffies
  unsigned long dirtied_time_when;  // jiffies
  hlist_link i_hash;
  list_link i_io_list;
  list_link i_lru;
  list_link i_sb_list;
  list_link i_wb_list;
  // The dentry list and the deferred-free callback share storage. Once i_rcu is queued, the inode
  // must no longer be reached through i_dentry.
  union {
    hlist_anchor i_dentry;   // the dentries that name this inode
    rcu_callback i_rcu;      // the deferred free, once the inode is being freed
  };
  u64 i_version;
  // Active references, taken by ihold, __iget and igrab and dropped by iput.
  atomic_t i_count;
  atomic_t i_dio_count;
  atomic_t i_writecount;
  const file_operations *i_fop;
  file_lock_context *i_flctx;
  // Storage for the usual page-cache mapping, which address_space_init_once prepares.
  address_space i_data;
  list_link i_devices;
  // Only one member is meaningful for a given inode, depending on its kind. Writing one member
  // overwrites the others.
  union {
    pipe_info *i_pipe;
    bdev *i_bdev;
    cdev *i_cdev;
    char *i_link;
    unsigned i_dir_seq;
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  hlist_anchor i_fsnotify_marks;
  void *i_private;
};

// --- Attribute-change request -----------------------------------------------------

constexpr unsigned ATTR_MODE = 0x1;
// Bits of iattr::ia_valid. They say which fields of the request to use, so a field whose bit is
// clear is ignored, whatever it holds.
constexpr unsigned ATTR_UID = 0x2;
constexpr unsigned ATTR_GID = 0x4;
constexpr unsigned ATTR_SIZE = 0x8;
constexpr unsigned ATTR_ATIME = 0x10;
constexpr unsigned ATTR_MTIME = 0x20;
constexpr unsigned ATTR_CTIME = 0x40;
constexpr unsigned ATTR_ATIME_SET = 0x80;
constexpr unsigned ATTR_MTIME_SET = 0x100;
constexpr unsigned ATTR_FORCE = 0x200;
constexpr unsigned ATTR_KILL_SUID = 0x800;
constexpr unsigned ATTR_KILL_SGID = 0x1000;
constexpr unsigned ATTR_FILE = 0x2000;
constexpr unsigned ATTR_KILL_PRIV = 0x4000;
constexpr unsigned ATTR_OPEN = 0x8000;
constexpr unsigned ATTR_TIMES_SET = 0x10000;
constexpr unsigned ATTR_TOUCH = 0x20000;

// The request passed to notify_change and setattr_prepare and applied with setattr_copy. ia_file
// is the open file when one is involved.
struct iattr {
  unsigned ia_valid;
  umode_t ia_mode;
  kuid_t ia_uid;
  kgid_t ia_gid;
  loff_t ia_size;
  timespec ia_atime;
  timespec ia_mtime;
  timespec ia_ctime;
  file *ia_file;
};

// --- Superblock operations -----------------------------------------------------------

struct kstatfs;

// Hooks a filesystem supplies for its superblock, from inode allocation and eviction to freezing,
// remounting and reporting in seq_files. The last two hooks serve the superblock's shrinker.
struct super_operations {
  inode *(*alloc_inode)(super_block *sb);
  void (*destroy_inode)(inode *ino);
  void (*dirty_inode)(inode *ino, int flags);
  int (*write_inode)(inode *ino, wb_control *wbc);
  int (*drop_inode)(inode *ino);
  void (*evict_inode)(inode *ino);
  void (*put_super)(super_block *sb);
  int (*sync_fs)(super_block *sb, int wait);
  int (*freeze_super)(super_block *sb);
  int (*freeze_fs)(super_block *sb);
  int (*thaw_super)(super_block *sb);
  int (*unfreeze_fs)(super_block *sb);
  int (*statfs)(dentry *d, kstatfs *buf);
  int (*remount_fs)(super_block *sb, int *flags, char *data);
  void (*umount_begin)(super_block *sb);
  int (*show_options)(seq_file *m, dentry *root);
  int (*show_devname)(seq_file *m, dentry *root);
  int (*show_path)(seq_file *m, dentry *root);
  int (*show_stats)(seq_file *m, dentry *root);
  int (*bdev_try_to_free_page)(super_block *sb, page *pg, gfp_t wait);
  long (*nr_cached_objects)(super_block *sb, shrink_control *sc);
  long (*free_cached_objects)(super_block *sb, shrink_control *sc);
};

// --- Superblock ------------------------------------------------------------------

// Freeze levels.
constexpr int SB_UNFROZEN = 0;
// Levels rise as a freeze deepens. The three levels between unfrozen and complete
// (SB_FREEZE_LEVELS = 4 - 1 = 3) match the three semaphores of sb_writers.
constexpr int SB_FREEZE_WRITE = 1;
constexpr int SB_FREEZE_PAGEFAULT = 2;
constexpr int SB_FREEZE_FS = 3;
constexpr int SB_FREEZE_COMPLETE = 4;
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

// Writers at each level take their semaphore through __sb_start_write, and freeze_super and
// thaw_super move frozen between the levels.
struct sb_writers {
  int frozen;                                  // SB_UNFROZEN .. SB_FREEZE_COMPLETE
  waitqueue_head wait_unfrozen;
  percpu_rwsem rw_sem[SB_FREEZE_LEVELS];       // "sb_writers", "sb_pagefaults", "sb_internal"
};

// Quota information: only its I/O mutex is set up here.
struct quota_info {
  mutex dqio_mutex;
};

constexpr int S_ID_LEN = 32;

// One mounted instance of a filesystem type. It is reached from super_blocks and from its type's
// fs_supers, and it holds its inodes, LRUs, shrinker and freeze state.
struct super_block {
  list_link s_list;                 // on super_blocks, under sb_lock
  dev_t s_dev;
  u8 s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;                // largest file offset
  fs_type *s_type;
  const super_operations *s_op;
  unsigned long s_flags;
  unsigned long s_iflags;
  dentry *s_root;
  rwsem s_umount;
  // Passive references keep the structure allocated. Active references in s_active keep the
  // filesystem alive.
  int s_count;                      // passive references, under sb_lock
  atomic_t s_active;                // active references
  hlist_anchor s_roots;             // disconnected roots
  list_link s_mounts;
  bdev *s_bdev;
  backing_dev_info *s_bdi;
  hlist_link s_instances;           // on the type's fs_supers; unhashed: dead or unpublished
  quota_info s_dquot;
  sb_writers s_writers;
  char s_id[S_ID_LEN];
  void *s_fs_info;
  fmode_t s_mode;
  u32 s_time_gran;                  // nanoseconds
  mutex s_vfs_rename_mutex;
  char *s_subtype;
  char *s_options;
  const dentry_operations *s_d_op;
  int cleancache_poolid;
  shrinker s_shrink;
  atomic_t s_remove_count;          // inodes with no links still in memory
  int s_readonly_remount;
  workqueue *s_dio_done_wq;
  hlist_anchor s_pins;
  user_namespace *s_user_ns;
  list_lru s_dentry_lru;
  list_lru s_inode_lru;
  rcu_callback rcu;
  work_item destroy_work;
  mutex s_sync_lock;
  spinlock s_inode_list_lock;
  list_link s_inodes;
  spinlock s_inode_wblist_lock;
  list_link s_inodes_wb;
  // Used by other parts of the core.
  const xattr_handler *const *s_xattr;
  const export_operations *s_export_op;
  unsigned long s_magic;
  int s_nr_dentry_unused;
  unsigned s_max_links;             // largest link count; 0: no limit
};

// --- Filesystem types ----------------------------------------------------------------

struct fs_type {
  // next chains every registered type from file_systems. fs_supers anchors this type's superblocks
  // through their s_instances links.
  const char *name;
  int fs_flags;
  dentry *(*mount)(fs_type *type, int flags, const char *dev_name, void *data);
  void (*kill_sb)(super_block *sb);
  module *owner;
  fs_type *next;
  hlist_anchor fs_supers;
};
typedef fs_type file_system_type;

// --- Inode cache ---------------------------------------------------------------------

extern struct kmem_cache *inode_cachep;
extern hlist_anchor *inode_hashtable;
extern unsigned i_hash_shift;
extern unsigned i_hash_mask;
extern spinlock inode_hash_lock;
extern unsigned long inodes_stat[7];
extern const address_space_operations empty_aops;

// The file-system core's start-up: the dentry and inode hash tables
// (boot memory), then the object caches and the open-file limit.
void vfs_caches_init_early();
void vfs_caches_init();
void inode_init_early();
void inode_init();
inode *alloc_inode(super_block *sb);
int inode_init_always(super_block *sb, inode *ino);
void inode_init_once(inode *ino);
void address_space_init_once(address_space *mapping);
inode *new_inode_pseudo(super_block *sb);
inode *new_inode(super_block *sb);
void inode_sb_list_add(inode *ino);
unsigned get_next_ino();
unsigned long iunique(super_block *sb, unsigned long max_reserved);
void __insert_inode_hash(inode *ino, unsigned long hashval);
// Hashes by inode number. Filesystems that need another key call __insert_inode_hash with their
// own value.
inline void insert_inode_hash(inode *ino) { __insert_inode_hash(ino, ino->i_ino); }
void __remove_inode_hash(inode *ino);
inline void remove_inode_hash(inode *ino) {
  // Skips inodes that are unhashed and those marked by inode_fake_hash, whose back points at their
  // own next. A faked inode is in no bucket, so it never reaches __remove_inode_hash.
  if (!hlist_unhashed(&ino->i_hash) && ino->i_hash.back != &ino->i_hash.next) __remove_inode_hash(ino);
}
inline bool inode_unhashed(const inode *ino) { return hlist_unhashed(&ino->i_hash); }
// Marks the inode as hashed without putting it in any bucket. Its back points into itself, and
// remove_inode_hash recognises that pattern and leaves it alone.
inline void inode_fake_hash(inode *ino) { ino->i_hash.back = &ino->i_hash.next; }

inode *ilookup(super_block *sb, unsigned long ino);
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *iget_locked(super_block *sb, unsigned long ino);
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data);
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data);
int insert_inode_locked(inode *ino);
int insert_inode_locked4(inode *ino, unsigned long hashval, int (*test)(inode *, void *), void *data);
void unlock_new_inode(inode *ino);
inode *igrab(inode *ino);
void ihold(inode *ino);
void __iget(inode *ino);
long get_nr_inodes();
long get_nr_dirty_inodes();
int proc_nr_inodes(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// --- Inode lifetime --------------------------------------------------------------

void iput(inode *ino);
int generic_delete_inode(inode *ino);
void inode_add_lru(inode *ino);
void inode_lru_list_add(inode *ino);
void inode_lru_list_del(inode *ino);
void evict(inode *ino);
void clear_inode(inode *ino);
void destroy_inode(inode *ino);
void __destroy_inode(inode *ino);
void free_inode_nonrcu(inode *ino);
void i_callback(rcu_callback *head);
long prune_icache_sb(super_block *sb, shrink_control *sc);
void evict_inodes(super_block *sb);
int invalidate_inodes(super_block *sb, bool kill_dirty);
void dispose_list(list_link *head);

// --- Attribute changes and bad inodes --------------------------------------------

int notify_change(dentry *d, iattr *attr, inode **delegated_inode);
int setattr_prepare(dentry *d, iattr *attr);
void setattr_copy(inode *ino, const iattr *attr);
int inode_newsize_ok(const inode *ino, loff_t offset);
extern const inode_operations bad_inode_ops;
// Defined by the open-file code (weak until then: no table).
extern const file_operations bad_file_ops __attribute__((weak));
void make_bad_inode(inode *ino);
bool is_bad_inode(inode *ino);
void iget_failed(inode *ino);

// --- Timestamps, privileges and small inode operations ---------------------------

timespec current_time(inode *ino);
void touch_atime(const path *p);
bool __atime_needs_update(const path *p, inode *ino, bool rcu);
int file_update_time(file *f);
int generic_update_time(inode *ino, timespec *time, int flags);
int should_remove_suid(dentry *d);
int dentry_needs_remove_privs(dentry *d);
int file_remove_privs(file *f);
void inode_init_owner(inode *ino, const inode *dir, umode_t mode);
bool inode_owner_or_capable(const inode *ino);
void inc_nlink(inode *ino);
void drop_nlink(inode *ino);
void clear_nlink(inode *ino);
void set_nlink(inode *ino, unsigned nlink);
void inode_set_flags(inode *ino, unsigned flags, unsigned mask);
int inode_needs_sync(inode *ino);
void inode_nohighmem(inode *ino);
unsigned long bmap(inode *ino, unsigned long block);
void init_special_inode(inode *ino, umode_t mode, dev_t rdev);
void lock_two_nondirectories(inode *a, inode *b);
void unlock_two_nondirectories(inode *a, inode *b);
void inode_dio_wait(inode *ino);

// The exclusive and shared forms use the two sides of one rwsem. Each lock must be released by the
// unlock of the same kind.
inline void inode_lock(inode *ino) { down_write(&ino->i_rwsem); }
inline void inode_unlock(inode *ino) { up_write(&ino->i_rwsem); }
inline void inode_lock_shared(inode *ino) { down_read(&ino->i_rwsem); }
inline void inode_unlock_shared(inode *ino) { up_read(&ino->i_rwsem); }
inline bool IS_IMMUTABLE(const inode *ino) { return ino->i_flags & S_IMMUTABLE; }
inline bool IS_APPEND(const inode *ino) { return ino->i_flags & S_APPEND; }
// Tests the superblock's SB_RDONLY, so it reflects the whole filesystem instance, not one mount of
// it.
inline bool IS_RDONLY(const inode *ino) { return ino->i_sb->s_flags & SB_RDONLY; }

// Reads i_size consistently on this 32-bit multiprocessor.
loff_t i_size_read(const inode *ino);
// Writes the size so that i_size_read sees both words from the same write.
void i_size_write(inode *ino, loff_t size);

// --- Filesystem-type registry -----------------------------------------------------

extern fs_type *file_systems;
extern rwlock file_systems_lock;
// Changes the singly linked list from file_systems under file_systems_lock.
int register_filesystem(fs_type *type);
int unregister_filesystem(fs_type *type);
fs_type *get_fs_type(const char *name);
void get_filesystem(fs_type *type);
void put_filesystem(fs_type *type);
int get_filesystem_list(char *buf);
// The text of /proc/filesystems: "%s\t%s\n" lines in registration order.
int filesystems_proc_show(seq_file *m, void *v);
extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// --- Superblocks -------------------------------------------------------------------

extern list_link super_blocks;
// Guards super_blocks and each superblock's s_count.
extern spinlock sb_lock;
extern int sysctl_vfs_cache_pressure;
extern struct ida unnamed_dev_ida;
extern spinlock unnamed_dev_lock;
extern int unnamed_dev_start;

// test is tried on the type's existing superblocks to reuse a match. set initialises a new one
// when none matches. sget is the form without the user-namespace argument.
super_block *sget_userns(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                         int flags, user_namespace *user_ns, void *data);
super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *), int flags,
                  void *data);
int set_anon_super(super_block *s, void *data);
int ns_test_super(super_block *sb, void *data);
int ns_set_super(super_block *sb, void *data);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
dentry *mount_nodev(fs_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int));
dentry *mount_single(fs_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int));
dentry *mount_ns(fs_type *type, int flags, void *data, void *ns, user_namespace *user_ns,
                 int (*fill_super)(super_block *, void *, int));
dentry *mount_fs(fs_type *type, int flags, const char *name, void *data);
void deactivate_locked_super(super_block *s);
void deactivate_super(super_block *s);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
void put_super(super_block *sb);
int grab_super(super_block *s);
bool trylock_super(super_block *sb);
void iterate_supers(void (*f)(super_block *, void *), void *arg);
void iterate_supers_type(fs_type *type, void (*f)(super_block *, void *), void *arg);
super_block *user_get_super(dev_t dev);
super_block *get_super(bdev *b);
super_block *get_active_super(bdev *b);
super_block *get_super_thawed(bdev *b);
super_block *get_super_exclusive_thawed(bdev *b);
void drop_super(super_block *sb);
void drop_super_exclusive(super_block *sb);
int do_remount_sb(super_block *sb, int flags, void *data, int force);
void emergency_remount();
int freeze_super(super_block *sb);
int thaw_super(super_block *sb);
int __sb_start_write(super_block *sb, int level, bool wait);
void __sb_end_write(super_block *sb, int level);
// Waits while the filesystem is frozen at the write level. The trylock form returns at once with
// its result instead. Each successful start needs an sb_end_write at the same level.
inline void sb_start_write(super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
inline int sb_start_write_trylock(super_block *sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
inline void sb_end_write(super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
unsigned long super_cache_count(shrinker *s, shrink_control *sc);
unsigned long super_cache_scan(shrinker *s, shrink_control *sc);

// Execution and the deny-write mappings keep writers away from a file:
// 0 or -ETXTBSY when it is open for writing; the second call undoes it.
int deny_write_access(file *f);
void allow_write_access(file *f);

}  // namespace varnu
