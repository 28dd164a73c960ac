// Terminal file operations over the loopback driver and the recording
// discipline: writes in chunks through the terminal's write buffer (its
// size, the no-split flag, the non-blocking lock, the missing write_room
// warning), read and poll through the discipline, the hung-up operations,
// and the ioctls the terminal answers itself (window size with SIGWINCH,
// breaks, modem lines, exclusive mode, device number, console
// redirection) or passes to the driver and the discipline (FIONREAD).
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "drivers/tty/tty_env.h"
#include "host/user_memory.h"
#include "../../../drivers/tty/tty_internal.h"

#include <mips/signal.h>
#include <varnu/cdev.h>
#include <varnu/fcntl.h>
#include <varnu/ioctl.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/signal.h>
#include <varnu/tty.h>
#include <varnu/uaccess.h>

namespace {

using namespace varnu;
using varnu::test::MS;
using varnu::test::tty_env;

// User address of the buffer that every helper passes by default; the fixture maps three pages
// there, so a 5000-byte write fits, while 0x90000000 lies outside the mapping and gives the
// -EFAULT cases.
constexpr u32 UBUF = 0x10000;

struct TtyFops : ::testing::Test {
  tty_env e;
  host::user_space us;
  inode ino{};
  file f{};
  tty_struct *tty = nullptr;
  std::vector<std::string> log;
  std::vector<size_t> chunks;  // what the discipline's write was handed
  // Captureless lambdas installed as discipline or driver operations reach the fixture through
  // this pointer, because they cannot capture it.
  static inline TtyFops *self = nullptr;

  // The driver is registered before the open, and the discipline's write is replaced before it, so
  // every chunk tty_write hands on is recorded and fully accepted.
  TtyFops() {
    self = this;
    us.map(UBUF, 3 * 4096);
    chrdev_init();
    EXPECT_EQ(tty_register_driver(e.driver), 0);
    e.ldops[N_TTY].write = [](tty_struct *, file *, const unsigned char *, size_t nr) -> ssize_t {
      self->chunks.push_back(nr);
      return static_cast<ssize_t>(nr);
    };
    open(ino, f, 1);
    tty = file_tty(&f);
  }
  // The release runs as the test process and the 10 ms run lets deferred work finish before the
  // driver is unregistered.
  ~TtyFops() override {
    EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_release(&ino, &f), 0); }));
    e.w.h.run_for(10 * MS);
    tty_unregister_driver(e.driver);
    chrdev_reset_for_test();
    self = nullptr;
  }
  void open(inode &i, file &fl, unsigned line) {
    i.i_rdev = MKDEV(200, line);
    // f_count starts at 1; ConsoleRedirection checks that TIOCCONS raises it to 2 and that ending
    // the redirection lowers it back.
    fl.f_mode = FMODE_READ | FMODE_WRITE;
    fl.f_op = &tty_fops;
    atomic_set(&fl.f_count, 1);
    EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_open(&i, &fl), 0); }));
  }
  // Runs fn as the test process with the user buffer reachable.
  void user(std::function<void()> fn, bool privileged = true) {
    EXPECT_TRUE(e.as_process(
        [&] {
          host::user_thread_scope s(us);
          fn();
        },
        false, privileged));
  }
  long ioctl(unsigned cmd, unsigned long arg = UBUF, bool privileged = true, file *fl = nullptr) {
    // The result starts at a value no call returns here, so a task that never ran cannot pass for
    // success; as_process then also fails its EXPECT.
    long r = 1;
    user([&] { r = tty_ioctl(fl ? fl : &f, cmd, arg); }, privileged);
    return r;
  }
  ssize_t write(size_t n) {
    ssize_t r = 1;
    user([&] { r = tty_write(&f, reinterpret_cast<const char __user *>(UBUF), n, &f.f_pos); });
    return r;
  }
};

TEST_F(TtyFops, WritesGoInChunksThroughOneGrowingBuffer) {
  EXPECT_EQ(tty->write_cnt, 0);
  host::printk_clear();
  // The first write allocates the terminal's write buffer at 1024 bytes even for 10 bytes, and
  // warns once that the driver has no write_room.
  EXPECT_EQ(write(10), 10);
  EXPECT_EQ(tty->write_cnt, 1024) << "a small first write still gets 1024 bytes";
  EXPECT_TRUE(host::printk_contains("ttyL ttyL1: missing write_room method"));

  std::vector<unsigned char> data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7);
  us.poke(UBUF, data.data(), data.size());
  chunks.clear();
  EXPECT_EQ(write(5000), 5000);
  // The buffer grows to 2048 and each chunk is capped there: 2048 + 2048 + 904 = 5000.
  EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2048, 904}));
  EXPECT_EQ(tty->write_cnt, 2048);
  unsigned char *kept = tty->write_buf;
  chunks.clear();
  EXPECT_EQ(write(100), 100);
  EXPECT_EQ(tty->write_buf, kept) << "the buffer is reused";

  // With no-split set, the whole write goes as one chunk and the buffer grows to hold all 5000
  // bytes.
  set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
  chunks.clear();
  EXPECT_EQ(write(5000), 5000);
  EXPECT_EQ(chunks, std::vector<size_t>{5000});
  EXPECT_EQ(tty->write_cnt, 5000);
  clear_bit(TTY_NO_WRITE_SPLIT, &tty->flags);

  // A discipline that takes part: the rest follows; one that refuses ends
  // the write with what was done.
  e.ldops[N_TTY].write = [](tty_struct *, file *, const unsigned char *, size_t nr) -> ssize_t {
    self->chunks.push_back(nr);
    return self->chunks.size() < 3 ? 1000 : 0;
  };
  chunks.clear();
  EXPECT_EQ(write(3000), 2000);
  EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2000, 1000}));
  // An error on the very first chunk is returned as is, since nothing was written before it.
  e.ldops[N_TTY].write = [](tty_struct *, file *, const unsigned char *, size_t) -> ssize_t { return -ENOSPC; };
  EXPECT_EQ(write(10), -ENOSPC);
  // A fault in the caller's buffer.
  ssize_t r = 0;
  user([&] { r = tty_write(&f, reinterpret_cast<const char __user *>(0x90000000), 10, &f.f_pos); });
  EXPECT_EQ(r, -EFAULT);
}

TEST_F(TtyFops, NonBlockingWriteFindsTheLockTakenAndErrorFlag) {
  user([&] {
    // The atomic write lock is held by this same task, so the non-blocking write cannot take it
    // and returns -EAGAIN instead of sleeping.
    mutex_lock(&tty->atomic_write_lock);
    f.f_flags |= O_NONBLOCK;
    EXPECT_EQ(tty_write(&f, reinterpret_cast<const char __user *>(UBUF), 10, &f.f_pos), -EAGAIN);
    f.f_flags &= ~O_NONBLOCK;
    tty_write_unlock(tty);
  });
  EXPECT_TRUE(chunks.empty());
  // While the I/O error flag is set, both write and read fail with -EIO before the discipline is
  // asked.
  set_bit(TTY_IO_ERROR, &tty->flags);
  EXPECT_EQ(write(10), -EIO);
  ssize_t r = 1;
  user([&] { r = tty_read(&f, reinterpret_cast<char __user *>(UBUF), 10, &f.f_pos); });
  EXPECT_EQ(r, -EIO);
  clear_bit(TTY_IO_ERROR, &tty->flags);
}

TEST_F(TtyFops, ReadAndPollGoThroughTheDiscipline) {
  ssize_t r = 1;
  // The recording discipline installs no read or poll, so read falls back to -EIO and poll to an
  // empty mask.
  user([&] { r = tty_read(&f, reinterpret_cast<char __user *>(UBUF), 10, &f.f_pos); });
  EXPECT_EQ(r, -EIO) << "a discipline without read";
  unsigned mask = 1;
  user([&] { mask = tty_poll(&f, nullptr); });
  EXPECT_EQ(mask, 0u) << "a discipline without poll";

  e.ldops[N_TTY].read = [](tty_struct *, file *, unsigned char __user *buf, size_t nr) -> ssize_t {
    const char text[] = "hello";
    size_t n = nr < 5 ? nr : 5;
    return copy_to_user(buf, text, n) ? -EFAULT : static_cast<ssize_t>(n);
  };
  e.ldops[N_TTY].poll = [](tty_struct *, file *, poll_table_struct *) -> unsigned { return POLLIN | POLLRDNORM; };
  // The discipline copies min(nr, 5) bytes, so a 3-byte read gets "hel".
  user([&] { r = tty_read(&f, reinterpret_cast<char __user *>(UBUF), 3, &f.f_pos); });
  EXPECT_EQ(r, 3);
  char got[4] = {};
  us.peek(UBUF, got, 3);
  EXPECT_STREQ(got, "hel");
  user([&] { mask = tty_poll(&f, nullptr); });
  EXPECT_EQ(mask, POLLIN | POLLRDNORM);
}

TEST_F(TtyFops, HungUpOperations) {
  const file_operations &h = hung_up_tty_fops;
  // A hung-up file reads as end of file (0) but refuses writes with -EIO.
  EXPECT_EQ(h.read(&f, nullptr, 10, nullptr), 0);
  EXPECT_EQ(h.write(&f, nullptr, 10, nullptr), -EIO);
  EXPECT_EQ(h.poll(&f, nullptr), 0x5du);
  // TIOCSPGRP gets -ENOTTY while other commands such as TCGETS get -EIO, on both the native and
  // the compat path.
  EXPECT_EQ(h.unlocked_ioctl(&f, TIOCSPGRP, 0), -ENOTTY);
  EXPECT_EQ(h.unlocked_ioctl(&f, TCGETS, 0), -EIO);
  EXPECT_EQ(h.compat_ioctl(&f, TIOCSPGRP, 0), -ENOTTY);
  EXPECT_EQ(h.compat_ioctl(&f, TIOCGWINSZ, 0), -EIO);
  EXPECT_EQ(h.fasync(3, &f, 1), -ENOTTY);
  // A hung-up file asking for asynchronous notification through the
  // terminal's own operation is refused too.
  f.f_op = &hung_up_tty_fops;
  int r = 1;
  user([&] { r = tty_fasync(3, &f, 1); });
  EXPECT_EQ(r, -ENOTTY);
  f.f_op = &tty_fops;
}

TEST_F(TtyFops, WindowSizeSignalsTheForegroundGroupOnlyOnChange) {
  signals_init();
  // Caught, so that it queues rather than being ignored.
  e.sh.action[SIGWINCH - 1].handler = reinterpret_cast<void (*)(int)>(0x1000);
  init_sigpending(&e.sig.shared_pending);
  init_waitqueue_head(&e.sh.signalfd_wqh);
  winsize ws{24, 80, 640, 480};
  us.poke(UBUF, &ws, sizeof(ws));
  user([&] {
    // The caller leads a process group of its own, the foreground one.
    struct pid *grp = alloc_pid(&init_pid_ns);
    ASSERT_FALSE(IS_ERR(grp));
    // The task's own pid links are saved and restored after the test, because they are pointed at
    // the new group only for this check.
    pid_link saved = current->pids[PIDTYPE_PGID], saved_pid = current->pids[PIDTYPE_PID];
    current->pids[PIDTYPE_PID].pid = grp;  // numbers are read in its namespace
    current->pids[PIDTYPE_PGID].pid = grp;
    attach_pid(current, PIDTYPE_PGID);
    tty->pgrp = get_pid(grp);

    EXPECT_EQ(tty_ioctl(&f, TIOCSWINSZ, UBUF), 0);
    EXPECT_TRUE(sigismember(&e.sig.shared_pending.signal, SIGWINCH));
    flush_sigqueue(&e.sig.shared_pending);
    // The second TIOCSWINSZ passes the same 24x80 size, so no new SIGWINCH is queued after the
    // flush.
    EXPECT_EQ(tty_ioctl(&f, TIOCSWINSZ, UBUF), 0);
    EXPECT_FALSE(sigismember(&e.sig.shared_pending.signal, SIGWINCH)) << "the same size twice: one signal";
    int pgrp = 0;
    // TIOCGPGRP answers only when the terminal is the caller's controlling terminal, set through
    // signal->tty just below.
    EXPECT_EQ(tty_ioctl(&f, TIOCGPGRP, UBUF + 64), -ENOTTY) << "not the caller's controlling terminal";
    current->signal->tty = tty;
    EXPECT_EQ(tty_ioctl(&f, TIOCGPGRP, UBUF + 64), 0);
    us.peek(UBUF + 64, &pgrp, 4);
    EXPECT_EQ(pgrp, pid_vnr(grp));
    EXPECT_NE(pgrp, 0);
    current->signal->tty = nullptr;

    put_pid(tty->pgrp);
    tty->pgrp = nullptr;
    detach_pid(current, PIDTYPE_PGID);
    current->pids[PIDTYPE_PGID] = saved;
    current->pids[PIDTYPE_PID] = saved_pid;
  });
  signals_reset_for_test();
  EXPECT_EQ(tty->winsize_.ws_col, 80);
  winsize back{};
  us.poke(UBUF, &back, sizeof(back));
  ASSERT_EQ(ioctl(TIOCGWINSZ), 0);
  us.peek(UBUF, &back, sizeof(back));
  EXPECT_EQ(back.ws_row, 24);
  EXPECT_EQ(back.ws_ypixel, 480);
  // Both directions copy through the caller's pointer, so an unmapped address fails with -EFAULT.
  EXPECT_EQ(ioctl(TIOCSWINSZ, 0x90000000), -EFAULT);
  EXPECT_EQ(ioctl(TIOCGWINSZ, 0x90000000), -EFAULT);
}

TEST_F(TtyFops, BreaksModemLinesAndSmallCommands) {
  e.ops.break_ctl = [](tty_struct *, int state) {
    self->log.push_back("break " + std::to_string(state) + " at " + std::to_string(host::now() / 1000000));
    return 0;
  };
  e.ops.tiocmset = [](tty_struct *, unsigned set, unsigned clear) {
    self->log.push_back("mset " + std::to_string(set) + " " + std::to_string(clear));
    return 0;
  };
  // TCSBRK with a non-zero argument only waits and sends no break; with 0 it turns the break on
  // (-1), sleeps, and turns it off (0).
  EXPECT_EQ(ioctl(TCSBRK, 1), 0);
  EXPECT_TRUE(log.empty()) << "a non-zero argument sends no break";
  u64 t0 = host::now() / 1000000;
  EXPECT_EQ(ioctl(TCSBRK, 0), 0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "break -1 at " + std::to_string(t0));
  // Times are logged in milliseconds from host::now(), so the gap between the two break calls must
  // be at least 250.
  u64 t1 = std::stoull(log[1].substr(log[1].rfind(' ') + 1));
  EXPECT_EQ(log[1].substr(0, 8), "break 0 ");
  EXPECT_GE(t1 - t0, 250u) << "a 250 ms break";
  log.clear();
  EXPECT_EQ(ioctl(TIOCSBRK, 0), 0);
  EXPECT_EQ(ioctl(TIOCCBRK, 0), 0);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 9), "break -1 ");
  EXPECT_EQ(log[1].substr(0, 8), "break 0 ");

  log.clear();
  struct row {
    unsigned cmd, val;
    const char *call;
  };
  // TIOCMSET cuts the value to one mask and clears the rest of it: 6 set plus 57344 cleared equals
  // the 57350 that 0xffffffff is cut to. TIOCMBIS drops the bit outside the mask (0x2001 gives
  // 8192), and TIOCMBIC keeps all of 0x4004 (16388).
  const row rows[] = {
      {TIOCMSET, 0xffffffff, "mset 57350 0"},
      {TIOCMSET, 0x0006, "mset 6 57344"},
      {TIOCMBIS, 0x2001, "mset 8192 0"},
      {TIOCMBIC, 0x4004, "mset 0 16388"},
  };
  for (const auto &r : rows) {
    us.poke(UBUF, &r.val, 4);
    EXPECT_EQ(ioctl(r.cmd), 0);
  }
  EXPECT_EQ(log, (std::vector<std::string>{rows[0].call, rows[1].call, rows[2].call, rows[3].call}));
  EXPECT_EQ(ioctl(TIOCMGET), -EINVAL) << "no tiocmget";

  ASSERT_EQ(ioctl(TIOCGDEV), 0);
  u32 dev = 0;
  us.peek(UBUF, &dev, 4);
  // The device number packs major 200 above minor 1: (200 << 8) | 1 = 51201.
  EXPECT_EQ(dev, (200u << 8) | 1u);
  ASSERT_EQ(ioctl(TIOCEXCL, 0), 0);
  ASSERT_EQ(ioctl(TIOCGEXCL), 0);
  us.peek(UBUF, &dev, 4);
  EXPECT_EQ(dev, 1u);
  ASSERT_EQ(ioctl(TIOCNXCL, 0), 0);
  EXPECT_FALSE(test_bit(TTY_EXCLUSIVE, &tty->flags));
  ASSERT_EQ(ioctl(TIOCGETD), 0);
  us.peek(UBUF, &dev, 4);
  EXPECT_EQ(dev, 0u);
  int on = 1;
  us.poke(UBUF, &on, 4);
  ASSERT_EQ(ioctl(FIONBIO), 0);
  EXPECT_TRUE(f.f_flags & O_NONBLOCK);
  // The test process has no controlling terminal, so detaching from one fails with -ENOTTY, and
  // TIOCGSID does likewise.
  EXPECT_EQ(ioctl(TIOCNOTTY, 0), -ENOTTY);
  EXPECT_EQ(ioctl(TIOCVHANGUP, 0, false), -EPERM);
  EXPECT_EQ(ioctl(TIOCGSID), -ENOTTY);

  // Deprecated serial flags are reported, then the command goes on.
  u32 serial[16] = {};
  // Word 4 of the serial record holds the flag bits that the warning prints as 00008000.
  serial[4] = 0x8000;
  us.poke(UBUF, serial, sizeof(serial));
  host::printk_clear();
  EXPECT_EQ(ioctl(TIOCSSERIAL), -EINVAL) << "no driver or discipline ioctl";
  EXPECT_TRUE(host::printk_contains("is using deprecated serial flags (with no effect): 00008000"));
}

TEST_F(TtyFops, UnknownCommandsGoToTheDriverThenTheDiscipline) {
  // FIONREAD is passed on, and with neither a driver nor a discipline ioctl the answer is -EINVAL.
  EXPECT_EQ(ioctl(FIONREAD), -EINVAL) << "a discipline without ioctl";
  e.ldops[N_TTY].ioctl = [](tty_struct *, file *, unsigned cmd, unsigned long arg) -> int {
    if (cmd == FIONREAD) return put_user(42, reinterpret_cast<int __user *>(arg));
    return -ENOIOCTLCMD;
  };
  ASSERT_EQ(ioctl(FIONREAD), 0);
  int n = 0;
  us.peek(UBUF, &n, 4);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(ioctl(0x5499), -ENOTTY) << "unknown to the discipline too";
  // A driver answer other than -ENOIOCTLCMD ends the command there; -ENOIOCTLCMD lets it continue
  // to the discipline, as FIONREAD shows next.
  e.ops.ioctl = [](tty_struct *, unsigned cmd, unsigned long) { return cmd == 0x5499 ? 7 : -ENOIOCTLCMD; };
  EXPECT_EQ(ioctl(0x5499), 7);
  ASSERT_EQ(ioctl(FIONREAD), 0) << "what the driver does not know still reaches the discipline";

  // A flush of input discards what the flip buffer holds before the
  // driver and the discipline see the command.
  long r = 1;
  user([&] {
    // Pushed, but the flush comes before the work hands it on.
    tty_insert_flip_string_fixed_flag(tty->port, reinterpret_cast<const unsigned char *>("zz"), 0, 2);
    tty_flip_buffer_push(tty->port);
    r = tty_ioctl(&f, TCFLSH, TCIFLUSH);
  });
  // The flush itself still happens; -ENOTTY only reflects that neither the driver nor the
  // discipline knows TCFLSH, and "zz" is never delivered.
  EXPECT_EQ(r, -ENOTTY);
  user([&] {
    tty_insert_flip_string_fixed_flag(tty->port, reinterpret_cast<const unsigned char *>("ok"), 0, 2);
    tty_flip_buffer_push(tty->port);
  });
  e.w.h.run_for(10 * MS);
  EXPECT_EQ(e.calls[N_TTY].received, "ok");

  // Simulated input reaches the discipline's receive side.
  char ch = 'x';
  us.poke(UBUF, &ch, 1);
  // Without CAP and without the terminal being the caller's own, TIOCSTI is refused; the
  // privileged call hands 'x' to receive_buf2 with flag byte 0.
  EXPECT_EQ(ioctl(TIOCSTI, UBUF, false), -EPERM) << "not the caller's terminal, no capability";
  ASSERT_EQ(ioctl(TIOCSTI), 0);
  EXPECT_EQ(e.calls[N_TTY].received, "okx");
  EXPECT_EQ(e.calls[N_TTY].flag_bytes.back(), 0);
}

TEST_F(TtyFops, ConsoleRedirection) {
  inode cino{};
  file console{};
  open(cino, console, 2);
  // Switching f_op to console_fops makes the second file look like /dev/console to TIOCCONS.
  console.f_op = &console_fops;
  EXPECT_EQ(ioctl(TIOCCONS, 0, false), -EPERM);
  ASSERT_EQ(ioctl(TIOCCONS, 0), 0);
  EXPECT_EQ(redirect, &f);
  EXPECT_EQ(atomic_read(&f.f_count), 2);
  // While one redirection is in place, another privileged TIOCCONS fails with -EBUSY.
  EXPECT_EQ(ioctl(TIOCCONS, 0), -EBUSY);
  // Issued on /dev/console it ends the redirection.
  ASSERT_EQ(ioctl(TIOCCONS, 0, true, &console), 0);
  EXPECT_EQ(redirect, nullptr);
  EXPECT_EQ(atomic_read(&f.f_count), 1);
  // f_op is restored before tty_release so the console file is closed as an ordinary terminal
  // file.
  console.f_op = &tty_fops;
  EXPECT_TRUE(e.as_process([&] { EXPECT_EQ(tty_release(&cino, &console), 0); }));
}

}  // namespace
