// The system information files: the exact text of loadavg, uptime,
// version, meminfo, stat, softirqs and the terminal driver lines from fixed
// values, and version and consoles read end to end through a proc file.
// The expected texts were written from the formats and checked with the
// host's printf (python3 -c 'print("%8lu" % ...)' style) where columns
// matter.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/nsproxy.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

#include "fs/proc/internal.h"
#include "fs/proc/proc_tty.h"
#include "fs/proc/sysinfo.h"

namespace varnu {
// TearDown calls this last, after the superblock has been taken down.
void proc_reset_for_test();
}

namespace {

using namespace varnu;

// Runs idr_init_cache once before any test in the program.
class idr_env : public testing::Environment {
 public:
  void SetUp() override { idr_init_cache(); }
};
// Googletest takes ownership of the environment registered here.
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new idr_env);

// A sequential-file buffer the formats print into.
struct text {
  // 8192 bytes is enough for the longest text formatted here; str keeps only the m.count bytes
  // written.
  char buf[8192] = {};
  seq_file m{};
  text() {
    m.buf = buf;
    m.size = sizeof buf;
  }
  std::string str() const { return std::string(buf, m.count); }
};

TEST(SysInfo, Loadavg) {
  text t;
  // Raw averages 3, 1 + 1000/2048 and 5 + 2047/2048, with the offset 10.
  loadavg_format(&t.m, {{13, 3058, 12297}, 3, 57, 1234});
  // Each raw average is offset by 10 and shown rounded to hundredths. 3058 - 10 = 2048 + 1000
  // gives 1.488, printed as 1.49, and 12297 - 10 = 5*2048 + 2047 gives 5.9995, printed as 6.00.
  EXPECT_EQ(t.str(), "0.00 1.49 6.00 3/57 1234\n");
}

TEST(SysInfo, Uptime) {
  struct {
    uptime_values v;
    const char *want;
  } cases[] = {
      {{12345678901234ull, 24691357}, "12345.67 24691.35\n"},
      {{0, 0}, "0.00 0.00\n"},
      // Right after boot, two idle processors count more idle time than uptime.
      {{50000000ull, 99}, "0.05 0.09\n"},
  };
  for (auto &c : cases) {
    text t;
    uptime_format(&t.m, c.v);
    EXPECT_EQ(t.str(), c.want);
  }
}

TEST(SysInfo, Version) {
  text t;
  // The name, release and version strings are placed around a fixed build-host and compiler text.
  version_format(&t.m, "Varnu", "4.10.6", "#1 SMP Fri Nov 15 06:46:28 UTC 2019");
  EXPECT_EQ(t.str(),
            "Varnu version 4.10.6 (varnu@buildhost) (gcc version 9.2.0 (GCC) ) #1 SMP Fri Nov 15 06:46:28 UTC "
            "2019\n");
}

// Page counts are printed times 4 in kB, so free = 1000 becomes 4000. Cached is file_pages minus
// buffers, 2000 - 40 = 1960. Active is active_anon plus active_file, and Slab is the sum of both
// slab counts, 27 * 4 = 108. KernelStack is already in kB and printed as given.
TEST(SysInfo, MeminfoHasItsThirtyFourLines) {
  text t;
  meminfo_values v{};
  v.total = 30000000;  // wider than the column: printed in full
  v.free = 1000;
  v.available = 3000;
  v.buffers = 10;
  v.file_pages = 500;
  v.active_anon = 100;
  v.inactive_anon = 200;
  v.active_file = 300;
  v.inactive_file = 400;
  v.unevictable = 5;
  v.mlocked = 6;
  v.dirty = 7;
  v.writeback = 8;
  v.anon_pages = 9;
  v.mapped = 11;
  v.shmem = 12;
  v.slab_reclaimable = 13;
  v.slab_unreclaimable = 14;
  v.kernel_stack_kb = 456;
  v.page_tables = 15;
  v.unstable = 16;
  v.bounce = 17;
  v.writeback_temp = 18;
  v.commit_limit = 8000;
  v.committed = -5;  // negative counters count as 0
  meminfo_format(&t.m, v);
  EXPECT_EQ(t.str(),
            "MemTotal:       120000000 kB\n"
            "MemFree:            4000 kB\n"
            "MemAvailable:      12000 kB\n"
            "Buffers:              40 kB\n"
            "Cached:             1960 kB\n"
            "SwapCached:            0 kB\n"
            "Active:             1600 kB\n"
            "Inactive:           2400 kB\n"
            "Active(anon):        400 kB\n"
            "Inactive(anon):      800 kB\n"
            "Active(file):       1200 kB\n"
            "Inactive(file):     1600 kB\n"
            "Unevictable:          20 kB\n"
            "Mlocked:              24 kB\n"
            "SwapTotal:             0 kB\n"
            "SwapFree:              0 kB\n"
            "Dirty:                28 kB\n"
            "Writeback:            32 kB\n"
            "AnonPages:            36 kB\n"
            "Mapped:               44 kB\n"
            "Shmem:                48 kB\n"
            "Slab:                108 kB\n"
            "SReclaimable:         52 kB\n"
            "SUnreclaim:           56 kB\n"
            "KernelStack:         456 kB\n"
            "PageTables:           60 kB\n"
            "NFS_Unstable:         64 kB\n"
            "Bounce:               68 kB\n"
            "WritebackTmp:         72 kB\n"
            "CommitLimit:       32000 kB\n"
            "Committed_AS:          0 kB\n"
            "VmallocTotal:     509876 kB\n"
            "VmallocUsed:           0 kB\n"
            "VmallocChunk:          0 kB\n");
  // Cached never goes below 0.
  text u;
  v.file_pages = 5;
  meminfo_format(&u.m, v);
  // File_pages 5 gives 20 kB, less than the 40 kB of buffers, so Cached is held at 0.
  EXPECT_NE(u.str().find("Cached:                0 kB\n"), std::string::npos);
}

stat_values two_cpus_one_offline() {
  static const unsigned irqs[] = {5, 0, 7, 1};
  stat_values v{};
  // Both processors are filled in, but cpu[1]'s second flag is false; the stat text lists only
  // cpu0, while softirqs still gives it a column.
  v.cpu[0] = {true, true, {1000, 20, 3000, 40000, 500, 60, 70, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  v.cpu[1] = {true, false, {10, 0, 30, 9990, 0, 0, 0, 0, 0, 0}, {10, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  v.irq_sum = 13;
  v.nr_irqs = 4;
  v.irqs = irqs;
  v.ctxt = 4242;
  v.btime = 1700000000;
  v.processes = 99;
  v.running = 2;
  v.blocked = 1;
  return v;
}

// Times are printed divided by 10. The "cpu" line sums both processors: idle 40000 + 9990 gives
// 4999. The softirq line gives the grand total 55 + 11 = 66, then per-type sums such as HI 1 + 10
// = 11. The intr line gives irq_sum, then each of the nr_irqs counts.
TEST(SysInfo, StatSumsAllProcessorsAndListsTheOnlineOnes) {
  text t;
  stat_format(&t.m, two_cpus_one_offline());
  EXPECT_EQ(t.str(),
            "cpu  101 2 303 4999 50 6 7 0 0 0\n"
            "cpu0 100 2 300 4000 50 6 7 0 0 0\n"
            "intr 13 5 0 7 1\n"
            "ctxt 4242\n"
            "btime 1700000000\n"
            "processes 99\n"
            "procs_running 2\n"
            "procs_blocked 1\n"
            "softirq 66 11 2 3 4 5 6 7 8 9 11\n");
}

TEST(SysInfo, Softirqs) {
  text t;
  softirqs_format(&t.m, two_cpus_one_offline());
  EXPECT_EQ(t.str(),
            "                    CPU0       CPU1       \n"
            "          HI:          1         10\n"
            "       TIMER:          2          0\n"
            "      NET_TX:          3          0\n"
            "      NET_RX:          4          0\n"
            "       BLOCK:          5          0\n"
            "    IRQ_POLL:          6          0\n"
            "     TASKLET:          7          0\n"
            "       SCHED:          8          0\n"
            "     HRTIMER:          9          0\n"
            "         RCU:         10          1\n");
}

// The four fixed system lines come first. Minors run to 1048575 within a major. ttyS starting at
// 64 with 1048586 minors fills major 4 to 1048575 and puts the remaining 74 on major 5 as 0-73. A
// null driver name prints "unknown", a single minor prints alone, and an unknown type prints as
// type:7.2.
TEST(SysInfo, TerminalDriverLines) {
  text t;
  show_tty_system_lines(&t.m);
  struct {
    tty_range r;
  } cases[] = {
      // A range crossing a major boundary prints one line per major.
      {{"serial", "ttyS", 4, 64, 1048576 + 10, TTY_DRIVER_TYPE_SERIAL, 0}},
      // Ending exactly at a boundary prints no empty line.
      {{nullptr, "ttyX", 7, 1048570, 6, TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE}},
      {{"console", "cons", 9, 3, 1, TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_SYSCONS}},
      {{"odd", "odd", 10, 0, 1, 7, 2}},
  };
  for (auto &c : cases) show_tty_range(&t.m, c.r);
  EXPECT_EQ(t.str(),
            "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
            "/dev/console         /dev/console    5       1 system:console\n"
            "/dev/ptmx            /dev/ptmx       5       2 system\n"
            "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
            "serial               /dev/ttyS       4 64-1048575 serial\n"
            "serial               /dev/ttyS       5 0-73 serial\n"
            "unknown              /dev/ttyX       7 1048570-1048575 pty:slave\n"
            "console              /dev/cons       9       3 system:console\n"
            "odd                  /dev/odd       10       0 type:7.2\n");
}

// --- Through the files ------------------------------------------------------------------------

constexpr u32 UBUF = 0x100000;

class SysInfoFiles : public testing::Test {
 protected:
  // Mounts a proc superblock over ns_ and maps 0x10000 bytes of user memory at UBUF for the reads.
  void SetUp() override {
    proc_init_inodecache();
    init_rwsem(&env_.sb.s_umount);
    env_.sb.s_op = &proc_sops;
    env_.sb.s_fs_info = &ns_;
    ASSERT_EQ(proc_fill_super(&env_.sb, nullptr, 0), 0);
    env_.task.nsproxy = &init_nsproxy;
    us_.map(UBUF, 0x10000);
  }
  // Drops the self and thread-self dentries and shrinks the dcache with s_umount held for writing.
  // It then lets an RCU grace period pass before resetting the proc state.
  void TearDown() override {
    dput(ns_.proc_self);
    dput(ns_.proc_thread_self);
    down_write(&env_.sb.s_umount);
    shrink_dcache_for_umount(&env_.sb);
    up_write(&env_.sb.s_umount);
    env_.sb.s_root = nullptr;
    host::rcu_grace_period();
    proc_reset_for_test();
  }
  // The whole text of /proc/<name>.
  std::string read(const char *name) {
    qstr q{};
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = static_cast<u32>(std::strlen(name));
    dentry *root = env_.sb.s_root;
    dentry *d = d_alloc(root, &q);
    d_inode(root)->i_op->lookup(d_inode(root), d, 0);
    std::string all;
    if (inode *ino = d_inode(d)) {
      EXPECT_EQ(ino->i_mode, S_IFREG | 0444);
      file f{};
      f.f_path.dentry = d;
      f.f_inode = ino;
      f.f_op = ino->i_fop;
      EXPECT_EQ(f.f_op->open(ino, &f), 0);
      host::user_thread_scope s(us_);
      ssize_t r;
      while ((r = f.f_op->read(&f, reinterpret_cast<char *>(UBUF), 7, &f.f_pos)) > 0) {
        std::string part(r, '\0');
        us_.peek(UBUF, part.data(), r);
        all += part;
      }
      f.f_op->release(ino, &f);
    }
    dput(d);
    return all;
  }

  varnu::test::fs_env env_;
  pid_namespace ns_{};
  host::user_space us_;
};

TEST_F(SysInfoFiles, VersionOfTheCallersNamespace) {
  proc_version_init();
  EXPECT_EQ(read("version"),
            "Varnu version 4.10.6 (varnu@buildhost) (gcc version 9.2.0 (GCC) ) #1 SMP Fri Nov 15 06:46:28 UTC "
            "2019\n");
  // Removed so the registry no longer holds the entry after the test.
  remove_proc_entry("version", nullptr);
}

TEST_F(SysInfoFiles, Consoles) {
  static console a{}, b{};
  std::strcpy(a.name, "ttyS");
  a.index = 0;
  a.write = [](console *, const char *, unsigned) {};
  a.flags = CON_ENABLED | CON_CONSDEV | CON_PRINTBUFFER;
  // 15 name characters plus the five-digit index fill the 20-column field with nothing left for
  // padding.
  std::strcpy(b.name, "averylongconsol");  // with its index, all 20 columns
  b.index = 12345;
  b.read = [](console *, char *, unsigned) { return 0; };
  b.unblank = [] {};
  b.flags = CON_BOOT | CON_ANYTIME | 32;
  a.next = &b;
  console *saved = console_drivers;
  // The read sees this two-console list; the previous list is put back straight after.
  console_drivers = &a;
  proc_consoles_init();
  std::string got = read("consoles");
  console_drivers = saved;
  EXPECT_EQ(got,
            "ttyS0                -W- (EC p  )\n"
            "averylongconsol12345 R-U (  B ba)\n");
  remove_proc_entry("consoles", nullptr);
}

}  // namespace
