// eventfd: a 64-bit counter behind a descriptor.  User space reads and
// writes it; kernel subsystems signal it to wake user space.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct wait_entry;
struct eventfd_ctx;

// Creation flags.
constexpr unsigned EFD_SEMAPHORE = 0x1;
constexpr unsigned EFD_NONBLOCK = 0x80;
constexpr unsigned EFD_CLOEXEC = 0x80000;
constexpr unsigned EFD_SHARED_FCNTL_FLAGS = EFD_CLOEXEC | EFD_NONBLOCK;
constexpr unsigned EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

// Adds n (saturating at all ones); the amount added.  Any context.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *f);
file *eventfd_fget(int fd);
eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);
ssize_t eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt);
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt);
file *eventfd_file_create(unsigned int count, int flags);

extern "C" {
long sys_eventfd2(unsigned int count, int flags);
long SyS_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
}

}  // namespace varnu
