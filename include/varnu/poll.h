// Readiness polling: the table a file's poll operation registers its wait
// queues with, the event bits, the state of one select or poll call, the
// timeout helpers shared with epoll and recvmmsg, and the system calls.
#pragma once

#include <varnu/ktime.h>
#include <varnu/types.h>
#include <varnu/wait.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct task_struct;
struct restart_block;

// Event bits.  The normal-write bit is POLLOUT on this processor.
constexpr unsigned POLLIN = 0x0001;
constexpr unsigned POLLPRI = 0x0002;
constexpr unsigned POLLOUT = 0x0004;
constexpr unsigned POLLERR = 0x0008;
constexpr unsigned POLLHUP = 0x0010;
constexpr unsigned POLLNVAL = 0x0020;
constexpr unsigned POLLRDNORM = 0x0040;
constexpr unsigned POLLRDBAND = 0x0080;
constexpr unsigned POLLWRNORM = POLLOUT;
constexpr unsigned POLLWRBAND = 0x0100;
constexpr unsigned POLL_BUSY_LOOP = 0x8000;

// What select counts as readable, writable and exceptional, and the mask
// of a file without a poll operation.
constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;  // 0xd9
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;          // 0x10c
constexpr unsigned POLLEX_SET = POLLPRI;                                               // 0x2
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;      // 0x45

// Handed to every poll operation: the queueing callback (NULL once no
// more registrations are wanted) and the events of interest.
struct poll_table_struct {
  void (*_qproc)(file *f, waitqueue_head *wq, poll_table_struct *p);
  unsigned long _key;
};
typedef poll_table_struct poll_table;
typedef poll_table_struct poll_wait_table;

// A poll operation registers the wait queue its events are signalled on.
inline void poll_wait(file *f, waitqueue_head *wq, poll_table *p) {
  if (p && p->_qproc && wq) p->_qproc(f, wq, p);
}

// One registration: the file (referenced), the key at registration, the
// wait entry and the queue it is on.
struct poll_wait_entry {
  file *filp;
  unsigned long key;
  wait_entry wait;
  waitqueue_head *wait_address;
};

// A page of further registrations, newest page first.
struct poll_entry_page {
  poll_entry_page *next;
  poll_wait_entry *entry;  // the next free one
  poll_wait_entry entries[];
};

constexpr int N_INLINE_POLL_ENTRIES = 18;

// The state of one select or poll call (on the caller's stack).
struct poll_wait_queues {
  poll_table pt;
  poll_entry_page *table;
  task_struct *polling_task;
  int triggered;
  int error;
  int inline_index;
  poll_wait_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

void poll_initwait(poll_wait_queues *pwq);
void poll_freewait(poll_wait_queues *pwq);
int poll_schedule_timeout(poll_wait_queues *pwq, int state, ktime *expires, u64 slack);

// The user's poll record.
struct pollfd {
  int fd;
  short events;
  short revents;
};
static_assert(sizeof(pollfd) == 8);

int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec);
u64 select_estimate_accuracy(timespec64 *tv);
int poll_select_copy_remaining(timespec64 *end_time, void __user *p, int timeval, int ret);
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                    timespec64 *end_time);
int do_sys_poll(pollfd __user *ufds, unsigned int nfds, timespec64 *end_time);
long do_restart_poll(restart_block *restart);

// The network's busy-poll setting (microseconds; 0: off).
extern unsigned int sysctl_net_busy_poll;

extern "C" {
long sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                timeval __user *tvp);
long SyS_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                timeval __user *tvp);
long sys_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                  timespec __user *tsp, void __user *sig);
long SyS_pselect6(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
                  timespec __user *tsp, void __user *sig);
long sys_poll(pollfd __user *ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(pollfd __user *ufds, unsigned int nfds, timespec __user *tsp, const void __user *sigmask,
               size_t sigsetsize);
long SyS_ppoll(pollfd __user *ufds, unsigned int nfds, timespec __user *tsp, const void __user *sigmask,
               size_t sigsetsize);
}

}  // namespace varnu
