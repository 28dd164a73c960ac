// eventfd counters through the system calls and the kernel interface:
// the anonymous-inode file behind the descriptor, counter and semaphore
// reads, the write limit and the saturating kernel signal, poll bits,
// blocked readers and writers, signals, the hang-up at close while a
// kernel user keeps its reference, and the fdinfo line.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/anon_env.h"

#include <varnu/eventfd.h>
#include <varnu/fcntl.h>
#include <varnu/poll.h>

namespace {

using namespace varnu;
using namespace varnu::test;

// BUF is a scratch address in the test's user space; every 8-byte counter value in this file
// passes through it.
constexpr u32 BUF = UA + 0x10000;
constexpr u64 ALL_ONES = ~0ULL;

// The value at BUF is copied into *v only when exactly 8 bytes came back. On an error or a short
// count, *v keeps whatever the caller last put there.
long rd(anon_env &e, int fd, u64 *v, size_t n = 8) {
  long r = sys_read(static_cast<unsigned>(fd), uptr(BUF), n);
  if (r == 8) e.us.peek(BUF, v, 8);
  return r;
}
// The full 8-byte value is always placed at BUF, so a length n below 8 still gives the kernel a
// complete value to reject.
long wr(anon_env &e, int fd, u64 v, size_t n = 8) {
  e.us.poke(BUF, &v, 8);
  return sys_write(static_cast<unsigned>(fd), uptr(BUF), n);
}
// A null poll table only reports the current readiness mask. No waiter is registered on the file's
// queue.
unsigned poll_bits(file *f) { return f->f_op->poll(f, nullptr); }

TEST(AnonInode, EventfdFileAndDescriptor) {
  anon_env e;
  e.call([&] {
    struct c {
      int flags;
      long result;
      unsigned f_flags;
      bool cloexec;
    };
    // Each row gives flags, the result expected from sys_eventfd2, the f_flags expected on the
    // file and whether close-on-exec is set. The 0x2 and O_DIRECT rows are flags outside the
    // accepted set.
    const c cases[] = {
        {0, 0, O_RDWR, false},
        {static_cast<int>(EFD_NONBLOCK | EFD_CLOEXEC), 0, O_RDWR | O_NONBLOCK, true},
        {static_cast<int>(EFD_SEMAPHORE), 0, O_RDWR, false},
        {0x2, -EINVAL, 0, false},
        {static_cast<int>(O_DIRECT), -EINVAL, 0, false},
    };
    // Holds the inode of the previous successful row, so each later success can be compared
    // against it.
    inode *shared = nullptr;
    for (const c &k : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << std::hex << k.flags);
      long fd = sys_eventfd2(3, k.flags);
      // Each successful descriptor is closed at the end of its row, so every success reuses number
      // 0. A failing row must return its error without taking a number.
      ASSERT_EQ(fd, k.result ? k.result : 0) << "the lowest descriptor, given back on failure";
      if (k.result) continue;
      file *f = e.file_of(static_cast<int>(fd));
      EXPECT_EQ(f->f_flags, k.f_flags) << "only the access mode and non-blocking are kept";
      EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
      EXPECT_EQ(get_close_on_exec(static_cast<unsigned>(fd)), k.cloexec);
      EXPECT_EQ(anon_env::dname(f), "anon_inode:[eventfd]");
      inode *ino = file_inode(f);
      EXPECT_EQ(ino->i_sb->s_magic, ANON_INODE_FS_MAGIC);
      EXPECT_EQ(ino->i_mode, 0600) << "no file-type bits";
      if (shared) EXPECT_EQ(ino, shared) << "one inode for every anonymous file";
      shared = ino;
      EXPECT_EQ(e.close(static_cast<int>(fd)), 0);
    }
    // sys_eventfd takes no flags. The initial count 7 is read back whole from descriptor 0, the
    // lowest free number.
    EXPECT_EQ(sys_eventfd(7), 0);
    u64 v = 0;
    EXPECT_EQ(rd(e, 0, &v), 8);
    EXPECT_EQ(v, 7u);
    e.close(0);
  });
}

TEST(Eventfd, CounterAndSemaphoreReads) {
  anon_env e;
  e.call([&] {
    int fd = static_cast<int>(sys_eventfd2(5, EFD_NONBLOCK));
    u64 v = 99;
    // The 7-byte read fails before the count is taken. The 16-byte read that follows still finds 5
    // and returns only 8 bytes.
    EXPECT_EQ(rd(e, fd, &v, 7), -EINVAL) << "short buffer, nothing taken";
    EXPECT_EQ(rd(e, fd, &v, 16), 8);
    EXPECT_EQ(v, 5u);
    // Once the count is 0, a non-blocking read gives -EAGAIN and poll shows only that a write
    // would fit.
    EXPECT_EQ(rd(e, fd, &v), -EAGAIN);
    EXPECT_EQ(poll_bits(e.file_of(fd)), POLLOUT);
    // A zero write succeeds and changes nothing.
    EXPECT_EQ(wr(e, fd, 0), 8);
    EXPECT_EQ(rd(e, fd, &v), -EAGAIN);
    // Writes shorter than 8 bytes and the all-ones value are both refused with -EINVAL.
    EXPECT_EQ(wr(e, fd, 2, 7), -EINVAL);
    EXPECT_EQ(wr(e, fd, ALL_ONES), -EINVAL);
    // With BUF read-only, the write still succeeds because it only reads the user buffer. The
    // read's copy-out faults, and the -EAGAIN after restoring write access shows the 2 was
    // consumed anyway.
    e.us.protect(UA + 0x10000, 4096, host::user_read);
    EXPECT_EQ(wr(e, fd, 2), 8);
    EXPECT_EQ(rd(e, fd, &v), -EFAULT) << "the reading taken is lost";
    e.us.protect(UA + 0x10000, 4096, host::user_rw);
    EXPECT_EQ(rd(e, fd, &v), -EAGAIN);
    e.close(fd);

    // In semaphore mode each read returns 1 and lowers the count by 1, so an initial 5 gives
    // exactly five reads.
    fd = static_cast<int>(sys_eventfd2(5, EFD_SEMAPHORE | EFD_NONBLOCK));
    for (int i = 0; i < 5; i++) {
      v = 0;
      EXPECT_EQ(rd(e, fd, &v), 8);
      EXPECT_EQ(v, 1u) << i;
    }
    EXPECT_EQ(rd(e, fd, &v), -EAGAIN);
    e.close(fd);
  });
}

TEST(Eventfd, WriteLimitSaturationAndPollBits) {
  anon_env e;
  e.call([&] {
    int fd = static_cast<int>(sys_eventfd2(0, EFD_NONBLOCK));
    file *f = e.file_of(fd);
    // This kernel reference keeps the counter for eventfd_signal and is released with
    // eventfd_ctx_put below.
    eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(ctx));
    struct step {
      u64 write;      // written first (0: nothing)
      long wres;      // its result
      u64 signal;     // then signalled
      u64 added;      // what the signal added
      unsigned bits;  // poll afterwards
    };
    // The steps act in order on one counter starting at 0. Writing all ones minus 1 fills it to
    // the write limit, and a following write of 1 has no room. The kernel signal may still push
    // the count to all ones, adding just 1 of the amount it asked for. At all ones POLLERR appears
    // and a further signal adds 0.
    const step steps[] = {
        {0, 0, 0, 0, POLLOUT},
        {ALL_ONES - 1, 8, 0, 0, POLLIN},                   // the largest count a write reaches
        {1, -EAGAIN, 0, 0, POLLIN},                         // no room for 1
        {0, 0, ALL_ONES, 1, POLLIN | POLLERR},              // saturates at all ones
        {0, 0, 5, 0, POLLIN | POLLERR},
    };
    for (const step &s : steps) {
      if (s.write) EXPECT_EQ(wr(e, fd, s.write), s.wres);
      if (s.signal) EXPECT_EQ(eventfd_signal(ctx, s.signal), s.added);
      EXPECT_EQ(poll_bits(f), s.bits);
    }
    u64 v = 0;
    // A counter read takes the whole saturated value and leaves 0, which the first fdinfo line
    // shows.
    EXPECT_EQ(rd(e, fd, &v), 8);
    EXPECT_EQ(v, ALL_ONES);
    EXPECT_EQ(anon_env::fdinfo(f), "eventfd-count:                0\n");
    // After the reset, the signal adds its full amount. fdinfo prints the count in hexadecimal,
    // right-aligned to a fixed width.
    EXPECT_EQ(eventfd_signal(ctx, 0x1234), 0x1234u);
    EXPECT_EQ(anon_env::fdinfo(f), "eventfd-count:             1234\n");
    eventfd_ctx_put(ctx);

    // The kernel lookups refuse other files and closed descriptors.
    auto [r, w] = e.pipe();
    // A pipe end is refused with -EINVAL because it is not an eventfd file; descriptor 40 is not
    // open, so it gives -EBADF.
    EXPECT_EQ(eventfd_ctx_fdget(r), ERR_PTR(-EINVAL));
    EXPECT_EQ(eventfd_ctx_fdget(40), ERR_PTR(-EBADF));
    EXPECT_EQ(eventfd_fget(w), ERR_PTR(-EINVAL));
    // eventfd_fget must drop the reference it took on the wrong file, leaving only the
    // descriptor's.
    EXPECT_EQ(atomic_read(&e.file_of(w)->f_count), 1) << "the reference is dropped";
    file *ef = eventfd_fget(fd);
    EXPECT_EQ(ef, f);
    fput(ef);
    // eventfd_file_create refuses the same unknown flag value that the system call refuses.
    EXPECT_EQ(eventfd_file_create(0, 0x2), ERR_PTR(-EINVAL));
    e.close(r);
    e.close(w);
    e.close(fd);
  });
}

TEST(Eventfd, BlockedReadersAndWritersAndSignals) {
  anon_env e;
  int fd = -1;
  // The counter is created at 0 and in blocking mode, so the first reader below has to sleep.
  e.call([&] { fd = static_cast<int>(sys_eventfd2(0, 0)); });
  // A reader sleeps until a write and takes the whole count.
  u64 got = 0;
  long ret = 0;
  ktask *reader = e.user("reader", [&] {
    long r = sys_read(static_cast<unsigned>(fd), uptr(BUF + 64), 8);
    ret = r;
    if (r == 8) e.us.peek(BUF + 64, &got, 8);
  });
  // The write is made only after settle succeeds for the reader; the reader then takes the 3 it
  // was woken for.
  ASSERT_TRUE(e.settle(reader));
  e.call([&] { EXPECT_EQ(wr(e, fd, 3), 8); });
  ASSERT_TRUE(e.w.h.run_until([&] { return reader->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 8);
  EXPECT_EQ(got, 3u);

  // A writer with no room sleeps until a read makes some.
  e.call([&] { EXPECT_EQ(wr(e, fd, ALL_ONES - 1), 8); });
  ktask *writer = e.user("writer", [&] {
    u64 v = 10;
    e.us.poke(BUF + 128, &v, 8);
    ret = sys_write(static_cast<unsigned>(fd), uptr(BUF + 128), 8);
  });
  ASSERT_TRUE(e.settle(writer));
  // This read takes all ones minus 1 and empties the counter, making room. The writer's 10 then
  // becomes the whole count read next.
  e.call([&] {
    u64 v;
    EXPECT_EQ(rd(e, fd, &v), 8);
    EXPECT_EQ(v, ALL_ONES - 1);
  });
  ASSERT_TRUE(e.w.h.run_until([&] { return writer->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, 8);
  e.call([&] {
    u64 v;
    EXPECT_EQ(rd(e, fd, &v), 8);
    EXPECT_EQ(v, 10u);
  });

  // A signal ends a blocked read with a restart.
  reader = e.user("reader", [&] { ret = sys_read(static_cast<unsigned>(fd), uptr(BUF + 64), 8); });
  ASSERT_TRUE(e.settle(reader));
  // The reader is marked with a signal and woken with nothing to read, so sys_read ends with
  // -ERESTARTSYS.
  e.w.h.signal(&reader->t);
  wake_up_process(&reader->t);
  ASSERT_TRUE(e.w.h.run_until([&] { return reader->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST(Eventfd, CloseHangsUpWhileAKernelUserKeepsTheCounter) {
  anon_env e;
  e.call([&] {
    int fd = static_cast<int>(sys_eventfd2(0, 0));
    eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
    // The recorder hooks a wait entry on the file's queue. hook returns the readiness at that
    // moment, and every wake-up key is appended to keys.
    key_recorder rec;
    EXPECT_EQ(rec.hook(e.file_of(fd)), POLLOUT);
    EXPECT_EQ(wr(e, fd, 2), 8);
    // The write wakes the entry with POLLIN. The close, while ctx still holds the counter, wakes
    // it with POLLHUP.
    EXPECT_EQ(e.close(fd), 0);
    EXPECT_EQ(rec.keys, (std::vector<unsigned long>{POLLIN, POLLHUP}));
    // The counter outlives the file.
    EXPECT_EQ(eventfd_signal(ctx, 4), 4u);
    EXPECT_EQ(rec.keys.back(), POLLIN);
    u64 cnt = 0;
    // Unhooking the entry also takes the whole count, because the counter is not in semaphore
    // mode.
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &rec.wait, &cnt), 0);
    EXPECT_EQ(cnt, 6u);
    rec.head = nullptr;  // unhooked by the call
    eventfd_ctx_put(ctx);
  });
}

TEST(Eventfd, KernelReadAndRemoveWaitQueueInSemaphoreMode) {
  anon_env e;
  e.call([&] {
    // Semaphore mode with a count of 2, so each kernel read below takes exactly 1.
    int fd = static_cast<int>(sys_eventfd2(2, EFD_SEMAPHORE));
    eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
    key_recorder rec, other;
    rec.hook(e.file_of(fd));
    other.hook(e.file_of(fd));
    u64 cnt = 0;
    // Taking 1 leaves 1 and makes room, so the other hooked entry is woken with POLLOUT.
    EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), 0);
    EXPECT_EQ(cnt, 1u);
    EXPECT_EQ(other.keys, (std::vector<unsigned long>{POLLOUT}));
    // Removing rec's entry also reads: it takes the last 1 and wakes the entries still hooked.
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &rec.wait, &cnt), 0);
    EXPECT_EQ(cnt, 1u);
    EXPECT_EQ(other.keys.size(), 2u) << "the others hear that room was made";
    // With the count at 0 there is nothing to take. cnt is set to 0 and the call reports -EAGAIN,
    // yet other's entry is unhooked all the same.
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &other.wait, &cnt), -EAGAIN);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);
    eventfd_ctx_put(ctx);
    e.close(fd);
  });
}

}  // namespace
