// epoll: sets of watched files, waited on for readiness all at once.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct sigset_t;

// epoll_ctl operations.
constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;

// epoll flags in the events word.
constexpr unsigned EPOLLEXCLUSIVE = 0x10000000;
constexpr unsigned EPOLLWAKEUP = 0x20000000;
constexpr unsigned EPOLLONESHOT = 0x40000000;
constexpr unsigned EPOLLET = 0x80000000;
constexpr unsigned EPOLL_CLOEXEC = 0x80000;

// The user's record: 16 bytes, the data word at byte 8 (bytes 4 to 7 are
// a gap that is neither read nor written back).
struct epoll_event {
  u32 events;
  u32 __gap;
  u64 data;
};
static_assert(sizeof(epoll_event) == 16);

// The per-user limit on watched items ("max_user_watches").
extern long max_user_watches;

// A file with epoll items is going away: remove it from every set.
void eventpoll_release_file(file *f);
bool is_file_epoll(const file *f);

// Start-up: the item caches and the default limit.
int eventpoll_init();
// Host tests: forget the caches.
void eventpoll_reset_for_test();

extern "C" {
long sys_epoll_create1(int flags);
long SyS_epoll_create1(int flags);
long sys_epoll_create(int size);
long sys_epoll_ctl(int epfd, int op, int fd, epoll_event __user *event);
long SyS_epoll_ctl(int epfd, int op, int fd, epoll_event __user *event);
long sys_epoll_wait(int epfd, epoll_event __user *events, int maxevents, int timeout);
long SyS_epoll_wait(int epfd, epoll_event __user *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, epoll_event __user *events, int maxevents, int timeout, const sigset_t __user *sigmask,
                     size_t sigsetsize);
long SyS_epoll_pwait(int epfd, epoll_event __user *events, int maxevents, int timeout,
                     const sigset_t __user *sigmask, size_t sigsetsize);
}

}  // namespace varnu
