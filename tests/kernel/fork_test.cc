// The task copy: clone-flag rules, what a child inherits and where it is
// linked, the ordered undo of every failing step (nothing leaks: the host
// main fails a test that leaves an allocation), the thread limit and its
// sysctl file, unshare's checks, and kernel threads that really run on one
// and on two CPUs.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

// The C library's wait-option macros would shadow the kernel's constants.
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef __WNOTHREAD
#undef __WALL
#undef __WCLONE

#include "host/standins.h"
#include "host/user_memory.h"
#include "cred_fixture.h"
#include "pid_env.h"
#include "sched/sched_harness.h"

#include <varnu/err.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/sched/exit.h>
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

// The test body is the parent: it gets the records fork copies from, real
// credentials (root with every capability, counted as a process of root)
// and a real pid that is also its process group and session.
struct fork_env {
  host::machine m;
  signal_state sig{};
  sighand_table sh{};
  sched_harness h;
  host::pid_env pids;
  unsigned long saved_ram = totalram_pages;
  const cred *saved_real_cred, *saved_cred;
  pid_link saved_links[PIDTYPE_MAX];
  nsproxy *saved_nsproxy;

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
    list_init(&cur->children);
    list_init(&cur->sibling);
    list_init(&cur->thread_group);
    spin_lock_init(&cur->alloc_lock);
    list_init(&init_task.tasks);
    list_init(&init_task.children);
    list_add_tail(&cur->tasks, &init_task.tasks);
    init_task.exit_signal = 0;
    nr_threads = 1;

    cred_init();
    uid_cache_init();
    saved_real_cred = cur->real_cred;
    saved_cred = cur->cred;
    cred *c = prepare_kernel_cred(nullptr);
    cur->real_cred = c;
    cur->cred = get_cred(c);
    atomic_inc(&c->user->processes);

    for (int t = 0; t < PIDTYPE_MAX; t++) saved_links[t] = cur->pids[t];
    cur->pid = cur->tgid = pids.give(cur, 100);
    for (pid_type t : {PIDTYPE_PGID, PIDTYPE_SID}) {
      cur->pids[t].pid = cur->pids[PIDTYPE_PID].pid;
      attach_pid(cur, t);
    }

    saved_nsproxy = cur->nsproxy;
    cur->nsproxy = &init_nsproxy;
    atomic_set(&init_nsproxy.count, 1);

    totalram_pages = 131072;  // 512 MiB
    fork_init();
    proc_caches_init();
  }
  ~fork_env() {
    task_struct *cur = current;
    EXPECT_EQ(atomic_read(&init_nsproxy.count), 1) << "every child dropped its namespaces";
    cur->nsproxy = saved_nsproxy;
    for (pid_type t : {PIDTYPE_PGID, PIDTYPE_SID}) {
      detach_pid(cur, t);
      cur->pids[t] = saved_links[t];
    }
    atomic_dec(&cur->real_cred->user->processes);
    exit_creds(cur);
    cur->real_cred = saved_real_cred;
    cur->cred = saved_cred;
    host::rcu_grace_period();
    EXPECT_EQ(atomic_read(&root_user.processes), 1) << "every child's count went back";
    hlist_del_init(&root_user.uidhash_node);
    kmem_cache_destroy(cred_jar);
    kmem_cache_destroy(uid_cachep);
    proc_caches_reset_for_test();
    fork_placeholders = {};
    totalram_pages = saved_ram;
    list_init(&init_task.tasks);
  }

  // Exit's part for a child that never ran or is dead (its share of the
  // address space), then the real reaping: release_task gives back its
  // pids, its count of its user and its signal records, and drops the
  // reaper's reference after a grace period.
  static void reap(task_struct *p) {
    if (p->mm) atomic_dec(&p->mm->mm_users);
    exit_task_namespaces(p);
    p->state = TASK_DEAD;
    while (atomic_read(&p->usage) > 1) put_task_struct(p);
    release_task(p);
    host::rcu_grace_period();
  }

  // Makes the current task act as user uid (its own per-user record) with
  // only the capabilities given.
  static void become(uid_t uid, kernel_cap_t caps) {
    cred *n = prepare_creds();
    ASSERT_NE(n, nullptr);
    user_account *u = alloc_uid(KUIDT_INIT(uid));
    ASSERT_NE(u, nullptr);
    free_uid(n->user);
    n->user = u;
    n->uid = n->euid = n->suid = n->fsuid = KUIDT_INIT(uid);
    n->cap_permitted = n->cap_effective = caps;
    commit_creds(n);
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
    // A real pid, found through the hash; a leader joins the caller's
    // process group and session, a thread shares its leader's.
    EXPECT_EQ(find_task_by_pid_ns(p->pid, &init_pid_ns), p);
    EXPECT_EQ(task_pid_nr_ns(p, &init_pid_ns), p->pid);
    EXPECT_EQ(task_tgid(p), r.thread ? task_pid(cur) : task_pid(p));
    EXPECT_EQ(task_pgrp(p), task_pgrp(cur));
    EXPECT_EQ(task_session(p), task_session(cur));
    EXPECT_EQ(pid_task(task_pgrp(cur), PIDTYPE_PGID), r.thread ? cur : p) << "newest member first";
    EXPECT_EQ(p->real_cred, p->cred);
    EXPECT_EQ(p->real_cred->user, &root_user);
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
      EXPECT_EQ(p->signal->leader_pid, task_pid(p));
    }
    const int nr = p->pid;
    fork_env::reap(p);
    EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr) << "the pid went back with the reaping";
    EXPECT_EQ(e.sig.nr_threads, 1);
    EXPECT_EQ(atomic_read(&e.sig.sigcnt), 1);
    EXPECT_EQ(atomic_read(&e.sh.count), 1);
  }
  EXPECT_EQ(atomic_read(&mm.mm_users), 1);
  cur->mm = nullptr;
}

TEST(Fork, ProcessLimitCountsTheUsersProcesses) {
  fork_env e;
  e.sig.rlim[RLIMIT_NPROC] = {3, 3};
  struct row {
    const char *what;
    uid_t uid;
    int others;  // processes of the user besides the caller
    kernel_cap_t caps;
    int result;  // 0: a child
  };
  const row rows[] = {
      {"below the limit", 1000, 1, __cap_empty_set, 0},
      {"at the limit", 1000, 2, __cap_empty_set, -EAGAIN},
      {"above the limit", 1000, 5, __cap_empty_set, -EAGAIN},
      {"at the limit with CAP_SYS_RESOURCE", 1000, 2, caps_of({CAP_SYS_RESOURCE}), 0},
      {"at the limit with CAP_SYS_ADMIN", 1000, 2, caps_of({CAP_SYS_ADMIN}), 0},
      {"the root user is never limited", 0, 5, __cap_empty_set, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fork_env::become(r.uid, r.caps);
    user_account *u = current_user();
    atomic_add(r.others, &u->processes);
    const int before = atomic_read(&u->processes);
    current->flags |= PF_NPROC_EXCEEDED;
    task_struct *p = copy_process(SIG_CHLD, 0, 0, nullptr, false, 0, 0);
    EXPECT_EQ(IS_ERR(p) ? PTR_ERR(p) : 0, r.result);
    if (!IS_ERR(p)) {
      EXPECT_FALSE(current->flags & PF_NPROC_EXCEEDED) << "cleared once past the check";
      EXPECT_EQ(p->real_cred->user, u);
      EXPECT_EQ(atomic_read(&u->processes), before + 1) << "the child counts";
      fork_env::reap(p);
    }
    EXPECT_EQ(atomic_read(&u->processes), before) << "back after the reaping or the refusal";
    atomic_sub(r.others, &u->processes);
    current->flags &= ~PF_NPROC_EXCEEDED;
  }
  fork_env::become(0, CAP_FULL_SET);

  // The thread limit.
  nr_threads = max_threads;
  task_struct *p = copy_process(SIG_CHLD, 0, 0, nullptr, false, 0, 0);
  EXPECT_EQ(PTR_ERR(p), -EAGAIN);
  nr_threads = 1;
}

// fork_init derives the boot task's process and pending-signal limits and
// the initial user namespace's namespace limits from the thread limit.
TEST(Fork, InitSetsTheDerivedLimits) {
  fork_env e;
  EXPECT_EQ(max_threads, 8192);
  for (int r : {RLIMIT_NPROC, RLIMIT_SIGPENDING}) {
    EXPECT_EQ(e.sig.rlim[r].rlim_cur, 4096u);
    EXPECT_EQ(e.sig.rlim[r].rlim_max, 4096u);
  }
  for (int limit : init_user_ns.ucount_max) EXPECT_EQ(limit, 4096);
}

// --- The ordered undo ----------------------------------------------------------------------

int fail_at;  // index into the neighbour steps that fails (-1 none)
int step_result(int index, const char *name) {
  calls.push_back(name);
  return index == fail_at ? -ENOMEM - index : 0;
}

void record_neighbours() {
  auto &h = fork_placeholders;
  h.copy_semundo = [](unsigned long, task_struct *) { return step_result(0, "copy_semundo"); };
  h.copy_files = [](unsigned long, task_struct *) { return step_result(1, "copy_files"); };
  h.copy_fs = [](unsigned long, task_struct *) { return step_result(2, "copy_fs"); };
  h.cgroup_can_fork = [](task_struct *) { return step_result(3, "cgroup_can_fork"); };
  h.exit_sem = [](task_struct *) { calls.push_back("exit_sem"); };
  h.exit_files = [](task_struct *) { calls.push_back("exit_files"); };
  h.exit_fs = [](task_struct *) { calls.push_back("exit_fs"); };
  h.cgroup_cancel_fork = [](task_struct *) { calls.push_back("cgroup_cancel_fork"); };
  h.cgroup_post_fork = [](task_struct *) { calls.push_back("cgroup_post_fork"); };
}

// The credentials, the address space, the namespaces and the pid are the
// real ones: their undo shows in the counts (the user's processes, the
// credential's, the address space's and the namespace proxy's users, the
// hashed pids) and in nothing left allocated.
TEST(Fork, EveryFailureUndoesTheEarlierStepsInReverse) {
  fork_env e;
  record_neighbours();
  mm_struct mm{};
  atomic_set(&mm.mm_users, 1);
  current->mm = &mm;
  using v = std::vector<std::string>;
  const v made = {"copy_semundo", "copy_files", "copy_fs", "cgroup_can_fork"};
  enum class cause { neighbour, thread_cap, namespaces, pid, signal };
  struct row {
    const char *what;
    cause why;
    int fail;  // the neighbour step that fails
    int result;
    size_t made;  // neighbour steps made
    v undo;
  };
  const row rows[] = {
      {"thread limit", cause::thread_cap, -1, -EAGAIN, 0, {}},
      {"semaphore undo", cause::neighbour, 0, -ENOMEM, 1, {}},
      {"descriptor table", cause::neighbour, 1, -ENOMEM - 1, 2, {"exit_sem"}},
      {"fs context", cause::neighbour, 2, -ENOMEM - 2, 3, {"exit_files", "exit_sem"}},
      {"namespaces (a new host-name namespace)", cause::namespaces, -1, -EINVAL, 3,
       {"exit_fs", "exit_files", "exit_sem"}},
      {"pid", cause::pid, -1, -ENOMEM, 3, {"exit_fs", "exit_files", "exit_sem"}},
      {"cgroup", cause::neighbour, 3, -ENOMEM - 3, 4, {"exit_fs", "exit_files", "exit_sem"}},
      {"signal during the copy", cause::signal, -1, -ERESTARTNOINTR, 4,
       {"cgroup_cancel_fork", "exit_fs", "exit_files", "exit_sem"}},
  };
  const cred *c = current->real_cred;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    calls.clear();
    fail_at = r.fail;
    if (r.why == cause::signal) {
      // A signal the caller does not block is pending (number 16).
      sigaddset(&current->pending.signal, 16);
      set_tsk_thread_flag(current, TIF_SIGPENDING);
    }
    if (r.why == cause::thread_cap) nr_threads = max_threads;
    if (r.why == cause::pid) disable_pid_allocation(&init_pid_ns);
    const unsigned long forks = total_forks;
    const int threads = nr_threads, processes = nr_processes();
    const int user_processes = atomic_read(&c->user->processes), cred_users = atomic_read(&c->usage);
    const unsigned hashed = init_pid_ns.nr_hashed;
    const unsigned long seq = host::alloc_sequence();
    const unsigned long flags = CLONE_VM | SIG_CHLD | (r.why == cause::namespaces ? CLONE_NEWUTS : 0);
    task_struct *p = copy_process(flags, 0, 0, nullptr, false, 0, 0);
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), r.result);
    v expect(made.begin(), made.begin() + static_cast<long>(r.made));
    expect.insert(expect.end(), r.undo.begin(), r.undo.end());
    EXPECT_EQ(calls, expect);
    host::rcu_grace_period();
    EXPECT_EQ(total_forks, forks);
    EXPECT_EQ(nr_threads, threads);
    EXPECT_EQ(nr_processes(), processes);
    EXPECT_EQ(atomic_read(&c->user->processes), user_processes);
    EXPECT_EQ(atomic_read(&c->usage), cred_users);
    EXPECT_EQ(init_pid_ns.nr_hashed, hashed);
    EXPECT_EQ(atomic_read(&mm.mm_users), 1);
    EXPECT_EQ(atomic_read(&e.sh.count), 1);
    EXPECT_EQ(atomic_read(&init_nsproxy.count), 1);
    EXPECT_EQ(host::describe_live_allocations(seq), "") << "everything made is freed";
    sigdelset(&current->pending.signal, 16);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    init_pid_ns.nr_hashed |= PIDNS_HASH_ADDING;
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
    host::rcu_grace_period();
    EXPECT_EQ(host::describe_live_allocations(seq), "");
    ASSERT_LT(after, 20u);
  }
  // The descriptor, its stack, the credentials, the handler table, the
  // signal state and the pid.
  EXPECT_EQ(failures, 6);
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

// A filesystem context shared with another task is copied: the caller
// gets its own (changes to it, such as a new namespace's root, stay
// private) and the other task keeps the old one.  An unshared one stays.
TEST(Fork, UnshareCopiesASharedFilesystemContext) {
  fork_env e;
  fs_struct *saved = current->fs;
  fs_struct shared{};
  shared.users = 2;
  shared.umask = 022;
  spin_lock_init(&shared.lock);
  seqcount_init(&shared.seq);
  current->fs = &shared;
  EXPECT_EQ(sys_unshare(CLONE_FS), 0);
  ASSERT_NE(current->fs, &shared);
  EXPECT_EQ(current->fs->users, 1);
  EXPECT_EQ(current->fs->umask, 022);
  EXPECT_EQ(shared.users, 1) << "the other task's reference stays";
  fs_struct *own = current->fs;
  EXPECT_EQ(sys_unshare(CLONE_FS), 0);
  EXPECT_EQ(current->fs, own) << "nothing to copy when alone";
  // No copy to be had: the call fails and nothing changes.
  shared.users = 2;
  current->fs = &shared;
  host::fail_allocations(0);
  EXPECT_EQ(sys_unshare(CLONE_FS), -ENOMEM);
  host::stop_failing_allocations();
  EXPECT_EQ(current->fs, &shared);
  EXPECT_EQ(shared.users, 2);
  free_fs_struct(own);
  current->fs = saved;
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
