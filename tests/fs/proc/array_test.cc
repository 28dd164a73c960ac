// status, stat and statm of a process and of a thread on the host: the
// status text line by line for a task with known ids, signals and memory,
// the name escaping, the state names, the order and count of the stat
// fields with and without read access, the group sums of stat, and statm.
#include "fs/proc/pid_fixture.h"

#include <varnu/fs_struct.h>
#include <varnu/resource.h>
#include <varnu/signal.h>

namespace {

class ProcArray : public ProcPidFiles {
 protected:
  // The fields of a stat text (the name holds no space).
  static std::vector<std::string> stat_fields(const std::string &text) {
    EXPECT_EQ(text.back(), '\n');
    return fields(text.substr(0, text.size() - 1));
  }

  fs_struct fs{};
  user_account ua{};
  alignas(group_list) unsigned char groups[sizeof(group_list) + 2 * sizeof(kgid_t)] = {};
  test_mm tm;

  // Process 50, a child of the test's process 49, with known ids, signal
  // state and memory counters.
  task_struct *known() {
    current_is(49);
    task_struct *t = leader(50);
    test_task &x = tasks.back();
    std::strcpy(t->comm, "we\\ird\nname");
    t->state = 1;  // sleeping
    x.cr.uid = KUIDT_INIT(1000);
    x.cr.euid = KUIDT_INIT(1001);
    x.cr.suid = KUIDT_INIT(1002);
    x.cr.fsuid = KUIDT_INIT(-1);  // shown as the overflow id
    x.cr.gid = KGIDT_INIT(100);
    x.cr.egid = KGIDT_INIT(101);
    x.cr.sgid = KGIDT_INIT(102);
    x.cr.fsgid = KGIDT_INIT(103);
    auto *g = reinterpret_cast<group_list *>(groups);
    atomic_set(&g->usage, 1000);
    g->ngroups = 2;
    g->gid[0] = KGIDT_INIT(5);
    g->gid[1] = KGIDT_INIT(27);
    x.cr.group_info = g;
    atomic_set(&ua.sigpending, 3);
    x.cr.user = &ua;
    x.cr.cap_inheritable = {{0, 0}};
    x.cr.cap_permitted = {{0x200000, 0x1}};
    x.cr.cap_effective = {{0x200000, 0}};
    x.cr.cap_bset = {{0xffffffff, 0x3f}};
    x.cr.cap_ambient = {{0, 0}};
    x.sig.rlim[RLIMIT_SIGPENDING].rlim_cur = 1234;
    fs.umask = 022;
    t->fs = &fs;
    // Pending 1 and 64, group-pending 128, blocked 2, 13 ignored, 10 caught.
    sigaddset(&t->pending.signal, 1);
    sigaddset(&t->pending.signal, 64);
    sigaddset(&x.sig.shared_pending.signal, 128);
    sigaddset(&t->blocked, 2);
    x.sh.action[12].handler = reinterpret_cast<void (*)(int)>(SIG_IGN);
    x.sh.action[9].handler = reinterpret_cast<void (*)(int)>(0x400800);
    t->atomic_flags = 1;
    t->seccomp_mode = 2;
    t->cpus_allowed.bits[0] = 1;
    t->voluntary_switches = 7;
    t->involuntary_switches = 3;
    // Memory: 100 pages mapped (peak 120), 5 anonymous, 3 file, 1 shared
    // memory (peak resident below the current 9), code 0x400100-0x402050.
    mm_struct &mm = tm.mm;
    mm.total_vm = 100;
    mm.hiwater_vm = 120;
    atomic_set(&mm.rss_stat[MM_ANONPAGES], 5);
    atomic_set(&mm.rss_stat[MM_FILEPAGES], 3);
    atomic_set(&mm.rss_stat[MM_SHMEMPAGES], 1);
    mm.hiwater_rss = 4;
    mm.locked_vm = 2;
    mm.data_vm = 10;
    mm.stack_vm = 4;
    mm.exec_vm = 50;
    atomic_set(&mm.nr_ptes, 2);
    mm.start_code = 0x400100;
    mm.end_code = 0x402050;
    mm.start_data = 0x412000;
    mm.end_data = 0x413000;
    mm.start_brk = 0x420000;
    mm.start_stack = 0x7fff0000;
    mm.arg_start = 0x7fff1000;
    mm.arg_end = 0x7fff1010;
    mm.env_start = 0x7fff1010;
    mm.env_end = 0x7fff1100;
    t->mm = &tm.mm;
    return t;
  }
};

TEST_F(ProcArray, StatusShowsEveryLineInOrder) {
  known();
  const std::vector<std::string> want = {
      "Name:\twe\\\\ird\\nname",
      "Umask:\t0022",
      "State:\tS (sleeping)",
      "Tgid:\t50",
      "Ngid:\t0",
      "Pid:\t50",
      "PPid:\t49",
      "TracerPid:\t0",
      "Uid:\t1000\t1001\t1002\t65534",
      "Gid:\t100\t101\t102\t103",
      "FDSize:\t0",
      "Groups:\t5 27 ",
      "VmPeak:\t     480 kB",
      "VmSize:\t     400 kB",
      "VmLck:\t       8 kB",
      "VmPin:\t       0 kB",
      "VmHWM:\t      36 kB",
      "VmRSS:\t      36 kB",
      "RssAnon:\t      20 kB",
      "RssFile:\t      12 kB",
      "RssShmem:\t       4 kB",
      "VmData:\t      40 kB",
      "VmStk:\t      16 kB",
      "VmExe:\t      12 kB",
      "VmLib:\t     188 kB",
      "VmPTE:\t       8 kB",
      "VmPMD:\t       0 kB",
      "VmSwap:\t       0 kB",
      "Threads:\t1",
      "SigQ:\t3/1234",
      "SigPnd:\t00000000000000008000000000000001",
      "ShdPnd:\t80000000000000000000000000000000",
      "SigBlk:\t00000000000000000000000000000002",
      "SigIgn:\t00000000000000000000000000001000",
      "SigCgt:\t00000000000000000000000000000200",
      "CapInh:\t0000000000000000",
      "CapPrm:\t0000000100200000",
      "CapEff:\t0000000000200000",
      "CapBnd:\t0000003fffffffff",
      "CapAmb:\t0000000000000000",
      "NoNewPrivs:\t1",
      "Seccomp:\t2",
      "Cpus_allowed:\t1",
      "Cpus_allowed_list:\t0",
      "voluntary_ctxt_switches:\t7",
      "nonvoluntary_ctxt_switches:\t3",
  };
  std::string text = read("50", "status");
  EXPECT_EQ(text.back(), '\n');
  auto got = lines(text);
  for (size_t i = 0; i < want.size() || i < got.size(); i++)
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i + 1;
  // A thread's own file shows its own pid and the same group.
  thread(&tasks.front().t, 51);
  dentry *task = entry("50", "task");
  dentry *t51 = p.lookup(task, "51");
  dentry *st = p.lookup(t51, "status");
  std::string ts = read_file(st);
  EXPECT_NE(ts.find("\nTgid:\t50\nNgid:\t0\nPid:\t51\nPPid:\t49\n"), std::string::npos) << ts;
  EXPECT_EQ(ts.find("Umask"), std::string::npos) << "the thread has no filesystem context of its own";
  for (dentry *d : {st, t51, task}) dput(d);
}

TEST_F(ProcArray, StateNamesAndKernelThreadsWithoutMemory) {
  task_struct *t = leader(60);
  struct {
    long state;
    int exit_state;
    const char *name;
  } cases[] = {{0, 0, "R (running)"},      {1, 0, "S (sleeping)"},     {2, 0, "D (disk sleep)"},
               {4, 0, "T (stopped)"},      {8, 0, "t (tracing stop)"}, {0, 0x10, "X (dead)"},
               {0, 0x20, "Z (zombie)"},    {0x200, 0, "S (sleeping)"}, {0x102, 0, "D (disk sleep)"}};
  for (auto &c : cases) {
    t->state = c.state;
    t->exit_state = c.exit_state;
    auto l = lines(read("60", "status"));
    ASSERT_GT(l.size(), 2u);
    EXPECT_EQ(l[1], std::string("State:\t") + c.name) << c.state << " " << c.exit_state;
    // stat's state character is the name's first letter.
    std::string stat = read("60", "stat");
    EXPECT_EQ(stat.substr(0, 13), std::string("60 (task60) ") + c.name[0]);
  }
  t->state = 0;
  t->exit_state = 0;
  // No address space: no memory lines, zero memory fields.
  std::string status = read("60", "status");
  EXPECT_EQ(status.find("Vm"), std::string::npos);
  EXPECT_EQ(status.find("Umask"), std::string::npos) << "no filesystem context";
  EXPECT_EQ(read("60", "statm"), "0 0 0 0 0 0 0\n");
  allow_read();
  auto f = stat_fields(read("60", "stat"));
  ASSERT_EQ(f.size(), 52u);
  for (int i : {23, 24, 26, 27, 28}) EXPECT_EQ(f[i - 1], "0") << "field " << i;
}

TEST_F(ProcArray, StatFieldsInOrderWithAndWithoutReadAccess) {
  task_struct *t = known();
  test_task &x = tasks.back();
  t->state = 0;
  t->flags = 0x400040;
  t->min_flt = 11;
  t->maj_flt = 2;
  t->utime = 250;  // jiffies: 25 clock ticks
  t->stime = 100;
  t->gtime = 30;
  x.sig.cmin_flt = 7;
  x.sig.cmaj_flt = 1;
  x.sig.cutime = 1000;
  x.sig.cstime = 2000;
  x.sig.cgtime = 500;
  x.sig.min_flt = 100;  // of threads that have gone
  x.sig.maj_flt = 10;
  x.sig.utime = 3000;
  x.sig.stime = 4000;
  x.sig.rlim[RLIMIT_RSS].rlim_cur = 77;
  t->prio = 120;
  t->nice_prio = 125;
  t->rt_prio = 0;
  t->policy = 0;
  t->exit_code = 0x0900;
  t->real_start_time = 2500000000ull;  // 2.5 s
  task_struct *t2 = thread(t, 51);
  t2->min_flt = 5;
  t2->maj_flt = 3;
  t2->gtime = 20;

  // Without read access: code bounds 1 and 1, no stack, addresses and exit
  // code 0.
  std::string raw = read("50", "stat");
  // The name is shown raw, newline and all.
  EXPECT_EQ(raw.substr(0, 18), "50 (we\\ird\nname) R");
  auto f = stat_fields(raw);
  ASSERT_EQ(f.size(), 52u) << "pid, name and state, then 49 fields";
  // Fields by number (1-based as documented); the name holds no space.
  auto num = [&](int i) { return f[static_cast<size_t>(i - 1)]; };
  EXPECT_EQ(num(4), "49");
  EXPECT_EQ(num(9), std::to_string(0x400040));
  EXPECT_EQ(num(10), "116") << "minor faults of both threads and the gone ones";
  EXPECT_EQ(num(11), "7");
  EXPECT_EQ(num(12), "15");
  EXPECT_EQ(num(13), "1");
  EXPECT_EQ(num(14), "300") << "group user time";
  EXPECT_EQ(num(15), "400");
  EXPECT_EQ(num(16), "100");
  EXPECT_EQ(num(17), "200");
  EXPECT_EQ(num(18), "20");
  EXPECT_EQ(num(19), "5");
  EXPECT_EQ(num(20), "2");
  EXPECT_EQ(num(21), "0");
  EXPECT_EQ(num(22), "250");
  EXPECT_EQ(num(23), std::to_string(100 * 4096));
  EXPECT_EQ(num(24), "9");
  EXPECT_EQ(num(25), "77");
  EXPECT_EQ(num(26), "1");
  EXPECT_EQ(num(27), "1");
  EXPECT_EQ(num(28), "0");
  EXPECT_EQ(num(31), "1") << "pending: signal 1 (64 is beyond the first word)";
  EXPECT_EQ(num(32), "2");
  EXPECT_EQ(num(33), std::to_string(1 << 12));
  EXPECT_EQ(num(34), std::to_string(1 << 9));
  EXPECT_EQ(num(35), "0");
  EXPECT_EQ(num(38), "17");
  EXPECT_EQ(num(39), "0") << "processor";
  EXPECT_EQ(num(43), "5") << "guest time of both threads";
  EXPECT_EQ(num(44), "50");
  for (int i = 45; i <= 52; i++) EXPECT_EQ(num(i), "0") << "field " << i;

  // With read access the addresses and the exit code show.
  allow_read();
  f = stat_fields(read("50", "stat"));
  ASSERT_EQ(f.size(), 52u);
  EXPECT_EQ(num(26), std::to_string(0x400100));
  EXPECT_EQ(num(27), std::to_string(0x402050));
  EXPECT_EQ(num(28), std::to_string(0x7fff0000u));
  const unsigned long addrs[] = {0x412000, 0x413000, 0x420000, 0x7fff1000, 0x7fff1010, 0x7fff1010, 0x7fff1100};
  for (int i = 0; i < 7; i++) EXPECT_EQ(num(45 + i), std::to_string(addrs[i])) << "field " << 45 + i;
  EXPECT_EQ(num(52), std::to_string(0x0900));

  // A thread's stat counts only its own faults and guest time.
  dentry *task = entry("50", "task");
  dentry *d51 = p.lookup(task, "51");
  dentry *st = p.lookup(d51, "stat");
  f = fields(lines(read_file(st))[0]);
  ASSERT_EQ(f.size(), 52u);
  EXPECT_EQ(num(1), "51");
  EXPECT_EQ(num(10), "5");
  EXPECT_EQ(num(12), "3");
  EXPECT_EQ(num(43), "2");
  for (dentry *d : {st, d51, task}) dput(d);
}

TEST_F(ProcArray, StatmCountsPages) {
  known();
  // size 100; resident 9; shared file + shared memory 4; text 3 pages;
  // data + stack 14.
  EXPECT_EQ(read("50", "statm"), "100 9 4 3 0 14 0\n");
}

}  // namespace
