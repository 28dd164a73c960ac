// The environment of the pipe and select/poll tests: the page allocator
// over a booted memory picture, the scheduler with
// workqueues on two simulated CPUs, the file-system caches and mount
// tables with ramfs and pipefs mounted, a user-memory model, and "user
// threads" of one process (shared descriptor table and signal records)
// that call the system calls as a program would.  Header-only test code.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mm/mm_machine.h"
#include "fs/mount_env.h"
#include "host/user_memory.h"

#include <mips/thread_info.h>
#include <varnu/fasync.h>
#include <varnu/fdtable.h>
#include <varnu/namei.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/task_work.h>

namespace varnu::test {

constexpr u32 UA = 0x10000;  // user memory: 128 pages from here
constexpr u32 UPAGES = 128;

template <typename T = char>
T __user *uptr(u32 a) {
  return reinterpret_cast<T __user *>(static_cast<uintptr_t>(a));
}

class pipe_env {
 public:
  explicit pipe_env(u32 seed = 1, bool two_cpus = true)
      : mem(12, {{0, 16u << 20}}), m(seed), w(m, {.sched = {.two_cpus = two_cpus, .tick = true, .stoppers = false}}) {
    fs.sb.s_flags &= ~SB_ACTIVE;
    mnt_init_for_test(mtable, 4, mptable, 4);
    EXPECT_EQ(register_filesystem(&ramfs_fs_type), 0);
    files_init();
    if (!files_cachep) {
      files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), alignof(files_struct), 0, nullptr);
      own_cache_ = true;
    }
    int err = 0;
    files = dup_fd(&init_files, &err);
    EXPECT_NE(files, nullptr) << err;
    // SIGPIPE has a handler: it stays queued for the test to see.
    fs.sh.action[SIGPIPE - 1].handler = reinterpret_cast<void (*)(int)>(0x400000);
    us.map(UA, UPAGES * 4096);
    us.activate();
    if (two_cpus) {
      ktask *k = w.h.spawn("activate", [this] { us.activate(); }, 1);
      EXPECT_TRUE(w.h.run_until([k] { return k->finished; }, host::now() + 10 * MS));
    }
    EXPECT_TRUE(w.in_task([] { ASSERT_EQ(init_pipe_fs(), 0); }));
    saved_max_size_ = pipe_max_size;
  }

  ~pipe_env() {
    pipe_max_size = saved_max_size_;
    pipe_user_pages_soft = 16384;
    pipe_user_pages_hard = 0;
    EXPECT_TRUE(w.in_task([this] {
      fs.task.files = files;
      exit_files(&fs.task);
      flush_delayed_fput();
      pipe_fs_reset_for_test();
    }));
    w.h.run_for(10 * MS);
    EXPECT_EQ(atomic_read(&root_user.pipe_bufs), 0) << "pipe pages left charged";
    EXPECT_EQ(atomic_read(&user_cred.user->pipe_bufs), 0);
    EXPECT_EQ(unregister_filesystem(&ramfs_fs_type), 0);
    host::rcu_grace_period();
    w.h.run_for(10 * MS);
    EXPECT_TRUE(list_empty(&super_blocks)) << "a superblock outlived its mounts";
    mnt_reset_for_test();
    ida_destroy(&unnamed_dev_ida);
    unnamed_dev_start = 1;
    host::rcu_grace_period();
    files_reset_for_test();
    if (own_cache_) {
      kmem_cache_destroy(files_cachep);
      files_cachep = nullptr;
    }
  }

  // A user thread of the process: shares its descriptors and signal
  // records, runs with root's credentials unless `cred` is given.
  ktask *user(const char *name, std::function<void()> fn, int cpu = -1, const cred *c = nullptr) {
    return w.h.spawn(
        name,
        [this, fn, c] {
          task_struct *t = current;
          t->flags &= ~PF_KTHREAD;  // closes run as task work, as in a process
          t->files = files;
          t->signal = &fs.sig;
          t->sighand = &fs.sh;
          init_sigpending(&t->pending);
          list_init(&t->thread_group);
          t->group_leader = t;
          if (c) t->cred = t->real_cred = c;
          unsigned long saved = current_thread_info()->access_limit;
          current_thread_info()->access_limit = USER_ACCESS_LIMIT;
          fn();
          task_work_run();
          flush_sigqueue(&t->pending);
          clear_tsk_thread_flag(t, TIF_SIGPENDING);
          current_thread_info()->access_limit = saved;
          t->cred = t->real_cred = &init_cred;
          t->files = nullptr;
          t->signal = nullptr;
          t->sighand = nullptr;
          t->group_leader = nullptr;
        },
        cpu);
  }
  // Runs fn as a user thread to its end.
  void call(std::function<void()> fn, const cred *c = nullptr, u64 limit_ms = 2000) {
    ktask *k = user("caller", std::move(fn), -1, c);
    ASSERT_TRUE(w.h.run_until([k] { return k->finished; }, host::now() + limit_ms * MS));
  }
  static bool asleep(ktask *k) { return READ_ONCE(k->t.state) == TASK_INTERRUPTIBLE && !k->t.queued; }
  bool settle(ktask *k, u64 ms = 100) {
    return w.h.run_until([k] { return asleep(k) || k->finished; }, host::now() + ms * MS) && !k->finished;
  }

  // Calls from a user thread.
  static int close(int fd) {
    int r = static_cast<int>(sys_close(static_cast<unsigned>(fd)));
    task_work_run();
    return r;
  }
  // pipe2 into user memory at `at`; the two descriptors.
  std::pair<int, int> pipe(int flags = 0, u32 at = UA) {
    long r = sys_pipe2(uptr<int>(at), flags);
    EXPECT_EQ(r, 0);
    int fd[2] = {-1, -1};
    us.peek(at, fd, sizeof(fd));
    return {fd[0], fd[1]};
  }
  long write(int fd, const std::string &s, u32 at = UA + 0x10000) {
    us.poke(at, s.data(), s.size());
    return sys_write(static_cast<unsigned>(fd), uptr(at), s.size());
  }
  long read(int fd, std::string *out, size_t n, u32 at = UA + 0x10000) {
    long r = sys_read(static_cast<unsigned>(fd), uptr(at), n);
    if (r > 0 && out) {
      out->resize(static_cast<size_t>(r));
      us.peek(at, out->data(), static_cast<size_t>(r));
    }
    return r;
  }
  file *file_of(int fd) { return fcheck_files(files, static_cast<unsigned>(fd)); }
  pipe_info *pipe_of(int fd) { return get_pipe_info(file_of(fd)); }

  // An unprivileged user (no capabilities; root's per-user record).
  const cred *unprivileged() {
    user_cred = init_cred;
    user_cred.uid = user_cred.euid = user_cred.fsuid = KUIDT_INIT(1000);
    user_cred.cap_effective = user_cred.cap_permitted = __cap_empty_set;
    return &user_cred;
  }

  mmtest::memory mem;  // the page allocator (pipe buffers are pages)
  host::machine m;
  wq_harness w;
  fs_env fs{false};
  hlist_anchor mtable[16]{};
  hlist_anchor mptable[16]{};
  host::user_space us;
  files_struct *files = nullptr;
  cred user_cred = init_cred;

 private:
  bool own_cache_ = false;
  unsigned int saved_max_size_ = 0;
};

}  // namespace varnu::test
