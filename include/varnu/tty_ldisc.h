// Line disciplines: the numbered registry of discipline classes, a
// terminal's instance of one, and the reader/writer semaphore (ldsem) that
// lets a terminal's readers and writers hold its discipline while a change
// waits for them with a timeout.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct tty_struct;
struct file;
struct module;
struct termios;
struct poll_table_struct;
struct seq_file;
struct file_operations;
struct inode;

// The line-discipline semaphore.  The low 16 bits of the count are the
// active holders; every waiting task adds the wait bias once; a writer's
// bias is negative, so a count with a writer held or waiting is negative.
struct ld_semaphore {
  atomic_t count;
  spinlock wait_lock;
  unsigned int wait_readers;
  list_link read_wait;
  list_link write_wait;
};

constexpr int LDSEM_ACTIVE_MASK = 0xffff;
constexpr int LDSEM_UNLOCKED = 0;
constexpr int LDSEM_ACTIVE_BIAS = 1;
constexpr int LDSEM_WAIT_BIAS = -0x10000;
constexpr int LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr int LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

// Timeouts in ticks; this one waits for ever.
constexpr long LDSEM_NO_TIMEOUT = 0x7fffffff;

void __init_ldsem(ld_semaphore *sem, const char *name, void *key);
inline void init_ldsem(ld_semaphore *sem) { __init_ldsem(sem, "ldsem", nullptr); }
// 1 when the lock is held, 0 when the timeout expired.
int ldsem_down_read(ld_semaphore *sem, long timeout);
int ldsem_down_write(ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(ld_semaphore *sem);
int ldsem_down_write_trylock(ld_semaphore *sem);
void ldsem_up_read(ld_semaphore *sem);
void ldsem_up_write(ld_semaphore *sem);

constexpr int TTY_LDISC_MAGIC = 0x5403;
constexpr int NR_LDISCS = 30;
constexpr int N_TTY = 0;

// A discipline class.
struct line_discipline_ops {
  int magic;
  const char *name;
  int num;
  int flags;
  int (*open)(tty_struct *tty);
  void (*close)(tty_struct *tty);
  void (*flush_buffer)(tty_struct *tty);
  ssize_t (*read)(tty_struct *tty, file *f, unsigned char __user *buf, size_t nr);
  ssize_t (*write)(tty_struct *tty, file *f, const unsigned char *buf, size_t nr);
  int (*ioctl)(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg);
  void (*set_termios)(tty_struct *tty, termios *old);
  unsigned int (*poll)(tty_struct *tty, file *f, poll_table_struct *wait);
  int (*hangup)(tty_struct *tty);
  void (*receive_buf)(tty_struct *tty, const unsigned char *cp, char *fp, int count);
  void (*write_wakeup)(tty_struct *tty);
  void (*dcd_change)(tty_struct *tty, unsigned int status);
  int (*receive_buf2)(tty_struct *tty, const unsigned char *cp, char *fp, int count);
  module *owner;
  int refcount;
};

// A terminal's instance of a discipline class.
struct tty_ldisc {
  line_discipline_ops *ops;
  tty_struct *tty;
};

int tty_register_ldisc(int disc, line_discipline_ops *new_ldisc);
int tty_unregister_ldisc(int disc);

tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
int tty_ldisc_lock(tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct *tty);
void tty_ldisc_flush(tty_struct *tty);
int tty_set_ldisc(tty_struct *tty, int disc);
int tty_ldisc_reinit(tty_struct *tty, int disc);
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_release(tty_struct *tty);
int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);

// /proc/tty/ldiscs.
int proc_tty_ldiscs_open(inode *ino, file *f);
extern const file_operations tty_ldiscs_proc_fops;

}  // namespace varnu
