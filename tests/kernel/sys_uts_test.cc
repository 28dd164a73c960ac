// The identity strings (the three uname forms, the 2.6 personality, host
// and domain names and their length limits, the sysctl files), prctl's
// options, the personality call, /proc/execdomains' line and the namespace
// proxy's rules for clone and unshare.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/user_memory.h"

#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/nsproxy.h>
#include <varnu/personality.h>
#include <varnu/resource.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sys.h>
#include <varnu/sysctl.h>
#include <varnu/utsname.h>

#include "cred_fixture.h"

namespace varnu {
ctl_table *utsname_sysctl_table();
}

namespace {

using namespace varnu;
using namespace varnu::test;

struct UtsTest : CredTest {
  signal_state sig{};
  host::user_space us;
  // User address of the fixture's 8192-byte mapping, so valid offsets run to 0x2000; addresses
  // such as 0x50000 lie outside it and are used to provoke -EFAULT.
  static constexpr u32 U = 0x10000;
  new_utsname saved_name;

  void SetUp() override {
    CredTest::SetUp();
    // Every resource limit starts unlimited, so limit checks pass until a test lowers one, as
    // PrctlSetMmLayout does with RLIMIT_DATA.
    for (auto &r : sig.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};
    task.signal = &sig;
    task.group_leader = &task;
    task.nsproxy = &init_nsproxy;
    spin_lock_init(&task.alloc_lock);
    // Tests write into the global init_uts_ns, so its name is saved here and put back in TearDown
    // to keep one test's host names out of the next.
    saved_name = init_uts_ns.name;
    us.map(U, 8192);
  }
  void TearDown() override {
    init_uts_ns.name = saved_name;
    CredTest::TearDown();
  }
  // Runs fn with `us` installed as the current thread's user space for the scope's lifetime, so
  // the system call's user-memory accesses inside resolve against the fixture's mapping; the scope
  // ends before the result is returned.
  template <typename F>
  long user(F fn) {
    host::user_thread_scope s(us);
    return fn();
  }
  // Turns an offset into a typed user pointer; u<new_utsname>() is address 0x10000, and u(512) is
  // 0x10200.
  template <typename T = char>
  T __user *u(u32 off = 0) {
    return reinterpret_cast<T __user *>(uintptr_t{U + off});
  }
  // Copies exactly n raw bytes, NULs included, so checks can see bytes past the end of a string.
  std::string str(u32 off, size_t n) {
    std::string s(n, '\0');
    us.peek(U + off, s.data(), n);
    return s;
  }
};

TEST_F(UtsTest, UnameFormsAndThe26Personality) {
  EXPECT_EQ(user([&] { return SyS_newuname(u<new_utsname>()); }), 0);
  new_utsname n;
  us.peek(U, &n, sizeof n);
  EXPECT_STREQ(n.sysname, "Varnu");
  EXPECT_STREQ(n.nodename, "(none)");
  EXPECT_STREQ(n.release, "4.10.6");
  EXPECT_STREQ(n.machine, "mips");
  EXPECT_STREQ(n.domainname, "(none)");
  // rfind with start position 0 only matches at the front, so this is a prefix check on the
  // version string.
  EXPECT_EQ(std::string(n.version).rfind("#1 SMP", 0), 0u);

  // With the UNAME26 personality, all three uname forms report release 2.6.70 instead of 4.10.6.
  task.personality = UNAME26;
  EXPECT_EQ(user([&] { return SyS_newuname(u<new_utsname>()); }), 0);
  us.peek(U, &n, sizeof n);
  EXPECT_STREQ(n.release, "2.6.70");
  EXPECT_EQ(user([&] { return sys_uname(u<old_utsname>()); }), 0);
  old_utsname o;
  us.peek(U, &o, sizeof o);
  EXPECT_STREQ(o.release, "2.6.70");
  EXPECT_EQ(user([&] { return sys_olduname(u<oldold_utsname>()); }), 0);
  oldold_utsname oo;
  us.peek(U, &oo, sizeof oo);
  EXPECT_STREQ(oo.release, "2.6.70");
  // Clearing the personality lets the oldest-form check below see the real release.
  task.personality = 0;

  // The oldest form cuts every field to 8 characters.
  strcpy(init_uts_ns.name.nodename, "a-very-long-host");
  // The nodename is cut to 8 characters: "a-very-long-host" becomes "a-very-l", while shorter
  // fields such as "Varnu" pass whole.
  EXPECT_EQ(user([&] { return sys_olduname(u<oldold_utsname>()); }), 0);
  us.peek(U, &oo, sizeof oo);
  EXPECT_STREQ(oo.nodename, "a-very-l");
  EXPECT_STREQ(oo.sysname, "Varnu");
  EXPECT_STREQ(oo.release, "4.10.6");

  // The unary + turns each captureless lambda into a plain function pointer, so both share one
  // type in the initializer list.
  for (auto call : {+[](u32 a) { return sys_uname(reinterpret_cast<old_utsname __user *>(uintptr_t{a})); },
                    +[](u32 a) { return sys_olduname(reinterpret_cast<oldold_utsname __user *>(uintptr_t{a})); }}) {
    EXPECT_EQ(user([&] { return call(0); }), -EFAULT) << "a null record";
    EXPECT_EQ(user([&] { return call(0x50000); }), -EFAULT);
  }
  EXPECT_EQ(user([&] { return SyS_newuname(reinterpret_cast<new_utsname __user *>(uintptr_t{0x50000})); }), -EFAULT);
}

TEST_F(UtsTest, HostAndDomainNames) {
  // 64 characters exactly fill the name field, leaving index 64 for the NUL.
  const std::string name64(64, 'h');
  us.poke(U, name64.data(), name64.size());
  struct row {
    const char *what;
    bool admin;
    int len;
    u32 at;
    long result;
    const char *after;  // nullptr: 64 'h'
  };
  // Rows run in order against one field: the failing rows come first and must leave "(none)", then
  // 64 bytes store 64 'h', then length 0 clears it to "".
  const row rows[] = {
      {"65 bytes", true, 65, U, -EINVAL, "(none)"},
      {"negative length", true, -1, U, -EINVAL, "(none)"},
      {"without CAP_SYS_ADMIN", false, 3, U, -EPERM, "(none)"},
      {"a bad buffer", true, 3, 0x50000, -EFAULT, "(none)"},
      {"64 bytes", true, 64, U, 0, nullptr},
      {"empty", true, 0, U, 0, ""},
  };
  for (auto set : {sys_sethostname, SyS_setdomainname}) {
    // The field to check is picked by comparing function pointers.
    char *field = set == sys_sethostname ? init_uts_ns.name.nodename : init_uts_ns.name.domainname;
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      // The first argument is 0 in every row, so only the capability set differs; the -EPERM row
      // shows that the capability decides.
      become(0, r.admin ? CAP_FULL_SET : __cap_empty_set);
      EXPECT_EQ(user([&] { return set(reinterpret_cast<char __user *>(uintptr_t{r.at}), r.len); }), r.result);
      EXPECT_EQ(std::string(field), r.after ? r.after : name64);
      // Index 64 stays NUL even after a full 64-byte name.
      EXPECT_EQ(field[64], '\0');
    }
    // Restores the field before the same rows run against the other setter.
    strcpy(field, "(none)");
  }

  // gethostname: a short buffer gets the name without its NUL.
  strcpy(init_uts_ns.name.nodename, "box");
  // The X filler shows how many bytes gethostname actually writes.
  us.poke(U, "XXXXXXXXXX", 10);
  // For "box" with length 3 the copy has no NUL, so byte 3 keeps its X.
  EXPECT_EQ(user([&] { return sys_gethostname(u(), 3); }), 0);
  EXPECT_EQ(str(0, 4), std::string("boxX"));
  // With room to spare, four bytes ("box" plus NUL) are written and byte 4 is untouched.
  EXPECT_EQ(user([&] { return sys_gethostname(u(), 10); }), 0);
  EXPECT_EQ(str(0, 5), std::string("box\0X", 5));
  EXPECT_EQ(user([&] { return sys_gethostname(u(), -1); }), -EINVAL);
  EXPECT_EQ(user([&] { return sys_gethostname(reinterpret_cast<char __user *>(uintptr_t{0x50000}), 10); }), -EFAULT);
}

TEST_F(UtsTest, SysctlFilesReadAndWriteTheCallersStrings) {
  // Entry 0's child is the kernel directory; row() scans it up to the null-procname terminator and
  // yields nullptr when no name matches.
  ctl_table *kernel = utsname_sysctl_table()[0].child;
  auto row = [&](const char *name) {
    for (ctl_table *t = kernel; t->procname; t++)
      if (!strcmp(t->procname, name)) return t;
    return static_cast<ctl_table *>(nullptr);
  };
  // A read call with len 100 at position 0; the handler sets len to the bytes produced, so
  // "Varnu\n" gives 6.
  auto read = [&](const char *name) {
    size_t len = 100;
    loff_t pos = 0;
    ctl_table *t = row(name);
    EXPECT_EQ(user([&] { return proc_do_uts_string(t, 0, u<void>(), &len, &pos); }), 0);
    return str(0, len);
  };
  EXPECT_EQ(read("ostype"), "Varnu\n");
  EXPECT_EQ(read("osrelease"), "4.10.6\n");
  EXPECT_EQ(row("ostype")->mode, 0444);
  EXPECT_EQ(row("hostname")->mode, 0644);
  // The text is placed at offset 512 so that the uname result written at offset 0 cannot overlap
  // it; the trailing newline is not kept in the name.
  us.poke(U + 512, "settop\n", 7);
  size_t len = 7;
  loff_t pos = 0;
  EXPECT_EQ(user([&] { return proc_do_uts_string(row("hostname"), 1, u<void>(512), &len, &pos); }), 0);
  // Reading back through uname shows that the sysctl write changed the same init_uts_ns name.
  EXPECT_EQ(user([&] { return SyS_newuname(u<new_utsname>()); }), 0);
  new_utsname n;
  us.peek(U, &n, sizeof n);
  EXPECT_STREQ(n.nodename, "settop");
}

// --- prctl ----------------------------------------------------------------------------

TEST_F(UtsTest, PrctlOptions) {
  // The mm is static so the pointer kept in task.mm stays valid, and it is reset to zero each run.
  static mm_struct mm;
  mm = {};
  init_rwsem(&mm.mmap_sem);
  // Starting from SUID_DUMP_USER, the "dump mode 0" row visibly changes the state to
  // SUID_DUMP_DISABLE.
  set_dumpable(&mm, SUID_DUMP_USER);
  task.mm = &mm;
  // Slack and default are both 50000, so setting 0 can be seen restoring 50000.
  task.timer_slack_ns = task.default_timer_slack_ns = 50000;
  struct row {
    const char *what;
    int option;
    unsigned long a2, a3, a4, a5;
    long result;
  };
  // Rows share state and run in order: no-new-privileges reads 0, is set, refuses 0 and then reads
  // 1; the machine-check policy reads 0, becomes 1 after "early", and reads 2 once cleared.
  const row rows[] = {
      {"parent-death signal 129", PR_SET_PDEATHSIG, 129, 0, 0, 0, -EINVAL},
      {"parent-death signal 9", PR_SET_PDEATHSIG, 9, 0, 0, 0, 0},
      {"dump mode 2 refused", PR_SET_DUMPABLE, 2, 0, 0, 0, -EINVAL},
      {"dump mode 0", PR_SET_DUMPABLE, 0, 0, 0, 0, 0},
      {"dump mode reads 0", PR_GET_DUMPABLE, 0, 0, 0, 0, 0},
      {"timing reads statistical", PR_GET_TIMING, 0, 0, 0, 0, 0},
      {"timing 1 refused", PR_SET_TIMING, 1, 0, 0, 0, -EINVAL},
      {"no new privileges with a stray argument", PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, -EINVAL},
      {"no new privileges reads 0", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 0},
      {"no new privileges", PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0},
      {"no new privileges cannot be undone", PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, -EINVAL},
      {"no new privileges reads 1", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 1},
      {"machine-check kill, bad policy", PR_MCE_KILL, 1, 7, 0, 0, -EINVAL},
      {"machine-check policy then reads late", PR_MCE_KILL_GET, 0, 0, 0, 0, 0},
      {"machine-check kill early", PR_MCE_KILL, 1, 1, 0, 0, 0},
      {"machine-check policy reads early", PR_MCE_KILL_GET, 0, 0, 0, 0, 1},
      {"machine-check clear with a policy", PR_MCE_KILL, 0, 1, 0, 0, -EINVAL},
      {"machine-check clear", PR_MCE_KILL, 0, 0, 0, 0, 0},
      {"machine-check policy reads default", PR_MCE_KILL_GET, 0, 0, 0, 0, 2},
      {"machine-check extra argument", PR_MCE_KILL, 1, 1, 1, 0, -EINVAL},
      {"timer slack", PR_SET_TIMERSLACK, 1234, 0, 0, 0, 0},
      {"timer slack reads", PR_GET_TIMERSLACK, 0, 0, 0, 0, 1234},
      {"timer slack 0 restores the default", PR_SET_TIMERSLACK, 0, 0, 0, 0, 0},
      {"timer slack reads the default", PR_GET_TIMERSLACK, 0, 0, 0, 0, 50000},
      {"no huge pages, stray argument", PR_SET_THP_DISABLE, 1, 1, 0, 0, -EINVAL},
      {"no huge pages", PR_SET_THP_DISABLE, 1, 0, 0, 0, 0},
      {"no huge pages reads 1", PR_GET_THP_DISABLE, 0, 0, 0, 0, 1},
      {"secure computing mode", PR_GET_SECCOMP, 0, 0, 0, 0, 0},
      {"unaligned-access control is not here", 5, 0, 0, 0, 0, -EINVAL},
      {"endianness is not here", 19, 0, 0, 0, 0, -EINVAL},
      {"an unknown option", 1000, 0, 0, 0, 0, -EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(user([&] { return sys_prctl(r.option, r.a2, r.a3, r.a4, r.a5); }), r.result);
  }
  // These checks test the state the rows leave behind: signal 9 from the second row, dumping
  // disabled, and huge pages refused by default.
  EXPECT_EQ(task.pdeath_signal, 9);
  EXPECT_EQ(get_dumpable(&mm), SUID_DUMP_DISABLE);
  EXPECT_TRUE(mm.def_flags & VM_NOHUGEPAGE);

  // Values through user memory.
  EXPECT_EQ(user([&] { return sys_prctl(PR_GET_PDEATHSIG, U, 0, 0, 0); }), 0);
  int v;
  us.peek(U, &v, 4);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(user([&] { return sys_prctl(PR_GET_PDEATHSIG, 0x50000, 0, 0, 0); }), -EFAULT);
  // Any non-zero argument (here 5) sets the subreaper flag, which then reads back as 1.
  EXPECT_EQ(user([&] { return sys_prctl(PR_SET_CHILD_SUBREAPER, 5, 0, 0, 0); }), 0);
  EXPECT_TRUE(sig.is_child_subreaper);
  EXPECT_EQ(user([&] { return sys_prctl(PR_GET_CHILD_SUBREAPER, U, 0, 0, 0); }), 0);
  us.peek(U, &v, 4);
  EXPECT_EQ(v, 1);

  // The thread name: at most 15 characters are kept.
  us.poke(U, "abcdefghijklmnopqrst", 21);
  EXPECT_EQ(user([&] { return sys_prctl(PR_SET_NAME, U, 0, 0, 0); }), 0);
  EXPECT_STREQ(task.comm, "abcdefghijklmno");
  EXPECT_EQ(user([&] { return sys_prctl(PR_GET_NAME, U + 64, 0, 0, 0); }), 0);
  EXPECT_EQ(str(64, 16), std::string("abcdefghijklmno\0", 16));
  EXPECT_EQ(user([&] { return sys_prctl(PR_SET_NAME, 0x50000, 0, 0, 0); }), -EFAULT);
  // Detaches the static mm so that no later test sees it through the task.
  task.mm = nullptr;
}

TEST_F(UtsTest, PrctlSetMmLayout) {
  static mm_struct mm;
  mm = {};
  init_rwsem(&mm.mmap_sem);
  static vm_area_struct stack_area;
  // The only mapping runs from 0x7F000000 to 0x7FFF0000, so an argument start at 0x7FFF8000 has no
  // mapping and gets -EFAULT.
  stack_area = vm_area_struct{.start = 0x7F000000, .end = 0x7FFF0000, .owner_mm = &mm, .vm_flags = VM_READ | VM_WRITE};
  mm.mmap = &stack_area;
  mm.start_code = 0x400000, mm.end_code = 0x500000;
  mm.start_data = 0x600000, mm.end_data = 0x700000;
  mm.start_brk = mm.brk = 0x800000;
  mm.start_stack = mm.arg_start = 0x7FFE0000;
  mm.arg_end = mm.env_start = mm.env_end = 0x7FFFF000;
  task.mm = &mm;
  struct row {
    const char *what;
    bool resource;
    unsigned long opt, addr, a4, a5;
    long result;
  };
  // Failures run first while end_code is still 0x500000; 0x480000 then passes because it stays
  // above start_code 0x400000.
  const row rows[] = {
      {"without CAP_SYS_RESOURCE", false, PR_SET_MM_END_CODE, 0x480000, 0, 0, -EPERM},
      {"a fifth argument", true, PR_SET_MM_END_CODE, 0x480000, 0, 1, -EINVAL},
      {"end of code below its start", true, PR_SET_MM_END_CODE, 0x300000, 0, 0, -EINVAL},
      {"an address in the kernel", true, PR_SET_MM_END_CODE, 0x80000000, 0, 0, -EINVAL},
      {"below the lowest mapping address", true, PR_SET_MM_START_CODE, 0x100, 0, 0, -EINVAL},
      {"heap start not above the data", true, PR_SET_MM_START_BRK, 0x650000, 0, 0, -EINVAL},
      {"end of code", true, PR_SET_MM_END_CODE, 0x480000, 0, 0, 0},
      {"arguments with no mapping above", true, PR_SET_MM_ARG_START, 0x7FFF8000, 0, 0, -EFAULT},
      {"arguments below the stack mapping", true, PR_SET_MM_ARG_START, 0x7F800000, 0, 0, 0},
      {"an auxiliary vector of 177 bytes", true, PR_SET_MM_AUXV, 0x10000, 177, 0, -EINVAL},
      {"an auxiliary vector of 16 bytes", true, PR_SET_MM_AUXV, 0x10000, 16, 0, 0},
      {"the map option", true, PR_SET_MM_MAP, 0x10000, 0, 0, -EINVAL},
  };
  // The auxiliary-vector rows read from 0x10000, which is U, where these words sit; after the
  // 16-byte row, saved_auxv[1] holds 4096.
  const unsigned long words[4] = {6, 4096, 0, 0};
  us.poke(U, words, sizeof words);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    become(0, r.resource ? CAP_FULL_SET : __cap_empty_set);
    EXPECT_EQ(user([&] { return sys_prctl(PR_SET_MM, r.opt, r.addr, r.a4, r.a5); }), r.result);
  }
  EXPECT_EQ(mm.end_code, 0x480000u);
  EXPECT_EQ(mm.arg_start, 0x7F800000u);
  EXPECT_EQ(mm.saved_auxv[1], 4096u);
  // A finite data limit bounds heap plus data.
  sig.rlim[RLIMIT_DATA] = {0x100000, 0x100000};
  EXPECT_EQ(user([&] { return sys_prctl(PR_SET_MM, PR_SET_MM_BRK, 0x900000, 0, 0); }), -EINVAL);
  sig.rlim[RLIMIT_DATA] = {0x200000, 0x200000};
  EXPECT_EQ(user([&] { return sys_prctl(PR_SET_MM, PR_SET_MM_BRK, 0x900000, 0, 0); }), 0);
  task.mm = nullptr;
}

// --- Personality and /proc/execdomains -----------------------------------------------

TEST_F(UtsTest, PersonalityAndExecdomains) {
  task.personality = 0;
  // An argument of 0xFFFFFFFF only reports the current value; a setting call returns the previous
  // personality, which is why the 0 call returns the two flags.
  EXPECT_EQ(SyS_personality(0xFFFFFFFFu), 0) << "reads only";
  EXPECT_EQ(task.personality, 0u);
  EXPECT_EQ(SyS_personality(UNAME26 | ADDR_NO_RANDOMIZE), 0);
  EXPECT_EQ(SyS_personality(0xFFFFFFFFu), static_cast<long>(UNAME26 | ADDR_NO_RANDOMIZE));
  EXPECT_EQ(SyS_personality(0), static_cast<long>(UNAME26 | ADDR_NO_RANDOMIZE));
  // The seq_file writes into the 128-byte stack buffer, and m.count gives the bytes produced.
  char buf[128] = {};
  seq_file m{};
  m.buf = buf;
  m.size = sizeof buf;
  EXPECT_EQ(execdomains_proc_show(&m, nullptr), 0);
  // A single line: the personality range 0-0, the name padded to 16 columns, and the module
  // column.
  EXPECT_EQ(std::string(buf, m.count), "0-0\tVarnu           \t[kernel]\n");
}

// --- The namespace proxy ---------------------------------------------------------------

struct NsTest : UtsTest {
  // Each namespace test starts with a fresh proxy cache and init_nsproxy holding one reference.
  void SetUp() override {
    UtsTest::SetUp();
    nsproxy_cache_init();
    atomic_set(&init_nsproxy.count, 1);
  }
  void TearDown() override {
    // Each test must hand back every reference it took on init_nsproxy.
    EXPECT_EQ(atomic_read(&init_nsproxy.count), 1);
    nsproxy_cache_reset_for_test();
    UtsTest::TearDown();
  }
};

TEST_F(NsTest, CloneFlagsAndPrivilege) {
  struct row {
    const char *what;
    unsigned long flags;
    bool admin;
    int result;
    bool new_proxy;
  };
  // Privilege is checked before support: an unprivileged new host-name namespace gets -EPERM,
  // while a privileged one gets -EINVAL. Only the mount and cgroup flags yield a new proxy.
  const row rows[] = {
      {"no namespace flag shares", CLONE_VM, false, 0, false},
      {"new mount namespace, unprivileged", CLONE_NEWNS, false, -EPERM, false},
      {"new host-name namespace, unprivileged: the privilege first", CLONE_NEWUTS, false, -EPERM, false},
      {"new host-name namespace", CLONE_NEWUTS, true, -EINVAL, false},
      {"new IPC namespace", CLONE_NEWIPC, true, -EINVAL, false},
      {"new pid namespace", CLONE_NEWPID, true, -EINVAL, false},
      {"new network namespace", CLONE_NEWNET, true, -EINVAL, false},
      {"new IPC namespace sharing semaphore undo", CLONE_NEWIPC | CLONE_SYSVSEM, true, -EINVAL, false},
      {"new mount namespace", CLONE_NEWNS, true, 0, true},
      {"new cgroup namespace", CLONE_NEWCGROUP, true, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    become(0, r.admin ? CAP_FULL_SET : __cap_empty_set);
    task_struct child{};
    child.nsproxy = &init_nsproxy;
    child.cred = current_cred();
    spin_lock_init(&child.alloc_lock);
    EXPECT_EQ(copy_namespaces(r.flags, &child), r.result);
    if (r.result == 0) {
      EXPECT_EQ(child.nsproxy != &init_nsproxy, r.new_proxy);
      // A new proxy still shares the initial host-name and pid namespaces, since only the mount or
      // cgroup flag was given.
      EXPECT_EQ(child.nsproxy->uts_ns, &init_uts_ns);
      EXPECT_EQ(child.nsproxy->pid_ns_for_children, &init_pid_ns);
      exit_task_namespaces(&child);
      EXPECT_EQ(child.nsproxy, nullptr);
    }
    // The count is back at 1 after every row, so whatever copy_namespaces takes,
    // exit_task_namespaces returns, and failed rows leave it as it was.
    EXPECT_EQ(atomic_read(&init_nsproxy.count), 1);
  }
}

TEST_F(NsTest, UnshareInstallsANewProxy) {
  become(0, CAP_FULL_SET);
  atomic_set(&init_nsproxy.count, 2);  // the task's reference and the boot task's
  // The refused flag leaves the task on its old proxy.
  EXPECT_EQ(sys_unshare(CLONE_NEWUTS), -EINVAL);
  EXPECT_EQ(task.nsproxy, &init_nsproxy);
  EXPECT_EQ(sys_unshare(CLONE_NEWNS), 0);
  ASSERT_NE(task.nsproxy, &init_nsproxy);
  EXPECT_EQ(atomic_read(&init_nsproxy.count), 1) << "the old proxy was dropped";
  // The installed proxy holds one reference, the task's.
  EXPECT_EQ(atomic_read(&task.nsproxy->count), 1);
  // setns without namespace files: the descriptor cannot be one.
  EXPECT_EQ(SyS_setns(3, 0), -EBADF);
  // Puts the task back on init_nsproxy so that TearDown finds its count at 1.
  switch_task_namespaces(&task, &init_nsproxy);
}

}  // namespace
