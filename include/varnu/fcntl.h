// fcntl and the owners of open files for asynchronous-I/O signals: the
// command dispatcher, the owner record's operations, and the
// asynchronous-notification lists that drivers signal through.
#pragma once

#include <varnu/compiler.h>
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

// Commands (o32 numbering).
constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_SETLK = 6;
constexpr unsigned F_SETLKW = 7;
constexpr unsigned F_SETSIG = 10;
constexpr unsigned F_GETSIG = 11;
constexpr unsigned F_GETLK = 14;
constexpr unsigned F_SETOWN_EX = 15;
constexpr unsigned F_GETOWN_EX = 16;
constexpr unsigned F_GETOWN = 23;
constexpr unsigned F_SETOWN = 24;
constexpr unsigned F_GETLK64 = 33;
constexpr unsigned F_SETLK64 = 34;
constexpr unsigned F_SETLKW64 = 35;
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned F_SETLEASE = 1024;
constexpr unsigned F_GETLEASE = 1025;
constexpr unsigned F_NOTIFY = 1026;
constexpr unsigned F_DUPFD_CLOEXEC = 1030;
constexpr unsigned F_SETPIPE_SZ = 1031;
constexpr unsigned F_GETPIPE_SZ = 1032;
constexpr unsigned F_ADD_SEALS = 1033;
constexpr unsigned F_GET_SEALS = 1034;

constexpr unsigned FD_CLOEXEC = 1;

// Status flags fcntl looks at; F_SETFL changes only SETFL_MASK.
constexpr unsigned O_NONBLOCK = 0x80;
constexpr unsigned O_NOATIME = 0x40000;
constexpr unsigned SETFL_MASK = 0x8 | 0x80 | 0x8000 | 0x40000;  // append, non-blocking, direct, no atime

// Owner kinds of the extended owner record.
constexpr int F_OWNER_TID = 0;
constexpr int F_OWNER_PID = 1;
constexpr int F_OWNER_PGRP = 2;
struct f_owner_ex {
  int type;
  s32 pid;
};
ASSERT_SIZE(f_owner_ex, 8);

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
