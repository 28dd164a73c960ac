/* The freestanding runtime of the user test programs: system-call stubs
 * and a few output helpers.  No C library. */
#pragma once

typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;
typedef unsigned long size_t;

long sys_write(int fd, const void* buf, size_t len);
void sys_exit(int status) __attribute__((noreturn));
void sys_exit_group(int status) __attribute__((noreturn));
long sys_brk(unsigned long addr);
/* memory.c prints this call's return value as a signed decimal. */
long sys_unknown(void);
/* Served by the kernel only. */
long sys_getpid(void);
long sys_reboot(u32 magic1, u32 magic2, u32 cmd, void* arg);
long sys_newuname(void* buf);
/* The last argument is the size of the kernel's signal set in bytes; the unaligned test passes 16. */
long sys_rt_sigaction(int sig, const void* act, void* oact, size_t sigsetsize);
long sys_fork(void);
long sys_read(int fd, void* buf, size_t len);
long sys_open(const char* path, int flags, int mode);
long sys_close(int fd);
long sys_execve(const char* path, char* const* argv, char* const* envp);
long sys_mount(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_syslog(int type, char* buf, int len);
long sys_wait4(int pid, int* status, int options, void* rusage);
long sys_poll(void* fds, unsigned nfds, int timeout_ms);
long sys_pipe2(int* fds, int flags);
long sys_mkdir(const char* path, int mode);
long sys_setitimer(int which, const void* value, void* old);
long sys_getppid(void);
/* o32: the offset is in bytes; the fifth and sixth arguments travel on
 * the caller's stack. */
long sys_mmap(void* addr, size_t len, int prot, int flags, int fd, long offset);
long sys_munmap(void* addr, size_t len);
long sys_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
long sys_ioctl(int fd, unsigned cmd, unsigned long arg);
long sys_fcntl(int fd, unsigned cmd, unsigned long arg);
long sys_readlink(const char* path, char* buf, size_t size);
long sys_lseek(int fd, long offset, int whence);
/* The unaligned test passes MIPS_FIXADE with 0 or 1 to turn the thread's fix flag off or on. */
long sys_sysmips(long cmd, long arg1, long arg2);
/* RDHWR $29 later returns the address passed here. */
long sys_set_thread_area(unsigned long addr);
long sys_mprotect(unsigned long addr, size_t len, int prot);
long sys_mremap(unsigned long addr, size_t old_len, size_t new_len, int flags, unsigned long new_addr);
long sys_mincore(unsigned long addr, size_t len, unsigned char* vec);
long sys_getdents64(int fd, void* buf, unsigned count);
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
long sys_kill(int pid, int sig);
long sys_rt_sigprocmask(int how, const void* set, void* oset, size_t sigsetsize);
long sys_eventfd2(unsigned count, int flags);
long sys_signalfd4(int fd, const void* mask, size_t sizemask, int flags);
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int fd, int flags, const void* value, void* old);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, void* event);
long sys_epoll_wait(int epfd, void* events, int maxevents, int timeout_ms);
long sys_flock(int fd, unsigned operation);

size_t rt_strlen(const char* s);
void rt_puts(const char* s);        /* no newline added */
void rt_puthex(u32 v);              /* 8 digits */
void rt_putdec(s32 v);
/* Output from rt_puts, rt_puthex and rt_putdec stays buffered until this call or until 4096 bytes
   fill the buffer, so programs call it before exiting. */
void rt_flush(void);
/* These three are defined in rt.c with the standard meanings, because no C library is linked. */
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);

/* xorshift32 */
static inline u32 rt_rand(u32* state) {
  u32 x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *state = x;
}
