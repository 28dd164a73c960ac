// The per-process part of /proc on the host: the root's listing of
// "self", "thread-self" and the thread-group leaders, name parsing, the
// process and thread directories with their tables, link counts and
// owners, the hidepid levels, exited processes and the flush of their
// dentries, the self, thread-self and ns links, and the files whose access
// rules the directory enforces (comm, limits, personality, coredump_filter,
// timerslack_ns).
#include <deque>

#include "fs/proc/proc_fixture.h"
#include "kernel/pid_env.h"

#include <varnu/capability.h>
#include <varnu/exit_placeholders.h>
#include <varnu/mm_struct.h>
#include <varnu/namei.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/task.h>
#include <varnu/stat.h>

#include <varnu/rbtree.h>

#include "fs/mount.h"
#include "fs/proc/neighbours.h"

namespace {

// A task of the test: its own signal state (a leader) or its leader's (a
// thread), credentials, and a number in the initial pid namespace.
struct test_task {
  // Only a leader uses its own sig, sh and cr; a thread leaves them unused and points at its
  // leader's instead.
  task_struct t{};
  signal_state sig{};
  sighand_table sh{};
  cred cr{};
};

// Each test builds tasks, gives them numbers in the host pid environment and looks them up through
// p's proc root. The destructor drops the numbers still held and resets the global init_pid_ns
// settings, so every test starts from the same state.
class ProcPid : public testing::Test {
 protected:
  // A deque, because emplace_back at its end keeps references to earlier elements valid, and tasks
  // point into one another: a thread to its leader, creds and signal state into a leader's
  // element.
  std::deque<test_task> tasks;
  host::pid_env pids;
  proc_env p{true, &init_pid_ns};
  // Every task that got a number is recorded here. Tests that unlink a task themselves leave it in
  // this list, which is why the destructor checks for a pid before unlinking.
  std::vector<task_struct *> linked;

  // init_pid_ns is global, so hide_pid and pid_gid are reset here and again in the destructor;
  // otherwise one test's hidepid level would carry into the next.
  ProcPid() {
    set_proc_pid_nlink();
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
  }
  ~ProcPid() override {
    for (task_struct *t : linked)
      if (t->pids[PIDTYPE_PID].pid) pids.unlink(t);
    init_pid_ns.hide_pid = 0;
    init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
    // The exit test points proc_mnt at a vfsmount on its own stack, so it is cleared once that
    // object is gone.
    init_pid_ns.proc_mnt = nullptr;
  }

  // A failed ASSERT in this void helper returns only from the helper. The task is then not
  // recorded, and the test goes on.
  void attach(task_struct *t, int nr) {
    ASSERT_EQ(pids.give(t, nr), nr);
    linked.push_back(t);
  }

  // A thread-group leader numbered nr, running as uid/gid.
  task_struct *leader(int nr, uid_t uid = 2000) {
    // The element's address stays valid for the rest of the test, which the returned pointer and
    // the cred and signal pointers rely on.
    test_task &x = tasks.emplace_back();
    x.cr = init_cred;
    // A high usage count on the cred and on the task keeps reference drops by the code under test
    // from reaching zero for objects owned by the deque.
    atomic_set(&x.cr.usage, 1000);
    x.cr.uid = x.cr.euid = x.cr.fsuid = KUIDT_INIT(uid);
    x.cr.gid = x.cr.egid = x.cr.fsgid = KGIDT_INIT(uid);
    task_struct *t = &x.t;
    atomic_set(&t->usage, 1000);
    t->real_cred = t->cred = &x.cr;
    t->signal = &x.sig;
    t->sighand = &x.sh;
    spin_lock_init(&x.sh.siglock);
    atomic_set(&x.sh.count, 1);
    t->group_leader = t;
    t->exit_signal = 17;
    // The leader starts with an empty thread_group list and is the only entry of its group's
    // thread_head, with nr_threads 1; thread() appends to both.
    list_init(&t->thread_group);
    list_init(&x.sig.thread_head);
    list_add_tail(&t->thread_node, &x.sig.thread_head);
    x.sig.nr_threads = 1;
    mutex_init(&x.sig.cred_guard_mutex);
    // Every limit starts unlimited, and the limits file prints exactly that for rows a test does
    // not set.
    for (auto &r : x.sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    snprintf(t->comm, sizeof t->comm, "task%d", nr);
    t->pid = nr;
    t->tgid = nr;
    attach(t, nr);
    // leader_pid is read only after attach, which is what fills pids[PIDTYPE_PID].
    x.sig.leader_pid = t->pids[PIDTYPE_PID].pid;
    return t;
  }

  // A thread numbered nr of lead's group.
  task_struct *thread(task_struct *lead, int nr) {
    // A thread shares the leader's creds, signal and sighand. So fs_ids_match on a leader also
    // gives access to its threads, and nr_threads counts them all.
    test_task &x = tasks.emplace_back();
    task_struct *t = &x.t;
    atomic_set(&t->usage, 1000);
    t->real_cred = t->cred = lead->real_cred;
    t->signal = lead->signal;
    t->sighand = lead->sighand;
    t->group_leader = lead;
    // exit_signal -1 sets threads apart from the leader's value.
    t->exit_signal = -1;
    list_add_tail(&t->thread_group, &lead->thread_group);
    list_add_tail(&t->thread_node, &lead->signal->thread_head);
    // task/ listings and link counts follow thread_node and nr_threads, so both are updated
    // together. Tests that remove a thread undo both by hand.
    lead->signal->nr_threads++;
    snprintf(t->comm, sizeof t->comm, "thr%d", nr);
    t->pid = nr;
    t->tgid = lead->tgid;
    attach(t, nr);
    return t;
  }

  // Gives the current task read and attach access to t through its
  // file-system ids only: t's ids become the caller's file-system ids and
  // t holds no capability, while the caller's real ids differ (so a check
  // by real credentials would refuse).
  void fs_ids_match(task_struct *t) {
    // The cast writes through the const real_cred pointer, and the change reaches every thread
    // sharing these creds.
    cred *c = const_cast<cred *>(t->real_cred);
    c->uid = c->euid = c->suid = c->fsuid = p.env.cr.fsuid;
    c->gid = c->egid = c->sgid = c->fsgid = p.env.cr.fsgid;
    c->cap_permitted = c->cap_effective = __cap_empty_set;
    p.env.cr.uid = KUIDT_INIT(3000);
    p.env.cr.gid = KGIDT_INIT(3000);
  }

  // The fixture's current task as a process numbered nr.
  void current_is(int nr) {
    // Uses the fixture's own task and signal rather than a new test_task, so p.env's credentials
    // stay the caller's. From here on, self resolves to nr.
    task_struct *t = &p.env.task;
    atomic_set(&t->usage, 1000);
    list_init(&t->thread_group);
    t->exit_signal = 17;
    t->tgid = nr;
    mutex_init(&p.env.sig.cred_guard_mutex);
    attach(t, nr);
    p.env.sig.leader_pid = t->pids[PIDTYPE_PID].pid;
  }

  // Calls iterate_shared directly with a context that starts at from and stops after limit names.
  // end receives the position to resume from, and keep lets the caller inspect the file
  // afterwards, such as its f_version.
  static std::vector<std::string> list(dentry *dir, loff_t from = 0, size_t limit = ~size_t{0}, loff_t *end = nullptr,
                                       int *result = nullptr, file *keep = nullptr) {
    listing l;
    l.ctx.pos = from;
    l.limit = limit;
    file own{};
    file &f = keep ? *keep : own;
    f.f_path.dentry = dir;
    f.f_inode = d_inode(dir);
    // The return code is kept apart from the names, so a test can see -ENOENT from the directory
    // of an exited process even though nothing is listed.
    int r = d_inode(dir)->i_fop->iterate_shared(&f, &l.ctx);
    if (result) *result = r;
    if (end) *end = l.ctx.pos;
    return l.names;
  }

  std::string readlink(dentry *d) {
    // The scope makes UBUF a user address for this thread, so readlink's copy-out works; the r
    // bytes it wrote are then peeked back.
    host::user_thread_scope s(p.us);
    int r = d_inode(d)->i_op->readlink(d, reinterpret_cast<char *>(UBUF), 200);
    // Errors come back as text, so one EXPECT_EQ compares either "error -13" or a link target.
    if (r < 0) return "error " + std::to_string(r);
    std::string t(r, '\0');
    p.us.peek(UBUF, t.data(), r);
    return t;
  }

  std::string read_file(dentry *d, int *open_result = nullptr) {
    // Reports the open result and, on failure, returns early without calling close; otherwise it
    // returns the whole text read.
    proc_env::open_file of;
    p.open(of, d);
    if (open_result) *open_result = of.open_result;
    if (of.open_result) return "open error " + std::to_string(of.open_result);
    std::string s = p.read(&of.f);
    p.close(of);
    return s;
  }

  ssize_t write_file(dentry *d, const std::string &text) {
    proc_env::open_file of;
    p.open(of, d);
    if (of.open_result) return of.open_result;
    // The text goes into user memory first because write takes a user pointer. The write's result,
    // not the close's, is returned.
    host::user_thread_scope s(p.us);
    p.us.poke(UBUF, text.data(), text.size());
    ssize_t r = of.f.f_op->write(&of.f, reinterpret_cast<char *>(UBUF), text.size(), &of.f.f_pos);
    p.close(of);
    return r;
  }

  static struct varnu::kstat attrs(dentry *d, int *result = nullptr) {
    struct varnu::kstat st{};
    // getattr gets a path with no mount, only the dentry, and zero request mask and flags.
    path pth{nullptr, d};
    int r = d_inode(d)->i_op->getattr(&pth, &st, 0, 0);
    if (result) *result = r;
    return st;
  }
};

// Expected order of the process directory's table, "." and ".." first; listings are compared with
// it entry by entry.
const std::vector<std::string> tgid_names = {
    ".",          "..",        "task",       "fd",         "map_files", "fdinfo",          "ns",
    "environ",    "auxv",      "status",     "personality", "limits",   "comm",            "syscall",
    "cmdline",    "stat",      "statm",      "maps",       "mem",       "cwd",             "root",
    "exe",        "mounts",    "mountinfo",  "mountstats", "clear_refs", "smaps",          "pagemap",
    "wchan",      "coredump_filter", "timerslack_ns"};
// The thread directory's table in the same order, without task, map_files, mountstats,
// coredump_filter and timerslack_ns.
const std::vector<std::string> tid_names = {
    ".",      "..",     "fd",     "fdinfo", "ns",      "environ", "auxv",      "status",    "personality",
    "limits", "comm",   "syscall", "cmdline", "stat",  "statm",   "maps",      "mem",       "cwd",
    "root",   "exe",    "mounts", "mountinfo", "clear_refs", "smaps", "pagemap", "wchan"};

TEST_F(ProcPid, TheRootListsSelfThreadSelfAndTheLeadersInOrderAndResumes) {
  // Leaders are made out of numeric order (40, 5, 300) so the expected listing shows the numbers
  // sorted; 41 is a thread of 40.
  task_struct *a = leader(40);
  leader(5);
  thread(a, 41);
  leader(300);
  loff_t end;
  // Starting at 256, the two links take positions 256 and 257 and process n takes 256 + 2 + n.
  // That is why listing from 256 + 2 + 41 below yields only 300.
  EXPECT_EQ(list(p.root, 256, ~size_t{0}, &end),
            (std::vector<std::string>{"self", "thread-self", "5", "40", "300"}))
      << "threads that are not leaders are not listed";
  // A listing that runs to the end leaves the position at 256 + 2 + 32768, and starting there
  // gives nothing.
  EXPECT_EQ(end, 256 + 2 + 32768);
  // The inode numbers of the two links are the boot-time ones.
  listing l;
  l.ctx.pos = 256;
  file f{};
  f.f_path.dentry = p.root;
  f.f_inode = d_inode(p.root);
  // proc_pid_readdir is called directly here to read the inode numbers it hands out, which list()
  // does not return.
  EXPECT_EQ(proc_pid_readdir(&f, &l.ctx), 0);
  ASSERT_GE(l.inos.size(), 2u);
  EXPECT_EQ(l.inos[0], self_inum);
  EXPECT_EQ(l.inos[1], thread_self_inum);

  // A read that stops resumes with the process it could not emit.
  std::vector<std::string> all;
  loff_t pos = 256;
  // Each call is limited to one name, so pos must move past every emitted entry. The cap of 10
  // calls ends the loop if pos stops advancing.
  for (int calls = 0; calls < 10 && pos < 256 + 2 + 32768; calls++) {
    auto part = list(p.root, pos, 1, &pos);
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"self", "thread-self", "5", "40", "300"}));
  EXPECT_TRUE(list(p.root, 256 + 2 + 32768).empty());
  EXPECT_EQ(list(p.root, 256 + 2 + 41), (std::vector<std::string>{"300"}));

  // /proc/<tid> of a thread opens although it is not listed.
  dentry *d = p.lookup(p.root, "41");
  ASSERT_NE(d, nullptr);
  dput(d);
}

TEST_F(ProcPid, NamesThatAreNotPlainNumbersAreNotFound) {
  leader(1);
  leader(12);
  struct {
    const char *name;
    bool found;
  } cases[] = {{"1", true},  {"12", true},         {"01", false},         {"012", false}, {"1a", false},
               {"", false},  {"4294967296", false}, {"4294967297", false}, {"-1", false},  {"13", false}};
  // Refused: leading zeros, trailing text, the empty name, a sign, values past 32 bits, and 13,
  // which has no task. 4294967297 taken mod 2^32 is 1, an existing process, so its failure shows
  // the number is not truncated.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    dentry *d = p.lookup(p.root, c.name);
    EXPECT_EQ(d != nullptr, c.found);
    if (d) dput(d);
    // The same names in task/.
    dentry *dir = p.lookup(p.root, "12");
    // task/ of process 12 finds only its own thread 12, so "1" fails there although process 1
    // exists.
    dentry *task = p.lookup(dir, "task");
    ASSERT_NE(task, nullptr);
    dentry *t = p.lookup(task, c.name);
    EXPECT_EQ(t != nullptr, std::string(c.name) == "12") << "only the group's own threads";
    if (t) dput(t);
    dput(task);
    dput(dir);
  }
}

TEST_F(ProcPid, ProcessAndThreadDirectoriesListTheirTablesWithLinkCounts) {
  task_struct *a = leader(7);
  thread(a, 9);
  dentry *dir = p.lookup(p.root, "7");
  ASSERT_NE(dir, nullptr);
  inode *di = d_inode(dir);
  // The directory is read-only by mode bits and also marked immutable.
  EXPECT_EQ(di->i_mode, S_IFDIR | 0555);
  EXPECT_TRUE(di->i_flags & S_IMMUTABLE);
  EXPECT_EQ(di->i_nlink, 7u) << "2 + task, fd, map_files, fdinfo and ns";
  EXPECT_EQ(list(dir), tgid_names);
  // Resuming in the middle of the table.
  loff_t pos;
  // With a limit of 3 the listing stops after task. pos then points at the fourth row, so the rest
  // follows with no gap or repeat.
  EXPECT_EQ(list(dir, 0, 3, &pos), (std::vector<std::string>{".", "..", "task"}));
  EXPECT_EQ(list(dir, pos), std::vector<std::string>(tgid_names.begin() + 3, tgid_names.end()));

  struct {
    const char *name;
    umode_t mode;
  } modes[] = {{"task", S_IFDIR | 0555}, {"ns", S_IFDIR | 0511}, {"map_files", S_IFDIR | 0500},      {"environ", S_IFREG | 0400},
               {"fd", S_IFDIR | 0500}, {"fdinfo", S_IFDIR | 0500}, {"status", S_IFREG | 0444}, {"stat", S_IFREG | 0444},
               {"statm", S_IFREG | 0444}, {"maps", S_IFREG | 0444}, {"smaps", S_IFREG | 0444},
               {"pagemap", S_IFREG | 0400}, {"clear_refs", S_IFREG | 0200},
               {"comm", S_IFREG | 0644}, {"mem", S_IFREG | 0600},     {"cwd", S_IFLNK | 0777},
               {"mountstats", S_IFREG | 0400}, {"timerslack_ns", S_IFREG | 0666}, {"limits", S_IFREG | 0444}};
  for (auto &m : modes) {
    dentry *e = p.lookup(dir, m.name);
    ASSERT_NE(e, nullptr) << m.name;
    EXPECT_EQ(d_inode(e)->i_mode, m.mode) << m.name;
    // At lookup every subdirectory has i_nlink 2. task/ reports its thread count only through
    // getattr, checked below.
    if (S_ISDIR(m.mode)) {
      EXPECT_EQ(d_inode(e)->i_nlink, 2u) << m.name;
    }
    dput(e);
  }
  EXPECT_EQ(p.lookup(dir, "oom_score"), nullptr) << "rows not built are not there";
  EXPECT_EQ(p.lookup(dir, "comm2"), nullptr);

  dentry *task = p.lookup(dir, "task");
  // Two live threads, 7 and 9, give 2 + 2.
  EXPECT_EQ(attrs(task).nlink, 2u + 2u) << "task/ counts the live threads";
  EXPECT_EQ(list(task), (std::vector<std::string>{".", "..", "7", "9"}));
  dentry *t9 = p.lookup(task, "9");
  ASSERT_NE(t9, nullptr);
  EXPECT_EQ(d_inode(t9)->i_nlink, 5u) << "2 + fd, fdinfo and ns";
  // With a null permission hook the generic mode-bit check applies, unlike the process directory,
  // which has its own hook.
  EXPECT_TRUE(d_inode(t9)->i_op->permission == nullptr) << "a thread directory follows its mode bits";
  EXPECT_EQ(list(t9), tid_names);
  dput(t9);
  dput(task);
  dput(dir);
}

TEST_F(ProcPid, TaskListingRemembersTheThreadItCouldNotEmit) {
  // Threads 21 to 23 follow the leader. A limit of 4 emits ".", "..", "20" and "21", and refuses
  // 22.
  task_struct *a = leader(20);
  thread(a, 21);
  task_struct *t22 = thread(a, 22);
  thread(a, 23);
  dentry *dir = p.lookup(p.root, "20");
  dentry *task = p.lookup(dir, "task");
  ASSERT_NE(task, nullptr);
  file f{};
  loff_t pos;
  EXPECT_EQ(list(task, 0, 4, &pos, nullptr, &f), (std::vector<std::string>{".", "..", "20", "21"}));
  EXPECT_EQ(f.f_version, 22u) << "the refused thread";
  // Thread 21 leaves; the listing goes on with 22 although its position moved.
  task_struct *t21 = next_thread(a);
  // Removing 21 by hand (thread_group, nr_threads, its number) shifts every later thread one place
  // earlier. Because f_version still names 22, the listing resumes there instead of skipping it.
  list_del(&t21->thread_group);
  a->signal->nr_threads--;
  pids.unlink(t21);
  EXPECT_EQ(list(task, pos, ~size_t{0}, &pos, nullptr, &f), (std::vector<std::string>{"22", "23"}));
  // A listing that runs to the end clears the remembered thread.
  EXPECT_EQ(f.f_version, 0u);
  (void)t22;
  dput(task);
  dput(dir);
}

TEST_F(ProcPid, OwnersFollowTheTaskAndItsDumpability) {
  task_struct *a = leader(30, 2000);
  // The mm lives on the stack and is detached before the test returns.
  mm_struct mm{};
  a->mm = &mm;
  mm.flags = SUID_DUMP_USER;
  dentry *dir = p.lookup(p.root, "30");
  dentry *env = p.lookup(dir, "environ");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(d_inode(dir)->i_uid.val, 2000u);
  EXPECT_EQ(d_inode(env)->i_uid.val, 2000u);
  EXPECT_EQ(d_inode(env)->i_gid.val, 2000u);
  // A set-user-id program: its private files become root's at the next
  // revalidation, the directory keeps the process's owner.
  mm.flags = 2;
  // Revalidation keeps both entries (returns 1) and refreshes their owners from the task's current
  // state.
  EXPECT_EQ(env->d_op->d_revalidate(env, 0), 1);
  EXPECT_EQ(dir->d_op->d_revalidate(dir, 0), 1);
  EXPECT_EQ(d_inode(env)->i_uid.val, 0u);
  EXPECT_EQ(d_inode(dir)->i_uid.val, 2000u);
  EXPECT_EQ(attrs(dir).uid.val, 2000u) << "attributes show the task's owner too";
  // Under RCU walk, revalidation declines with -ECHILD.
  EXPECT_EQ(env->d_op->d_revalidate(env, LOOKUP_RCU), -ECHILD);
  // Nobody changes a mode here, not even the owner.
  struct {
    unsigned valid;
    int result;
  } changes[] = {{ATTR_MODE, -EPERM}, {ATTR_MODE | ATTR_UID, -EPERM}};
  // A plain mode change and one combined with an owner change are each refused with -EPERM, on the
  // file and on the directory alike.
  for (auto &c : changes) {
    iattr ia{};
    ia.ia_valid = c.valid;
    EXPECT_EQ(d_inode(env)->i_op->setattr(env, &ia), c.result);
    EXPECT_EQ(d_inode(dir)->i_op->setattr(dir, &ia), c.result);
  }
  a->mm = nullptr;
  dput(env);
  dput(dir);
}

TEST_F(ProcPid, HidepidLevelsHideOrLockOutProcessesTheCallerMayNotRead) {
  // 50 belongs to uid 2000 and stays unreadable to the caller. 51 becomes readable through
  // file-system ids, and the caller becomes process 60.
  leader(50);
  task_struct *readable = leader(51);
  current_is(60);
  fs_ids_match(readable);
  struct {
    int level;
    gid_t exempt;
    std::vector<std::string> listed;
    int enter_50;  // permission on /proc/50
    int getattr_50;
  } cases[] = {
      {0, 0, {"self", "thread-self", "50", "51", "60"}, 0, 0},
      {1, 0, {"self", "thread-self", "50", "51", "60"}, -EPERM, 0},
      {2, 0, {"self", "thread-self", "51", "60"}, -ENOENT, -ENOENT},  // 60 is the caller
      {2, 1000, {"self", "thread-self", "50", "51", "60"}, 0, 0},
  };
  // The dentry is taken at level 0 before the loop, so each level is checked on the same cached
  // entry.
  dentry *d50 = p.lookup(p.root, "50");
  ASSERT_NE(d50, nullptr);
  // Level 1 keeps every process listed and getattr working, but entering /proc/50 gives -EPERM.
  // Level 2 hides 50 from listing, permission and getattr with -ENOENT, while 51 and the caller's
  // own 60 stay. A pid_gid of 1000 lifts level 2 for this caller.
  for (auto &c : cases) {
    SCOPED_TRACE(c.level);
    init_pid_ns.hide_pid = c.level;
    init_pid_ns.pid_gid = KGIDT_INIT(c.exempt);
    EXPECT_EQ(list(p.root, 256), c.listed);
    EXPECT_EQ(d_inode(d50)->i_op->permission(d_inode(d50), MAY_EXEC), c.enter_50);
    int r;
    attrs(d50, &r);
    EXPECT_EQ(r, c.getattr_50);
  }
  dput(d50);
}

TEST_F(ProcPid, AnExitedProcessFailsEverywhereAndItsDentriesAreFlushed) {
  task_struct *a = leader(70);
  task_struct *t = thread(a, 71);
  vfsmount m{};
  m.root = p.root;
  // proc_flush_task looks for cached entries under proc_mnt's root, so it is pointed at the root
  // the dentries were looked up in.
  init_pid_ns.proc_mnt = &m;
  dentry *dir = p.lookup(p.root, "70");
  dentry *task = p.lookup(dir, "task");
  dentry *t71 = p.lookup(task, "71");
  dentry *comm = p.lookup(dir, "comm");
  ASSERT_TRUE(dir && task && t71 && comm);
  EXPECT_EQ(list(task), (std::vector<std::string>{".", "..", "70", "71"}));

  // The thread is reaped: its task/ entry goes from the cache.
  proc_flush_task(t);
  // Flushing the thread drops only task/71. The process directory stays hashed, and the thread is
  // then removed by hand.
  EXPECT_TRUE(d_unhashed(t71));
  EXPECT_FALSE(d_unhashed(dir));
  list_del(&t->thread_group);
  a->signal->nr_threads--;
  pids.unlink(t);
  dput(t71);

  // The process goes.
  proc_flush_task(a);
  // Flushing the leader unhashes /proc/70, while the dentries still held remain usable for the
  // checks below.
  EXPECT_TRUE(d_unhashed(dir));
  pids.unlink(a);
  // Once the number is gone, revalidation fails for the directory and its files, and d_delete asks
  // not to keep the dentry.
  EXPECT_EQ(dir->d_op->d_revalidate(dir, 0), 0);
  EXPECT_EQ(comm->d_op->d_revalidate(comm, 0), 0);
  EXPECT_TRUE(dir->d_op->d_delete(dir));
  int r;
  EXPECT_TRUE(list(dir, 0, ~size_t{0}, nullptr, &r).empty());
  EXPECT_EQ(r, -ENOENT);
  list(task, 0, ~size_t{0}, nullptr, &r);
  EXPECT_EQ(r, -ENOENT);
  EXPECT_EQ(p.lookup(dir, "comm"), nullptr);
  int open_result;
  // comm still opens after the exit; the failure, -3 (ESRCH), only appears when it is read.
  read_file(comm, &open_result);
  EXPECT_EQ(open_result, 0) << "comm opens as a one-shot file";
  EXPECT_EQ(read_file(comm), "error -3");
  // A fresh lookup by number fails once the pid is unlinked.
  EXPECT_EQ(p.lookup(p.root, "70"), nullptr);
  dput(comm);
  dput(task);
  dput(dir);
}

TEST_F(ProcPid, SelfAndThreadSelfNameTheCallersOwnDirectories) {
  delayed_call done{};
  // Both link dentries already exist with the namespace, before any test task has a number.
  dentry *self = init_pid_ns.proc_self;
  dentry *tself = init_pid_ns.proc_thread_self;
  ASSERT_TRUE(self && tself);
  EXPECT_EQ(d_inode(self)->i_mode, S_IFLNK | 0777);
  EXPECT_EQ(d_inode(self)->i_ino, self_inum);
  EXPECT_EQ(d_inode(tself)->i_ino, thread_self_inum);
  // Not visible in the namespace: no such entry.
  EXPECT_EQ(PTR_ERR(d_inode(self)->i_op->get_link(self, d_inode(self), &done)), -ENOENT);
  // Before current_is the running task has no number in init_pid_ns, so both links give -ENOENT.
  EXPECT_EQ(PTR_ERR(d_inode(tself)->i_op->get_link(tself, d_inode(tself), &done)), -ENOENT);

  current_is(80);
  const char *text = d_inode(self)->i_op->get_link(self, d_inode(self), &done);
  ASSERT_FALSE(IS_ERR(text));
  EXPECT_STREQ(text, "80");
  // Each successful get_link leaves a buffer to be freed through done, released here by
  // do_delayed_call.
  do_delayed_call(&done);
  // A thread of process 80 running: its own task directory.
  task_struct *lead = &p.env.task;
  task_struct *t = thread(lead, 85);
  // Setting the boot head's task makes thread 85 current; the saved task is put back at the end.
  task_struct *saved = host::boot_head(0)->task;
  host::boot_head(0)->task = t;
  // A null dentry is the RCU-walk form, and thread-self still gives the group number and the
  // thread number.
  text = d_inode(tself)->i_op->get_link(nullptr, d_inode(tself), &done);
  ASSERT_FALSE(IS_ERR(text)) << "RCU walk works too";
  EXPECT_STREQ(text, "80/task/85");
  do_delayed_call(&done);
  // self still names the group, 80, not the running thread.
  text = d_inode(self)->i_op->get_link(self, d_inode(self), &done);
  EXPECT_STREQ(text, "80");
  do_delayed_call(&done);
  host::boot_head(0)->task = saved;
}

TEST_F(ProcPid, NsListsTheKindsAndReadsAsKindAndInodeNumber) {
  task_struct *a = leader(90);
  mnt_namespace mns{};
  atomic_set(&mns.count, 100);
  // 0xF0000123 prints in decimal as 4026532131 in the link text read below.
  mns.ns.inum = 0xF0000123u;
  mns.ns.ops = &mntns_operations;
  nsproxy proxy{};
  proxy.mnt_ns = &mns;
  // Only the mount namespace is set, yet the ns directory lists both mnt and cgroup.
  a->nsproxy = &proxy;
  dentry *dir = p.lookup(p.root, "90");
  dentry *ns = p.lookup(dir, "ns");
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(list(ns), (std::vector<std::string>{".", "..", "mnt", "cgroup"}));
  // Position 4 is past both kinds, so nothing is listed.
  EXPECT_EQ(list(ns, 4), std::vector<std::string>{});
  EXPECT_EQ(p.lookup(ns, "net"), nullptr);
  dentry *mnt = p.lookup(ns, "mnt");
  ASSERT_NE(mnt, nullptr);
  EXPECT_EQ(d_inode(mnt)->i_mode, S_IFLNK | 0777);
  EXPECT_EQ(readlink(mnt), "error -13") << "another user's process without read access";
  delayed_call done{};
  EXPECT_EQ(PTR_ERR(d_inode(mnt)->i_op->get_link(mnt, d_inode(mnt), &done)), -EACCES);
  // With the file-system ids matched, the link reads as kind:[inode number].
  fs_ids_match(a);
  EXPECT_EQ(readlink(mnt), "mnt:[4026532131]");
  EXPECT_EQ(atomic_read(&mns.count), 100) << "the namespace reference was dropped";
  // The RCU form (null dentry) gives -ECHILD even with access.
  EXPECT_EQ(PTR_ERR(d_inode(mnt)->i_op->get_link(nullptr, d_inode(mnt), &done)), -ECHILD);
  dput(mnt);
  a->nsproxy = nullptr;
  dput(ns);
  dput(dir);
}

TEST_F(ProcPid, LinksOfAProcessNeedReadAccess) {
  // Process 95 has no fs or mm of its own.
  task_struct *a = leader(95);
  dentry *dir = p.lookup(p.root, "95");
  for (const char *name : {"cwd", "root", "exe"}) {
    SCOPED_TRACE(name);
    dentry *l = p.lookup(dir, name);
    ASSERT_NE(l, nullptr);
    delayed_call done{};
    // Without access, readlink gives -13 (EACCES), get_link -EACCES, and the RCU form -ECHILD.
    EXPECT_EQ(readlink(l), "error -13");
    EXPECT_EQ(PTR_ERR(d_inode(l)->i_op->get_link(l, d_inode(l), &done)), -EACCES);
    EXPECT_EQ(PTR_ERR(d_inode(l)->i_op->get_link(nullptr, d_inode(l), &done)), -ECHILD);
    dput(l);
  }
  // With access, a process without a filesystem context or program has
  // nothing to point at.
  fs_ids_match(a);
  for (const char *name : {"cwd", "root", "exe"}) {
    dentry *l = p.lookup(dir, name);
    // -2 (ENOENT): access passes but there is no target to name.
    EXPECT_EQ(readlink(l), "error -2") << name;
    dput(l);
  }
  dput(dir);
}

TEST_F(ProcPid, CommIsWrittenOnlyFromTheSameGroup) {
  // Process 100 is the fixture task with thread 101; 110 is a separate group.
  current_is(100);
  task_struct *t = thread(&p.env.task, 101);
  task_struct *other = leader(110);
  dentry *own = p.lookup(p.root, "100");
  dentry *comm = p.lookup(own, "comm");
  // The fixture task's comm is fstest; the read adds a newline.
  EXPECT_EQ(read_file(comm), "fstest\n");
  // The write reports all 20 bytes even though the name is cut to 15 characters.
  EXPECT_EQ(write_file(comm, "a-name-of-20-bytes.."), 20);
  EXPECT_STREQ(p.env.task.comm, "a-name-of-20-by") << "15 characters kept";
  dentry *odir = p.lookup(p.root, "110");
  dentry *ocomm = p.lookup(odir, "comm");
  // Writing another group's comm gives -EINVAL and leaves its name unchanged.
  EXPECT_EQ(write_file(ocomm, "x"), -EINVAL);
  EXPECT_STREQ(other->comm, "task110");
  // A thread's comm in task/: open to every thread of the group.
  dentry *task = p.lookup(own, "task");
  dentry *tdir = p.lookup(task, "101");
  dentry *tcomm = p.lookup(tdir, "comm");
  inode *ti = d_inode(tcomm);
  // Even after forcing root ownership and mode 0600, the hook grants read and write to a thread of
  // the caller's own group, but not exec.
  ti->i_uid = KUIDT_INIT(0);
  ti->i_mode = S_IFREG | 0600;
  EXPECT_EQ(ti->i_op->permission(ti, MAY_READ | MAY_WRITE), 0);
  EXPECT_EQ(ti->i_op->permission(ti, MAY_EXEC), -EACCES);
  EXPECT_EQ(write_file(tcomm, "worker"), 6);
  EXPECT_STREQ(t->comm, "worker");
  dentry *otask = p.lookup(odir, "task");
  dentry *o110 = p.lookup(otask, "110");
  dentry *oc = p.lookup(o110, "comm");
  d_inode(oc)->i_uid = KUIDT_INIT(0);
  d_inode(oc)->i_mode = S_IFREG | 0600;
  // The same forced mode on another group's thread comm refuses even reading.
  EXPECT_EQ(d_inode(oc)->i_op->permission(d_inode(oc), MAY_READ), -EACCES);
  // Dentries are dropped children first, parents last.
  for (dentry *d : {oc, o110, otask, tcomm, tdir, task, ocomm, odir, comm, own}) dput(d);
}

TEST_F(ProcPid, LimitsPersonalityCoredumpFilterAndTimerSlack) {
  current_is(120);
  task_struct *a = leader(121);
  // Limit index i prints on line i + 1, after the header, so index 3 is the stack row and index 4
  // the core file row.
  a->signal->rlim[3] = {8u << 20, RLIM_INFINITY};
  a->signal->rlim[4] = {0, 0};
  a->personality = 0x800000;
  dentry *dir = p.lookup(p.root, "121");
  dentry *limits = p.lookup(dir, "limits");
  std::string text = read_file(limits);
  std::vector<std::string> lines;
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(text.substr(s, e - s));
  // One header plus sixteen limit rows, each ending in a newline.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Limit                     Soft Limit           Hard Limit           Units     ");
  EXPECT_EQ(lines[1], "Max cpu time              unlimited            unlimited            seconds   ");
  EXPECT_EQ(lines[4], "Max stack size            8388608              unlimited            bytes     ");
  EXPECT_EQ(lines[5], "Max core file size        0                    0                    bytes     ");
  // Rows without a unit end after the hard-limit column's padding.
  EXPECT_EQ(lines[14], "Max nice priority         unlimited            unlimited            ");
  EXPECT_EQ(lines[15], "Max realtime priority     unlimited            unlimited            ");
  EXPECT_EQ(lines[16], "Max realtime timeout      unlimited            unlimited            us        ");

  // personality needs attach access.
  dentry *pers = p.lookup(dir, "personality");
  // Without attach access, reading personality gives -1 (EPERM).
  EXPECT_EQ(read_file(pers), "error -1");
  fs_ids_match(a);
  // Printed as eight hex digits: 0x800000 gives 00800000.
  EXPECT_EQ(read_file(pers), "00800000\n");
  const_cast<cred *>(a->real_cred)->uid = KUIDT_INIT(2000);  // access gone again
  dentry *wchan = p.lookup(dir, "wchan");
  // wchan without read access prints 0 instead of failing.
  EXPECT_EQ(read_file(wchan), "0") << "no read access";

  // The core-dump filter: bits 2-10 of the address-space flags.
  mm_struct mm{};
  atomic_set(&mm.mm_users, 2);
  // 0x8C >> 2 is 0x23, so the read gives 00000023; the low two bits of 0x8C are 0.
  mm.flags = 0x8C << 0;
  a->mm = &mm;
  dentry *cf = p.lookup(dir, "coredump_filter");
  EXPECT_EQ(read_file(cf), "00000023\n");
  EXPECT_EQ(write_file(cf, "0x10"), 4);
  // Writing 0x10 sets bits 2-10 to 0x10 << 2 = 0x40 and keeps the low two bits.
  EXPECT_EQ(mm.flags, (0x10ul << 2) | (0x8C & 3));
  EXPECT_EQ(read_file(cf), "00000010\n");
  EXPECT_EQ(write_file(cf, "0x7ffff"), 7);
  // 0x7ffff masked to nine bits is 0x1FF, which sets bits 2-10 to 0x7FC.
  EXPECT_EQ(mm.flags & 0x7FC, 0x7FCul) << "higher bits ignored";
  EXPECT_EQ(write_file(cf, "junk"), -EINVAL);
  // mm_users is back at 2, so each read and write released the address space it took.
  EXPECT_EQ(atomic_read(&mm.mm_users), 2);
  a->mm = nullptr;
  EXPECT_EQ(read_file(cf), "") << "no address space: an empty file";
  // With no mm, the write fails with -ESRCH while the read is just empty.
  EXPECT_EQ(write_file(cf, "1"), -ESRCH);

  // Timer slack: another task's needs the nice capability; 0 restores the
  // default.
  dentry *slack = p.lookup(dir, "timerslack_ns");
  a->timer_slack_ns = 50000;
  a->default_timer_slack_ns = 50000;
  // For another task, both the read (-1, EPERM) and the write are refused.
  EXPECT_EQ(read_file(slack), "error -1");
  EXPECT_EQ(write_file(slack, "7"), -EPERM);
  dentry *own = p.lookup(p.root, "120");
  dentry *own_slack = p.lookup(own, "timerslack_ns");
  p.env.task.default_timer_slack_ns = 50000;
  // On the caller's own file the write returns the bytes consumed, 4.
  EXPECT_EQ(write_file(own_slack, "1234"), 4);
  EXPECT_EQ(read_file(own_slack), "1234\n");
  // Writing 0 sets timer_slack_ns back to default_timer_slack_ns, 50000.
  EXPECT_EQ(write_file(own_slack, "0"), 1);
  EXPECT_EQ(p.env.task.timer_slack_ns, 50000u);
  // A negative value is rejected with -EINVAL.
  EXPECT_EQ(write_file(own_slack, "-5"), -EINVAL);
  for (dentry *d : {own_slack, own, slack, cf, wchan, pers, limits, dir}) dput(d);
}

TEST_F(ProcPid, MapFilesListsTheMappedFilesByTheirBounds) {
  current_is(130);
  task_struct *a = leader(131);
  mm_struct mm{};
  // The mm is set up just enough for find_vma_links and the two link calls: an empty tree, the
  // semaphore and both counts.
  mm.area_tree = RB_ROOT_INIT;
  init_rwsem(&mm.mmap_sem);
  atomic_set(&mm.mm_users, 2);
  atomic_set(&mm.mm_count, 1);
  file ro{}, rw{};
  ro.f_mode = FMODE_READ;
  rw.f_mode = FMODE_READ | FMODE_WRITE;
  struct {
    unsigned long start, end;
    file *f;
  } areas[] = {{0x400000, 0x401000, &ro}, {0x410000, 0x412000, nullptr}, {0x7f000000, 0x7f003000, &rw}};
  vm_area_struct vmas[3] = {};
  for (int i = 0; i < 3; i++) {
    vm_area_struct *v = &vmas[i];
    v->start = areas[i].start;
    v->end = areas[i].end;
    v->owner_mm = &mm;
    v->mapped_file = areas[i].f;
    list_init(&v->anon_vma_chain);
    vm_area_struct *prev;
    rbtree_node **link, *parent;
    // find_vma_links returns 0 only when the range overlaps no existing area. It also yields the
    // predecessor and tree slot used by the two link calls.
    ASSERT_EQ(find_vma_links(&mm, v->start, v->end, &prev, &link, &parent), 0);
    __vma_link_list(&mm, v, prev, parent);
    __vma_link_rb(&mm, v, link, parent);
    mm.map_count++;
  }
  a->mm = &mm;
  dentry *dir = p.lookup(p.root, "131");
  dentry *mf = p.lookup(dir, "map_files");
  ASSERT_NE(mf, nullptr);
  // Without read access: refused.
  int r;
  // Without read access, listing gives -EACCES and lookup finds nothing.
  list(mf, 0, ~size_t{0}, nullptr, &r);
  EXPECT_EQ(r, -EACCES);
  EXPECT_EQ(p.lookup(mf, "400000-401000"), nullptr);
  // The process is not dumpable: reading it takes CAP_SYS_PTRACE over
  // its memory's namespace.
  mm.user_ns = &init_user_ns;
  fs_ids_match(a);
  list(mf, 0, ~size_t{0}, nullptr, &r);
  EXPECT_EQ(r, -EACCES) << "matching ids are not enough";
  cap_raise(p.env.cr.cap_effective, CAP_SYS_PTRACE);
  EXPECT_EQ(list(mf), (std::vector<std::string>{".", "..", "400000-401000", "7f000000-7f003000"}))
      << "anonymous areas have no entry";
  // Position 3 skips ".", ".." and the first file area, leaving only the second.
  EXPECT_EQ(list(mf, 3), (std::vector<std::string>{"7f000000-7f003000"}));
  struct {
    const char *name;
    umode_t mode;  // 0: not found
  } names[] = {{"400000-401000", S_IFLNK | 0400}, {"7f000000-7f003000", S_IFLNK | 0600},
               {"410000-412000", 0},              {"400000-400800", 0},
               {"400000", 0},                     {"junk", 0}};
  // A name must be an area's exact start-end in hex and the area must have a file, so the
  // anonymous area, a shorter end, a bare start and junk fail. Modes follow the open mode: 0400
  // read-only, 0600 read-write.
  for (auto &n : names) {
    SCOPED_TRACE(n.name);
    dentry *e = p.lookup(mf, n.name);
    EXPECT_EQ(e ? d_inode(e)->i_mode : 0, n.mode);
    if (!e) continue;
    // Every link reports size 64.
    EXPECT_EQ(d_inode(e)->i_size, 64);
    // Following needs the administrator's capability; the area vanishing
    // makes the entry stale.
    delayed_call done{};
    EXPECT_EQ(PTR_ERR(d_inode(e)->i_op->get_link(e, d_inode(e), &done)), -EPERM);
    EXPECT_EQ(e->d_op->d_revalidate(e, 0), 1);
    dput(e);
  }
  dentry *e = p.lookup(mf, "7f000000-7f003000");
  // Shrinking the area's end makes the name no longer match, so revalidation returns 0.
  vmas[2].end = 0x7f002000;
  EXPECT_EQ(e->d_op->d_revalidate(e, 0), 0);
  EXPECT_EQ(e->d_op->d_revalidate(e, LOOKUP_RCU), -ECHILD);
  dput(e);
  // The directory: its owner's thread group, or the mode bits (0500, root's
  // here: the process is not dumpable).
  inode *mi = d_inode(mf);
  EXPECT_EQ(mi->i_op->permission(mi, MAY_READ), -EACCES);
  a->mm = nullptr;
  dput(mf);
  dput(dir);
  dentry *own = p.lookup(p.root, "130");
  dentry *own_mf = p.lookup(own, "map_files");
  // The caller's own process passes the directory's permission check despite the root-owned 0500
  // mode.
  EXPECT_EQ(d_inode(own_mf)->i_op->permission(d_inode(own_mf), MAY_READ), 0);
  dput(own_mf);
  dput(own);
}

}  // namespace
