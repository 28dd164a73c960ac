// Signal descriptors: the reader's pending signals, read as fixed 128-byte
// records instead of through handlers.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct sighand_table;
struct seq_file;
struct sigset_t;

// Creation flags.
constexpr unsigned SFD_NONBLOCK = 0x80;
constexpr unsigned SFD_CLOEXEC = 0x80000;

// Poll key: the wait queue is being freed, waiters must unhook themselves.
constexpr unsigned POLLFREE = 0x4000;

// The record a read returns, per signal.
struct signalfd_siginfo {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  u64 ssi_ptr;
  u64 ssi_utime;
  u64 ssi_stime;
  u64 ssi_addr;
  u16 ssi_addr_lsb;
  u8 __pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);

// A handler table is being freed: wake whoever still waits on its queue.
void signalfd_cleanup(sighand_table *sighand);

// Prints a 128-signal set as 32 hex digits, highest signal first, after
// the header (the /proc status lines share it).
void render_sigset_t(seq_file *m, const char *header, sigset_t *set);

extern "C" {
long sys_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags);
long SyS_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask);
long SyS_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask);
}

}  // namespace varnu
