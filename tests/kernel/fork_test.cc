// The task copy: clone-flag rules, what a child inherits and where it is
// linked, the ordered undo of every failing step (nothing leaks: the host
// main fails a test that leaves an allocation), the thread limit and its
// sysctl file, unshare's checks, and kernel threads that really run on one
// and on two CPUs.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"
#include "sched/sched_harness.h"

#include <varnu/err.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sysctl.h>

#include "../../kernel/fork_placeholders.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// This processor's signal numbers (the C library's macros are the host's).
constexpr int SIG_CHLD = 18, SIG_USR1 = 16, SIG_USR2 = 17;

// The calls the copy makes into its neighbours, in order.
std::vector<std::string> calls;

// The test body is the parent: it gets the records fork copies from.
struct fork_env {
  host::machine m;
  signal_state sig{};
  sighand_table sh{};
  sched_harness h;
  unsigned long saved_ram = totalram_pages;

  explicit fork_env(harness_options opt = {.two_cpus = false, .tick = true, .stoppers = false}, u32 seed = 1)
      : m(seed), h(m, opt) {
    calls.clear();
    fork_placeholders = {};
    task_struct *cur = current;
    atomic_set(&sig.sigcnt, 1);
    atomic_set(&sig.live, 1);
    sig.nr_threads = 1;
    list_init(&sig.thread_head);
    list_add_tail(&cur->thread_node, &sig.thread_head);
    for (auto &r : sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    atomic_set(&sh.count, 1);
    spin_lock_init(&sh.siglock);
    sh.action[SIG_USR1 - 1].sa_flags = 0x1234;  // a handler entry the copy must carry
    cur->signal = &sig;
    cur->sighand = &sh;
    cur->group_leader = cur;
    cur->real_parent = cur->parent = &init_task;
    cur->exit_signal = SIG_CHLD;
    cur->tgid = cur->pid;
    list_init(&cur->children);
    list_init(&cur->sibling);
    list_init(&cur->thread_group);
    spin_lock_init(&cur->alloc_lock);
    list_init(&init_task.tasks);
    list_init(&init_task.children);
    list_add_tail(&cur->tasks, &init_task.tasks);
    init_task.exit_signal = 0;
    nr_threads = 1;
    totalram_pages = 131072;  // 512 MiB
    fork_init();
    proc_caches_init();
  }
  ~fork_env() {
    proc_caches_reset_for_test();
    fork_placeholders = {};
    totalram_pages = saved_ram;
    list_init(&init_task.tasks);
  }

  // What exit and reaping will do for a child that never ran or is dead:
  // unlink it, drop its shared records and its last references.
  static void reap(task_struct *p) {
    write_lock_irq(&tasklist_lock);
    if (thread_group_leader(p)) {
      list_del(&p->sibling);
      list_del(&p->tasks);
    } else {
      list_del(&p->thread_group);
      p->signal->nr_threads--;
      atomic_dec(&p->signal->live);
    }
    list_del(&p->thread_node);
    nr_threads--;
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(p->sighand);
    if (p->mm) atomic_dec(&p->mm->mm_users);
    p->state = TASK_DEAD;
    for (int refs = atomic_read(&p->usage); refs > 0; refs--) put_task_struct(p);
  }
};

bool listed(const list_link *head, const list_link *link) {
  for (const list_link *l = head->next; l != head; l = l->next)
    if (l == link) return true;
  return false;
}

// --- Flag rules ------------------------------------------------------------------------

TEST(Fork, CloneFlagRulesRefuseBeforeAnythingIsAllocated) {
  fork_env e;
  struct row {
    const char *what;
    unsigned long flags;
    unsigned signal_flags;  // the caller's signal_state flags
  };
  constexpr row rows[] = {
      {"share handlers without the address space", CLONE_SIGHAND | SIG_CHLD, 0},
      {"join the thread group without the handlers", CLONE_THREAD | CLONE_VM, 0},
      {"new mount namespace sharing the fs context", CLONE_NEWNS | CLONE_FS, 0},
      {"new user namespace sharing the fs context", CLONE_NEWUSER | CLONE_FS, 0},
      {"thread in a new pid namespace", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID, 0},
      {"thread in a new user namespace", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER, 0},
      {"same parent as a namespace's init", CLONE_PARENT | SIG_CHLD, SIGNAL_UNKILLABLE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    e.sig.flags = r.signal_flags;
    const unsigned long seq = host::alloc_sequence();
    const unsigned long forks = total_forks;
    EXPECT_EQ(_do_fork(r.flags, 0, 0, nullptr, nullptr, 0), -EINVAL);
    EXPECT_EQ(host::alloc_sequence(), seq) << "nothing allocated";
    EXPECT_EQ(total_forks, forks);
    EXPECT_EQ(nr_threads, 1);
  }
}

// --- What the child gets -----------------------------------------------------------------

TEST(Fork, ChildIdentityAndLinksFollowTheFlags) {
  fork_env e;
  task_struct *cur = current;
  cur->exit_signal = SIG_USR2;  // a same-parent child takes the leader's, not its own low bits
  mm_struct mm{};
  atomic_set(&mm.mm_users, 1);
  cur->mm = &mm;
  struct row {
    const char *what;
    unsigned long flags;
    int exit_signal;  // -2: the caller's
    bool thread;
    bool same_parent;
    bool alt_stack_reset;
  };
  constexpr row rows[] = {
      {"fork", SIG_CHLD | CLONE_VM, SIG_CHLD, false, false, true},
      {"no exit signal", CLONE_VM, 0, false, false, true},
      {"vfork keeps the alternate stack", CLONE_VM | CLONE_VFORK | SIG_CHLD, SIG_CHLD, false, false, false},
      {"same parent", CLONE_VM | CLONE_PARENT | SIG_CHLD, -2, false, true, true},
      {"thread", CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | SIG_CHLD, -1, true, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    cur->sas_ss_sp = 0x7fff0000;
    cur->sas_ss_size = 8192;
    cur->sas_ss_flags = 0;
    const int threads = nr_threads, processes = nr_processes();
    const unsigned long forks = total_forks;
    int __user *tid = reinterpret_cast<int __user *>(0x1000);
    task_struct *p = copy_process(r.flags | CLONE_CHILD_SETTID, 0, 0, tid, false, 0, 0);
    ASSERT_FALSE(IS_ERR(p)) << PTR_ERR(p);
    EXPECT_GT(p->pid, 0);
    EXPECT_EQ(p->exit_signal, r.exit_signal == -2 ? SIG_USR2 : r.exit_signal);
    EXPECT_EQ(p->real_parent, r.same_parent ? cur->real_parent : cur);
    EXPECT_EQ(p->parent, p->real_parent);
    EXPECT_EQ(p->group_leader, r.thread ? cur : p);
    EXPECT_EQ(p->tgid, r.thread ? cur->tgid : p->pid);
    EXPECT_EQ(p->set_child_tid, tid);
    EXPECT_EQ(p->clear_child_tid, nullptr);
    EXPECT_EQ(p->mm, &mm);
    EXPECT_EQ(p->mm_in_use, &mm);
    EXPECT_EQ(p->flags & (PF_FORKNOEXEC | PF_KTHREAD), PF_FORKNOEXEC | PF_KTHREAD);
    EXPECT_EQ(p->sas_ss_flags, r.alt_stack_reset ? SAS_SS_DISABLE : 0u);
    EXPECT_EQ(p->nr_dirtied_pause, 32);
    EXPECT_EQ(atomic_read(&p->usage), 2);
    EXPECT_EQ(*reinterpret_cast<unsigned long *>(task_thread_info(p) + 1), STACK_END_MAGIC);
    EXPECT_EQ(task_thread_info(p)->task, p);
    EXPECT_EQ(p->state, TASK_NEW);
    EXPECT_EQ(nr_threads, threads + 1);
    EXPECT_EQ(total_forks, forks + 1);
    if (r.thread) {
      EXPECT_EQ(p->signal, &e.sig);
      EXPECT_EQ(p->sighand, &e.sh);
      EXPECT_EQ(e.sig.nr_threads, 2);
      EXPECT_EQ(atomic_read(&e.sig.sigcnt), 2);
      EXPECT_EQ(atomic_read(&e.sh.count), 2);
      EXPECT_TRUE(listed(&cur->thread_group, &p->thread_group));
      EXPECT_TRUE(listed(&e.sig.thread_head, &p->thread_node));
      EXPECT_EQ(nr_processes(), processes);
    } else {
      ASSERT_NE(p->signal, &e.sig);
      EXPECT_EQ(p->signal->nr_threads, 1);
      EXPECT_EQ(p->signal->curr_target, p);
      EXPECT_EQ(p->signal->rlim[RLIMIT_NPROC].rlim_cur, 4096u) << "the caller's limits";
      EXPECT_TRUE(listed(&p->signal->thread_head, &p->thread_node));
      ASSERT_NE(p->sighand, &e.sh);
      EXPECT_EQ(atomic_read(&p->sighand->count), 1);
      EXPECT_EQ(p->sighand->action[SIG_USR1 - 1].sa_flags, 0x1234u);
      EXPECT_TRUE(listed(&p->real_parent->children, &p->sibling));
      EXPECT_TRUE(listed(&init_task.tasks, &p->tasks));
      EXPECT_EQ(nr_processes(), processes + 1);
    }
    fork_env::reap(p);
    EXPECT_EQ(e.sig.nr_threads, 1);
    EXPECT_EQ(atomic_read(&e.sig.sigcnt), 1);
    EXPECT_EQ(atomic_read(&e.sh.count), 1);
  }
  EXPECT_EQ(atomic_read(&mm.mm_users), 1);
  cur->mm = nullptr;
}

TEST(Fork, ProcessLimitAndThreadLimit) {
  fork_env e;
  static long processes;
  fork_placeholders.user_processes = [](task_struct *) { return processes; };
  // The caller acts with credentials holding only the capabilities a row
  // names.
  const cred *saved_cred = current->cred;
  cred acting = init_cred;
  current->cred = &acting;
  e.sig.rlim[RLIMIT_NPROC] = {5, 5};
  struct row {
    const char *what;
    long processes;
    bool resource, admin;
    int result;  // 0: a child
  };
  constexpr row rows[] = {
      {"below the limit", 4, false, false, 0},
      {"at the limit", 5, false, false, -EAGAIN},
      {"above the limit", 9, false, false, -EAGAIN},
      {"at the limit with CAP_SYS_RESOURCE", 5, true, false, 0},
      {"at the limit with CAP_SYS_ADMIN", 5, false, true, 0},
      {"the root user", -1, false, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    processes = r.processes;
    acting.cap_effective = __cap_empty_set;
    if (r.resource) cap_raise(acting.cap_effective, CAP_SYS_RESOURCE);
    if (r.admin) cap_raise(acting.cap_effective, CAP_SYS_ADMIN);
    current->flags |= PF_NPROC_EXCEEDED;
    task_struct *p = copy_process(SIG_CHLD, 0, 0, nullptr, false, 0, 0);
    EXPECT_EQ(IS_ERR(p) ? PTR_ERR(p) : 0, r.result);
    if (!IS_ERR(p)) {
      EXPECT_FALSE(current->flags & PF_NPROC_EXCEEDED) << "cleared once past the check";
      fork_env::reap(p);
    }
  }
  current->flags &= ~PF_NPROC_EXCEEDED;
  fork_placeholders.user_processes = nullptr;

  // The thread limit.
  nr_threads = max_threads;
  task_struct *p = copy_process(SIG_CHLD, 0, 0, nullptr, false, 0, 0);
  EXPECT_EQ(PTR_ERR(p), -EAGAIN);
  nr_threads = 1;
  current->cred = saved_cred;
}

// --- The ordered undo ----------------------------------------------------------------------

int fail_at;  // index into the neighbour steps that fails (-1 none)
int step_result(int index, const char *name) {
  calls.push_back(name);
  return index == fail_at ? -ENOMEM - index : 0;
}

void record_neighbours() {
  auto &h = fork_placeholders;
  h.copy_creds = [](task_struct *, unsigned long) { return step_result(0, "copy_creds"); };
  h.copy_semundo = [](unsigned long, task_struct *) { return step_result(1, "copy_semundo"); };
  h.copy_files = [](unsigned long, task_struct *) { return step_result(2, "copy_files"); };
  h.copy_fs = [](unsigned long, task_struct *) { return step_result(3, "copy_fs"); };
  h.copy_namespaces = [](unsigned long, task_struct *) { return step_result(4, "copy_namespaces"); };
  h.alloc_pid = [](task_struct *) {
    int r = step_result(5, "alloc_pid");
    return r ? r : 4242;
  };
  h.cgroup_can_fork = [](task_struct *) { return step_result(6, "cgroup_can_fork"); };
  h.exit_creds = [](task_struct *) { calls.push_back("exit_creds"); };
  h.exit_sem = [](task_struct *) { calls.push_back("exit_sem"); };
  h.exit_files = [](task_struct *) { calls.push_back("exit_files"); };
  h.exit_fs = [](task_struct *) { calls.push_back("exit_fs"); };
  h.exit_task_namespaces = [](task_struct *) { calls.push_back("exit_task_namespaces"); };
  h.mmput = [](mm_struct *mm) {
    calls.push_back("mmput");
    atomic_dec(&mm->mm_users);
  };
  h.free_pid = [](task_struct *) { calls.push_back("free_pid"); };
  h.cgroup_cancel_fork = [](task_struct *) { calls.push_back("cgroup_cancel_fork"); };
  h.cgroup_post_fork = [](task_struct *) { calls.push_back("cgroup_post_fork"); };
}

TEST(Fork, EveryFailureUndoesTheEarlierStepsInReverse) {
  fork_env e;
  record_neighbours();
  mm_struct mm{};
  atomic_set(&mm.mm_users, 1);
  current->mm = &mm;
  using v = std::vector<std::string>;
  const v made = {"copy_creds", "copy_semundo", "copy_files", "copy_fs", "copy_namespaces", "alloc_pid",
                  "cgroup_can_fork"};
  struct row {
    const char *what;
    int fail;         // neighbour step that fails, or -1
    bool signal;      // a signal arrives during the copy
    bool thread_cap;  // nr_threads is at max_threads
    int result;
    v undo;
  };
  const row rows[] = {
      {"credentials", 0, false, false, -ENOMEM, {}},
      {"thread limit", -1, false, true, -EAGAIN, {"exit_creds"}},
      {"semaphore undo", 1, false, false, -ENOMEM - 1, {"exit_creds"}},
      {"descriptor table", 2, false, false, -ENOMEM - 2, {"exit_sem", "exit_creds"}},
      {"fs context", 3, false, false, -ENOMEM - 3, {"exit_files", "exit_sem", "exit_creds"}},
      {"namespaces", 4, false, false, -ENOMEM - 4, {"mmput", "exit_fs", "exit_files", "exit_sem", "exit_creds"}},
      {"pid", 5, false, false, -ENOMEM - 5,
       {"exit_task_namespaces", "mmput", "exit_fs", "exit_files", "exit_sem", "exit_creds"}},
      {"cgroup", 6, false, false, -ENOMEM - 6,
       {"free_pid", "exit_task_namespaces", "mmput", "exit_fs", "exit_files", "exit_sem", "exit_creds"}},
      {"signal during the copy", -1, true, false, -ERESTARTNOINTR,
       {"cgroup_cancel_fork", "free_pid", "exit_task_namespaces", "mmput", "exit_fs", "exit_files", "exit_sem",
        "exit_creds"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    calls.clear();
    fail_at = r.fail;
    if (r.signal) {
      // A signal the caller does not block is pending (number 16).
      sigaddset(&current->pending.signal, 16);
      set_tsk_thread_flag(current, TIF_SIGPENDING);
    }
    if (r.thread_cap) nr_threads = max_threads;
    const unsigned long forks = total_forks;
    const int threads = nr_threads, processes = nr_processes();
    const unsigned long seq = host::alloc_sequence();
    task_struct *p = copy_process(CLONE_VM | SIG_CHLD, 0, 0, nullptr, false, 0, 0);
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), r.result);
    // The steps made up to the failure, then their undo.
    size_t n_made = r.fail >= 0 ? static_cast<size_t>(r.fail) + 1 : r.thread_cap ? 1 : made.size();
    v expect(made.begin(), made.begin() + static_cast<long>(n_made));
    expect.insert(expect.end(), r.undo.begin(), r.undo.end());
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(total_forks, forks);
    EXPECT_EQ(nr_threads, threads);
    EXPECT_EQ(nr_processes(), processes);
    EXPECT_EQ(atomic_read(&mm.mm_users), 1);
    EXPECT_EQ(atomic_read(&e.sh.count), 1);
    EXPECT_EQ(host::describe_live_allocations(seq), "") << "everything made is freed";
    sigdelset(&current->pending.signal, 16);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    nr_threads = 1;
  }
  current->mm = nullptr;
}

TEST(Fork, AllocationFailuresLeaveNothingBehind) {
  fork_env e;
  int failures = 0;
  for (unsigned long after = 0;; after++) {
    SCOPED_TRACE(after);
    const unsigned long seq = host::alloc_sequence();
    host::fail_allocations(after, 1);
    task_struct *p = copy_process(SIG_CHLD, 0, 0, nullptr, false, 0, 0);
    host::stop_failing_allocations();
    if (!IS_ERR(p)) {
      fork_env::reap(p);
      break;
    }
    failures++;
    EXPECT_EQ(PTR_ERR(p), -ENOMEM);
    EXPECT_EQ(nr_threads, 1);
    EXPECT_EQ(host::describe_live_allocations(seq), "");
    ASSERT_LT(after, 20u);
  }
  // The descriptor, its stack, the handler table and the signal state.
  EXPECT_EQ(failures, 4);
}

// --- The thread limit ------------------------------------------------------------------------

TEST(Fork, MaxThreadsFollowsMemory) {
  unsigned long saved = totalram_pages;
  struct row {
    unsigned long pages;
    unsigned suggested;
    int expect;
  };
  constexpr row rows[] = {
      {131072, MAX_THREADS, 8192},  // 512 MiB: one thread per 64 KiB
      {131072, 100, 100},           // capped by the suggestion
      {131072, 3, MIN_THREADS},     // never below 20
      {16, MAX_THREADS, MIN_THREADS},
      {0x7fffffff, MAX_THREADS, 0x7fffffff / 16},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.pages);
    totalram_pages = r.pages;
    set_max_threads(r.suggested);
    EXPECT_EQ(max_threads, r.expect);
  }
  totalram_pages = saved;
}

TEST(Fork, ThreadsMaxSysctl) {
  unsigned long saved = totalram_pages;
  totalram_pages = 131072;
  set_max_threads(MAX_THREADS);
  host::user_space us;
  constexpr u32 UBUF = 0x20000;
  us.map(UBUF, 4096);
  host::user_thread_scope scope(us);
  ctl_table row = {"threads-max", nullptr, sizeof(int), 0644, sysctl_max_threads, nullptr, nullptr, nullptr, nullptr};
  auto write = [&](const std::string &text) {
    us.poke(UBUF, text.data(), text.size());
    size_t len = text.size();
    loff_t pos = 0;
    return sysctl_max_threads(&row, 1, reinterpret_cast<void __user *>(UBUF), &len, &pos);
  };
  auto read = [&] {
    char buf[32] = {};
    size_t len = sizeof buf - 1;
    loff_t pos = 0;
    EXPECT_EQ(sysctl_max_threads(&row, 0, reinterpret_cast<void __user *>(UBUF), &len, &pos), 0);
    us.peek(UBUF, buf, len);
    return std::string(buf, len);
  };
  EXPECT_EQ(read(), "8192\n");
  struct w {
    const char *text;
    int result;
    int max_after;
  };
  constexpr w rows[] = {
      {"19", -EINVAL, 8192},        {"1073741824", -EINVAL, 8192}, {"20", 0, 20},
      {"5000", 0, 5000},            {"1073741823", 0, 8192},  // still capped by memory
      {"-1", -EINVAL, 8192},
  };
  for (const w &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(write(r.text), r.result);
    EXPECT_EQ(max_threads, r.max_after);
  }
  EXPECT_EQ(read(), "8192\n");
  totalram_pages = saved;
}

// --- unshare and set_tid_address ---------------------------------------------------------

TEST(Fork, UnshareChecks) {
  fork_env e;
  mm_struct mm{};
  atomic_set(&mm.mm_users, 1);
  current->mm = &mm;
  struct row {
    const char *what;
    unsigned long flags;
    int handlers_users;
    int mm_users;
    long result;
  };
  constexpr row rows[] = {
      {"nothing", 0, 1, 1, 0},
      {"address space, alone", CLONE_VM, 1, 1, 0},
      {"address space shared", CLONE_VM, 1, 2, -EINVAL},
      {"handlers shared", CLONE_SIGHAND, 2, 1, -EINVAL},
      {"address space implies handlers", CLONE_VM, 2, 1, -EINVAL},
      {"fs context and files", CLONE_FS | CLONE_FILES, 1, 1, 0},
      {"new user namespace", CLONE_NEWUSER, 1, 1, -EINVAL},
      {"exit signal bits", 0x11, 1, 1, -EINVAL},
      {"vfork", CLONE_VFORK, 1, 1, -EINVAL},
      {"parent settid", CLONE_PARENT_SETTID, 1, 1, -EINVAL},
      {"I/O context", CLONE_IO, 1, 1, -EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    atomic_set(&e.sh.count, r.handlers_users);
    atomic_set(&mm.mm_users, r.mm_users);
    // The other user of the address space is a listed process.
    task_struct other{};
    if (r.mm_users > 1) {
      other.mm = &mm;
      list_init(&other.thread_group);
      list_add_tail(&other.tasks, &init_task.tasks);
    }
    EXPECT_EQ(sys_unshare(r.flags), r.result);
    if (r.mm_users > 1) list_del(&other.tasks);
  }
  atomic_set(&e.sh.count, 1);
  // Every bit of the rejected mask alone.
  for (unsigned bit = 0; bit < 32; bit++) {
    unsigned long f = 1UL << bit;
    if (f & 0x81F8F0FFUL) EXPECT_EQ(sys_unshare(f), -EINVAL) << std::hex << f;
  }
  current->mm = nullptr;
}

TEST(Fork, SetTidAddressReturnsThePid) {
  fork_env e;
  int __user *tid = reinterpret_cast<int __user *>(0xdead0000);
  EXPECT_EQ(sys_set_tid_address(tid), current->pid);
  EXPECT_EQ(current->clear_child_tid, tid);
  EXPECT_EQ(sys_set_tid_address(nullptr), current->pid);
}

// --- Kernel threads that run ---------------------------------------------------------------

struct run_record {
  int runs = 0;
  unsigned cpus = 0;
  task_struct *self = nullptr;
  int arg_seen = 0;
};

int thread_fn(void *arg) {
  auto *r = static_cast<run_record *>(arg);
  r->self = current;
  r->cpus |= 1u << smp_processor_id();
  r->runs++;
  do_task_dead();
}

// The leader with that pid, from the list of all leaders.
task_struct *find_task(int pid) {
  for (list_link *l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
    task_struct *t = list_entry(l, task_struct, tasks);
    if (t->pid == pid) return t;
  }
  return nullptr;
}

TEST(Fork, KernelThreadsRunAndAreFreed) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two CPUs" : "one CPU");
    fork_env e({.two_cpus = two, .tick = true, .stoppers = two});
    run_record rec[4];
    int pids[4];
    for (int i = 0; i < 4; i++) {
      pids[i] = kernel_thread(thread_fn, &rec[i], CLONE_FS | CLONE_FILES | SIG_CHLD);
      ASSERT_GT(pids[i], 0);
      // On two CPUs every other thread moves to CPU 1 before it first runs.
      if (two && (i & 1)) sched_harness::pin(find_task(pids[i]), 1);
    }
    EXPECT_EQ(nr_threads, 5);
    ASSERT_TRUE(e.h.run_until([&] {
      for (auto &r : rec)
        if (!r.runs) return false;
      for (auto &r : rec)
        if (r.self->on_cpu || r.self->state != TASK_DEAD) return false;
      return true;
    }, 100 * MS));
    unsigned cpus = 0;
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(rec[i].runs, 1);
      EXPECT_EQ(rec[i].self->pid, pids[i]);
      EXPECT_EQ(rec[i].self->mm, nullptr);
      EXPECT_TRUE(rec[i].self->flags & PF_KTHREAD);
      EXPECT_EQ(atomic_read(&rec[i].self->usage), 1) << "the switch away dropped the running reference";
      cpus |= rec[i].cpus;
      fork_env::reap(rec[i].self);
    }
    EXPECT_EQ(cpus, two ? 3u : 1u);
    EXPECT_EQ(nr_threads, 1);
  }
}

}  // namespace
