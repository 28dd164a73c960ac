// Signal descriptors through the system calls, read by user threads of one
// process: creation and mask updates, the 128-byte record for each kind of
// signal information, read sizes, blocking reads woken by a signal or a
// mask change and ended by another signal, poll, the fdinfo line, and the
// wake-up when the handler table goes.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/anon_env.h"

#include <varnu/eventfd.h>
#include <varnu/fcntl.h>
#include <varnu/poll.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>

namespace {

using namespace varnu;
using namespace varnu::test;
// The kernel's, not the C library's.
using varnu::sigset_t;
using varnu::siginfo;
using varnu::SI_QUEUE;
using varnu::SI_USER;
using varnu::SI_TIMER;

// MASK is where the helpers stage the signal set that signalfd4 reads from user memory, and BUF is
// where read copies the 128-byte records that the tests then peek back.
constexpr u32 MASK = UA + 0x1000, BUF = UA + 0x10000;

// signalfd4 with a mask of the given signals.
long sfd(anon_env &e, int fd, std::initializer_list<int> sigs, int flags = 0, size_t size = 16) {
  // The set is built in host memory and then poked to MASK, because the call reads the mask from
  // user space. A size of 16 is the default; the first test shows that 8 is refused.
  sigset_t m;
  sigemptyset(&m);
  for (int s : sigs) sigaddset(&m, s);
  e.us.poke(MASK, &m, sizeof(m));
  return sys_signalfd4(fd, uptr<sigset_t>(MASK), size, flags);
}

void block(std::initializer_list<int> sigs) {
  // SIG_BLOCK adds to the calling thread's blocked set and leaves earlier entries in place, so
  // repeated calls accumulate.
  sigset_t m;
  sigemptyset(&m);
  for (int s : sigs) sigaddset(&m, s);
  sigprocmask(SIG_BLOCK, &m, nullptr);
}

long rd(anon_env &e, int fd, size_t n, signalfd_siginfo *out = nullptr, size_t nrec = 1) {
  // On an error or zero result nothing is peeked, so out keeps whatever the caller put there.
  long r = sys_read(static_cast<unsigned>(fd), uptr(BUF), n);
  // Copies nrec whole records back whatever count r reports, so callers pass nrec equal to the
  // number of records they expect.
  if (r > 0 && out) e.us.peek(BUF, out, nrec * sizeof(signalfd_siginfo));
  return r;
}

// "sigmask:\t" and 32 hex digits with the given signals' bits set.
std::string mask_line(std::initializer_list<int> sigs) {
  // Signal s is bit s-1 of a 128-bit mask, printed most significant digit first. For signal 128
  // the digit is 31 - 127/4 = 0 and the bit is 127 % 4 = 3, so the line starts with '8'.
  std::string s(32, '0');
  for (int sig : sigs) {
    int digit = 31 - (sig - 1) / 4;
    // The digit already written is decoded from lowercase hex and OR-ed with the new bit, so two
    // signals that fall in the same digit combine.
    int v = (s[digit] <= '9' ? s[digit] - '0' : s[digit] - 'a' + 10) | (1 << ((sig - 1) % 4));
    s[digit] = "0123456789abcdef"[v];
  }
  return "sigmask:\t" + s + "\n";
}

TEST(Signalfd, CreationMaskUpdatesAndFdinfo) {
  anon_env e;
  e.call([&] {
    // An unaccepted flag bit, a mask size other than 16 and an unreadable mask address all fail
    // with -EINVAL before any descriptor is made.
    EXPECT_EQ(sfd(e, -1, {SIGUSR1}, 0x2), -EINVAL);
    EXPECT_EQ(sfd(e, -1, {SIGUSR1}, 0, 8), -EINVAL);
    EXPECT_EQ(sys_signalfd4(-1, uptr<sigset_t>(0x7ff00000), 16, 0), -EINVAL) << "an unreadable mask";
    // SIGKILL and SIGSTOP are never accepted.
    long fd = sfd(e, -1, {SIGUSR1, SIGKILL, SIGSTOP}, static_cast<int>(SFD_NONBLOCK | SFD_CLOEXEC));
    // In a fresh environment the lowest free descriptor is 0.
    ASSERT_EQ(fd, 0);
    file *f = e.file_of(0);
    EXPECT_EQ(anon_env::dname(f), "anon_inode:[signalfd]");
    // SFD_NONBLOCK shows in f_flags next to O_RDWR, while SFD_CLOEXEC shows only as the
    // descriptor's close-on-exec bit, checked on the next line.
    EXPECT_EQ(f->f_flags, O_RDWR | O_NONBLOCK);
    EXPECT_TRUE(get_close_on_exec(0));
    EXPECT_EQ(anon_env::fdinfo(f), mask_line({SIGUSR1}));
    // Passing an existing descriptor replaces its mask outright: the next check shows SIGUSR1
    // gone. The call returns that same descriptor.
    EXPECT_EQ(sfd(e, 0, {SIGUSR2, 40, 128}), 0) << "the same descriptor";
    EXPECT_EQ(anon_env::fdinfo(f), mask_line({SIGUSR2, 40, 128}));
    // Working backwards through mask_line, the digit 8 at position 28 is bit 15, so SIGUSR1 is
    // signal 16 in this numbering.
    EXPECT_EQ(mask_line({SIGUSR1}), "sigmask:\t00000000000000000000000000008000\n");

    long efd = sys_eventfd2(0, 0);
    // A descriptor that is open but of another kind gives -EINVAL, while one that is not open (40)
    // gives -EBADF.
    EXPECT_EQ(sfd(e, static_cast<int>(efd), {SIGUSR1}), -EINVAL) << "not a signal descriptor";
    EXPECT_EQ(sfd(e, 40, {SIGUSR1}), -EBADF);
    // The flagless form takes the next free slot, 2, after the signal descriptor and the eventfd,
    // and sets only O_RDWR.
    EXPECT_EQ(sys_signalfd(-1, uptr<sigset_t>(MASK), 16), 2);
    EXPECT_EQ(e.file_of(2)->f_flags, O_RDWR);
  });
}

TEST(Signalfd, OneRecordPerKindOfSignalInformation) {
  anon_env e;
  // Each case pairs the siginfo that is sent with the exact 128-byte record expected back.
  struct c {
    const char *what;
    siginfo in;
    signalfd_siginfo out;
  };
  auto info = [](int sig, int code) {
    siginfo i;
    // Zero-filling the whole union means fields a case does not set are known zeros. si_errno is
    // set to 3 so that copying errno is checked too.
    std::memset(&i, 0, sizeof(i));
    i.si_signo = sig;
    i.si_code = code;
    i.si_errno = 3;
    return i;
  };
  auto rec = [](int sig, int code) {
    signalfd_siginfo r;
    // memcmp compares every byte of the record, padding included, so the expectation must start
    // from all zeros.
    std::memset(&r, 0, sizeof(r));
    r.ssi_signo = static_cast<u32>(sig);
    r.ssi_code = code;
    r.ssi_errno = 3;
    return r;
  };
  std::vector<c> cases;
  {
    c k{"queued value", info(SIGUSR1, SI_QUEUE), rec(SIGUSR1, SI_QUEUE)};
    k.in.si_pid = 42;
    k.in.si_uid = 1000;
    // The pointer has its top bit set: ssi_int keeps the low 32 bits, and ssi_ptr shows it
    // sign-extended to 64 bits.
    k.in.si_value.sival_ptr = 0x80001234;
    k.out.ssi_pid = 42;
    k.out.ssi_uid = 1000;
    k.out.ssi_int = static_cast<s32>(0x80001234);
    k.out.ssi_ptr = 0xffffffff80001234ULL;
    cases.push_back(k);
  }
  {
    c k{"kill", info(SIGTERM, SI_USER), rec(SIGTERM, SI_USER)};
    k.in.si_pid = 11;
    k.in.si_uid = 12;
    k.out.ssi_pid = 11;
    k.out.ssi_uid = 12;
    cases.push_back(k);
  }
  {
    // The class tag added by __SI_CODE does not appear in the record, which carries only the low
    // code, 1.
    c k{"child", info(SIGCHLD, __SI_CODE(__SI_CHLD, 1)), rec(SIGCHLD, 1)};
    k.in.si_pid = 7;
    k.in.si_uid = 5;
    k.in.si_status = 3;
    // A negative time is sign-extended: -2 becomes ~1ULL.
    k.in.si_utime = -2;
    k.in.si_stime = 9;
    k.out.ssi_pid = 7;
    k.out.ssi_uid = 5;
    k.out.ssi_status = 3;
    k.out.ssi_utime = ~1ULL;
    k.out.ssi_stime = 9;
    cases.push_back(k);
  }
  {
    // With this fault code the address-bits field is copied, while for SIGSEGV code 1 below it
    // stays zero even though the input sets it.
    c k{"machine-check bus error", info(SIGBUS, __SI_CODE(__SI_FAULT, 4)), rec(SIGBUS, 4)};
    k.in.si_addr = 0x90000000;
    k.in.si_addr_lsb = 12;
    k.out.ssi_addr = 0xffffffff90000000ULL;
    k.out.ssi_addr_lsb = 12;
    cases.push_back(k);
  }
  {
    c k{"other fault: no address bit", info(SIGSEGV, __SI_CODE(__SI_FAULT, 1)), rec(SIGSEGV, 1)};
    k.in.si_addr = 0x1000;
    k.in.si_addr_lsb = 12;
    k.out.ssi_addr = 0x1000;
    cases.push_back(k);
  }
  {
    c k{"poll", info(SIGIO, __SI_CODE(__SI_POLL, 1)), rec(SIGIO, 1)};
    k.in.si_band = 0x41;
    k.in.si_fd = 9;
    k.out.ssi_band = 0x41;
    k.out.ssi_fd = 9;
    cases.push_back(k);
  }
  {
    // SI_TIMER appears in the record as -3. The timer id, overrun and value all go across, with
    // the value in both ssi_int and ssi_ptr.
    c k{"timer", info(SIGUSR2, SI_TIMER), rec(SIGUSR2, -3)};
    k.in.si_tid = 3;
    k.in.si_overrun = 2;
    k.in.si_value.sival_int = 5;
    k.out.ssi_tid = 3;
    k.out.ssi_overrun = 2;
    k.out.ssi_int = 5;
    k.out.ssi_ptr = 5;
    cases.push_back(k);
  }
  e.call([&] {
    // Every signal is blocked first, so send_sig_info leaves each one pending for the descriptor
    // instead of delivering it.
    block({SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD, SIGBUS, SIGSEGV, SIGIO});
    int fd = static_cast<int>(sfd(e, -1, {SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD, SIGBUS, SIGSEGV, SIGIO}, SFD_NONBLOCK));
    for (c &k : cases) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(send_sig_info(k.in.si_signo, &k.in, current), 0);
      signalfd_siginfo got;
      // Filling BUF with 0xee makes any byte the read leaves unwritten fail the memcmp against the
      // zeroed expectation.
      std::memset(&got, 0xee, sizeof(got));
      e.us.poke(BUF, &got, sizeof(got));
      ASSERT_EQ(rd(e, fd, 128, &got), 128);
      EXPECT_EQ(std::memcmp(&got, &k.out, sizeof(got)), 0)
          << "signo " << got.ssi_signo << " code " << got.ssi_code << " pid " << got.ssi_pid << " ptr " << std::hex
          << got.ssi_ptr << " addr " << got.ssi_addr << " lsb " << got.ssi_addr_lsb;
    }
    e.close(fd);
  });
}

TEST(Signalfd, ReadSizesNonBlockingAndPoll) {
  anon_env e;
  e.call([&] {
    block({SIGUSR1, SIGUSR2, SIGTERM, SIGHUP});
    int fd = static_cast<int>(sfd(e, -1, {SIGUSR1, SIGUSR2, SIGTERM}, SFD_NONBLOCK));
    file *f = e.file_of(fd);
    // Nothing is pending yet: the non-blocking read fails with -EAGAIN and poll reports no events.
    EXPECT_EQ(rd(e, fd, 128), -EAGAIN);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
    // Not accepted: stays pending and does not make the file readable.
    send_sig(SIGHUP, current, 1);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0u);
    // The process's shared set counts as well as the thread's own.
    ASSERT_EQ(group_send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
    EXPECT_EQ(f->f_op->poll(f, nullptr), POLLIN);
    send_sig(SIGUSR1, current, 1);
    send_sig(SIGTERM, current, 1);
    // A buffer smaller than one 128-byte record is refused outright.
    EXPECT_EQ(rd(e, fd, 100), -EINVAL);
    signalfd_siginfo got[2];
    EXPECT_EQ(rd(e, fd, 300, got, 2), 256) << "whole records only";
    // SIGTERM comes before SIGUSR1 because it has the lower number (SIGUSR1 is 16, from the fdinfo
    // check above). SIGUSR2, from the shared set, is read only afterwards.
    EXPECT_EQ(got[0].ssi_signo, static_cast<u32>(SIGTERM)) << "the thread's own first, lowest first";
    EXPECT_EQ(got[1].ssi_signo, static_cast<u32>(SIGUSR1));
    EXPECT_EQ(rd(e, fd, 300, got, 1), 128);
    EXPECT_EQ(got[0].ssi_signo, static_cast<u32>(SIGUSR2));
    EXPECT_EQ(rd(e, fd, 128), -EAGAIN);
    // SIGHUP was never in the descriptor's mask, so the reads leave it pending on the thread.
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGHUP));
    // A faulting buffer: the signal taken is lost.
    send_sig(SIGUSR1, current, 1);
    // The signal is dequeued before the copy to the bad address fails, which is why the next read
    // finds nothing.
    EXPECT_EQ(sys_read(static_cast<unsigned>(fd), uptr(0x7ff00000), 128), -EFAULT);
    EXPECT_EQ(rd(e, fd, 128), -EAGAIN);
    e.close(fd);
  });
}

TEST(Signalfd, BlockingReadsWakeOnSignalsAndMaskChanges) {
  anon_env e;
  int fd = -1;
  // Created without SFD_NONBLOCK, so reads on it sleep.
  e.call([&] { fd = static_cast<int>(sfd(e, -1, {SIGUSR1})); });
  long ret = 0;
  signalfd_siginfo got{};
  auto reader = [&] {
    return e.user("reader", [&] {
      // The blocking is done inside the reader's own thread, so the signals stay pending there
      // instead of being delivered to it.
      block({SIGUSR1, SIGUSR2});
      ret = rd(e, fd, 256, &got);
    });
  };

  ktask *r = reader();
  ASSERT_TRUE(e.settle(r));
  // The signal is sent to the reader's thread r->t only after settle has been asserted for it.
  e.call([&] { ASSERT_EQ(send_sig_info(SIGUSR1, SEND_SIG_PRIV, &r->t), 0); });
  // Gives the reader 10 ms of host time to finish its read.
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 128) << "waits for the first record only";
  EXPECT_EQ(got.ssi_signo, static_cast<u32>(SIGUSR1));

  // A signal the descriptor does not take is queued to the process; the
  // reader sleeps on until the mask is changed to take it.
  e.call([&] {
    // Blocking here keeps the group-directed SIGUSR2 pending on the process, where the reader can
    // later find it.
    block({SIGUSR2});
    ASSERT_EQ(group_send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
  });
  r = reader();
  ASSERT_TRUE(e.settle(r));
  // Changing the mask returns the same descriptor and is what wakes the sleeping reader.
  e.call([&] { EXPECT_EQ(sfd(e, fd, {SIGUSR2}), fd); });
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 128);
  EXPECT_EQ(got.ssi_signo, static_cast<u32>(SIGUSR2));

  // Any other pending signal ends the wait with a restart (a caught one:
  // the default action would end the process).
  e.fs.sh.action[SIGHUP - 1].handler = reinterpret_cast<void (*)(int)>(0x400000);
  r = reader();
  ASSERT_TRUE(e.settle(r));
  e.call([&] { ASSERT_EQ(send_sig_info(SIGHUP, SEND_SIG_PRIV, &r->t), 0); });
  ASSERT_TRUE(e.w.h.run_until([&] { return r->finished; }, host::now() + 10 * MS));
  // The wait ends with -ERESTARTSYS, not a record, since SIGHUP is outside the mask.
  EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST(Signalfd, HandlerTableCleanupTellsPollersToUnhook) {
  anon_env e;
  e.call([&] {
    block({SIGUSR1});
    int fd = static_cast<int>(sfd(e, -1, {SIGUSR1}));
    key_recorder rec;
    // Hooking polls the file once: nothing is pending yet, so the mask is 0.
    EXPECT_EQ(rec.hook(e.file_of(fd)), 0u);
    // The wait queue lives in the handler table that the thread shares, not in the file.
    EXPECT_EQ(rec.head, &current->sighand->signalfd_wqh);
    send_sig(SIGUSR1, current, 1);
    EXPECT_EQ(rec.keys.size(), 1u) << "queueing a signal wakes the queue";
    signalfd_cleanup(current->sighand);
    // Cleanup wakes waiters with POLLHUP | POLLFREE, the key that tells them to unhook before the
    // queue goes.
    EXPECT_EQ(rec.keys.back(), POLLHUP | POLLFREE);
    rec.unhook();
    signalfd_cleanup(current->sighand);  // nobody waits: nothing to do
    // After unhooking, the second cleanup records no further key.
    EXPECT_EQ(rec.keys.size(), 2u);
    e.close(fd);
  });
}

}  // namespace
