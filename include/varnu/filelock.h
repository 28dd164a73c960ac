// Advisory file locks: POSIX record locks (owned by a descriptor table),
// open-file-description record locks and whole-file flock locks (owned by
// an open file), and leases.  All share one record, `file_lock`, kept in a
// per-inode `file_lock_context`.
#pragma once

#include <varnu/compiler.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/list.h>
#include <varnu/read_write.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct fasync_struct;
struct files_struct;
struct seq_file;
struct pid;

// Lock types.
constexpr unsigned char F_RDLCK = 0;
constexpr unsigned char F_WRLCK = 1;
constexpr unsigned char F_UNLCK = 2;

// Whole-file mandatory share-mode bits of flock requests.
constexpr unsigned char LOCK_MAND = 0x20;
constexpr unsigned char LOCK_READ = 0x40;
constexpr unsigned char LOCK_WRITE = 0x80;

// flock operations.
constexpr unsigned LOCK_SH = 1;
constexpr unsigned LOCK_EX = 2;
constexpr unsigned LOCK_NB = 4;
constexpr unsigned LOCK_UN = 8;
constexpr unsigned LOCK_RW = 0xc0;

// fl_flags.
constexpr unsigned FL_POSIX = 0x1;
constexpr unsigned FL_FLOCK = 0x2;
constexpr unsigned FL_DELEG = 0x4;
constexpr unsigned FL_ACCESS = 0x8;
constexpr unsigned FL_EXISTS = 0x10;
constexpr unsigned FL_LEASE = 0x20;
constexpr unsigned FL_CLOSE = 0x40;
constexpr unsigned FL_SLEEP = 0x80;
constexpr unsigned FL_DOWNGRADE_PENDING = 0x100;
constexpr unsigned FL_UNLOCK_PENDING = 0x200;
constexpr unsigned FL_OFDLCK = 0x400;
constexpr unsigned FL_LAYOUT = 0x800;

constexpr unsigned F_CANCELLK = 1029;

// Probe kinds of lease breaking.
constexpr unsigned LEASE_BREAK_LEASE = FL_LEASE;
constexpr unsigned LEASE_BREAK_DELEG = FL_DELEG;
constexpr unsigned LEASE_BREAK_LAYOUT = FL_LAYOUT;

struct file_lock;

// Operations of a file system that keeps private data in its locks.
struct file_lock_ops {
  void (*fl_copy_lock)(file_lock *dst, file_lock *src);
  void (*fl_release_private)(file_lock *fl);
};

// Operations of a lock manager (and of leases).
struct lock_manager_ops {
  int (*lm_compare_owner)(file_lock *a, file_lock *b);
  unsigned long (*lm_owner_key)(file_lock *fl);
  void *(*lm_get_owner)(void *owner);
  void (*lm_put_owner)(void *owner);
  void (*lm_notify)(file_lock *fl);
  int (*lm_grant)(file_lock *fl, int result);
  bool (*lm_break)(file_lock *fl);
  int (*lm_change)(file_lock *fl, int type, list_link *dispose);
  void (*lm_setup)(file_lock *fl, void **priv);
};

struct file_lock {
  file_lock *fl_blocker;     // for a waiting request, the lock it waits for
  list_link fl_list;         // in one list of the inode's context
  hlist_link fl_link;        // per-CPU list of applied locks, or blocked_hash
  list_link fl_block;        // a lock's waiters / a waiter's place among them
  void *fl_owner;
  u32 fl_flags;
  unsigned char fl_type;
  u32 fl_pid;
  int fl_link_cpu;           // the CPU whose list holds fl_link
  struct pid *fl_nspid;      // the creator, while the lock is applied
  waitqueue_head fl_wait;
  file *fl_file;
  loff_t fl_start;
  loff_t fl_end;
  fasync_struct *fl_fasync;  // lease break notification
  unsigned long fl_break_time;
  unsigned long fl_downgrade_time;
  const file_lock_ops *fl_ops;
  const lock_manager_ops *fl_lmops;
  unsigned long fl_u[4];     // file-system or lock-manager private data
};

struct file_lock_context {
  spinlock flc_lock;
  list_link flc_flock;
  list_link flc_posix;
  list_link flc_lease;
};
using file_lock_ctx = file_lock_context;

// User records (o32 layouts).
struct flock_user {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_sysid;
  s32 l_pid;
  s32 pad[4];
};
ASSERT_SIZE(flock_user, 36);

struct flock64_user {
  s16 l_type;
  s16 l_whence;
  s32 pad0;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
  s32 pad1;
};
ASSERT_SIZE(flock64_user, 32);

// Settings (/proc/sys/fs/leases-enable, lease-break-time).
extern int leases_enable;
extern int lease_break_time;

// Records.
file_lock *locks_alloc_lock();
void locks_free_lock(file_lock *fl);
void locks_init_lock(file_lock *fl);
void locks_copy_lock(file_lock *n, file_lock *fl);
void locks_copy_conflock(file_lock *n, file_lock *fl);
void locks_release_private(file_lock *fl);
void locks_delete_block(file_lock *waiter);
void locks_insert_block(file_lock *blocker, file_lock *waiter);
void locks_dispose_list(list_link *dispose);
void locks_free_lock_context(inode *ino);
file_lock_context *locks_get_lock_context(inode *ino, int type);

// Record locks.
int fcntl_getlk(file *filp, unsigned int cmd, void __user *l);
int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, void __user *l);
int fcntl_getlk64(file *filp, unsigned int cmd, void __user *l);
int fcntl_setlk64(unsigned int fd, file *filp, unsigned int cmd, void __user *l);
int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf);
int vfs_test_lock(file *filp, file_lock *fl);
int vfs_cancel_lock(file *filp, file_lock *fl);
int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock);
void posix_test_lock(file *filp, file_lock *fl);
int locks_lock_inode_wait(inode *ino, file_lock *fl);
int posix_unblock_lock(file_lock *waiter);
int locks_mandatory_area(inode *ino, file *filp, loff_t start, loff_t end, unsigned char type);
int locks_mandatory_locked(file *filp);
void locks_remove_posix(file *filp, void *owner);
void locks_remove_file(file *filp);

// Leases.
int fcntl_setlease(unsigned int fd, file *filp, long arg);
int fcntl_getlease(file *filp);
int vfs_setlease(file *filp, long arg, file_lock **lease, void **priv);
int generic_setlease(file *filp, long arg, file_lock **flp, void **priv);
int __break_lease(inode *ino, unsigned mode, unsigned type);
void lease_get_mtime(inode *ino, timespec *time);
int lease_modify(file_lock *fl, int arg, list_link *dispose);

// Reporting.
void show_fd_locks(seq_file *f, file *filp, files_struct *files);
extern const file_operations proc_locks_operations;

int filelock_init();
// Tests: forget the caches and the semaphore (no lock may be left).
void filelock_reset_for_test();
int proc_locks_init();

extern "C" {
long sys_flock(unsigned int fd, unsigned int cmd);
}

}  // namespace varnu
