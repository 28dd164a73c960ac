// Log readers: the two renderings of a record, the host's dmesg reading
// the syslog form, /dev/kmsg (records, too-small buffers, lost records,
// seeking, polling, injected writes and their limits, permissions), the
// syslog actions, and the dumpers' iterators.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "kernel/printk/log_fixture.h"

#include <mips/thread_info.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kmsg_dump.h>
#include <varnu/syslog.h>
#include <varnu/sysctl.h>

namespace {

using namespace varnu;
using namespace logtest;

// Tests that need a copy to fail pass 0x40000 or 0x80001000, which lie outside this mapped range,
// while UBUF + 0x1000 and similar stay inside it.
constexpr u32 UBUF = 0x10000;  // a user buffer of 64 KiB

// Appends one record through log_store under logbuf_lock, bypassing printk and its parsing. A ts
// of 0 is stored as 1, so a caller who needs a zero stamp must overwrite ts_nsec afterwards. The
// dict is passed as data plus size so embedded NULs survive; the default flags make a complete
// line, while LOG_CONT alone leaves it open.
void store(const std::string &text, int level = 6, u64 ts = 0, int facility = 0, const std::string &dict = "",
           u8 flags = LOG_NEWLINE) {
  unsigned long f;
  spin_lock_irqsave(&logbuf_lock, f);
  log_store(facility, level, flags, ts ? ts : 1, dict.data(), static_cast<u16>(dict.size()), text.data(),
            static_cast<u16>(text.size()));
  spin_unlock_irqrestore(&logbuf_lock, f);
}

// Each test runs as the task `self`, installed on boot head 0, whose credentials are `acting`. A
// user_thread_scope over `us` is active, so kernel copies to and from __user pointers reach the
// mapped buffer at UBUF.
class Readers : public LogTest {
 protected:
  host::user_space us;
  std::unique_ptr<host::user_thread_scope> scope;
  // The test body acts as a task with the boot credentials less every
  // capability, unless a test grants some.
  task_struct self{};
  // The boot head's task before SetUp, put back by TearDown.
  task_struct *saved_task = nullptr;
  cred acting = init_cred;
  // Replaces the effective set with exactly the listed capabilities; grant({}) leaves none.
  void grant(std::initializer_list<int> caps) {
    acting.cap_effective = __cap_empty_set;
    for (int c : caps) cap_raise(acting.cap_effective, c);
  }
  void grant_all() { acting.cap_effective = init_cred.cap_effective; }
  // The task swap comes after the base fixture's setup and before the user scope is made. The
  // three globals are reset so each test starts unrestricted, in the rate-limited /dev/kmsg mode
  // (0), and with only panic and oops dumped.
  void SetUp() override {
    LogTest::SetUp();
    saved_task = host::boot_head(0)->task;
    self.stack = host::boot_head(0);
    self.real_cred = self.cred = &acting;
    host::boot_head(0)->task = &self;
    grant({});
    us.map(UBUF, 0x10000);
    scope = std::make_unique<host::user_thread_scope>(us);
    dmesg_restrict = 0;
    devkmsg_log = 0;
    always_kmsg_dump = false;
  }
  // The scope is dropped before the task is restored, the reverse of SetUp. The globals are reset
  // again because several tests change them.
  void TearDown() override {
    scope.reset();
    host::boot_head(0)->task = saved_task;
    dmesg_restrict = 0;
    devkmsg_log = 0;
    always_kmsg_dump = false;
    LogTest::TearDown();
  }
  // Reads n bytes back from user memory at `at`, which is how tests see what a reader copied out.
  std::string user(size_t n, u32 at = UBUF) {
    std::string s(n, '\0');
    us.peek(at, s.data(), n);
    return s;
  }
  // Only a cast: nothing checks that the address is mapped.
  char __user *ubuf(u32 at = UBUF) { return reinterpret_cast<char __user *>(at); }
  // The printk_devkmsg row of the kernel table, written from user memory.
  int write_devkmsg_row(const std::string &text) {
    // The row's data is devkmsg_log_str itself, so a successful write changes that string as well
    // as devkmsg_log; the second handler argument 1 means write.
    ctl_table row = {"printk_devkmsg", devkmsg_log_str, DEVKMSG_STR_MAX_SIZE, 0644, devkmsg_sysctl_set_loglvl};
    us.poke(UBUF, text.data(), text.size());
    size_t len = text.size();
    loff_t pos = 0;
    return row.proc_handler(&row, 1, ubuf(), &len, &pos);
  }
  std::string read_devkmsg_row() {
    ctl_table row = {"printk_devkmsg", devkmsg_log_str, DEVKMSG_STR_MAX_SIZE, 0644, devkmsg_sysctl_set_loglvl};
    // len enters as the room in the user buffer, and the handler sets it to the bytes produced.
    // For example, a locked "on" gives "on\n" and len 3.
    size_t len = 64;
    loff_t pos = 0;
    EXPECT_EQ(row.proc_handler(&row, 0, ubuf(), &len, &pos), 0);
    return user(len);
  }
};

// --- Renderings --------------------------------------------------------------------

struct render_case {
  const char *what;
  int facility, level;
  // Nanoseconds: 1500000000 renders as "[    1.500000]".
  u64 ts;
  std::string text;
  // Copied into printk_time, which decides whether the time prefix is printed.
  bool time;
  std::string syslog_form, console_form;
};

TEST_F(Readers, Renderings) {
  // Priority is facility * 8 + level: 1*8+5 = 13, 20*8+1 = 161, 255*8+7 = 2047. Stamps show
  // microseconds, so 2000001000 ns renders as 2.000001 and the last 000 ns is dropped.
  const render_case cases[] = {
      {"one line", 0, 6, 1500000000, "hello", true, "<6>[    1.500000] hello\n", "[    1.500000] hello\n"},
      {"lines each get the prefix", 0, 3, 2000001000, "a\nb", true,
       "<3>[    2.000001] a\n<3>[    2.000001] b\n", "[    2.000001] a\n[    2.000001] b\n"},
      {"an empty text is one line", 0, 4, 0, "", false, "<4>\n", "\n"},
      {"two-digit priority", 1, 5, 0, "user", false, "<13>user\n", "user\n"},
      {"three digits", 20, 1, 0, "x", false, "<161>x\n", "x\n"},
      {"four digits", 255, 7, 0, "x", false, "<2047>x\n", "x\n"},
      {"wide seconds", 0, 0, 123456789000000000ull, "late", true, "<0>[123456789.000000] late\n",
       "[123456789.000000] late\n"},
      {"trailing newline inside", 0, 6, 0, "end\n", false, "<6>end\n<6>\n", "end\n\n"},
  };
  for (const render_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh log per case puts the one stored record at index 0.
    reset_log();
    printk_time = c.time;
    store(c.text, c.level, c.ts, c.facility);
    const log_record *m = log_from_idx(0);
    // store turned the requested 0 into 1; this puts the zero back.
    if (!c.ts) const_cast<log_record *>(m)->ts_nsec = 0;
    char buf[256];
    // true selects the syslog form with its <priority> prefix; the return is the byte count.
    size_t n = msg_print_text(m, true, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.syslog_form);
    EXPECT_EQ(msg_print_text(m, true, nullptr, 0), c.syslog_form.size());  // the length alone
    n = msg_print_text(m, false, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.console_form);
    EXPECT_EQ(msg_print_text(m, false, nullptr, 0), c.console_form.size());
  }
  // Only whole lines fit.
  reset_log();
  printk_time = false;
  store("first\nsecond");
  // "<6>first\n" is 9 bytes, and adding "<6>second\n" would need 19 of the 16, so the second line
  // is left out rather than cut.
  char buf[16];
  size_t n = msg_print_text(log_from_idx(0), true, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "<6>first\n");
}

TEST_F(Readers, ExtendedForm) {
  // The text holds ESC, a backslash, DEL, 0xc8 and a tab, and the 7-byte dict is "A=1", NUL,
  // "B=\x01". LOG_CONT shows as the 'c' flag.
  store("esc\x1b \\ \x7f\xc8\tok", 6, 3000000, 0, std::string("A=1\0B=\x01", 7), LOG_NEWLINE | LOG_CONT);
  const log_record *m = log_from_idx(0);
  char buf[256];
  // Fields are level, the given sequence number 77, the stamp in microseconds (3000000 ns gives
  // 3000), and the flag.
  size_t n = msg_print_ext_header(buf, sizeof buf, m, 77);
  EXPECT_EQ(std::string(buf, n), "6,77,3000,c;");
  n = msg_print_ext_body(buf, sizeof buf, log_dict(m), m->dict_len, log_text(m), m->text_len);
  // Bytes below space, backslash and bytes from 0x7f up become \xNN. Each dict entry follows on
  // its own line after a space, with its value escaped the same way.
  EXPECT_EQ(std::string(buf, n), "esc\\x1b \\x5c \\x7f\\xc8\\x09ok\n A=1\n B=\\x01\n");
  // Cut at the end of the buffer.
  n = msg_print_ext_body(buf, 6, log_dict(m), m->dict_len, log_text(m), m->text_len);
  // "esc" fits in the 6 bytes, but the next 4-byte escape would not.
  EXPECT_LE(n, 6u);
  EXPECT_EQ(std::string(buf, 3), "esc");
}

// The host's dmesg decodes the syslog form the way user space will.
TEST_F(Readers, HostDmesgParsesTheSyslogForm) {
  if (access("/usr/bin/dmesg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/dmesg";
  store("Booting the kernel", 5, 1000000, 0);
  store("disk failed", 3, 2000001000, 0);
  store("two\nlines", 6, 3500000000ull, 0);
  store("from user space", 4, 4000000000ull, 1);
  store("debug detail", 7, 5000000000ull, 0);
  // READ_ALL copies every record in syslog form; 4096 bytes is ample for these five.
  int n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 4096, SYSLOG_FROM_READER);
  ASSERT_GT(n, 0);
  std::string text = user(n);
  char path[] = "/tmp/varnu_dmesg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // -F reads the records from the file instead of the kernel, and -x decodes facility and level.
  // 2>&1 puts dmesg's own errors into out for the failure messages.
  std::string cmd = std::string("/usr/bin/dmesg -F ") + path + " -x 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  int status = pclose(p);
  unlink(path);
  ASSERT_EQ(status, 0) << out;
  // Stamp 1000000 ns shows as 0.001000, and facility 1 is decoded as "user". The two-line record
  // yields two lines with the same stamp.
  EXPECT_NE(out.find("kern  :notice: [    0.001000] Booting the kernel"), std::string::npos) << out;
  EXPECT_NE(out.find("kern  :err   : [    2.000001] disk failed"), std::string::npos) << out;
  EXPECT_NE(out.find("kern  :info  : [    3.500000] two"), std::string::npos) << out;
  EXPECT_NE(out.find("kern  :info  : [    3.500000] lines"), std::string::npos) << out;
  EXPECT_NE(out.find("user  :warn  : [    4.000000] from user space"), std::string::npos) << out;
  EXPECT_NE(out.find("kern  :debug : [    5.000000] debug detail"), std::string::npos) << out;
}

// --- /dev/kmsg --------------------------------------------------------------------------

TEST_F(Readers, DevKmsgReadsRecords) {
  store("first", 6, 1000);
  // Priority 1*8+3 = 11, and LOG_CONT without LOG_NEWLINE prints the 'c' flag.
  store("second", 3, 2000000, 1, "", LOG_CONT);
  store("third", 4, 3000000, 0, std::string("DEVICE=+x\0SUBSYSTEM=y", 21));
  devkmsg_reader *r;
  // false opens for reading.
  ASSERT_EQ(devkmsg_open(&r, false), 0);
  // The last argument true makes the read return -EAGAIN at the end instead of sleeping. 14 is the
  // length of "6,0,1,-;first\n": 1000 ns is 1 µs.
  ASSERT_EQ(devkmsg_read(r, ubuf(), 1000, true), 14);
  EXPECT_EQ(user(14), "6,0,1,-;first\n");
  ssize_t n = devkmsg_read(r, ubuf(), 1000, true);
  EXPECT_EQ(user(n), "11,1,2000,c;second\n");
  n = devkmsg_read(r, ubuf(), 1000, true);
  EXPECT_EQ(user(n), "4,2,3000,-;third\n DEVICE=+x\n SUBSYSTEM=y\n");
  EXPECT_EQ(devkmsg_read(r, ubuf(), 1000, true), -EAGAIN);
  EXPECT_EQ(devkmsg_poll(r), 0u);
  store("fourth");
  // 65 is POLLIN|POLLRDNORM: a record is waiting.
  EXPECT_EQ(devkmsg_poll(r), 65u);
  // A buffer smaller than the record: -EINVAL, and the record is lost for
  // this reader.
  store("fifth");
  // The pending record is "fourth", which does not fit in 5 bytes; it is consumed anyway, so the
  // next read returns "fifth" with sequence number 4. Its stamp of 1 ns, set by store, prints as 0
  // µs.
  EXPECT_EQ(devkmsg_read(r, ubuf(), 5, true), -EINVAL);
  n = devkmsg_read(r, ubuf(), 1000, true);
  EXPECT_EQ(user(n), "6,4,0,-;fifth\n");
  // A fault copying out.
  store("sixth");
  // The address is outside the mapping.
  EXPECT_EQ(devkmsg_read(r, reinterpret_cast<char __user *>(0x40000), 100, true), -EFAULT);
  devkmsg_release(r);
  // A null reader gives -EBADF for read, and 40 (POLLERR|POLLNVAL) for poll.
  EXPECT_EQ(devkmsg_read(nullptr, ubuf(), 100, true), -EBADF);
  EXPECT_EQ(devkmsg_poll(nullptr), 40u);
}

TEST_F(Readers, DevKmsgLostRecordsGiveEpipeOnce) {
  // A 512-byte buffer, aligned to 8 for the records, is overrun by the 30 fillers. The oldest
  // records, including the reader's position, are overwritten, as the nonzero log_first_seq
  // confirms.
  alignas(8) static char small[512];
  reset_log(small, sizeof small);
  store("old");
  devkmsg_reader *r;
  ASSERT_EQ(devkmsg_open(&r, false), 0);
  for (int i = 0; i < 30; i++) store("filler record " + std::to_string(i));
  ASSERT_GT(log_first_seq, 0u);
  // 75 is POLLIN|POLLPRI|POLLERR|POLLRDNORM: records were lost before this reader got them.
  EXPECT_EQ(devkmsg_poll(r), 75u);
  // The -EPIPE moves the reader to the oldest surviving record, so poll falls back to 65 and the
  // next read succeeds.
  EXPECT_EQ(devkmsg_read(r, ubuf(), 1000, true), -EPIPE);
  EXPECT_EQ(devkmsg_poll(r), 65u);
  ssize_t n = devkmsg_read(r, ubuf(), 1000, true);
  ASSERT_GT(n, 0);
  std::string rec = user(n);
  // Searching from offset 2 skips the comma after the one-digit level and finds the one after the
  // sequence number, giving "6,<seq>,".
  EXPECT_EQ(rec.substr(0, rec.find(',', 2) + 1), "6," + std::to_string(log_first_seq) + ",");
  // Sequence numbers continue one by one from there.
  u64 expect = log_first_seq + 1;
  while ((n = devkmsg_read(r, ubuf(), 1000, true)) > 0) {
    rec = user(n);
    EXPECT_EQ(rec.substr(0, rec.find(',', 2) + 1), "6," + std::to_string(expect) + ",");
    expect++;
  }
  EXPECT_EQ(n, -EAGAIN);
  // Reaching log_next_seq with no gap means every surviving record was read once.
  EXPECT_EQ(expect, log_next_seq);
  devkmsg_release(r);
}

TEST_F(Readers, DevKmsgSeek) {
  store("a");
  store("b");
  {
    unsigned long f;
    spin_lock_irqsave(&logbuf_lock, f);
    // Marks the log as cleared after "a": sequence 1, at the index following record 0.
    clear_seq = 1;
    clear_idx = log_next(0);
    spin_unlock_irqrestore(&logbuf_lock, f);
  }
  store("c");
  devkmsg_reader *r;
  ASSERT_EQ(devkmsg_open(&r, false), 0);
  // Returns the text after the header's ';', or the negative errno as a string.
  auto next_text = [&] {
    ssize_t n = devkmsg_read(r, ubuf(), 100, true);
    if (n < 0) return std::to_string(n);
    std::string s = user(n);
    return s.substr(s.find(';') + 1);
  };
  // Only offset 0 is accepted. Whence 2 (SEEK_END) leaves nothing to read, 3 starts after the last
  // clear, and 0 starts at the oldest record. A nonzero offset gives -ESPIPE, and whence 1 or an
  // unknown whence gives -EINVAL.
  EXPECT_EQ(devkmsg_llseek(r, 0, 2), 0);  // end
  EXPECT_EQ(next_text(), std::to_string(-EAGAIN));
  EXPECT_EQ(devkmsg_llseek(r, 0, 3), 0);  // after the last clear
  EXPECT_EQ(next_text(), "b\n");
  EXPECT_EQ(devkmsg_llseek(r, 0, 0), 0);  // oldest
  EXPECT_EQ(next_text(), "a\n");
  EXPECT_EQ(devkmsg_llseek(r, 5, 0), -ESPIPE);
  EXPECT_EQ(devkmsg_llseek(r, 0, 1), -EINVAL);
  EXPECT_EQ(devkmsg_llseek(r, 0, 4), -EINVAL);
  EXPECT_EQ(devkmsg_llseek(nullptr, 0, 0), -EBADF);
  devkmsg_release(r);
}

struct write_case {
  const char *what;
  std::string data;
  // What devkmsg_write returns: the input length on success, even when the stored text is shorter.
  ssize_t result;
  bool logged;
  int level, facility;
  std::string text;
};

TEST_F(Readers, DevKmsgWrites) {
  // A prefix value splits as facility * 8 + level. 14 gives 1 and 6, 1023 gives 127 and 7, and
  // 2048 gives 256 and 0, where the facility wraps to 0. Facility 0 is always stored as 1, the
  // user facility. Without a valid decimal prefix the bytes stay in the text at level 4. One
  // trailing newline is dropped, so 992 'z' bytes store 991, and 993 bytes are refused.
  const write_case cases[] = {
      {"prefix 14", "<14>word", 8, true, 6, 1, "word"},
      {"prefix 6 cannot give facility 0", "<6>word", 7, true, 6, 1, "word"},
      {"not decimal: kept", "<x1>word", 8, true, 4, 1, "<x1>word"},
      {"hexadecimal is not decimal", "<0x1>word", 9, true, 4, 1, "<0x1>word"},
      {"empty number is 0", "<>word", 6, true, 0, 1, "word"},
      {"leading zeros", "<0014>w", 7, true, 6, 1, "w"},
      {"facility 127", "<1023>w", 7, true, 7, 127, "w"},
      {"facility wraps to 0: stays user", "<2048>w", 7, true, 0, 1, "w"},
      {"no prefix", "plain text\n", 11, true, 4, 1, "plain text"},
      {"a kernel level marker is only bytes", "\0013forged\n", 9, true, 4, 1, "\0013forged"},
      {"unclosed prefix", "<13 word", 8, true, 4, 1, "<13 word"},
      {"992 bytes", std::string(992, 'z'), 992, true, 4, 1, std::string(991, 'z')},
      {"993 bytes", std::string(993, 'z'), -EINVAL, false, 0, 0, ""},
  };
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_log();
    devkmsg_reader *r;
    ASSERT_EQ(devkmsg_open(&r, true), 0);
    us.poke(UBUF, c.data.data(), c.data.size());
    EXPECT_EQ(devkmsg_write(r, ubuf(), c.data.size()), c.result);
    // The write is a complete line: make sure it is stored.
    printk(KERN_INFO "\n");
    std::vector<record> rec = records();
    if (c.logged) {
      ASSERT_GE(rec.size(), 1u);
      EXPECT_EQ(rec[0].text, c.text);
      EXPECT_EQ(rec[0].level, c.level);
      EXPECT_EQ(rec[0].facility, c.facility);
    } else {
      EXPECT_EQ(rec.size(), 1u);  // the flush line only
    }
    devkmsg_release(r);
  }
  devkmsg_reader *r;
  ASSERT_EQ(devkmsg_open(&r, true), 0);
  // An unmapped source gives -EFAULT, but a null reader gives -EINVAL here, where read gives
  // -EBADF.
  EXPECT_EQ(devkmsg_write(r, reinterpret_cast<const char __user *>(0x40000), 4), -EFAULT);
  EXPECT_EQ(devkmsg_write(nullptr, ubuf(), 4), -EINVAL);
  devkmsg_release(r);
}

TEST_F(Readers, DevKmsgWriteModes) {
  devkmsg_reader *r;
  ASSERT_EQ(devkmsg_open(&r, true), 0);
  us.poke_string(UBUF, "<6>msg\n");
  // Rate limited: 10 writes per 5 s, then ignored (but reported written).
  jiffies = 100000;
  for (int i = 0; i < 12; i++) EXPECT_EQ(devkmsg_write(r, ubuf(), 7), 7);
  EXPECT_EQ(log_next_seq, 10u);
  host::printk_clear();
  // Closing the file reports the two suppressed writes under the task's comm, swapper/0.
  devkmsg_release(r);
  EXPECT_TRUE(host::printk_contains("swapper/0: 2 output lines suppressed due to ratelimiting\n"));

  // "on": never limited.
  devkmsg_log = DEVKMSG_LOG_MASK_ON;
  ASSERT_EQ(devkmsg_open(&r, true), 0);
  // Clearing the log after the open makes log_next_seq count only these 12 writes.
  reset_log();
  for (int i = 0; i < 12; i++) devkmsg_write(r, ubuf(), 7);
  EXPECT_EQ(log_next_seq, 12u);
  devkmsg_release(r);

  // "off": opens fail, writes through an open file are ignored.
  devkmsg_log = DEVKMSG_LOG_MASK_OFF;
  // In "off" mode even an open for writing is refused.
  EXPECT_EQ(devkmsg_open(&r, true), -EPERM);
  jiffies = 0;
}

struct sysctl_case {
  std::string written;
  int result;
  const char *str_after;
  unsigned mode_after;
};

TEST_F(Readers, DevKmsgControl) {
  // The return is the length of the keyword matched at the start of the string: "on" is 2, "off"
  // is 3 even inside "offline", and "ratelimit" is 9 inside "ratelimited".
  EXPECT_EQ(__control_devkmsg("on"), 2);
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_ON);
  EXPECT_EQ(__control_devkmsg("offline"), 3);  // the prefix decides
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_OFF);
  EXPECT_EQ(__control_devkmsg("ratelimited"), 9);
  EXPECT_EQ(devkmsg_log, 0u);
  EXPECT_EQ(__control_devkmsg("maybe"), -EINVAL);

  // A sysctl write must be one keyword followed by a newline. "on" with no newline, "onx\n" and an
  // empty write are refused, and a refusal leaves both the string and the mode as they were.
  const sysctl_case cases[] = {
      {"on\n", 0, "on", DEVKMSG_LOG_MASK_ON},
      {"on", -EINVAL, "ratelimit", 0},
      {"onx\n", -EINVAL, "ratelimit", 0},
      {"off\n", 0, "off", DEVKMSG_LOG_MASK_OFF},
      {"ratelimit\n", 0, "ratelimit", 0},
      {"nonsense\n", -EINVAL, "ratelimit", 0},
      {"", -EINVAL, "ratelimit", 0},
  };
  for (const sysctl_case &c : cases) {
    SCOPED_TRACE(c.written);
    // Each case starts from the rate-limited mode and its string.
    devkmsg_log = 0;
    ::strcpy(devkmsg_log_str, "ratelimit");
    EXPECT_EQ(write_devkmsg_row(c.written), c.result);
    EXPECT_STREQ(devkmsg_log_str, c.str_after);
    EXPECT_EQ(devkmsg_log, c.mode_after);
  }

  // The boot option locks the mode.
  devkmsg_log = 0;
  ::strcpy(devkmsg_log_str, "ratelimit");
  std::string bad = "sometimes";
  // The boot-option handler returns 1 for an unknown word and leaves the mode alone.
  EXPECT_EQ(control_devkmsg(bad.data()), 1);  // unknown: consumed, unchanged
  EXPECT_EQ(devkmsg_log, 0u);
  std::string on = "on";
  EXPECT_EQ(control_devkmsg(on.data()), 0);
  // A known word sets the mode with DEVKMSG_LOG_MASK_LOCK. From then on sysctl writes are refused
  // and reads return the locked keyword.
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_ON | DEVKMSG_LOG_MASK_LOCK);
  EXPECT_STREQ(devkmsg_log_str, "on");
  EXPECT_EQ(write_devkmsg_row("off\n"), -EINVAL);
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_ON | DEVKMSG_LOG_MASK_LOCK);
  EXPECT_EQ(read_devkmsg_row(), "on\n");
  // Back to the defaults that SetUp and the other tests expect.
  devkmsg_log = 0;
  ::strcpy(devkmsg_log_str, "ratelimit");
}

TEST_F(Readers, Permissions) {
  // These feed the comm and pid in the deprecation warning checked below.
  service_placeholders.current_comm = [] { return "reader"; };
  service_placeholders.current_pid = [] { return 77; };
  devkmsg_reader *r;
  // Reading the whole log is open to all unless restricted.
  EXPECT_EQ(devkmsg_open(&r, false), 0);
  devkmsg_release(r);
  // With no capabilities and no restriction, opening for reading and asking the buffer size
  // succeed, but clearing and the destructive READ are refused.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 16384);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 10, SYSLOG_FROM_READER), -EPERM);
  // /proc/kmsg checked its open.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
  // Other actions from /proc are not checked again, so this one succeeds and reports 0 on the
  // empty log.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 0);

  // Restricted: read opens and SIZE_BUFFER now need a capability, while write opens are
  // unaffected.
  dmesg_restrict = 1;
  EXPECT_EQ(devkmsg_open(&r, false), -EPERM);
  EXPECT_EQ(devkmsg_open(&r, true), 0);  // writers need no read permission
  devkmsg_release(r);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);

  grant({CAP_SYSLOG});
  EXPECT_EQ(devkmsg_open(&r, false), 0);
  devkmsg_release(r);
  host::printk_clear();
  // CAP_SYS_ADMIN alone is still accepted. The two clears print only one warning, which the check
  // of the whole printk output shows.
  grant({CAP_SYS_ADMIN});
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(host::printk_raw(),
            KERN_WARNING "reader (77): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n");
}

// --- syslog --------------------------------------------------------------------------------------

struct action_case {
  int type;
  int len;
  int result;
  // console_loglevel expected after the action.
  int level_after;
};

TEST_F(Readers, ConsoleLevelActions) {
  grant_all();
  console_loglevel = 7;
  minimum_console_loglevel = 1;
  // CONSOLE_LEVEL takes 1 to 8. CONSOLE_OFF saves the level and drops to the minimum, and a second
  // OFF keeps the first saved 8. CONSOLE_ON restores the saved level once. Setting a level while
  // off discards the saved one, so ON then keeps 5. CLOSE and OPEN change nothing, and 11 and -1
  // are unknown actions.
  const action_case cases[] = {
      {SYSLOG_ACTION_CONSOLE_LEVEL, 9, -EINVAL, 7},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 0, -EINVAL, 7},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 1, 0, 1},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 8, 0, 8},
      {SYSLOG_ACTION_CONSOLE_OFF, 0, 0, 1},  // saves 8
      {SYSLOG_ACTION_CONSOLE_OFF, 0, 0, 1},  // keeps the saved 8
      {SYSLOG_ACTION_CONSOLE_ON, 0, 0, 8},
      {SYSLOG_ACTION_CONSOLE_ON, 0, 0, 8},   // nothing saved any more
      {SYSLOG_ACTION_CONSOLE_OFF, 0, 0, 1},
      {SYSLOG_ACTION_CONSOLE_LEVEL, 5, 0, 5},  // forgets the saved level
      {SYSLOG_ACTION_CONSOLE_ON, 0, 0, 5},
      {SYSLOG_ACTION_CLOSE, 0, 0, 5},
      {SYSLOG_ACTION_OPEN, 0, 0, 5},
      {11, 0, -EINVAL, 5},
      {-1, 0, -EINVAL, 5},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(do_syslog(cases[i].type, nullptr, cases[i].len, SYSLOG_FROM_READER), cases[i].result);
    EXPECT_EQ(console_loglevel, cases[i].level_after);
  }
  // The minimum console level bounds the level set.
  minimum_console_loglevel = 3;
  // 2 is below the minimum of 3, so 3 is set.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(console_loglevel, 3);
}

TEST_F(Readers, SyslogReads) {
  grant_all();
  printk_time = false;
  std::string line36(36, 'L');  // "<6>" + 36 + "\n" = 40 bytes
  store(line36);
  store("second");
  // Argument checks.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, nullptr, 10, SYSLOG_FROM_READER), -EINVAL);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), -1, SYSLOG_FROM_READER), -EINVAL);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, reinterpret_cast<char __user *>(0x80001000), 10, SYSLOG_FROM_READER),
            -EFAULT);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, nullptr, 10, SYSLOG_FROM_READER), -EINVAL);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 0, SYSLOG_FROM_READER), 0);

  // The reader form counts unread bytes in syslog form, 40 + "<6>second\n" = 50; the /proc form
  // counts unread records, 2.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 40 + 10);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
  // A 10-byte read of a 40-byte line, then the rest of it.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 10, SYSLOG_FROM_READER), 10);
  EXPECT_EQ(user(10), "<6>LLLLLLL");
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 30 + 10);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER), 30 + 10);
  EXPECT_EQ(user(40), std::string(29, 'L') + "\n<6>second\n");
  // Nothing unread: an interrupted wait.
  set_tsk_thread_flag(&self, TIF_SIGPENDING);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER), -ERESTARTSYS);
  clear_tsk_thread_flag(&self, TIF_SIGPENDING);

  // Read all: the newest whole lines that fit; read and clear.
  store("third");
  // READ_ALL fills from the newest whole lines backwards: "<6>third\n" (9) plus "<6>second\n" (10)
  // is 19, and the 40-byte line would pass 25. It is not affected by the earlier READs; the full
  // log is 40 + 10 + 9 = 59.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 25, SYSLOG_FROM_READER), 19);
  EXPECT_EQ(user(19), "<6>second\n<6>third\n");
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 1000, SYSLOG_FROM_READER), 59);
  // READ_CLEAR returns the same 59 and then sets the clear point, so later READ_ALLs see only
  // newer records, such as "<6>fourth\n" at 10 bytes.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, ubuf(), 1000, SYSLOG_FROM_READER), 59);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 1000, SYSLOG_FROM_READER), 0);
  store("fourth");
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 1000, SYSLOG_FROM_READER), 10);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 1000, SYSLOG_FROM_READER), 0);
  // A fault copying out.
  store("fifth");
  // A copy-out fault gives -EFAULT for both READ_ALL and READ.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, reinterpret_cast<char __user *>(0x40000), 100, SYSLOG_FROM_READER),
            -EFAULT);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, reinterpret_cast<char __user *>(0x40000), 100, SYSLOG_FROM_READER),
            -EFAULT);
}

TEST_F(Readers, SyslogReadSurvivesAPrefixChange) {
  // Part of a record was returned with the time prefix; then the prefix is
  // switched off, so the record renders shorter than what was returned.
  grant_all();
  printk_time = true;
  store("short", 6, 1000000000);
  store("next", 6, 1000000000);
  // With the time prefix the first record is "<6>[    1.000000] short\n", 24 bytes, so 20 of them
  // are returned.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, ubuf(), 20, SYSLOG_FROM_READER), 20);
  printk_time = false;
  int n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER);
  // The record now renders as only 9 bytes, fewer than the 20 already returned. The read skips the
  // rest of it and returns the next record, "<6>next\n", 8 bytes.
  EXPECT_EQ(n, 8);
  EXPECT_EQ(user(n), "<6>next\n");
}

TEST_F(Readers, OverwrittenWhileReadingAll) {
  // The log wraps while a record is copied out (the copy takes a page
  // fault whose handler prints): the reader goes on from the oldest record
  // but never past the records it sized the answer for.
  grant_all();
  printk_time = false;
  alignas(8) static char small[256];
  // 256 bytes hold the four records, but the twelve added by the fault handler overwrite them.
  reset_log(small, sizeof small);
  for (int i = 0; i < 4; i++) store("rec" + std::to_string(i));
  us.inject_fault(UBUF);
  // Returning true lets the faulting copy complete after the handler has stored its records.
  us.set_fault_handler([&](u32, bool) {
    for (int i = 0; i < 12; i++) store("new" + std::to_string(i));
    return true;
  });
  int n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 1000, SYSLOG_FROM_READER);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(user(n), "<6>rec0\n");
  // Removed so that later copies do not store records.
  us.set_fault_handler(nullptr);
}

// --- Dumpers ----------------------------------------------------------------------------------------

struct test_dumper {
  log_dumper d = {};
  // One entry for each call of dump, in call order.
  std::vector<kmsg_dump_reason> reasons;
  std::function<void(log_dumper *)> body;
  // The callback that kmsg_dump calls; it records the reason and then runs the test's body, if one
  // is set.
  static void dump(log_dumper *d, kmsg_dump_reason reason) {
    test_dumper *t = reinterpret_cast<test_dumper *>(d);  // d comes first
    t->reasons.push_back(reason);
    if (t->body) t->body(d);
  }
  explicit test_dumper(kmsg_dump_reason max = KMSG_DUMP_UNDEF) {
    d.dump = dump;
    // With the default KMSG_DUMP_UNDEF, whether restart, halt and the rest are dumped depends on
    // always_kmsg_dump, as DumpReasons shows.
    d.max_reason = max;
  }
};

TEST_F(Readers, DumperRegistration) {
  log_dumper none = {};
  // A dumper with no dump callback is refused. Registering twice gives -EBUSY, and unregistering
  // one that is not registered gives -EINVAL.
  EXPECT_EQ(kmsg_dump_register(&none), -EINVAL);
  test_dumper t;
  EXPECT_EQ(kmsg_dump_register(&t.d), 0);
  EXPECT_EQ(kmsg_dump_register(&t.d), -EBUSY);
  EXPECT_EQ(kmsg_dump_unregister(&t.d), 0);
  EXPECT_EQ(kmsg_dump_unregister(&t.d), -EINVAL);
}

TEST_F(Readers, DumpReasons) {
  // One dumper capped at oops and one with no cap, both registered for the same calls.
  test_dumper upto_oops(KMSG_DUMP_OOPS), all;
  kmsg_dump_register(&upto_oops.d);
  kmsg_dump_register(&all.d);
  for (kmsg_dump_reason r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_RESTART, KMSG_DUMP_HALT,
                             KMSG_DUMP_POWEROFF})
    kmsg_dump(r);
  // Without always_kmsg_dump only panic and oops are dumped.
  EXPECT_EQ(all.reasons, (std::vector<kmsg_dump_reason>{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS}));
  always_kmsg_dump = true;
  all.reasons.clear();
  upto_oops.reasons.clear();
  for (kmsg_dump_reason r : {KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_RESTART, KMSG_DUMP_HALT}) kmsg_dump(r);
  // The cap at oops still holds when always_kmsg_dump is set.
  EXPECT_EQ(upto_oops.reasons, (std::vector<kmsg_dump_reason>{KMSG_DUMP_PANIC, KMSG_DUMP_OOPS}));
  EXPECT_EQ(all.reasons.size(), 4u);
  // A dumper is marked active only while a dump is running.
  EXPECT_FALSE(all.d.active);
  kmsg_dump_unregister(&upto_oops.d);
  kmsg_dump_unregister(&all.d);
}

TEST_F(Readers, DumperIterators) {
  printk_time = false;
  store("zero");
  {
    unsigned long f;
    spin_lock_irqsave(&logbuf_lock, f);
    // As if cleared after "zero", so the dumper iterators start at "line1".
    clear_seq = 1;
    clear_idx = log_next(0);
    spin_unlock_irqrestore(&logbuf_lock, f);
  }
  for (int i = 1; i <= 5; i++) store("line" + std::to_string(i), 6);
  std::vector<std::string> lines, buffers;
  test_dumper t;
  // Runs inside kmsg_dump, where the iterators work. get_line walks forward from the clear point,
  // and its syslog flag alternates with the count of lines collected. A rewind is needed before
  // each later pass because the previous pass consumed the lines.
  t.body = [&](log_dumper *d) {
    char buf[64];
    size_t len;
    while (kmsg_dump_get_line(d, lines.size() % 2 == 0, buf, sizeof buf, &len)) lines.emplace_back(buf, len);
    kmsg_dump_rewind(d);
    // Two lines of "<6>lineN\n" (9 bytes) fit in 20 bytes.
    while (kmsg_dump_get_buffer(d, true, buf, 20, &len)) buffers.emplace_back(buf, len);
    kmsg_dump_rewind_nolock(d);
    // In console form the five lines are 6 bytes each, 30 in all, which fit in 64.
    EXPECT_TRUE(kmsg_dump_get_buffer(d, false, buf, sizeof buf, &len));
    EXPECT_EQ(std::string(buf, len), "line1\nline2\nline3\nline4\nline5\n");
  };
  kmsg_dump_register(&t.d);
  kmsg_dump(KMSG_DUMP_OOPS);
  // From the last clear, alternating syslog and console forms.
  EXPECT_EQ(lines, (std::vector<std::string>{"<6>line1\n", "line2\n", "<6>line3\n", "line4\n", "<6>line5\n"}));
  // The newest lines first, older ones on the following calls.
  EXPECT_EQ(buffers, (std::vector<std::string>{"<6>line4\n<6>line5\n", "<6>line2\n<6>line3\n", "<6>line1\n"}));
  // Outside a dump the iterators return nothing.
  char buf[64];
  // Preset to a nonzero value to show that get_line sets it to 0 when no dump is running.
  size_t len = 99;
  EXPECT_FALSE(kmsg_dump_get_line(&t.d, true, buf, sizeof buf, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(kmsg_dump_get_buffer(&t.d, true, buf, sizeof buf, &len));
  kmsg_dump_unregister(&t.d);
}

}  // namespace
