// Sysctl value handlers through user memory: the number format, the
// strict write-position rule, min/max bounds, jiffies conversions, strings,
// bitmaps, taint and the base tables.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/pid_env.h"

#include <varnu/bitops.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/pid.h>
#include <varnu/reboot.h>
#include <varnu/registry_placeholders.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>

namespace varnu {
extern int suid_dumpable;
extern char core_pattern[];
}  // namespace varnu

namespace {

using namespace varnu;

// The user buffer: two pages, then an unmapped one.
constexpr u32 UBUF = 0x20000;
constexpr u32 UPAGES = 2 * 4096;

struct Sysctl : ::testing::Test {
  host::user_space us;
  host::user_thread_scope *scope = nullptr;
  // The caller: a task with the boot credentials but no capability until a
  // test grants the administrator's.
  task_struct caller{};
  task_struct *saved_task = nullptr;
  cred acting = init_cred;
  void grant_sysadmin() { cap_raise(acting.cap_effective, CAP_SYS_ADMIN); }

  void SetUp() override {
    acting.cap_effective = __cap_empty_set;
    saved_task = host::boot_head(0)->task;
    caller.stack = host::boot_head(0);
    caller.real_cred = caller.cred = &acting;
    host::boot_head(0)->task = &caller;
    us.map(UBUF, UPAGES);
    scope = new host::user_thread_scope(us);
    host::printk_clear();
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
  }
  void TearDown() override {
    delete scope;
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    registry_placeholders = {};
    host::boot_head(0)->task = saved_task;
  }

  static void __user *ubuf(u32 off = 0) { return reinterpret_cast<void __user *>(UBUF + off); }

  // Writes text at file position pos; returns the handler's result and the
  // length and position it reports.
  struct io {
    int ret;
    size_t len;
    loff_t pos;
  };
  io write(ctl_table *t, const std::string &text, loff_t pos = 0) {
    us.poke(UBUF, text.data(), text.size());
    size_t len = text.size();
    int ret = t->proc_handler(t, 1, ubuf(), &len, &pos);
    return {ret, len, pos};
  }
  // Reads with a user buffer of `size` bytes.
  std::string read(ctl_table *t, size_t size = 256, loff_t pos = 0, int *ret_out = nullptr) {
    std::vector<char> junk(size, '#');
    us.poke(UBUF, junk.data(), size);
    size_t len = size;
    int ret = t->proc_handler(t, 0, ubuf(), &len, &pos);
    if (ret_out != nullptr) *ret_out = ret;
    EXPECT_LE(len, size);
    std::string out(len, '\0');
    us.peek(UBUF, out.data(), len);
    return out;
  }
};

// --- Int vectors ---------------------------------------------------------------------

struct int_write_case {
  const char *text;
  int ret;
  int v0, v1;        // the vector afterwards (it starts as 11, 22)
  size_t consumed;   // when ret is 0
};

TEST_F(Sysctl, IntVectorWrites) {
  const int_write_case cases[] = {
      {"1 2", 0, 1, 2, 3},
      {"5", 0, 5, 22, 1},
      {"  -7\t\n8\n", 0, -7, 8, 8},
      {"a", -EINVAL, 11, 22, 0},
      {"", 0, 11, 22, 0},  // nothing to write is no write
      {" \n ", -EINVAL, 11, 22, 0},
      {"0x10", 0, 16, 22, 4},
      {"010", 0, 8, 22, 3},
      {"-0", 0, 0, 22, 2},
      {"12a", -EINVAL, 11, 22, 0},
      {"3 4x", -EINVAL, 3, 22, 0},  // the first stays stored
      {"1 2 3", 0, 1, 2, 4},       // the third number is not read
      {"2147483647 -2147483648", 0, 2147483647, -2147483647 - 1, 22},
      {"2147483648", -EINVAL, 11, 22, 0},
      {"-2147483649", -EINVAL, 11, 22, 0},
      {"4294967296", -EINVAL, 11, 22, 0},  // never stored wrapped
      {"000000000000000000001", -EINVAL, 11, 22, 0},  // 21 characters
      {"00000000000000000001", 0, 1, 22, 20},
      {"-", -EINVAL, 11, 22, 0},
      {"- 1", -EINVAL, 11, 22, 0},
      {"+1", -EINVAL, 11, 22, 0},
      {"1,2", -EINVAL, 11, 22, 0},
  };
  for (const int_write_case &c : cases) {
    SCOPED_TRACE(std::string("[") + c.text + "]");
    int vec[2] = {11, 22};
    ctl_table t = {"vec", vec, sizeof(vec), 0644, proc_dointvec};
    io r = write(&t, c.text);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(vec[0], c.v0);
    EXPECT_EQ(vec[1], c.v1);
    if (c.ret == 0) {
      EXPECT_EQ(r.len, c.consumed);
      EXPECT_EQ(r.pos, static_cast<loff_t>(c.consumed));
    }
  }
}

TEST_F(Sysctl, IntVectorReads) {
  int vec[3] = {123, -45, 0};
  ctl_table t = {"vec", vec, sizeof(vec), 0644, proc_dointvec};
  EXPECT_EQ(read(&t), "123\t-45\t0\n");
  // Output that does not fit is cut, a number too.
  EXPECT_EQ(read(&t, 5), "123\t-");
  EXPECT_EQ(read(&t, 3), "123");
  // A read at a non-zero position is the end of the file.
  EXPECT_EQ(read(&t, 256, 1), "");
  // No variable, no length: nothing.
  ctl_table none = {"none", nullptr, 4, 0644, proc_dointvec};
  EXPECT_EQ(read(&none), "");
  ctl_table empty = {"empty", vec, 0, 0644, proc_dointvec};
  EXPECT_EQ(read(&empty), "");
}

// kernel.printk through the base table reads the four console levels.
TEST_F(Sysctl, KernelPrintkRow) {
  ctl_table *kernel = nullptr;
  for (ctl_table *t = sysctl_base_table; t->procname != nullptr; t++)
    if (std::strcmp(t->procname, "kernel") == 0) kernel = t->child;
  ASSERT_NE(kernel, nullptr);
  ctl_table *printk_row = nullptr;
  for (ctl_table *t = kernel; t->procname != nullptr; t++)
    if (std::strcmp(t->procname, "printk") == 0) printk_row = t;
  ASSERT_NE(printk_row, nullptr);
  EXPECT_EQ(printk_row->mode, 0644);

  int saved[4];
  std::memcpy(saved, console_printk, sizeof(saved));
  console_printk[0] = 7, console_printk[1] = 4, console_printk[2] = 1, console_printk[3] = 7;
  EXPECT_EQ(read(printk_row), "7\t4\t1\t7\n");
  EXPECT_EQ(write(printk_row, "8 3\n").ret, 0);
  EXPECT_EQ(read(printk_row), "8\t3\t1\t7\n");
  std::memcpy(console_printk, saved, sizeof(saved));
}

// A second write call that continues at a non-zero position (a short write
// by a shell) is accepted and ignored in strict mode.
TEST_F(Sysctl, WritePositionRule) {
  int v = 1;
  ctl_table t = {"rule", &v, sizeof(v), 0644, proc_dointvec};

  io r = write(&t, "42", 3);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.len, 2u);
  EXPECT_EQ(r.pos, 5);
  EXPECT_EQ(v, 1);

  // Warning mode: parsed as at 0, with a one-time warning.
  sysctl_writes_strict = SYSCTL_WRITES_WARN;
  EXPECT_EQ(write(&t, "42", 3).ret, 0);
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(host::printk_contains(
      "swapper/0 wrote to rule when file position was not 0!\n"
      "This will not be supported in the future. To silence this\n"
      "warning, set kernel.sysctl_writes_strict = -1\n"));
  host::printk_clear();
  EXPECT_EQ(write(&t, "43", 3).ret, 0);
  EXPECT_EQ(v, 43);
  EXPECT_TRUE(host::printk_log().empty());

  // Legacy mode: silently as at 0.
  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  EXPECT_EQ(write(&t, "44", 9).ret, 0);
  EXPECT_EQ(v, 44);
  EXPECT_TRUE(host::printk_log().empty());
}

// The kernel.sysctl_writes_strict row itself is bounded to -1..1.
TEST_F(Sysctl, StrictRowBounds) {
  ctl_table *kernel = sysctl_base_table[0].child;
  ctl_table *row = nullptr;
  for (ctl_table *t = kernel; t->procname != nullptr; t++)
    if (std::strcmp(t->procname, "sysctl_writes_strict") == 0) row = t;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(write(row, "2").ret, -EINVAL);
  EXPECT_EQ(write(row, "-2").ret, -EINVAL);
  EXPECT_EQ(write(row, "-1").ret, 0);
  EXPECT_EQ(sysctl_writes_strict, -1);
  EXPECT_EQ(write(row, "1").ret, 0);
  EXPECT_EQ(sysctl_writes_strict, 1);
}

TEST_F(Sysctl, WriteFaultIsEFAULT) {
  int v = 3;
  ctl_table t = {"v", &v, sizeof(v), 0644, proc_dointvec};
  size_t len = 8;
  loff_t pos = 0;
  auto *bad = reinterpret_cast<void __user *>(UBUF + UPAGES - 4);  // runs into the unmapped page
  EXPECT_EQ(t.proc_handler(&t, 1, bad, &len, &pos), -EFAULT);
  EXPECT_EQ(v, 3);
  len = 8;
  EXPECT_EQ(t.proc_handler(&t, 0, reinterpret_cast<void __user *>(UBUF + UPAGES), &len, &pos), -EFAULT);
}

// --- Conversions and bounds ----------------------------------------------------------------

struct conv_case {
  const char *what;
  proc_handler *handler;
  int *min, *max;
  const char *text;
  int ret;
  int stored;      // the variable afterwards (it starts as 77)
  int shown;       // the variable given for reading
  const char *read;
};

int zero = 0, one = 1, hundred = 100;

TEST_F(Sysctl, IntConversions) {
  const conv_case cases[] = {
      {"uint", proc_douintvec, nullptr, nullptr, "4294967295", 0, -1, -1, "4294967295\n"},
      {"uint negative", proc_douintvec, nullptr, nullptr, "-1", -EINVAL, 77, 5, "5\n"},
      {"swappiness 100", proc_dointvec_minmax, &zero, &hundred, "100", 0, 100, 100, "100\n"},
      {"swappiness 101", proc_dointvec_minmax, &zero, &hundred, "101", -EINVAL, 77, 0, "0\n"},
      {"swappiness -1", proc_dointvec_minmax, &zero, &hundred, "-1", -EINVAL, 77, 0, "0\n"},
      {"min only", proc_dointvec_minmax, &zero, nullptr, "2000000000", 0, 2000000000, 1, "1\n"},
      {"no bounds", proc_dointvec_minmax, nullptr, nullptr, "-5", 0, -5, -5, "-5\n"},
      {"no bounds too big", proc_dointvec_minmax, nullptr, nullptr, "3000000000", -EINVAL, 77, 0, "0\n"},
      {"modules_disabled 1", proc_dointvec_minmax, &one, &one, "1", 0, 1, 1, "1\n"},
      {"modules_disabled 0", proc_dointvec_minmax, &one, &one, "0", -EINVAL, 77, 1, "1\n"},
      {"jiffies", proc_dointvec_jiffies, nullptr, nullptr, "2", 0, 2000, 2999, "2\n"},
      {"jiffies negative", proc_dointvec_jiffies, nullptr, nullptr, "-3", 0, -3000, -3999, "-3\n"},
      {"jiffies max", proc_dointvec_jiffies, nullptr, nullptr, "2147483", 0, 2147483000, 0, "0\n"},
      {"jiffies over", proc_dointvec_jiffies, nullptr, nullptr, "2147484", -EINVAL, 77, 0, "0\n"},
      {"userhz", proc_dointvec_userhz_jiffies, nullptr, nullptr, "5", 0, 50, 59, "5\n"},
      {"userhz max", proc_dointvec_userhz_jiffies, nullptr, nullptr, "214748300", 0, 2147483000, 0, "0\n"},
      {"userhz over", proc_dointvec_userhz_jiffies, nullptr, nullptr, "214748301", -EINVAL, 77, 0, "0\n"},
      {"ms", proc_dointvec_ms_jiffies, nullptr, nullptr, "1500", 0, 1500, 250, "250\n"},
      {"ms negative", proc_dointvec_ms_jiffies, nullptr, nullptr, "-20", 0, -20, -20, "-20\n"},
      {"ms over", proc_dointvec_ms_jiffies, nullptr, nullptr, "2147483648", -EINVAL, 77, 0, "0\n"},
  };
  for (const conv_case &c : cases) {
    SCOPED_TRACE(c.what);
    int v = 77;
    ctl_table t = {"v", &v, sizeof(v), 0644, c.handler, nullptr, nullptr, c.min, c.max};
    EXPECT_EQ(write(&t, c.text).ret, c.ret);
    EXPECT_EQ(v, c.stored);
    v = c.shown;
    EXPECT_EQ(read(&t), c.read);
  }
}

TEST_F(Sysctl, SysadminRowsNeedTheCapability) {
  int v = 0;
  ctl_table t = {"dmesg_restrict", &v, sizeof(v), 0644, proc_dointvec_minmax_sysadmin, nullptr, nullptr, &zero,
                 &one};
  EXPECT_EQ(write(&t, "1").ret, -EPERM);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(read(&t), "0\n");  // reading needs nothing
  grant_sysadmin();
  EXPECT_EQ(write(&t, "1").ret, 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(write(&t, "2").ret, -EINVAL);
}

// Unsigned long rows skip what they cannot take instead of failing.
TEST_F(Sysctl, UlongVectorSkipsOutOfRange) {
  unsigned long vec[2] = {5, 6};
  unsigned long lo = 10, hi = 100;
  ctl_table t = {"ul", vec, sizeof(vec), 0644, proc_doulongvec_minmax, nullptr, nullptr, &lo, &hi};
  io r = write(&t, "101");
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.len, 3u);
  EXPECT_EQ(vec[0], 5u);
  EXPECT_EQ(write(&t, "-5 70").ret, 0);
  EXPECT_EQ(vec[0], 5u);
  EXPECT_EQ(vec[1], 70u);
  EXPECT_EQ(write(&t, "9 10").ret, 0);
  EXPECT_EQ(vec[0], 5u);
  EXPECT_EQ(vec[1], 10u);
  EXPECT_EQ(write(&t, "x").ret, -EINVAL);
  EXPECT_EQ(read(&t), "5\t10\n");

  unsigned long big = 0;
  ctl_table u = {"u", &big, sizeof(big), 0644, proc_doulongvec_minmax};
  EXPECT_EQ(write(&u, "4294967295").ret, 0);
  EXPECT_EQ(big, 4294967295u);
  EXPECT_EQ(read(&u), "4294967295\n");

  unsigned long ms = 0;
  ctl_table m = {"ms", &ms, sizeof(ms), 0644, proc_doulongvec_ms_jiffies_minmax};
  EXPECT_EQ(write(&m, "1234").ret, 0);
  EXPECT_EQ(ms, 1234u);
  EXPECT_EQ(read(&m), "1234\n");
}

// --- Strings ------------------------------------------------------------------------------

TEST_F(Sysctl, Strings) {
  char buf[8] = "init";
  ctl_table t = {"s", buf, sizeof(buf), 0644, proc_dostring};

  io r = write(&t, "abc\n");
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.pos, 4);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(read(&t), "abc\n");
  EXPECT_EQ(read(&t, 256, 1), "bc\n");
  EXPECT_EQ(read(&t, 2), "ab");
  EXPECT_EQ(read(&t, 256, 4), "");

  // maxlen or more characters: the first maxlen - 1.
  EXPECT_EQ(write(&t, "abcdefghij").ret, 0);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(write(&t, "xy\0z", 0).ret, 0);
  EXPECT_STREQ(buf, "xy");

  // Strict mode continues at the position, if the string reaches it.
  EXPECT_EQ(write(&t, "Q", 2).ret, 0);
  EXPECT_STREQ(buf, "xyQ");
  io beyond = write(&t, "R", 5);
  EXPECT_EQ(beyond.ret, 0);
  EXPECT_EQ(beyond.pos, 5);  // nothing happened
  EXPECT_STREQ(buf, "xyQ");

  // Other modes start again at 0.
  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  EXPECT_EQ(write(&t, "new", 2).ret, 0);
  EXPECT_STREQ(buf, "new");
}

TEST_F(Sysctl, StringFaults) {
  char buf[8] = "keep";
  ctl_table t = {"s", buf, sizeof(buf), 0644, proc_dostring};
  size_t len = 4;
  loff_t pos = 0;
  EXPECT_EQ(t.proc_handler(&t, 1, reinterpret_cast<void __user *>(UBUF + UPAGES), &len, &pos), -EFAULT);
  len = 8;
  pos = 0;
  EXPECT_EQ(t.proc_handler(&t, 0, reinterpret_cast<void __user *>(UBUF + UPAGES), &len, &pos), -EFAULT);
}

TEST_F(Sysctl, CoreDumpSafetyCheck) {
  ctl_table *fs = nullptr;
  for (ctl_table *t = sysctl_base_table; t->procname != nullptr; t++)
    if (std::strcmp(t->procname, "fs") == 0) fs = t->child;
  ASSERT_NE(fs, nullptr);
  ctl_table *row = nullptr;
  for (ctl_table *t = fs; t->procname != nullptr; t++)
    if (std::strcmp(t->procname, "suid_dumpable") == 0) row = t;
  ASSERT_NE(row, nullptr);

  std::strcpy(core_pattern, "core");
  EXPECT_EQ(write(row, "2").ret, 0);
  EXPECT_EQ(suid_dumpable, 2);
  EXPECT_TRUE(host::printk_contains(
      "Unsafe core_pattern used with fs.suid_dumpable=2.\n"
      "Pipe handler or fully qualified core dump path required.\n"
      "Set kernel.core_pattern before fs.suid_dumpable.\n"));
  EXPECT_EQ(write(row, "3").ret, -EINVAL);
  host::printk_clear();
  std::strcpy(core_pattern, "|/bin/dump");
  EXPECT_EQ(read(row), "2\n");
  EXPECT_TRUE(host::printk_log().empty());
  suid_dumpable = 0;
  core_pattern[0] = '\0';
}

// --- Bitmaps --------------------------------------------------------------------------------

TEST_F(Sysctl, LargeBitmap) {
  unsigned long bits[2] = {0, 0};
  unsigned long *bitmap = bits;
  ctl_table t = {"ports", &bitmap, 64, 0644, proc_do_large_bitmap};

  EXPECT_EQ(read(&t), "\n");
  io r = write(&t, "1-3,7\n");
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.len, 6u);
  EXPECT_EQ(bits[0], 0x8eu);
  EXPECT_EQ(read(&t), "1-3,7\n");

  // At a non-zero position the new bits are added.
  EXPECT_EQ(write(&t, "40,63", 6).ret, 0);
  EXPECT_EQ(read(&t), "1-3,7,40,63\n");
  // At 0 they replace.
  EXPECT_EQ(write(&t, "\n\n0-1\n").ret, 0);
  EXPECT_EQ(read(&t), "0-1\n");

  const char *bad[] = {"64", "3-2", "1-64", "-1", "1;2", "x", "5-"};
  for (const char *b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(write(&t, b).ret, -EINVAL);
    EXPECT_EQ(read(&t), "0-1\n");  // unchanged
  }
  EXPECT_EQ(read(&t, 256, 3), "");
}

// --- Taint and the ctrl-alt-del process -------------------------------------------------------

TEST_F(Sysctl, TaintOnlyGainsBits) {
  ctl_table t = {"tainted", nullptr, sizeof(long), 0644, proc_taint};
  unsigned long before = get_taint();
  EXPECT_EQ(read(&t), std::to_string(before) + "\n");
  EXPECT_EQ(write(&t, "4").ret, -EPERM);
  EXPECT_EQ(get_taint(), before);

  grant_sysadmin();
  EXPECT_EQ(write(&t, "0x104").ret, 0);
  EXPECT_EQ(get_taint(), before | 0x104);
  EXPECT_EQ(write(&t, "0").ret, 0);  // bits are never cleared
  EXPECT_EQ(get_taint(), before | 0x104);
  EXPECT_EQ(read(&t), std::to_string(before | 0x104) + "\n");
}

// The ctrl-alt-del receiver by number as the caller sees it: a write must
// name a live process, whose record then replaces the old one (its
// reference dropped).
TEST_F(Sysctl, CadPid) {
  ctl_table t = {"cad_pid", nullptr, sizeof(int), 0600, proc_do_cad_pid};
  host::pid_env env;
  ASSERT_EQ(env.alloc(), 1);
  ASSERT_EQ(env.alloc(), 2);
  struct pid *first = env.live[1], *second = env.live[2];
  auto self = std::make_unique<task_struct>();
  self->pids[PIDTYPE_PID].pid = first;
  task_struct *saved = current_thread_info()->task;
  current_thread_info()->task = self.get();

  EXPECT_EQ(read(&t), "0\n");  // nobody yet
  cad_pid = get_pid(first);
  EXPECT_EQ(read(&t), "1\n");
  EXPECT_EQ(write(&t, "7").ret, -ESRCH);
  EXPECT_EQ(cad_pid, first);
  EXPECT_EQ(write(&t, "2").ret, 0);
  EXPECT_EQ(cad_pid, second);
  EXPECT_EQ(atomic_read(&first->count), 1);
  EXPECT_EQ(atomic_read(&second->count), 2);
  EXPECT_EQ(read(&t), "2\n");
  EXPECT_EQ(write(&t, "x").ret, -EINVAL);
  EXPECT_EQ(cad_pid, second);

  put_pid(cad_pid);
  cad_pid = nullptr;
  current_thread_info()->task = saved;
}

// --- The base tables ---------------------------------------------------------------------------

// Every row of every base table: directories have mode 0555 and a child,
// values a handler and a mode that is not a directory's.
void check_table(ctl_table *table, const std::string &path, int *rows) {
  for (ctl_table *t = table; t->procname != nullptr; t++) {
    std::string name = path + "/" + t->procname;
    SCOPED_TRACE(name);
    if (t->child != nullptr) {
      EXPECT_EQ(t->mode, 0555);
      EXPECT_EQ(t->proc_handler, nullptr);
      check_table(t->child, name, rows);
    } else {
      EXPECT_NE(t->proc_handler, nullptr);
      EXPECT_NE(t->mode, 0555);
      (*rows)++;
    }
  }
}

TEST_F(Sysctl, BaseTables) {
  int rows = 0;
  check_table(sysctl_base_table, "", &rows);
  // kernel 36 + random 7 + usermodehelper 2 + keys 5, vm 31, fs 20 +
  // inotify 3 + epoll 1, debug 1.
  EXPECT_EQ(rows, 36 + 7 + 2 + 5 + 31 + 20 + 3 + 1 + 1);
  const char *dirs[] = {"kernel", "vm", "fs", "debug", "dev"};
  int i = 0;
  for (ctl_table *t = sysctl_base_table; t->procname != nullptr; t++, i++) EXPECT_STREQ(t->procname, dirs[i]);
  EXPECT_EQ(i, 5);
  // Every row passes the registry's checks: the tables register whole.
  sysctl_header *h = register_sysctl_table(sysctl_base_table);
  EXPECT_NE(h, nullptr);
  unregister_sysctl_table(h);
  host::rcu_grace_period();
}

}  // namespace
