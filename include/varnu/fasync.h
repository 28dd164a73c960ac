// The owners of open files for asynchronous-I/O signals and the
// asynchronous-notification lists that drivers signal through; the fcntl
// system calls.
#pragma once

#include <varnu/compiler.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// The owner record's kind for "this thread only".
constexpr pid_type PIDTYPE_THREAD = static_cast<pid_type>(3);

// Reasons of asynchronous-I/O signals (codes of the poll class).
constexpr int POLL_IN = __SI_CODE(__SI_POLL, 1);
constexpr int POLL_OUT = __SI_CODE(__SI_POLL, 2);
constexpr int POLL_MSG = __SI_CODE(__SI_POLL, 3);
constexpr int POLL_ERR = __SI_CODE(__SI_POLL, 4);
constexpr int POLL_PRI = __SI_CODE(__SI_POLL, 5);
constexpr int POLL_HUP = __SI_CODE(__SI_POLL, 6);

constexpr int FASYNC_MAGIC = 0x4601;
struct fasync_struct {
  spinlock fa_lock;
  int magic;
  int fa_fd;
  fasync_struct *fa_next;
  file *fa_file;  // NULL once removed
  rcu_callback fa_rcu;
};

int f_setown(file *filp, unsigned long arg, int force);
void __f_setown(file *filp, struct pid *pid, pid_type type, int force);
void f_delown(file *filp);
int f_getown(file *filp);
void send_sigio(fown_struct *fown, int fd, int band);
int send_sigurg(fown_struct *fown);
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp);
fasync_struct *fasync_insert_entry(int fd, file *filp, fasync_struct **fapp, fasync_struct *newp);
int fasync_remove_entry(file *filp, fasync_struct **fapp);
fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *newp);
void kill_fasync(fasync_struct **fp, int sig, int band);

int fcntl_init();
void fcntl_reset_for_test();

extern "C" {
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
}

}  // namespace varnu
